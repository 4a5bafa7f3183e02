// Facts about the host.
#ifndef HOSTINFO_H
#define HOSTINFO_H

#include "basicTypes.h"

// Microseconds since 1970.
typedef int64 VmTimeType;

// A new copy of the host name, or NULL when it cannot be had or is empty.
char *Hostinfo_HostName(void);
// The host name, looked up once per process (owned by this module), or NULL.
const char *Hostinfo_NameGet(void);
// The host clock in microseconds since 1970.
void Hostinfo_GetTimeOfDay(VmTimeType *time);

#endif
