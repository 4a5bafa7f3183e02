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
// Real time in microseconds: the host clock, except that the values never
// decrease; after the clock is set back they go on from one microsecond
// past the last value returned.
VmTimeType Hostinfo_ReadRealTime(void);

// The identity of this machine, computed on the first call and cached: the
// djb2 hash of the host name (0, with a warning, when there is none) and a
// 64-bit hardware id. The hardware id comes from the host's machine id file
// ("/etc/machine-id", 32 hex digits), its two 64-bit halves XORed; 0 when
// the file is absent or unreadable. Either out may be NULL.
void Hostinfo_MachineID(uint32 *hostNameHash, uint64 *hardwareID);

// The 16 bytes of the host's machine id file, read on the first call and
// cached. FALSE when the file is absent or does not hold 32 hex digits.
[[nodiscard]] Bool Hostinfo_MachineUUID(uint8 uuid[16]);

#endif
