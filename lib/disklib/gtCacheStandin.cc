// Stand-ins for the grain directory and grain table caches: just enough for
// the metadata walk and its tests.

#include <cstdlib>
#include <cstring>

#include "gtCache.h"
#include "panic.h"
#include "sparseExtent.h"
#include "sparseUtil.h"
#include "util.h"

// Loads a sparse extent's grain directory into memory and keeps a table slot for each directory
// entry. GDCacheInit must come first: it sets the geometry in the metadata and the directory whose
// entry count GTCacheInit uses to size its arrays. Slots start empty, AllocateSlotSync fills one
// with zeros, and a separate valid flag tells whether its contents may be used.
DiskLibError GDCacheInit(SparseExtent *extent) {
  GrainMetaData *md = extent->metaData;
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
  // The extra entry keeps the allocation from being zero bytes long when the directory is empty.
  cache->gd = static_cast<uint32 *>(Util_SafeCalloc(cache->numGDEs + 1, sizeof(uint32)));
  DiskLibError err = SparseUtil_RWGD(extent, FALSE, FALSE, cache->gd);
  if (!DiskLib_IsSuccess(err)) {
    GDCacheExit(cache);
    return err;
  }
  // Stored only after a successful read, so a failure leaves no pointer to the freed cache in the
  // metadata.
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

void GTCacheInit(GrainMetaData *metaData) {
  auto *cache = static_cast<GTCache *>(Util_SafeCalloc(1, sizeof(GTCache)));
  cache->numEntries = (uint32)metaData->gdCache->numGDEs;
  cache->valid = static_cast<uint8 *>(Util_SafeCalloc(cache->numEntries + 1, 1));
  cache->gCache = static_cast<GCache *>(Util_SafeCalloc(1, sizeof(GCache)));
  cache->gCache->maxNumEntries = cache->numEntries;
  cache->gCache->entrySize = metaData->gtSize;
  cache->gCache->table = static_cast<void **>(Util_SafeCalloc(cache->numEntries + 1, sizeof(void *)));
  metaData->gtCache = cache;
}

void GTCacheExit(GTCache *cache) {
  if (cache == NULL) {
    return;
  }
  // Slots that were never filled hold NULL, which free ignores.
  for (uint32 i = 0; i < cache->numEntries; i++) {
    free(cache->gCache->table[i]);
  }
  free(cache->gCache->table);
  free(cache->gCache);
  free(cache->valid);
  free(cache);
}

Bool GTCacheGTIsCached(const GTCache *cache, uint32 gd) {
  return cache->gCache->table[gd] != NULL;
}

uint32 *GTCacheGetPtrToGT(GTCache *cache, uint32 gd) {
  return static_cast<uint32 *>(cache->gCache->table[gd]);
}

uint32 *GTCacheAllocateSlotSync(GTCache *cache, uint32 gd) {
  // Any earlier table of this slot is released, so pointers obtained from GTCacheGetPtrToGT for it
  // become invalid. The valid flag keeps its old value.
  free(cache->gCache->table[gd]);
  cache->gCache->table[gd] = Util_SafeCalloc(1, cache->gCache->entrySize);
  return GTCacheGetPtrToGT(cache, gd);
}

void GTCacheSetValid(GTCache *cache, uint32 gd) {
  cache->valid[gd] = 1;
}

Bool GTCacheIsValid(const GTCache *cache, uint32 gd) {
  return cache->valid[gd] != 0;
}
