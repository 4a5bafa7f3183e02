// Facts about the host: identity, load, uptime, processors, memory, OS
// version, clocks, the executable and the user; and child processes.
#ifndef HOSTINFO_H
#define HOSTINFO_H

#include "basicTypes.h"

// Microseconds since 1970.
typedef int64 VmTimeType;

// ---- Identity ----

// The identity of this machine, computed on the first call and cached: the
// djb2 hash of the host name (0, with a warning, when there is none) and a
// 48-bit hardware id, the address of the first network interface found (in
// the order eth0 to eth7, en0 to en7, then the other interfaces by name,
// loopback and all-zero addresses skipped), its six bytes little-endian; 0
// when there is none. Either out may be NULL.
void Hostinfo_MachineID(uint32 *hostNameHash, uint64 *hardwareID);
// The 16 bytes of the host's machine id file ("/etc/machine-id"), read on
// the first call and cached. FALSE when it is absent or does not hold 32
// hex digits.
[[nodiscard]] Bool Hostinfo_MachineUUID(uint8 uuid[16]);
// A new copy of the host name, or NULL when it cannot be had or is empty.
char *Hostinfo_HostName(void);
// The host name, looked up once per process (owned by this module), or NULL.
const char *Hostinfo_NameGet(void);

// ---- Load, processors, memory, uptime ----

// 100 x the one-minute load average; FALSE when the host gives fewer than
// three averages.
Bool Hostinfo_GetLoadAverage(uint32 *load);
void Hostinfo_LogLoadAverage(void);
// Microseconds since boot; 0 after a warning when the clock cannot be read.
uint64 Hostinfo_GetSystemUpTime(void);
// Processors online, or -1.
int Hostinfo_NumCPUs(void);
// TRUE when the host has more than one processor.
Bool Hostinfo_OSIsSMP(void);
// In pages: minSize 128, currentSize the free pages, maxSize all pages of
// memory. FALSE after a warning when the host gives no figures.
Bool Hostinfo_GetMemoryInfoInPages(unsigned int *minSize, unsigned int *maxSize,
                                   unsigned int *currentSize);
// Logs the process's memory figures from /proc/self/statm.
void Hostinfo_LogMemUsage(void);
// The kernel release ("6.1.0-18-amd64") and its first three numbers
// (i = 0, 1, 2; others give 0).
const char *Hostinfo_OSVersionString(void);
int Hostinfo_OSVersion(int i);

// ---- Clocks ----

// The host clock in microseconds since 1970.
void Hostinfo_GetTimeOfDay(VmTimeType *time);
// Microseconds since 1970 that never decrease: after the host clock is set
// back the values go on from one microsecond past the last one given.
VmTimeType Hostinfo_ReadRealTime(void);

// ---- The process ----

// The executable's path (new copy), or NULL after a warning.
char *Hostinfo_GetModulePath(void);
// The real user's name (password database, else $USER), new copy, or NULL.
char *Hostinfo_GetUser(void);
Bool Hostinfo_TouchBackDoor(void);
// Default actions for signals 1 to 32, every descriptor from 3 up closed
// except the `numKeepFds` listed, the resident-set limit raised to its
// maximum.
void Hostinfo_ResetProcessState(const int *keepFds, size_t numKeepFds);
// Runs `command` (searched in PATH) with `args` (argv, NULL-terminated) in
// a child whose state is reset as above: 1 for a NULL command, -1 when the
// fork fails, 0 without `wait`, else the child's wait status.
int Hostinfo_Execute(const char *command, char *const *args, Bool wait);

#endif
