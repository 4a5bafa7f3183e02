// A table of fixed-size, page-aligned entries with pins and a shared zero
// entry.

#include <cstdlib>
#include <cstring>

#include "alignedBuf.h"
#include "sparseCache.h"
#include "util.h"

const uint8 gCacheReleasedMarker = 0;

namespace {

void FreeCell(void *cell) {
  if (cell != NULL && cell != GCACHE_RELEASED) {
    free(cell);
  }
}

Bool IsAllZero(const uint8 *p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (p[i] != 0) {
      return FALSE;
    }
  }
  return TRUE;
}

}  // namespace

GCache *GCache_Init(const GCacheInit *init) {
  auto *cache = static_cast<GCache *>(Util_SafeCalloc(1, sizeof(GCache)));
  cache->mode = init->mode;
  cache->maxNumEntries = init->maxNumEntries;
  cache->entrySize = init->entrySize;
  cache->table = static_cast<void **>(Util_SafeCalloc(init->maxNumEntries + 1, sizeof(void *)));
  cache->refCount = static_cast<uint32 *>(Util_SafeCalloc(init->maxNumEntries + 1, sizeof(uint32)));
  return cache;
}

void GCache_Exit(GCache *cache) {
  if (cache == NULL) {
    return;
  }
  free(cache->nullEntry);
  for (uint32 i = 0; i < cache->maxNumEntries; i++) {
    FreeCell(cache->table[i]);
  }
  free(cache->table);
  free(cache->refCount);
  free(cache);
}

void GCache_AddEntry(GCache *cache, uint32 index, GCacheAddCallback callback, void *clientData) {
  FreeCell(cache->table[index]);
  void *entry = DISKLIB_ALIGNED_CALLOC(cache->entrySize);
  cache->table[index] = entry;
  if (callback != NULL) {
    callback(clientData, entry);
  }
}

void GCache_RemoveEntry(GCache *cache, uint32 index) {
  FreeCell(cache->table[index]);
  cache->table[index] = NULL;
}

void *GCache_GetPtrToEntryRead(const GCache *cache, uint32 index) {
  void *cell = cache->table[index];
  return cell == GCACHE_RELEASED ? cache->nullEntry : cell;
}

void *GCache_GetPtrToEntryWrite(GCache *cache, uint32 index) {
  if (cache->table[index] == GCACHE_RELEASED) {
    cache->table[index] = DISKLIB_ALIGNED_CALLOC(cache->entrySize);
  }
  return cache->table[index];
}

Bool GCache_IsEntryCached(const GCache *cache, uint32 index) {
  return cache->table[index] != NULL;
}

void GCache_Ref(GCache *cache, uint32 index) {
  VERIFY(cache->refCount[index] < UINT32_MAX);
  cache->refCount[index]++;
}

void GCache_Unref(GCache *cache, uint32 index) {
  VERIFY(cache->refCount[index] > 0);
  cache->refCount[index]--;
}

Bool GCache_IsReffed(const GCache *cache, uint32 index) {
  return cache->refCount[index] != 0;
}

void *GCache_NullCheck(GCache *cache, uint32 index) {
  void *cell = cache->table[index];
  if (cell != NULL && cell != GCACHE_RELEASED &&
      IsAllZero(static_cast<const uint8 *>(cell), cache->entrySize)) {
    free(cell);
    cache->table[index] = GCACHE_RELEASED;
  }
  if (cache->nullEntry == NULL) {
    cache->nullEntry = DISKLIB_ALIGNED_CALLOC(cache->entrySize);
  }
  return cache->nullEntry;
}
