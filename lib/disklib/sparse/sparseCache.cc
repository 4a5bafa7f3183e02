// The grain table cache and the in-memory grain directory.

#include "sparseCache.h"

#include <bit>
#include <cstdlib>

#include "alignedBuf.h"
#include "sparseExtent.h"
#include "sparseUtil.h"
#include "util.h"

// Directory and table entries are read into and written from uint32 arrays
// as they lie in the file.
static_assert(std::endian::native == std::endian::little);

// Needs metaData->gdCache and metaData->gtSize to be set already: the first gives the number of
// slots, the second the bytes per table. Zeroed allocations leave each slot invalid and the waiter
// list empty.
void GTCacheInit(GrainMetaData *metaData) {
  auto *cache = static_cast<GTCache *>(Util_SafeCalloc(1, sizeof(GTCache)));
  cache->numEntries = (uint32)metaData->gdCache->numGDEs;
  // The extra byte keeps the size above zero for a directory without entries.
  cache->valid = static_cast<uint8 *>(Util_SafeCalloc(cache->numEntries + 1, 1));
  GCacheInit init = {GCACHE_DIRECT_MAPPED, cache->numEntries, metaData->gtSize};
  cache->gCache = GCache_Init(&init);
  metaData->gtCache = cache;
}

// Accepts NULL. Waiters still listed are freed without being called, so whatever their clientData
// points to stays with whoever made the request.
void GTCacheExit(GTCache *cache) {
  if (cache == NULL) {
    return;
  }
  GCache_Exit(cache->gCache);
  while (cache->notifyList != NULL) {
    GTCacheNotifyItem *item = cache->notifyList;
    cache->notifyList = item->next;
    free(item);
  }
  free(cache->valid);
  free(cache);
}

Bool GTCacheIsValid(const GTCache *cache, uint32 gd) {
  return cache->valid[gd] != 0;
}

void GTCacheSetValid(GTCache *cache, uint32 gd) {
  cache->valid[gd] = 1;
}

void GTCacheSetInvalid(GTCache *cache, uint32 gd) {
  cache->valid[gd] = 0;
}

// The valid flag is not touched. After GTCacheInit or GTCacheDropSlot it is 0, so the new slot
// counts as loading until GTCacheSetValid.
void GTCacheAllocateSlot(GTCache *cache, uint32 gd, GCacheAddCallback callback, void *clientData) {
  GCache_AddEntry(cache->gCache, gd, callback, clientData);
}

uint32 *GTCacheAllocateSlotSync(GTCache *cache, uint32 gd) {
  GCache_AddEntry(cache->gCache, gd, NULL, NULL);
  return GTCacheGetPtrToGT(cache, gd);
}

// Goes through the read access, so a slot released for being all zero yields 0 without getting
// memory of its own.
uint32 GTCacheGetGTE(const GTCache *cache, uint32 gd, uint32 gt) {
  return static_cast<const uint32 *>(GCache_GetPtrToEntryRead(cache->gCache, gd))[gt];
}

void GTCacheSetGTE(GTCache *cache, uint32 gd, uint32 gt, uint32 value) {
  VERIFY(GTCacheGTIsCached(cache, gd));
  GTCacheSetGTENoCheck(cache, gd, gt, value);
}

// Uses the write access, which first gives a released slot a private table. The caller must know
// that the slot is cached.
void GTCacheSetGTENoCheck(GTCache *cache, uint32 gd, uint32 gt, uint32 value) {
  GTCacheGetPtrToGT(cache, gd)[gt] = value;
}

Bool GTCacheGTIsCached(const GTCache *cache, uint32 gd) {
  return GCache_IsEntryCached(cache->gCache, gd);
}

uint32 *GTCacheGetPtrToGT(GTCache *cache, uint32 gd) {
  return static_cast<uint32 *>(GCache_GetPtrToEntryWrite(cache->gCache, gd));
}

void GTCacheGTPin(GTCache *cache, uint32 gd) {
  GCache_Ref(cache->gCache, gd);
}

void GTCacheGTUnpin(GTCache *cache, uint32 gd) {
  GCache_Unref(cache->gCache, gd);
}

// May hand the table's memory back for reuse, so a pointer taken earlier with GTCacheGetPtrToGT
// must not be used afterwards. The slot stays cached and keeps its valid flag.
void *GTCacheNullCheck(GTCache *cache, uint32 gd) {
  return GCache_NullCheck(cache->gCache, gd);
}

// With grains of 128 sectors and 512 entries per table, a table covers 65536 sectors: sector
// 131328 falls into table 2, and 131328 / 128 = 1026 leaves entry 2. *content is written only for
// a present table.
GTCacheStatus GTCacheGetGTStatus(SparseExtent *extent, uint64 sector, DiskLibDataContent *content) {
  GrainMetaData *md = extent->metaData;
  uint32 gd = (uint32)(sector / ((uint64)md->numGTEsPerGT * md->grainSize));
  GTCache *cache = md->gtCache;
  if (!GTCacheGTIsCached(cache, gd)) {
    return GT_CACHE_ENTRY_IS_ABSENT;
  }
  // A loading table may still hold the zeros it was created with, which would pass for empty
  // grains, so the flag is tested before an entry is read.
  if (!GTCacheIsValid(cache, gd)) {
    return GT_CACHE_ENTRY_IS_LOADING;
  }
  uint32 gt = (uint32)((sector / md->grainSize) % md->numGTEsPerGT);
  uint32 gte = GTCacheGetGTE(cache, gd, gt);
  *content = gte == SPARSE_GTE_EMPTY  ? CONTENT_NOT_HERE
             : gte == SPARSE_GTE_ZERO ? CONTENT_ZEROS
                                      : CONTENT_HERE;
  return GT_CACHE_ENTRY_IS_PRESENT;
}

// Only queues the request, even when the slot is already valid; a later GTCacheNotify or
// GTCacheReleaseWaiters makes the call.
void GTCacheNotifyRequest(GTCache *cache, uint32 gd, GTCacheNotifyFn callback, void *clientData) {
  auto *item = static_cast<GTCacheNotifyItem *>(Util_SafeMalloc(sizeof(GTCacheNotifyItem)));
  *item = {gd, callback, clientData, cache->notifyList};
  cache->notifyList = item;
}

Bool GTCacheNeedNotify(const GTCache *cache, uint32 gd) {
  for (GTCacheNotifyItem *item = cache->notifyList; item != NULL; item = item->next) {
    if (item->gdIndex == gd) {
      return TRUE;
    }
  }
  return FALSE;
}

void GTCacheDropSlot(GTCache *cache, uint32 gd) {
  // A pinned table is in use by someone, so dropping it panics before anything is changed.
  VERIFY(!GCache_IsReffed(cache->gCache, gd));
  GCache_RemoveEntry(cache->gCache, gd);
  GTCacheSetInvalid(cache, gd);
}

GTCacheNotifyItem *GTCacheTakeWaiters(GTCache *cache, uint32 gd) {
  GTCacheNotifyItem *oldestFirst = NULL;
  // p points at the link that leads to the current item, so the head needs no special case. After
  // an unlink p stays put, because that link already leads to the next item.
  GTCacheNotifyItem **p = &cache->notifyList;
  while (*p != NULL) {
    GTCacheNotifyItem *item = *p;
    if (item->gdIndex == gd) {
      *p = item->next;
      item->next = oldestFirst;  // the list is newest first: this reverses it
      oldestFirst = item;
    } else {
      p = &item->next;
    }
  }
  return oldestFirst;
}

void GTCacheReleaseWaiters(GTCache *cache, uint32 gd) {
  // The waiters are detached before the first call. One that starts over and queues itself for gd
  // again lands on the cache's list, not on this chain, so the loop ends.
  GTCacheNotifyItem *waiters = GTCacheTakeWaiters(cache, gd);
  while (waiters != NULL) {
    GTCacheNotifyItem *item = waiters;
    waiters = item->next;
    item->callback(item->clientData);
    free(item);
  }
}

void GTCacheNotify(GTCache *cache, uint32 gd) {
  if (!GTCacheIsValid(cache, gd)) {
    return;
  }
  // Each round searches from the head again, because a callback may add or remove items and leave
  // a remembered position dangling.
  for (;;) {
    // The oldest item for gd is the last one for gd in the list.
    GTCacheNotifyItem **oldest = NULL;
    for (GTCacheNotifyItem **p = &cache->notifyList; *p != NULL; p = &(*p)->next) {
      if ((*p)->gdIndex == gd) {
        oldest = p;
      }
    }
    if (oldest == NULL) {
      return;
    }
    GTCacheNotifyItem *item = *oldest;
    *oldest = item->next;
    // The item is already unlinked here, so a callback that notifies the same slot again cannot
    // run it twice.
    item->callback(item->clientData);
    free(item);
  }
}

DiskLibError GDCacheInit(SparseExtent *extent) {
  GrainMetaData *md = extent->metaData;
  // The legacy header wins when it is set; an extent must have one of the two.
  if (extent->legacyHeader != NULL) {
    md->gdOffset = extent->legacyHeader->rootOffset;
    md->grainSize = extent->legacyHeader->grainSize;
    md->numGTEsPerGT = LEGACY_GTES_PER_GT;
  } else if (extent->header != NULL) {
    md->gdOffset = extent->header->gdOffset;
    md->grainSize = extent->header->grainSize;
    md->numGTEsPerGT = extent->header->numGTEsPerGT;
  } else {
    NOT_REACHED();
  }
  auto *cache = static_cast<GDCache *>(Util_SafeCalloc(1, sizeof(GDCache)));
  cache->numGDEs = (int32)SparseUtil_NumGDEsFromExtent(extent);
  cache->gd = static_cast<uint32 *>(DISKLIB_ALIGNED_CALLOC((size_t)cache->numGDEs * 4));
  DiskLibError err = SparseUtil_RWGD(extent, FALSE, FALSE, cache->gd);
  // The directory is published in metaData only after a good read, so nobody sees a partly filled
  // one. The geometry set above stays in place on failure.
  if (!DiskLib_IsSuccess(err)) {
    GDCacheExit(cache);
    md->gdCache = NULL;
    return err;
  }
  md->gdCache = cache;
  return err;
}

void GDCacheExit(GDCache *cache) {
  if (cache != NULL) {
    free(cache->gd);
    free(cache);
  }
}

uint32 GDCacheGetGDE(const GDCache *cache, uint32 i) {
  return cache->gd[i];
}

void GDCacheSetGDE(GDCache *cache, uint32 i, uint32 value) {
  cache->gd[i] = value;
}

Bool GDCacheGTExists(const GDCache *cache, uint32 i) {
  return cache->gd[i] != 0;
}

// Takes the entry from the cached directory, not from the file. With gdOffset 150 and rgdOffset
// 21, a table at 151 has its twin at 22.
uint64 GDCacheGetRGDE(const SparseExtent *extent, uint32 i) {
  return SparseUtil_RedundantTableSector(extent, GDCacheGetGDE(extent->metaData->gdCache, i));
}
