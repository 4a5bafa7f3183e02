// The public face of the lock directories: full paths and the identity of
// this process.

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "file.h"
#include "fileLock.h"
#include "fileLockInt.h"

namespace {

FileLockOptions fileLockOptions = {0, FALSE};

void SleepMs(uint32 ms) {
  // 1500 ms becomes 1 s and 500000000 ns. An interrupted nanosleep writes the remaining time back
  // into ts, so the loop sleeps only what is left.
  struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Calls `op` with the path's full form and this process's identity.
template <typename Op>
int WithFullPath(const char *filePath, Op op) {
  if (filePath == NULL) {
    return -EINVAL;
  }
  char *full = File_FullPath(filePath);
  if (full == NULL) {
    return -EINVAL;
  }
  char executionID[16];
  snprintf(executionID, sizeof executionID, "%d", FileLockPid());
  int result = op(FileLockGetMachineID(), executionID, full);
  free(full);
  return result;
}

}  // namespace

const FileLockTestHooks kFileLockDefaultHooks = {SleepMs, "/var/lock", FALSE};
FileLockTestHooks fileLockTestHooks = kFileLockDefaultHooks;

int FileLockPid(void) {
  return fileLockOptions.lockerPid >= 1 ? fileLockOptions.lockerPid : (int)getpid();
}

void FileLock_Init(const void *unused, int32 lockerPid, Bool userWorld) {
  (void)unused;
  // Unlocking looks for records with the current execution ID, so a lock taken under one locker
  // pid is not found under another. Values below 1 select the process's own pid.
  fileLockOptions.lockerPid = lockerPid;
  fileLockOptions.userWorld = userWorld;
}

int FileLock_Lock(const char *filePath, Bool readOnly, uint32 msecMaxWaitTime) {
  return WithFullPath(filePath, [&](const char *machineID, const char *executionID,
                                    const char *full) {
    // "pc=" and at most 20 digits fit with room to spare. An unknown start time is recorded as
    // pc=0, and the owner is then judged by its pid alone.
    char payload[32];
    snprintf(payload, sizeof payload, "pc=%" PRIu64, FileLockProcessCreationTime(FileLockPid()));
    return FileLockLock(machineID, executionID, payload, full, !readOnly, msecMaxWaitTime);
  });
}

int FileLock_Unlock(const char *filePath) {
  return WithFullPath(filePath, FileLockUnlock);
}

int FileLock_DeleteFileQMR(const char *filePath) {
  // Answers 0 also when the file stays because the caller's record is not the only one.
  return WithFullPath(filePath, FileLockHackQMR);
}
