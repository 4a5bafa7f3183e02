// The data cache: setup, entries, lists and teardown. The request path is
// in dataCacheIo.cc, read-ahead in dataCacheReadAhead.cc.

#include "dataCache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "alignedBuf.h"
#include "diskLibCreateType.h"
#include "diskLibResult.h"
#include "extentInfo.h"
#include "linkInt.h"
#include "log.h"
#include "str.h"
#include "util.h"

char dataCacheStatNames[DATACACHE_MAX_STAT + 1][DATACACHE_STAT_NAME_LEN + 1];

namespace {

constexpr uint32 kMaxPageSize = 128;
constexpr uint64 kMaxFreeEntries = 64;
constexpr uint64 kMaxFreeItems = 64;
// Grain of sparse links that report none.
constexpr uint32 kLegacySparseGrain = 64;
constexpr uint32 kSparseGrain = 128;
// Buckets of the page hash beyond which a larger cache does not get more
// (a huge configured size must not ask for a huge table up front).
constexpr uint64 kMaxHashTableSize = (1u << 20) + 1;
// Pages per block of page buffers.
constexpr uint64 kBlockPages = 64;

void FillStatNames(void) {
  static Bool filled = FALSE;
  static const char *const kNames[DATACACHE_MAX_STAT + 1] = {"sr", "sra1", "sra", "sw",
                                                             "rd", "wd",   "f"};
  if (filled) {
    return;
  }
  for (int i = 0; i <= DATACACHE_MAX_STAT; i++) {
    Str_Strcpy(dataCacheStatNames[i], kNames[i], sizeof dataCacheStatNames[i]);
  }
  filled = TRUE;
}

void InitList(DataCacheList *list, uint64 maxPageCnt) {
  DblLnkLst_Init(&list->pageList);
  list->maxPageCnt = maxPageCnt;
  list->pageCnt = 0;
}

Bool ValidConfig(const DataCacheConfigParams &c) {
  uint32 page = c.dataCachePageSize;
  if (page == 0 || page > kMaxPageSize || (page & (page - 1)) != 0 || page > c.dataCacheMaxSize) {
    return FALSE;
  }
  uint32 ra = c.dataCacheMaxReadAheadSize;
  return ra == 0 || (ra >= page && ra <= c.dataCacheMaxSize);
}

uint32 Log2(uint32 v) {
  uint32 shift = 0;
  while ((1u << shift) < v) {
    shift++;
  }
  return shift;
}

// The smallest non-zero grain of the links' first extents and that link's
// create type (the top link's when no link has a grain).
void SmallestGrain(const DiskChainInfo *info, uint32 *grain, DiskLibCreateType *type) {
  *grain = 0;
  *type = info->numLinks > 0 ? info->linkInfo[0]->createType : CREATETYPE_CUSTOM;
  for (int i = 0; i < info->numLinks; i++) {
    const DiskLinkInfo *link = info->linkInfo[i];
    if (link->numExtents < 1 || link->extentInfo == NULL || link->extentInfo[0] == NULL) {
      continue;
    }
    uint32 g = link->extentInfo[0]->grainSize;
    if (g != 0 && (*grain == 0 || g < *grain)) {
      *grain = g;
      *type = link->createType;
    }
  }
}

void InitReadAheadConfig(DataCache *dc) {
  const DataCacheConfigParams &c = dc->stats.confParams;
  DataCacheRAConfig &r = dc->readAheadInfo.raConfig;
  uint32 shift = dc->pageSizeShift;
  uint64 maxPages = dc->cacheList.maxPageCnt;
  r.useExtraRA = c.dataCacheUseExtraRA;
  r.maxNumRAPages = std::max<uint32>(1, c.dataCacheMaxReadAheadSize >> shift);
  r.maxPageIncr = std::max<uint64>(1, maxPages / 4);
  r.maxPageLowerLimit = r.maxPageIncr;
  r.maxPageUpperLimit = std::max<uint64>(4ull * r.maxNumRAPages, maxPages);
  r.maxDispatchRAPages = std::min<uint32>(128u >> shift, r.maxNumRAPages);
  r.minNumRAPages = c.dataCacheMinReadAheadSize >> shift;
  r.minReqNumSectors = c.dataCacheMaxReadAheadSize / 16;
  r.seqThreshold = c.dataCacheSeqThreshold >> shift;
  if (r.minNumRAPages != 0) {
    r.maxPageIncr = std::max<uint64>(r.maxPageIncr, r.minNumRAPages);
    r.maxPageLowerLimit = std::max<uint64>(r.maxPageLowerLimit, 4ull * r.minNumRAPages);
    r.maxDispatchRAPages = std::max(r.maxDispatchRAPages, r.minNumRAPages);
  }
  DataCacheInitReadAhead(&dc->readAheadInfo, 0);
}

uint64 FullPageBytes(const DataCache *dc) {
  return DISKLIB_SECTOR_SIZE << dc->pageSizeShift;
}

// A zeroed (or recycled) page-aligned buffer for a full-size entry. Buffers
// come from blocks mapped with their memory present: touching fresh memory
// costs a fault per page, which on virtual machines costs as much as many
// reads from the host's cache, while a block costs one call. Buffers go back
// to the cache's free list; the blocks go back at teardown. NULL when the
// blocks hold as many buffers as the cache's lists can keep: the pages of a
// read larger than the cache get buffers of their own, freed with them, so
// that one such read does not leave its size in blocks.
void *AllocPageBuffer(DataCache *dc) {
  if (dc->freeBuffers != NULL) {
    void *b = dc->freeBuffers;
    dc->freeBuffers = *static_cast<void **>(b);
    return b;
  }
  uint64 bytes = FullPageBytes(dc);
  if (dc->blockNext == dc->blockEnd) {
    if (dc->blockPages >= dc->maxBlockPages) {
      return NULL;
    }
    uint64 pages = std::clamp<uint64>(dc->cacheList.maxPageCnt, 1, kBlockPages);
    auto *block = static_cast<DataCacheBlock *>(Util_SafeMalloc(sizeof(DataCacheBlock)));
    block->size = pages * bytes;
    void *m = mmap(NULL, block->size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (m == MAP_FAILED) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
    }
    block->base = static_cast<uint8 *>(m);
    block->next = dc->blocks;
    dc->blocks = block;
    dc->blockNext = block->base;
    dc->blockEnd = block->base + block->size;
  }
  void *b = dc->blockNext;
  dc->blockNext += bytes;
  dc->blockPages++;
  return b;
}

DataCacheEntry *DataCacheAllocEntry(DataCache *dc, uint32 numBytes) {
  auto *e = static_cast<DataCacheEntry *>(Util_SafeCalloc(1, sizeof(DataCacheEntry)));
  e->pageData.iov_base = numBytes == FullPageBytes(dc) ? AllocPageBuffer(dc) : NULL;
  if (e->pageData.iov_base == NULL) {
    e->pageData.iov_base = DISKLIB_ALIGNED_CALLOC(numBytes);
    e->ownBuffer = TRUE;
  }
  e->pageData.iov_len = numBytes;
  e->numBytes = numBytes;
  e->pageIov.read = TRUE;
  e->pageIov.numEntries = 1;
  e->pageIov.entries = &e->pageData;
  e->pageIov.allocEntries = NULL;
  DblLnkLst_Init(&e->cacheList);
  DblLnkLst_Init(&e->hashList);
  DblLnkLst_Init(&e->readList);
  DblLnkLst_Init(&e->waitQueue);
  return e;
}

// The NOLINT(clang-analyzer-unix.Malloc) marks in this file: every entry
// and item is unlinked from its list before it is freed, but the analyzer
// does not follow the intrusive lists and takes the next pass of a loop to
// see the freed element again.
void DestroyEntry(DataCache *dc, DataCacheEntry *e) {
  if (!e->ownBuffer) {  // NOLINT(clang-analyzer-unix.Malloc)
    *static_cast<void **>(e->pageData.iov_base) = dc->freeBuffers;
    dc->freeBuffers = e->pageData.iov_base;
  } else {
    free(e->pageData.iov_base);
  }
  free(e);
}

void Unhash(DataCache *dc, DataCacheEntry *e) {
  DataCacheEntry **bucket = &dc->hashTable[e->page % dc->hashTableSize];
  if (*bucket == e) {
    *bucket = e->hashList.next == &e->hashList
                  ? NULL
                  : DblLnkLst_Container(e->hashList.next, DataCacheEntry, hashList);
  }
  DblLnkLst_Unlink1(&e->hashList);
  e->flags &= ~DATACACHE_FLAG_HASHED;
}

// Takes the entry out of every list and frees it or parks it for reuse.
void ReleaseEntry(DataCache *dc, DataCacheEntry *e) {
  DataCacheList *list = DataCacheListOf(dc, e);
  Unhash(dc, e);
  DblLnkLst_Unlink1(&e->cacheList);
  list->pageCnt--;
  if (!(e->flags & DATACACHE_FLAG_FREE) && dc->freeEntries.pageCnt < dc->freeEntries.maxPageCnt) {
    e->flags = DATACACHE_FLAG_FREE;
    DblLnkLst_LinkFirst(&dc->freeEntries.pageList, &e->cacheList);
    dc->freeEntries.pageCnt++;
  } else {
    DestroyEntry(dc, e);
  }
}

// Teardown: drops the entry whatever its state; readers still waiting fail.
void ForceFreeEntry(DataCache *dc, DataCacheEntry *e) {
  if (e->flags & DATACACHE_FLAG_QUEUED) {  // NOLINT(clang-analyzer-unix.Malloc)
    DblLnkLst_Unlink1(&e->readList);
    dc->dispatchList.pageCnt--;
  }
  DblLnkLst_Links *l, *next;
  DblLnkLst_ForEachSafe(l, next, &e->waitQueue) {
    DataCacheWaitItem *item = DblLnkLst_Container(l, DataCacheWaitItem, waitList);
    DblLnkLst_Unlink1(l);
    if (item->read) {
      DataCacheCompleteRWv(dc, item->cr, item->numBytes, Fail(DISKLIBERR_INVAL));
    }
    DataCacheReleaseItem(dc, item);
  }
  e->flags = (e->flags & (DATACACHE_FLAG_CACHED | DATACACHE_FLAG_HASHED)) | DATACACHE_FLAG_FREE;
  ReleaseEntry(dc, e);
}

// Frees what teardown left: parked entries and items, page buffers, the
// pool, the cache.
void Destroy(DataCache *dc) {
  while (DblLnkLst_IsLinked(&dc->freeEntries.pageList)) {
    DataCacheEntry *e =
        DblLnkLst_Container(dc->freeEntries.pageList.next, DataCacheEntry, cacheList);
    DblLnkLst_Unlink1(&e->cacheList);
    DestroyEntry(dc, e);
  }
  while (DblLnkLst_IsLinked(&dc->freeItems.pageList)) {
    DataCacheWaitItem *item =
        DblLnkLst_Container(dc->freeItems.pageList.next, DataCacheWaitItem, waitList);
    DblLnkLst_Unlink1(&item->waitList);
    free(item);  // NOLINT(clang-analyzer-unix.Malloc)
  }
  while (dc->blocks != NULL) {
    DataCacheBlock *block = dc->blocks;
    dc->blocks = block->next;
    munmap(block->base, block->size);
    free(block);
  }
  PoolCtx_FreeAll(&dc->freeDataCacheParams);
  free(dc->fileName);
  free(dc->hashTable);
  free(dc);
}

}  // namespace

void DataCacheInitReadAhead(DataCacheRAInfo *ra, uint32 n) {
  const DataCacheRAConfig &c = ra->raConfig;
  ra->numRAPages = n != 0 ? n : c.minNumRAPages;
  ra->minNumRAPages = c.minNumRAPages;
  ra->maxNumRAPages = c.maxNumRAPages;
  ra->seqThreshold = c.seqThreshold;
  ra->useExtraRA = c.useExtraRA;
  ra->maxDispatchRAPages = std::min(c.maxNumRAPages, c.maxDispatchRAPages);
  ra->raList.maxPageCnt = c.maxPageLowerLimit;
}

DataCacheList *DataCacheListOf(DataCache *dc, const DataCacheEntry *e) {
  if (e->flags & DATACACHE_FLAG_FREE && !(e->flags & DATACACHE_FLAG_HASHED)) {
    return &dc->freeEntries;
  }
  return (e->flags & DATACACHE_FLAG_CACHED) ? &dc->cacheList : &dc->readAheadInfo.raList;
}

DataCacheEntry *DataCacheLookup(const DataCache *dc, uint64 page) {
  DataCacheEntry *first = dc->hashTable[page % dc->hashTableSize];
  if (first == NULL) {
    return NULL;
  }
  DataCacheEntry *e = first;
  do {
    if (e->page == page && (e->flags & DATACACHE_LOOKUP_FLAGS)) {
      return e;
    }
    e = DblLnkLst_Container(e->hashList.next, DataCacheEntry, hashList);
  } while (e != first);
  return NULL;
}

DataCacheEntry *DataCacheCreateEntry(DataCache *dc, uint64 page, uint32 flags) {
  uint64 pageBytes = DISKLIB_SECTOR_SIZE << dc->pageSizeShift;
  uint64 startSector = page << dc->pageSizeShift;
  uint64 numBytes = std::min(pageBytes, (dc->diskCapacity - startSector) * DISKLIB_SECTOR_SIZE);
  DataCacheEntry *e;
  if (numBytes < pageBytes) {
    e = DataCacheAllocEntry(dc, (uint32)numBytes);
    flags |= DATACACHE_FLAG_FREE;
  } else if (dc->freeEntries.pageCnt > 0) {
    e = DblLnkLst_Container(dc->freeEntries.pageList.next, DataCacheEntry, cacheList);
    DblLnkLst_Unlink1(&e->cacheList);
    dc->freeEntries.pageCnt--;
  } else {
    e = DataCacheAllocEntry(dc, (uint32)pageBytes);
  }
  e->page = page;
  e->flags = flags | DATACACHE_FLAG_BUSY | DATACACHE_FLAG_HASHED;
  e->pageIov.read = TRUE;
  e->pageIov.startSector = startSector;
  e->pageIov.numSectors = numBytes / DISKLIB_SECTOR_SIZE;
  e->pageIov.numBytes = numBytes;

  DataCacheList *list = DataCacheListOf(dc, e);
  DblLnkLst_LinkFirst(&list->pageList, &e->cacheList);
  list->pageCnt++;
  DataCacheEntry **bucket = &dc->hashTable[page % dc->hashTableSize];
  if (*bucket == NULL) {
    *bucket = e;
  } else {
    DblLnkLst_Link(&(*bucket)->hashList, &e->hashList);
  }
  return e;
}

Bool DataCacheFreeEntry(DataCache *dc, DataCacheEntry *e) {
  if ((e->flags & (DATACACHE_FLAG_BUSY | DATACACHE_FLAG_QUEUED | DATACACHE_FLAG_STALE)) ||
      DblLnkLst_IsLinked(&e->waitQueue)) {
    return FALSE;
  }
  e->flags &= ~DATACACHE_FLAG_VALID;
  ReleaseEntry(dc, e);
  return TRUE;
}

void DataCacheDiscardQueued(DataCache *dc, DataCacheEntry *e) {
  DblLnkLst_Unlink1(&e->readList);
  dc->dispatchList.pageCnt--;
  e->flags &= ~DATACACHE_FLAG_QUEUED;  // NOLINT(clang-analyzer-unix.Malloc)
  (void)DataCacheFreeEntry(dc, e);
}

void DataCacheTouchEntry(DataCache *dc, DataCacheEntry *e, uint32 flags) {
  DataCacheList *list = DataCacheListOf(dc, e);
  DblLnkLst_Unlink1(&e->cacheList);
  DblLnkLst_LinkFirst(&list->pageList, &e->cacheList);
  e->flags |= flags;
}

void DataCacheDelEntries(DataCache *dc) {
  DataCacheRAInfo &ra = dc->readAheadInfo;
  for (DataCacheList *list : {&dc->cacheList, &ra.raList}) {
    Bool readAhead = list == &ra.raList;
    DblLnkLst_Links *l = list->pageList.prev;
    while (list->pageCnt > list->maxPageCnt && l != &list->pageList) {
      DataCacheEntry *e = DblLnkLst_Container(l, DataCacheEntry, cacheList);
      l = l->prev;
      if (readAhead && e->page >= ra.firstRAPage && e->page <= ra.lastRAPage) {
        continue;
      }
      (void)DataCacheFreeEntry(dc, e);
    }
  }
}

DataCacheWaitItem *DataCacheGetItem(DataCache *dc) {
  DataCacheWaitItem *item;
  if (dc->freeItems.pageCnt > 0) {
    item = DblLnkLst_Container(dc->freeItems.pageList.next, DataCacheWaitItem, waitList);
    DblLnkLst_Unlink1(&item->waitList);
    dc->freeItems.pageCnt--;
  } else {
    item = static_cast<DataCacheWaitItem *>(Util_SafeMalloc(sizeof(DataCacheWaitItem)));
  }
  *item = {};
  DblLnkLst_Init(&item->waitList);
  return item;
}

void DataCacheFreeStash(DataCacheWaitItem *item) {
  if (item->allocIov != NULL) {
    free(item->allocIov->entries[0].iov_base);
    IOV_Free(item->allocIov);
    item->allocIov = NULL;
  }
}

void DataCacheReleaseItem(DataCache *dc, DataCacheWaitItem *item) {
  DataCacheFreeStash(item);
  if (dc->freeItems.pageCnt < dc->freeItems.maxPageCnt) {
    DblLnkLst_LinkFirst(&dc->freeItems.pageList, &item->waitList);
    dc->freeItems.pageCnt++;
  } else {
    free(item);
  }
}

void DataCacheCompleteRWv(DataCache *dc, CompletionRecord *cr, uint64 bytes, DiskLibError err) {
  DataCacheWaitItem *item = DataCacheGetItem(dc);
  item->cr = cr;
  item->numBytes = bytes;
  item->error = err;
  DblLnkLst_LinkLast(&dc->doneList, &item->waitList);
}

void DataCacheEnter(DataCache *dc) {
  dc->depth++;
}

void DataCacheLeave(DataCache *dc) {
  // Read-ahead that completions asked for runs here, outside any walk over
  // pages; its own completions may ask again.
  while (dc->depth == 1 && dc->raPending) {
    dc->raPending = FALSE;
    if (!dc->closing) {
      DataCacheReadAheadAfterRead(dc);
    }
  }
  if (--dc->depth != 0 || dc->flushing || !DblLnkLst_IsLinked(&dc->doneList)) {
    return;
  }
  DataCacheDoCompleteRWv(dc);
}

void DataCacheDoCompleteRWv(DataCache *dc) {
  // A caller's completion may submit new requests, whose records join this
  // list, or free the cache, which then waits for the list to end.
  dc->flushing = TRUE;
  while (DblLnkLst_IsLinked(&dc->doneList)) {
    DataCacheWaitItem *item = DblLnkLst_Container(dc->doneList.next, DataCacheWaitItem, waitList);
    DblLnkLst_Unlink1(&item->waitList);
    CompletionRecord *cr = item->cr;  // NOLINT(clang-analyzer-unix.Malloc)
    uint64 bytes = item->numBytes;
    DiskLibError err = item->error;
    DataCacheReleaseItem(dc, item);
    DiskLinkCompletionRecordUpdate(cr, bytes, err);
  }
  dc->flushing = FALSE;
  if (dc->destroyWhenFlushed) {
    Destroy(dc);
  }
}

DiskLibError DataCache_Init(DiskHandle handle, DataCacheConfigParams *config) {
  if (!ValidConfig(*config)) {
    return Fail(DISKLIBERR_INVAL);
  }
  DiskChainInfo *info = NULL;
  DiskLibError err = DISKLIB_SLOT(ChainInterface, handle->hdr, GetInfo)(handle->hdr, &info);
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-CACHE :Init: Failed to get info: %d\n", (int)err);
    return err;
  }
  uint32 grain;
  DiskLibCreateType type;
  SmallestGrain(info, &grain, &type);
  if (type < CREATETYPE_LAST && createTypeProperties[type].isSparse) {
    if (grain == 0) {
      grain = type == CREATETYPE_LEGACYSPARSE ? kLegacySparseGrain : kSparseGrain;
    }
    if (grain < config->dataCachePageSize) {
      config->dataCachePageSize = grain;
    }
  }
  SectorType capacity = info->numLinks > 0 ? info->linkInfo[0]->capacity : 0;
  if (capacity == 0) {
    // A disk of no sectors has nothing to keep.
    DISKLIB_SLOT(ChainInterface, handle->hdr, FreeInfo)(info);
    return Fail(DISKLIBERR_INVAL);
  }
  const char *name = info->numLinks > 0 ? info->linkInfo[0]->descriptorFileName : NULL;
  auto *dc = static_cast<DataCache *>(Util_SafeCalloc(1, sizeof(DataCache)));
  dc->fileName = Util_SafeStrdup(name != NULL ? name : "");
  DISKLIB_SLOT(ChainInterface, handle->hdr, FreeInfo)(info);
  FillStatNames();

  dc->handle = handle;
  dc->stats.confParams = *config;
  if (dc->stats.confParams.dataCacheMaxRABusyCnt == 0) {
    dc->stats.confParams.dataCacheMaxRABusyCnt = 1;
  }
  const DataCacheConfigParams &c = dc->stats.confParams;
  dc->pageSizeShift = Log2(c.dataCachePageSize);
  InitList(&dc->cacheList, c.dataCacheMaxSize >> dc->pageSizeShift);
  InitList(&dc->dispatchList, 0);
  InitList(&dc->freeEntries, kMaxFreeEntries);
  InitList(&dc->freeItems, kMaxFreeItems);
  InitList(&dc->readAheadInfo.raList, 0);
  DblLnkLst_Init(&dc->doneList);
  DblLnkLst_Init(&dc->writesInFlight);
  dc->hashTableSize = (uint32)std::min<uint64>(
      2 * std::min<uint64>(dc->cacheList.maxPageCnt, kMaxHashTableSize) + 1, kMaxHashTableSize);
  dc->hashTable =
      // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of entry pointers
      static_cast<DataCacheEntry **>(Util_SafeCalloc(dc->hashTableSize, sizeof(DataCacheEntry *)));
  dc->numPagesInGrain = grain >> dc->pageSizeShift;
  if (c.dataCacheMaxReadAheadSize != 0) {
    InitReadAheadConfig(dc);
  }
  dc->maxBlockPages = dc->cacheList.maxPageCnt + dc->readAheadInfo.raConfig.maxPageUpperLimit +
                      dc->freeEntries.maxPageCnt;
  dc->diskCapacity = capacity;
  dc->pageCapacity = (capacity + c.dataCachePageSize - 1) >> dc->pageSizeShift;
  PoolCtx_Init(&dc->freeDataCacheParams, sizeof(DataCacheParams));
  handle->dataCache = dc;
  return Success();
}

Bool DataCache_Free(DiskHandle handle) {
  DataCache *dc = handle->dataCache;
  if (dc == NULL) {
    return TRUE;
  }
  dc->closing = TRUE;
  while (DblLnkLst_IsLinked(&dc->dispatchList.pageList)) {
    DataCacheDiscardQueued(
        dc, DblLnkLst_Container(dc->dispatchList.pageList.next, DataCacheEntry, readList));
  }
  // Only the cache's own requests are waited for: a wait would also finish
  // other work of the chain (a combine that the close is to cancel). Their
  // completions may issue more.
  while (dc->numOutstanding != 0) {
    uint64 completed = dc->numCompleted;
    DISKLIB_SLOT(ChainInterface, handle->hdr, Wait)(handle->hdr);
    if (dc->numCompleted == completed) {
      break;
    }
  }
  if (dc->numOutstanding != 0) {
    // The wait cannot finish them (it runs inside a completion that its
    // manager has already taken off its queue): their completions come
    // later, into the cache's pages and parameter blocks and the callers'
    // records. Nothing of it is freed.
    Log("DISKLIB-CACHE :Free: '%s' %u requests still outstanding: the cache stays\n", dc->fileName,
        dc->numOutstanding);
    DataCacheDump(__LINE__, handle);
    dc->closing = FALSE;
    return FALSE;
  }
  handle->dataCache = NULL;

  dc->freeEntries.maxPageCnt = 0;
  dc->freeItems.maxPageCnt = 0;
  DataCacheEnter(dc);
  for (DataCacheList *list : {&dc->readAheadInfo.raList, &dc->cacheList}) {
    while (DblLnkLst_IsLinked(&list->pageList)) {
      ForceFreeEntry(dc, DblLnkLst_Container(list->pageList.next, DataCacheEntry, cacheList));
    }
  }
  if (dc->flushing) {
    // Freed from a completion that DataCacheLeave delivers: it delivers the
    // rest, then frees.
    dc->depth--;
    dc->destroyWhenFlushed = TRUE;
    return TRUE;
  }
  DataCacheLeave(dc);  // fails the readers that still waited
  Destroy(dc);         // NOLINT(clang-analyzer-unix.Malloc)
  return TRUE;
}

void DataCache_StatsQuery(DiskHandle handle, LogStatType type) {
  (void)handle;
  (void)type;
}
