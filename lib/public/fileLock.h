// Advisory locks on files, shared or exclusive, kept in a lock directory
// next to the file ("<path>.lck") so that they need nothing from the host
// but a shared directory tree; and pid-file locks on devices.
#ifndef FILELOCK_H
#define FILELOCK_H

#include "basicTypes.h"

// Process-wide options, set by FileLock_Init.
struct FileLockOptions {
  int32 lockerPid;  // when 1 or more, the process id that records name
  Bool userWorld;   // stored only
};

// Stores the options; `unused` is ignored.
void FileLock_Init(const void *unused, int32 lockerPid, Bool userWorld);

// Takes the lock of `filePath`: shared when `readOnly`, else exclusive,
// waiting up to `msecMaxWaitTime` ms for earlier conflicting holders (0: try
// once; 0xFFFFFFFF: for ever). 1 locked, 0 busy, or a negated errno
// (-EINVAL when the path's full form cannot be made). A shared request on a
// read-only or inaccessible directory is granted without a record.
[[nodiscard]] int FileLock_Lock(const char *filePath, Bool readOnly, uint32 msecMaxWaitTime);

// Releases one lock this process took on `filePath`: 0, -ENOENT when it held
// none, or a negated errno.
int FileLock_Unlock(const char *filePath);

// Deletes `filePath` itself when this process's lock is the only one on it.
// 0 or a negated errno.
[[nodiscard]] int FileLock_DeleteFileQMR(const char *filePath);

// Locks the device `deviceName` (a plain name, such as "ttyS0") with a pid
// file in the device lock directory: 1 locked, 0 held by a live process or
// by another machine, -1 on error (names holding "/" or ".." are errors).
[[nodiscard]] int FileLock_LockDevice(const char *deviceName);

// Removes the device's lock file: TRUE when it was removed.
Bool FileLock_UnlockDevice(const char *deviceName);

#endif
