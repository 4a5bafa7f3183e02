// Advisory locks on files, shared or exclusive, kept in a lock directory
// next to the file ("<path>.lck") so that they need nothing from the host
// but a shared directory tree.
#ifndef FILELOCK_H
#define FILELOCK_H

#include "basicTypes.h"

// Takes the lock of `filePath`: shared when `readOnly`, else exclusive,
// waiting up to `msecMaxWaitTime` ms for conflicting holders (0: try once).
// 1 locked, 0 busy, or a negated errno.
[[nodiscard]] int FileLock_Lock(const char *filePath, Bool readOnly, uint32 msecMaxWaitTime);

// Releases every lock this process holds on `filePath`: 0, -ENOENT when it
// held none, or a negated errno.
int FileLock_Unlock(const char *filePath);

#endif
