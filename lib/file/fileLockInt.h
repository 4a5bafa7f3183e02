// Inner pieces of the advisory locks, shared by their source files and tests.
//
// A lock directory "<path>.lck" holds one entry set per member number N:
//   "D%05u.lck"  directory: member N is choosing its Lamport number
//   "E%05u.lck"  file: member N's record being written
//   "M%05u.lck"  file: member N's record, published
// Contenders order themselves by (Lamport number, member number) and wait
// only for earlier members whose lock conflicts with theirs.
#ifndef FILE_LOCK_INT_H
#define FILE_LOCK_INT_H

#include <string>
#include <vector>

#include "basicTypes.h"

// ---- Member records ----

// A record is exactly this long: the text "%s %s %u %s %s" (machine ID,
// execution ID, Lamport number, lock type, payload) padded with NULs.
constexpr size_t kFileLockRecordSize = 512;
static_assert(kFileLockRecordSize == 512);

// Paths longer than this are refused.
constexpr size_t kFileLockMaxPathLength = 1008;

// A chooser seen in the lock directory by a watching scan.
struct ActiveLock {
  uint32 age;   // milliseconds
  Bool marked;  // seen in the current scan
  uint32 memberNumber;
};

// One lock operation's caller, or a record read from the lock directory.
struct LockValues {
  std::string machineID;
  std::string executionID;
  Bool hasPayload = FALSE;
  std::string payload;   // "pc=%llu": the owner's start time
  std::string lockType;  // "S" or "X"
  uint32 memberNumber = 0;
  uint32 lamportNumber = 0;          // the unlock and delete scans count with it
  uint32 ownMembers = 0;             // the delete scan counts the caller's members here
  uint32 waitTime = 0;               // milliseconds waited so far in this operation
  uint32 msecMaxWaitTime = 0;        // 0: try once; 0xFFFFFFFF: for ever
  std::vector<ActiveLock> lockList;  // other members seen choosing
};

// The record text of `values`, padded with NULs to kFileLockRecordSize.
// FALSE (nothing written) when the text would not fit with its NUL.
[[nodiscard]] Bool FileLockEncodeRecord(const LockValues &values, char record[kFileLockRecordSize]);

// Reads the record file `path` into `values` (all but memberNumber and the
// wait fields). 0, or an errno after logging why: ENOENT when the file is
// gone, EIO when it is not exactly one record long, EINVAL for a bad field.
[[nodiscard]] int FileLockMemberValues(const std::string &path, LockValues *values);

// ---- The owner of a record ----

// This host's machine ID, computed once and cached: "uuid=" and the host
// UUID with white space turned into '-', or the Base64 form of host name
// hash and hardware id when the host has no UUID.
const char *FileLockGetMachineID(void);
// Whether the ID `otherID` read from a record names this host (`hostID`).
[[nodiscard]] Bool FileLockMachineIDMatch(const char *hostID, const char *otherID);
// FALSE only when the owner (pid text and optional "pc=" payload) is surely
// gone: its pid is dead or now belongs to a process started at another time.
[[nodiscard]] Bool FileLockValidOwner(const char *executionID, const char *payload);
// Start time of process `pid` in microseconds since 1970; 0 (after a warning)
// when it cannot be had.
uint64 FileLockProcessCreationTime(int pid);
// The process id that lock records name: the configured locker pid, or ours.
int FileLockPid(void);

// Runs the holder's scope with the super user's rights when the process may
// have them (it runs as root); otherwise as it is.
class FileLockSuperUser {
 public:
  FileLockSuperUser();
  ~FileLockSuperUser();
  FileLockSuperUser(const FileLockSuperUser &) = delete;
  FileLockSuperUser &operator=(const FileLockSuperUser &) = delete;

 private:
  Bool switched_;
};

// ---- The primitives ----

// 1 locked, 0 busy, or a negated errno.
[[nodiscard]] int FileLockLock(const char *machineID, const char *executionID, const char *payload,
                               const char *pathName, Bool exclusive, uint32 msecMaxWaitTime);
// 0, -ENOENT when the caller held no member, or a negated errno.
[[nodiscard]] int FileLockUnlock(const char *machineID, const char *executionID,
                                 const char *pathName);
// Deletes `pathName` itself when the caller's member is the only one: 0 or
// a negated errno.
[[nodiscard]] int FileLockHackQMR(const char *machineID, const char *executionID,
                                  const char *pathName);

// The member number generator: while `*seed` is 0 it is set from the
// machine ID; then one step of the generator.
uint32 FileLockDrawMemberNumber(uint32 *seed, const char *machineID);
// The process's own seed (fileLockMemberSeed), seeded for this process on
// its first use and again in a forked child: from the machine ID, the pid
// and the time (FileLockMixMemberSeed), so that processes draw different
// numbers and a number one of them frees is not the next one every other
// process draws.
uint32 *FileLockMemberSeed(const char *machineID);
uint32 FileLockMixMemberSeed(const char *machineID, int pid, uint64 timeUs);
extern uint32 fileLockMemberSeed;

// ---- Settings that only tests change ----

struct FileLockTestHooks {
  void (*sleepMs)(uint32 ms);  // every wait of the locks goes through it
  const char *deviceLockDir;   // where device lock files live: "/var/lock"
  Bool deviceLockAlwaysLinks;  // use the linking method on any file system
};
extern FileLockTestHooks fileLockTestHooks;
extern const FileLockTestHooks kFileLockDefaultHooks;

#endif
