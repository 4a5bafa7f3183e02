// The in-memory grain directory (GDCache) and the cache of grain tables
// (GTCache, on a generic GCache), one slot per directory entry.
#ifndef GT_CACHE_H
#define GT_CACHE_H

#include "diskLib.h"

struct SparseExtent;
struct GrainMetaData;

enum GCacheMode {
  GCACHE_DIRECT_MAPPED = 0,
  GCACHE_FULLY_ASSOCIATIVE = 1,
};

struct GCache {
  GCacheMode mode;
  uint32 maxNumEntries;
  uint32 entrySize;  // bytes
  void **table;      // NULL, the released marker, or a private entry
  uint8 *refCount;
  void *nullEntry;
};

struct GTCacheNotifyItem;

struct GTCache {
  GCache *gCache;
  uint32 numEntries;  // directory entries
  uint8 *valid;       // 1 loaded, 0 loading
  GTCacheNotifyItem *notifyList;
};

struct GDCache {
  int32 numGDEs;
  uint32 *gd;
};

// Reads the primary directory of `extent` into a new GDCache stored in its
// metadata, and fills the metadata's geometry from the header.
[[nodiscard]] DiskLibError GDCacheInit(SparseExtent *extent);
void GDCacheExit(GDCache *cache);
uint32 GDCacheGetGDE(const GDCache *cache, uint32 i);

// A cache with one slot per directory entry, stored in metaData->gtCache.
void GTCacheInit(GrainMetaData *metaData);
void GTCacheExit(GTCache *cache);
Bool GTCacheGTIsCached(const GTCache *cache, uint32 gd);
// The table of slot `gd`, writable.
uint32 *GTCacheGetPtrToGT(GTCache *cache, uint32 gd);
// A fresh zeroed table in slot `gd`.
uint32 *GTCacheAllocateSlotSync(GTCache *cache, uint32 gd);
void GTCacheSetValid(GTCache *cache, uint32 gd);
Bool GTCacheIsValid(const GTCache *cache, uint32 gd);

#endif
