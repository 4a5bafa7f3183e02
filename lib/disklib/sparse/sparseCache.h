// The grain directory and grain table caches of an open sparse extent.
//
// GCache: fixed-size, page-aligned entries addressed by index, each with a
// pin count, and one shared all-zero entry that stands in for entries
// released because they held only zeros. GTCache: grain tables on a GCache,
// one slot per directory entry, with a valid flag (loaded, or a load in
// flight) and requests waiting for a slot to become valid. GDCache: the
// whole grain directory. Everything runs on one thread.
#ifndef SPARSE_CACHE_H
#define SPARSE_CACHE_H

#include <vector>

#include "diskLibInt.h"

struct SparseExtent;
struct GrainMetaData;

enum GCacheMode {
  GCACHE_DIRECT_MAPPED = 0,
  GCACHE_FULLY_ASSOCIATIVE = 1,  // stored, never consulted
};

struct GCacheInit {
  GCacheMode mode;
  uint32 maxNumEntries;
  uint32 entrySize;  // bytes
};

// A table cell holds NULL (not cached), GCACHE_RELEASED (released because
// all zero; reads see nullEntry) or a private entry of entrySize bytes.
// Private entries start a page apart in blocks of several, allocated when
// the spare ones run out and freed with the cache: a table's own page-
// aligned allocation costs many times more than its read.
struct GCache {
  GCacheMode mode;
  uint32 maxNumEntries;
  uint32 entrySize;
  void **table;
  uint32 *refCount;            // pins per entry
  void *nullEntry;             // the shared zero entry, made on first need
  size_t entryStride;          // entrySize rounded up to whole pages
  std::vector<void *> blocks;  // what private entries are carved from
  std::vector<void *> spare;   // private entries free for reuse
};

// The marker of released cells: the address of a private object, never a
// valid entry.
extern const uint8 gCacheReleasedMarker;
#define GCACHE_RELEASED ((void *)&gCacheReleasedMarker)

// Allocation failures in these functions panic. Indices must be below
// maxNumEntries.
GCache *GCache_Init(const GCacheInit *init);
void GCache_Exit(GCache *cache);
typedef void (*GCacheAddCallback)(void *clientData, void *entry);
// Puts a fresh zeroed entry into the cell (whatever it held; a private
// entry it held is freed) and calls callback(clientData, entry) when set.
void GCache_AddEntry(GCache *cache, uint32 index, GCacheAddCallback callback, void *clientData);
// Frees the cell's private entry (if any); the cell is then not cached.
void GCache_RemoveEntry(GCache *cache, uint32 index);
void *GCache_GetPtrToEntryRead(const GCache *cache, uint32 index);
// As read, but a released cell first gets a fresh zeroed private entry.
void *GCache_GetPtrToEntryWrite(GCache *cache, uint32 index);
Bool GCache_IsEntryCached(const GCache *cache, uint32 index);
void GCache_Ref(GCache *cache, uint32 index);
void GCache_Unref(GCache *cache, uint32 index);
Bool GCache_IsReffed(const GCache *cache, uint32 index);
// Releases the cell's private entry when it is all zero bytes. Returns the
// shared zero entry in every case.
void *GCache_NullCheck(GCache *cache, uint32 index);

enum GTCacheStatus {
  GT_CACHE_ENTRY_IS_PRESENT = 0,
  GT_CACHE_ENTRY_IS_LOADING = 1,
  GT_CACHE_ENTRY_IS_ABSENT = 2,
};

typedef void (*GTCacheNotifyFn)(void *clientData);

// A request waiting for a table; the list is pushed at its head, so its
// tail holds the oldest.
struct GTCacheNotifyItem {
  uint32 gdIndex;
  GTCacheNotifyFn callback;
  void *clientData;
  GTCacheNotifyItem *next;
};

struct GTCache {
  GCache *gCache;
  uint32 numEntries;
  uint8 *valid;  // 1 loaded, 0 loading
  GTCacheNotifyItem *notifyList;
};

// Creates the table cache of `metaData` (numGDEs slots of gtSize bytes).
void GTCacheInit(GrainMetaData *metaData);
void GTCacheExit(GTCache *cache);
Bool GTCacheIsValid(const GTCache *cache, uint32 gd);
void GTCacheSetValid(GTCache *cache, uint32 gd);
void GTCacheSetInvalid(GTCache *cache, uint32 gd);
void GTCacheAllocateSlot(GTCache *cache, uint32 gd, GCacheAddCallback callback, void *clientData);
uint32 *GTCacheAllocateSlotSync(GTCache *cache, uint32 gd);
uint32 GTCacheGetGTE(const GTCache *cache, uint32 gd, uint32 gt);
void GTCacheSetGTE(GTCache *cache, uint32 gd, uint32 gt, uint32 value);
void GTCacheSetGTENoCheck(GTCache *cache, uint32 gd, uint32 gt, uint32 value);
Bool GTCacheGTIsCached(const GTCache *cache, uint32 gd);
uint32 *GTCacheGetPtrToGT(GTCache *cache, uint32 gd);
void GTCacheGTPin(GTCache *cache, uint32 gd);
void GTCacheGTUnpin(GTCache *cache, uint32 gd);
void *GTCacheNullCheck(GTCache *cache, uint32 gd);
// The state of the table of extent-relative `sector`; for a present table
// *content receives the class of the sector's grain.
GTCacheStatus GTCacheGetGTStatus(SparseExtent *extent, uint64 sector, DiskLibDataContent *content);
void GTCacheNotifyRequest(GTCache *cache, uint32 gd, GTCacheNotifyFn callback, void *clientData);
Bool GTCacheNeedNotify(const GTCache *cache, uint32 gd);
// Forgets slot gd (a table whose load or creation failed): not cached and
// not valid; its waiters stay listed.
void GTCacheDropSlot(GTCache *cache, uint32 gd);
// Takes the waiters of slot gd off the list: the oldest first, linked by
// `next`; the caller calls and frees them.
[[nodiscard]] GTCacheNotifyItem *GTCacheTakeWaiters(GTCache *cache, uint32 gd);
// When slot gd is valid, calls its waiters oldest first (and waiters they
// add for gd) until none is left.
void GTCacheNotify(GTCache *cache, uint32 gd);
// Takes the waiters of slot gd off the list and calls them, oldest first,
// whatever the slot's state (after its load or creation failed: they start
// over). Waiters they add stay listed.
void GTCacheReleaseWaiters(GTCache *cache, uint32 gd);

struct GDCache {
  int32 numGDEs;
  uint32 *gd;  // page aligned
};

// Sets the extent's grain metadata geometry and reads the primary
// directory into a new GDCache (metaData->gdCache). A read failure leaves
// gdCache NULL and returns the error.
[[nodiscard]] DiskLibError GDCacheInit(SparseExtent *extent);
void GDCacheExit(GDCache *cache);
uint32 GDCacheGetGDE(const GDCache *cache, uint32 i);
void GDCacheSetGDE(GDCache *cache, uint32 i, uint32 value);
Bool GDCacheGTExists(const GDCache *cache, uint32 i);
// Where the redundant table of entry i lies (current format only), in 64
// bits: SparseUtil_RedundantTableSector of the entry.
uint64 GDCacheGetRGDE(const SparseExtent *extent, uint32 i);

#endif
