// A mutex over the host's POSIX mutex, and race-free creation of a shared one.
#ifndef SYNCMUTEX_H
#define SYNCMUTEX_H

#include <pthread.h>

#include "basicTypes.h"

struct Atomic_uint32 {
  volatile uint32 value;
};

// A wait queue for a mutex that a waiter sleeps on. Declared for the record's
// layout; no code here uses it.
struct SyncWaitQ {
  Bool initialized;
  Atomic_uint32 seq;
  Atomic_uint32 waiters;
  char *path;
  int rwHandles[2];
  Bool mutex;
};

// Only `_mutex` is used; `wq` and `unlocked` are left untouched.
struct SyncMutex {
  SyncWaitQ wq;
  Atomic_uint32 unlocked;
  pthread_mutex_t _mutex;
};

// Initialises the mutex with default attributes. TRUE on success.
[[nodiscard]] Bool SyncMutex_Init(SyncMutex *m);
void SyncMutex_Destroy(SyncMutex *m);
Bool SyncMutex_Lock(SyncMutex *m);
Bool SyncMutex_Unlock(SyncMutex *m);

// Returns the mutex in *slot, creating it on first use; concurrent first
// calls agree on one mutex. The mutex lives until the program ends (a caller
// that wants it gone destroys it and frees it). Allocation failure panics;
// NULL only when the host refuses to initialise a mutex.
SyncMutex *SyncMutex_CreateSingleton(SyncMutex **slot);

#endif
