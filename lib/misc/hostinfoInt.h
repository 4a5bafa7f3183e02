// Pieces of the machine identity, for the module's tests.
#ifndef HOSTINFO_INT_H
#define HOSTINFO_INT_H

#include "basicTypes.h"

// djb2 over the bytes of `name`: h = 5381; h = h * 33 + byte (32-bit).
uint32 HostinfoNameHash(const char *name);
// Reads a machine id file: the first line must be 32 hex digits. FALSE when
// the file cannot be read or holds anything else.
Bool HostinfoReadMachineIdFile(const char *path, uint8 id[16]);

#endif
