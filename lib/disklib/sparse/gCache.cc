// A table of fixed-size, page-aligned entries with pins and a shared zero
// entry.

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "alignedBuf.h"
#include "sparseCache.h"
#include "util.h"

const uint8 gCacheReleasedMarker = 0;

namespace {

// Private entries a block holds, at most: 128 KiB of one-page tables.
constexpr size_t kGCacheBlockBytes = size_t{128} * 1024;

// Spare entries, and the bytes of an entry past entrySize, are off limits
// to a build that checks memory accesses.
void Poison(void *p, size_t n) {
  ASAN_POISON_MEMORY_REGION(p, n);
}

void Unpoison(void *p, size_t n) {
  ASAN_UNPOISON_MEMORY_REGION(p, n);
}

// Bytes of one block of private entries.
size_t BlockBytes(const GCache *cache) {
  size_t count = std::clamp<size_t>(kGCacheBlockBytes / cache->entryStride, 1,
                                    std::max<uint32>(cache->maxNumEntries, 1));
  return count * cache->entryStride;
}

// A zeroed private entry: a spare one, else one of a new block.
void *NewEntry(GCache *cache) {
  if (cache->spare.empty()) {
    size_t count = BlockBytes(cache) / cache->entryStride;
    auto *block = static_cast<uint8 *>(DISKLIB_ALIGNED_ALLOC(count * cache->entryStride));
    cache->blocks.push_back(block);
    Poison(block, count * cache->entryStride);
    for (size_t i = count; i > 0; i--) {
      cache->spare.push_back(block + (i - 1) * cache->entryStride);
    }
  }
  void *entry = cache->spare.back();
  cache->spare.pop_back();
  Unpoison(entry, cache->entrySize);
  memset(entry, 0, cache->entrySize);
  return entry;
}

void FreeCell(GCache *cache, void *cell) {
  if (cell != NULL && cell != GCACHE_RELEASED) {
    Poison(cell, cache->entrySize);
    cache->spare.push_back(cell);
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
  auto *cache = new GCache{};
  cache->mode = init->mode;
  cache->maxNumEntries = init->maxNumEntries;
  cache->entrySize = init->entrySize;
  cache->entryStride =
      std::max<size_t>((init->entrySize + kDiskLibPageSize - 1) / kDiskLibPageSize, 1) *
      kDiskLibPageSize;
  cache->table = static_cast<void **>(Util_SafeCalloc(init->maxNumEntries + 1, sizeof(void *)));
  cache->refCount = static_cast<uint32 *>(Util_SafeCalloc(init->maxNumEntries + 1, sizeof(uint32)));
  return cache;
}

void GCache_Exit(GCache *cache) {
  if (cache == NULL) {
    return;
  }
  free(cache->nullEntry);
  for (void *block : cache->blocks) {
    Unpoison(block, BlockBytes(cache));
    free(block);
  }
  free(cache->table);
  free(cache->refCount);
  delete cache;
}

void GCache_AddEntry(GCache *cache, uint32 index, GCacheAddCallback callback, void *clientData) {
  FreeCell(cache, cache->table[index]);
  void *entry = NewEntry(cache);
  cache->table[index] = entry;
  if (callback != NULL) {
    callback(clientData, entry);
  }
}

void GCache_RemoveEntry(GCache *cache, uint32 index) {
  FreeCell(cache, cache->table[index]);
  cache->table[index] = NULL;
}

void *GCache_GetPtrToEntryRead(const GCache *cache, uint32 index) {
  void *cell = cache->table[index];
  return cell == GCACHE_RELEASED ? cache->nullEntry : cell;
}

void *GCache_GetPtrToEntryWrite(GCache *cache, uint32 index) {
  if (cache->table[index] == GCACHE_RELEASED) {
    cache->table[index] = NewEntry(cache);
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
    FreeCell(cache, cell);
    cache->table[index] = GCACHE_RELEASED;
  }
  if (cache->nullEntry == NULL) {
    cache->nullEntry = DISKLIB_ALIGNED_CALLOC(cache->entrySize);
  }
  return cache->nullEntry;
}
