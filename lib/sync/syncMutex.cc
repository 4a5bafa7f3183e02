// Mutexes over the host's POSIX mutex.

#include "syncMutex.h"

#include <atomic>
#include <cstdlib>

#include "panic.h"

Bool SyncMutex_Init(SyncMutex *m) {
  return pthread_mutex_init(&m->_mutex, NULL) == 0;
}

void SyncMutex_Destroy(SyncMutex *m) {
  pthread_mutex_destroy(&m->_mutex);
}

Bool SyncMutex_Lock(SyncMutex *m) {
  return pthread_mutex_lock(&m->_mutex) == 0;
}

Bool SyncMutex_Unlock(SyncMutex *m) {
  return pthread_mutex_unlock(&m->_mutex) == 0;
}

SyncMutex *SyncMutex_CreateSingleton(SyncMutex **slot) {
  std::atomic_ref<SyncMutex *> published(*slot);
  SyncMutex *current = published.load(std::memory_order_acquire);
  if (current != NULL) {
    return current;
  }

  // Plain calloc: the mutexes stand below the memory helpers, which use them.
  SyncMutex *created = static_cast<SyncMutex *>(calloc(1, sizeof *created));
  if (created == NULL) {
    PANIC_MEM_FAILURE();
  }
  if (!SyncMutex_Init(created)) {
    free(created);
    return NULL;
  }
  // On failure `current` receives the mutex another caller published first.
  if (published.compare_exchange_strong(current, created, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
    return created;
  }
  SyncMutex_Destroy(created);
  free(created);
  return current;
}
