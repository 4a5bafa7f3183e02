// Pieces of the host facts, for the module's tests.
#ifndef HOSTINFO_INT_H
#define HOSTINFO_INT_H

#include <string>
#include <vector>

#include "basicTypes.h"

// djb2 over the bytes of `name`: h = 5381; h = h * 33 + byte (32-bit).
uint32 HostinfoNameHash(const char *name);
// Reads a machine id file: the first line must be 32 hex digits. FALSE when
// the file cannot be read or holds anything else.
Bool HostinfoReadMachineIdFile(const char *path, uint8 id[16]);

// A network interface with a link-level address.
struct HostinfoInterface {
  std::string name;
  uint8 address[6];
  bool loopback;
};
// The hardware id chosen from `interfaces` (see Hostinfo_MachineID).
uint64 HostinfoChooseHardwareID(const std::vector<HostinfoInterface> &interfaces);

// The host clock that Hostinfo_ReadRealTime reads (microseconds since 1970);
// tests replace it to set the clock back.
extern int64 (*hostinfoRealClock)(void);

#endif
