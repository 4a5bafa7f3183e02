// The data cache's request path: reads served from pages or read into them,
// writes passed through while cached copies are kept current, and the
// completions of the cache's own chain requests.
//
// Rules that keep cached pages equal to what the chain holds:
// 1. A page is valid only while its bytes are the chain's bytes plus those
//    of writes still in flight on it (copied in when the write arrived).
// 2. A write that lands on a page being read keeps a private copy of its
//    bytes on the page (allocIov); the copy is laid over the page when the
//    read completes, since the read may have fetched the older bytes.
// 3. A write that fails, or whose bytes the cache cannot copy (the zero
//    mark), leaves the page stale: nobody is served from it, and once no
//    write on it is in flight it is read again for its waiting readers, or
//    dropped.
// 4. A read waits behind every write in flight on the bytes it wants, so
//    it never returns bytes that a failed write could not store.
// 5. Callers' records are counted down only when no cache function runs
//    (DataCacheLeave): a caller's completion may submit or free anything.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dataCache.h"
#include "diskLibResult.h"
#include "log.h"
#include "util.h"

namespace {

// Where a request meets a page.
struct Overlap {
  uint32 pageOffset;  // first byte inside the page
  uint64 len;         // bytes
  uint64 iovOffset;   // first byte inside the request
};

Overlap OverlapOf(const DataCacheEntry *e, const VMIOVec *iov) {
  uint64 pageStart = e->pageIov.startSector * DISKLIB_SECTOR_SIZE;
  uint64 reqStart = iov->startSector * DISKLIB_SECTOR_SIZE;
  uint64 start = std::max(pageStart, reqStart);
  uint64 end = std::min(pageStart + e->numBytes, reqStart + iov->numBytes);
  return {(uint32)(start - pageStart), end - start, start - reqStart};
}

uint8 *PageBytes(const DataCacheEntry *e) {
  return static_cast<uint8 *>(e->pageData.iov_base);
}

DataCacheWaitItem *ItemOf(DblLnkLst_Links *l) {
  return DblLnkLst_Container(l, DataCacheWaitItem, waitList);
}

Bool ItemsOverlap(const DataCacheWaitItem *a, const DataCacheWaitItem *b) {
  return a->pageOffset < b->pageOffset + b->dataLen && b->pageOffset < a->pageOffset + a->dataLen;
}

// A write in flight on the page, queued before `item`, that covers some of
// its bytes. Queues keep the order in which requests arrived.
DataCacheWaitItem *PendingWriteBefore(DataCacheEntry *e, const DataCacheWaitItem *item) {
  DblLnkLst_Links *l;
  DblLnkLst_ForEach(l, &e->waitQueue) {
    DataCacheWaitItem *w = ItemOf(l);
    if (w == item) {
      break;
    }
    if (!w->read && w->iov != NULL && ItemsOverlap(w, item)) {
      return w;
    }
  }
  return NULL;
}

Bool HasItems(const DataCacheEntry *e, Bool read) {
  const DblLnkLst_Links *l;
  DblLnkLst_ForEach(l, &e->waitQueue) {
    if (DblLnkLst_Container(l, const DataCacheWaitItem, waitList)->read == read) {
      return TRUE;
    }
  }
  return FALSE;
}

// Whether the cache can copy the request's bytes: whole sectors in entries
// that hold them all, and not the zero mark.
Bool Copyable(const VMIOVec *iov) {
  if (iov->numEntries == 0 || iov->entries == NULL || iov->entries[0].iov_base == IOV_ZERO_BASE ||
      iov->numBytes != iov->numSectors * DISKLIB_SECTOR_SIZE) {
    return FALSE;
  }
  uint64 sum = 0;
  for (uint32 i = 0; i < iov->numEntries; i++) {
    if (iov->entries[i].iov_base == NULL && iov->entries[i].iov_len != 0) {
      return FALSE;
    }
    sum += iov->entries[i].iov_len;
  }
  return sum >= iov->numBytes;
}

DiskLibError Straight(DiskLibHandleInt *handle, VMIOVec *iov, CompletionRecord *cr) {
  return DISKLIB_SLOT(ChainInterface, handle->hdr, RWv)(handle->hdr, iov, cr,
                                                        iov->read ? TRUE : FALSE);
}

uint64 FirstPage(const DataCache *dc, const VMIOVec *iov) {
  return iov->startSector >> dc->pageSizeShift;
}

uint64 LastPage(const DataCache *dc, const VMIOVec *iov) {
  return (iov->startSector + iov->numSectors - 1) >> dc->pageSizeShift;
}

// Calls f on every hashed entry of the pages first..last. f may free the
// entry it is given, and nothing else.
template <typename F>
void ForEachEntryInRange(DataCache *dc, uint64 first, uint64 last, F f) {
  uint64 hashed = dc->cacheList.pageCnt + dc->readAheadInfo.raList.pageCnt;
  if (hashed == 0) {
    return;
  }
  if (last - first < 2 * hashed) {
    for (uint64 p = first; p <= last; p++) {
      DataCacheEntry *e = DataCacheLookup(dc, p);
      if (e != NULL) {
        f(e);
      }
    }
    return;
  }
  // A long range over few pages: walk the pages instead.
  std::vector<DataCacheEntry *> inRange;
  for (DataCacheList *list : {&dc->cacheList, &dc->readAheadInfo.raList}) {
    DblLnkLst_Links *l;
    DblLnkLst_ForEach(l, &list->pageList) {
      DataCacheEntry *e = DblLnkLst_Container(l, DataCacheEntry, cacheList);
      if (e->page >= first && e->page <= last && (e->flags & DATACACHE_LOOKUP_FLAGS)) {
        inRange.push_back(e);
      }
    }
  }
  for (DataCacheEntry *e : inRange) {
    f(e);
  }
}

void DataCacheReadDone(void *data, DiskLibError err);
void DataCacheWriteDone(void *data, DiskLibError err);
void DataCacheFallbackDone(void *data, DiskLibError err);

// The start of a completion of the cache's own request: enters the cache.
DataCache *EnterDone(DataCacheParams *params) {
  DataCache *dc = params->dataCache;
  DataCacheEnter(dc);
  dc->numOutstanding--;
  dc->numCompleted++;
  return dc;
}

DataCacheParams *NewParams(DataCache *dc, VMIOVec *iov, CompletionRecord *cr) {
  auto *params = static_cast<DataCacheParams *>(PoolCtx_Get(&dc->freeDataCacheParams));
  params->iov = iov;
  params->dataCache = dc;
  params->cr = cr;
  params->ownsIov = FALSE;
  params->readAhead = FALSE;
  DblLnkLst_Init(&params->runList);
  DblLnkLst_Init(&params->writeList);
  return params;
}

// Sends the parameter block's vector to the chain with the block's record;
// the chain's answer.
DiskLibError SendToChain(DataCacheParams *params, DiskLibCompletionCB done) {
  DataCache *dc = params->dataCache;
  VMIOVec *iov = params->iov;
  CompletionRecord *tmp = &params->tmpCompletionRecord;
  *tmp = {};
  tmp->numBytes = iov->numBytes;
  tmp->currentError = Success();
  tmp->cb = done;
  tmp->cbData = params;
  dc->numOutstanding++;
  DiskLibHandleInt *handle = dc->handle;
  return DISKLIB_SLOT(ChainInterface, handle->hdr, RWv)(handle->hdr, iov, tmp,
                                                        iov->read ? TRUE : FALSE);
}

// Copies the page's bytes of a waiting reader into its buffers and moves
// the item to the done list.
void Serve(DataCache *dc, DataCacheEntry *e, DataCacheWaitItem *item, Bool split, Bool merged) {
  Overlap o = OverlapOf(e, item->iov);
  IOV_WriteBufToIovPlus(PageBytes(e) + item->pageOffset, item->dataLen, item->iov->entries,
                        item->iov->numEntries, o.iovOffset);
  if (split) {
    item->cr->split = TRUE;
  }
  if (merged) {
    item->cr->merged = TRUE;
  }
  item->numBytes = item->dataLen;
  item->error = Success();
  DblLnkLst_Unlink1(&item->waitList);
  DblLnkLst_LinkLast(&dc->doneList, &item->waitList);
}

// Serves the readers of a valid page that no write in flight holds back
// (rule 4).
void ServeReaders(DataCache *dc, DataCacheEntry *e, Bool split, Bool merged) {
  DblLnkLst_Links *l, *next;
  DblLnkLst_ForEachSafe(l, next, &e->waitQueue) {
    DataCacheWaitItem *item = ItemOf(l);
    if (item->read && PendingWriteBefore(e, item) == NULL) {
      Serve(dc, e, item, split, merged);
    }
  }
}

// A reader whose page could not be read reads its own sectors straight from
// the chain, so it gets what it would get without the cache: the page may
// reach past what the chain can read (another extent, the end of a file).
void Fallback(DataCache *dc, DataCacheEntry *e, DataCacheWaitItem *item) {
  Overlap o = OverlapOf(e, item->iov);
  VMIOVec *rest = IOV_Duplicate(item->iov);
  SectorType skip = o.iovOffset / DISKLIB_SECTOR_SIZE;
  if (skip > 0) {
    IOV_Free(IOV_Split(rest, skip, DISKLIB_SECTOR_SIZE));
  }
  VMIOVec *own = IOV_Split(rest, o.len / DISKLIB_SECTOR_SIZE, DISKLIB_SECTOR_SIZE);
  IOV_Free(rest);
  DataCacheParams *params = NewParams(dc, own, item->cr);
  params->ownsIov = TRUE;
  DblLnkLst_Unlink1(&item->waitList);
  DataCacheReleaseItem(dc, item);
  DataCacheDoRWv(params, DataCacheFallbackDone);
}

// A page that is not being read, after a write left it or its read ended.
void Settle(DataCache *dc, DataCacheEntry *e) {
  if (e->flags & DATACACHE_FLAG_BUSY) {
    return;
  }
  if (e->flags & DATACACHE_FLAG_VALID) {
    ServeReaders(dc, e, FALSE, FALSE);
    return;
  }
  if (!(e->flags & DATACACHE_FLAG_STALE) || HasItems(e, FALSE)) {
    return;
  }
  e->flags &= ~DATACACHE_FLAG_STALE;
  if (!HasItems(e, TRUE)) {
    (void)DataCacheFreeEntry(dc, e);
    return;
  }
  // Rule 3: read it again for its readers.
  e->flags |= DATACACHE_FLAG_BUSY;
  DataCacheAttachWritesInFlight(dc, e);
  DblLnkLst_Links run;
  DblLnkLst_Init(&run);
  DblLnkLst_LinkLast(&run, &e->readList);
  DataCacheGenerateRead(dc, &run, FALSE);
}

// The data below the page changed: the page no longer holds the chain's
// bytes (rule 1). A page being read may receive the older bytes, so it gets
// a write of unknown bytes that leaves it stale when the read completes
// (rule 3); a page with writes in flight or readers behind them turns
// stale now; any other page is dropped.
void InvalidatePage(DataCache *dc, DataCacheEntry *e) {
  if (e->flags & DATACACHE_FLAG_QUEUED) {
    DataCacheDiscardQueued(dc, e);
    return;
  }
  if (e->flags & DATACACHE_FLAG_BUSY) {
    DataCacheWaitItem *item = DataCacheGetItem(dc);
    item->opaque = TRUE;
    item->dataLen = e->numBytes;
    DblLnkLst_LinkLast(&e->waitQueue, &item->waitList);
    return;
  }
  if (DataCacheFreeEntry(dc, e)) {
    return;
  }
  e->flags = (e->flags & ~DATACACHE_FLAG_VALID) | DATACACHE_FLAG_STALE;
  Settle(dc, e);
}

// Invalidates every page for which `holds` is true. Each page's
// invalidation touches that page alone, and the completions it may cause
// inside the call are delivered when the cache is left.
template <typename F>
void InvalidatePages(DataCache *dc, F holds) {
  std::vector<DataCacheEntry *> pages;
  for (DataCacheList *list : {&dc->cacheList, &dc->readAheadInfo.raList}) {
    DblLnkLst_Links *l;
    DblLnkLst_ForEach(l, &list->pageList) {
      DataCacheEntry *e = DblLnkLst_Container(l, DataCacheEntry, cacheList);
      if (holds(e)) {
        pages.push_back(e);
      }
    }
  }
  DataCacheEnter(dc);
  for (DataCacheEntry *e : pages) {
    InvalidatePage(dc, e);
  }
  DataCacheLeave(dc);
}

// A page's read succeeded. In the order the requests arrived: readers get
// the bytes as they stand (a reader that came before a write gets what the
// chain held before it), and writes that arrived while the page was read
// are laid over it (rule 2).
void PageRead(DataCache *dc, DataCacheEntry *e, Bool split, Bool merged) {
  Bool unknown = FALSE;
  DblLnkLst_Links *l, *next;
  DblLnkLst_ForEachSafe(l, next, &e->waitQueue) {
    DataCacheWaitItem *item = ItemOf(l);
    if (item->read) {
      if (!unknown && PendingWriteBefore(e, item) == NULL) {
        Serve(dc, e, item, split, merged);
      }
      continue;
    }
    if (item->opaque || !DiskLib_IsSuccess(item->error)) {
      unknown = TRUE;
    } else if (item->allocIov != NULL) {
      memcpy(PageBytes(e) + item->pageOffset, item->allocIov->entries[0].iov_base, item->dataLen);
    }
    DataCacheFreeStash(item);
    if (item->iov == NULL) {
      DblLnkLst_Unlink1(l);
      DataCacheReleaseItem(dc, item);
    }
  }
  if (unknown) {
    e->flags |= DATACACHE_FLAG_STALE;
    Settle(dc, e);
  } else {
    e->flags |= DATACACHE_FLAG_VALID;
  }
}

void PageReadFailed(DataCache *dc, DataCacheEntry *e, DiskLibError err) {
  Log("DISKLIB-CACHE :ReadDone: '%s' page %llu error %d: reading the requests' own sectors\n",
      dc->fileName, (unsigned long long)e->page, (int)err);
  Bool writes = FALSE;
  DblLnkLst_Links *l, *next;
  DblLnkLst_ForEachSafe(l, next, &e->waitQueue) {
    DataCacheWaitItem *item = ItemOf(l);
    if (item->read) {
      Fallback(dc, e, item);
      continue;
    }
    DataCacheFreeStash(item);
    if (item->iov == NULL) {
      DblLnkLst_Unlink1(l);
      DataCacheReleaseItem(dc, item);
    } else {
      writes = TRUE;
    }
  }
  if (writes) {
    e->flags |= DATACACHE_FLAG_STALE;  // dropped once the writes are done
  } else {
    (void)DataCacheFreeEntry(dc, e);
  }
}

void DataCacheReadDone(void *data, DiskLibError err) {
  auto *params = static_cast<DataCacheParams *>(data);
  DataCache *dc = EnterDone(params);
  if (params->readAhead) {
    dc->stats.numBusyRAs--;
  }
  Bool split = params->tmpCompletionRecord.split;
  Bool merged = params->tmpCompletionRecord.merged;
  DblLnkLst_Links *l, *next;
  DblLnkLst_ForEachSafe(l, next, &params->runList) {
    DataCacheEntry *e = DblLnkLst_Container(l, DataCacheEntry, readList);
    DblLnkLst_Unlink1(l);
    e->flags &= ~(DATACACHE_FLAG_BUSY | DATACACHE_FLAG_RA_BUSY);
    if (DiskLib_IsSuccess(err)) {
      PageRead(dc, e, split, merged);
    } else {
      PageReadFailed(dc, e, err);
    }
  }
  if (params->ownsIov) {
    IOV_Free(params->iov);
  }
  PoolCtx_Release(params);
  if (dc->readAheadInfo.raConfig.maxNumRAPages != 0) {
    dc->raPending = TRUE;
  }
  DataCacheLeave(dc);
}

void DataCacheFallbackDone(void *data, DiskLibError err) {
  auto *params = static_cast<DataCacheParams *>(data);
  DataCache *dc = EnterDone(params);
  DataCacheCompleteRWv(dc, params->cr, params->iov->numBytes, err);
  IOV_Free(params->iov);
  PoolCtx_Release(params);
  DataCacheLeave(dc);
}

void DataCacheWriteDone(void *data, DiskLibError err) {
  auto *params = static_cast<DataCacheParams *>(data);
  DataCache *dc = EnterDone(params);
  DblLnkLst_Unlink1(&params->writeList);
  VMIOVec *iov = params->iov;
  CompletionRecord *cr = params->cr;
  Bool failed = !DiskLib_IsSuccess(err);
  ForEachEntryInRange(dc, FirstPage(dc, iov), LastPage(dc, iov), [&](DataCacheEntry *e) {
    Bool mine = FALSE;
    DblLnkLst_Links *l, *next;
    DblLnkLst_ForEachSafe(l, next, &e->waitQueue) {
      DataCacheWaitItem *item = ItemOf(l);
      if (item->read || item->cr != cr) {
        continue;
      }
      mine = TRUE;
      if (e->flags & DATACACHE_FLAG_BUSY) {
        // Its bytes still go over the page when the read completes (rule
        // 2); a failure leaves them unknown (rule 3).
        item->iov = NULL;
        item->cr = NULL;
        if (failed) {
          item->error = err;
          DataCacheFreeStash(item);
        }
        continue;
      }
      DblLnkLst_Unlink1(l);
      DataCacheReleaseItem(dc, item);
      if (failed && (e->flags & DATACACHE_FLAG_VALID)) {
        e->flags = (e->flags & ~DATACACHE_FLAG_VALID) | DATACACHE_FLAG_STALE;
      }
    }
    if (mine) {
      Settle(dc, e);
    }
  });
  if (params->tmpCompletionRecord.split) {
    cr->split = TRUE;
  }
  if (params->tmpCompletionRecord.merged) {
    cr->merged = TRUE;
  }
  uint64 bytes = iov->numBytes;
  PoolCtx_Release(params);
  if (dc->depth > 1) {
    DataCacheCompleteRWv(dc, cr, bytes, err);
    DataCacheLeave(dc);
    return;
  }
  // The outermost cache function: once it is left, nothing of the cache
  // runs (rule 5).
  DataCacheLeave(dc);
  DiskLinkCompletionRecordUpdate(cr, bytes, err);
}

DataCacheWaitItem *AddItem(DataCache *dc, DataCacheEntry *e, VMIOVec *iov, CompletionRecord *cr,
                           const Overlap &o, Bool read) {
  DataCacheWaitItem *item = DataCacheGetItem(dc);
  item->iov = iov;
  item->cr = cr;
  item->numBytes = o.len;
  item->dataLen = o.len;
  item->pageOffset = o.pageOffset;
  item->read = read;
  DblLnkLst_LinkLast(&e->waitQueue, &item->waitList);
  return item;
}

// Reads through pages: every page of the request that is not in memory is
// read and kept.
DiskLibError CachedRead(DataCache *dc, DiskLibHandleInt *handle, VMIOVec *iov,
                        CompletionRecord *cr) {
  Bool readAhead = dc->readAheadInfo.raConfig.maxNumRAPages != 0 && DataCacheSizeReadAhead(dc, iov);
  dc->stats.numReads++;
  if (!Copyable(iov)) {
    return Straight(handle, iov, cr);  // no buffers to copy pages into
  }
  DataCacheEnter(dc);
  DblLnkLst_Links demand;
  DblLnkLst_Init(&demand);
  uint64 hitBytes = 0;
  for (uint64 p = FirstPage(dc, iov), last = LastPage(dc, iov); p <= last; p++) {
    DataCacheEntry *e = DataCacheLookup(dc, p);
    if (e == NULL) {
      e = DataCacheCreateEntry(dc, p, DATACACHE_FLAG_CACHED);
      DataCacheAttachWritesInFlight(dc, e);
      DblLnkLst_LinkLast(&demand, &e->readList);
    } else if (e->flags & DATACACHE_FLAG_QUEUED) {
      // A read-ahead page not read yet: read it now with the demand pages.
      DblLnkLst_Unlink1(&e->readList);
      dc->dispatchList.pageCnt--;
      e->flags = (e->flags & ~DATACACHE_FLAG_QUEUED) | DATACACHE_FLAG_BUSY;
      DataCacheAttachWritesInFlight(dc, e);
      DblLnkLst_LinkLast(&demand, &e->readList);
    } else if (e->flags & DATACACHE_FLAG_VALID) {
      Overlap o = OverlapOf(e, iov);
      DataCacheWaitItem probe = {};
      probe.pageOffset = o.pageOffset;
      probe.dataLen = o.len;
      if (PendingWriteBefore(e, &probe) == NULL) {
        IOV_WriteBufToIovPlus(PageBytes(e) + o.pageOffset, o.len, iov->entries, iov->numEntries,
                              o.iovOffset);
        hitBytes += o.len;
        DataCacheTouchEntry(dc, e, 0);
        continue;
      }
      DataCacheWaitItem *item = AddItem(dc, e, iov, cr, o, TRUE);
      DataCachePrintEntry(__LINE__, "Write active", dc->fileName, e, item);
      continue;
    }
    // Not cached, being read, or stale: wait for its read.
    AddItem(dc, e, iov, cr, OverlapOf(e, iov), TRUE);
  }
  if (readAhead) {
    DataCacheReadAhead(dc, dc->readAheadInfo.firstRAPage);
  }
  if (DblLnkLst_IsLinked(&demand)) {
    DataCacheGenerateRead(dc, &demand, FALSE);
  } else if (dc->stats.numBusyRAs == 0 && DblLnkLst_IsLinked(&dc->dispatchList.pageList)) {
    DataCacheDispatchRA(dc);
  }
  DataCacheDelEntries(dc);
  DataCacheLeave(dc);
  // The request cannot have completed without these bytes, and no cache
  // function runs any more (rule 5).
  if (hitBytes > 0) {
    DiskLinkCompletionRecordUpdate(cr, hitBytes, Success());
  }
  return Async();
}

// A copy of the request's bytes that land on a page being read.
VMIOVec *Stash(const VMIOVec *iov, const Overlap &o) {
  VMIOVec *v = IOV_Allocate(1);
  auto *bytes = static_cast<uint8 *>(Util_SafeMalloc(o.len));
  IOV_WriteIovToBufPlus(iov->entries, iov->numEntries, bytes, o.len, o.iovOffset);
  v->read = FALSE;
  v->startSector = iov->startSector + o.iovOffset / DISKLIB_SECTOR_SIZE;
  v->numSectors = o.len / DISKLIB_SECTOR_SIZE;
  v->numBytes = o.len;
  v->entries[0].iov_base = bytes;
  v->entries[0].iov_len = o.len;
  return v;
}

// A write that no page holds: the chain answers as it would without the
// cache, while the cache keeps the write in view until it completes. No
// cache function runs meanwhile, so a completion inside the call counts the
// caller's record off at once.
DiskLibError SendWrite(DataCache *dc, VMIOVec *iov, CompletionRecord *cr) {
  DataCacheParams *params = NewParams(dc, iov, cr);
  DblLnkLst_LinkLast(&dc->writesInFlight, &params->writeList);
  DiskLibError err = SendToChain(params, DataCacheWriteDone);
  if (!IsAsync(err)) {
    DblLnkLst_Unlink1(&params->writeList);
    dc->numOutstanding--;
    PoolCtx_Release(params);
  }
  return err;
}

DiskLibError CachedWrite(DataCache *dc, DiskLibHandleInt *handle, VMIOVec *iov,
                         CompletionRecord *cr) {
  if (dc->cacheList.pageCnt + dc->readAheadInfo.raList.pageCnt == 0) {
    return SendWrite(dc, iov, cr);
  }
  DataCacheEnter(dc);
  if (DblLnkLst_IsLinked(&dc->dispatchList.pageList)) {
    DataCacheDispatchRA(dc);
  }
  int copyable = -1;  // not looked at yet
  Bool touched = FALSE;
  ForEachEntryInRange(dc, FirstPage(dc, iov), LastPage(dc, iov), [&](DataCacheEntry *e) {
    if (e->flags & DATACACHE_FLAG_QUEUED) {
      DataCacheDiscardQueued(dc, e);
      return;
    }
    if (copyable < 0) {
      copyable = Copyable(iov) ? 1 : 0;
    }
    Bool idle = !(e->flags & (DATACACHE_FLAG_BUSY | DATACACHE_FLAG_STALE)) &&
                !DblLnkLst_IsLinked(&e->waitQueue);
    // A read-ahead page not being read is dropped rather than updated; so
    // is any idle page whose new bytes the cache cannot copy.
    if (idle && (!(e->flags & DATACACHE_FLAG_CACHED) || !copyable)) {
      (void)DataCacheFreeEntry(dc, e);
      return;
    }
    Overlap o = OverlapOf(e, iov);
    DataCacheWaitItem *item = AddItem(dc, e, iov, cr, o, FALSE);
    item->opaque = !copyable;
    if (e->flags & DATACACHE_FLAG_BUSY) {
      if (copyable) {
        item->allocIov = Stash(iov, o);
      }
    } else if (e->flags & DATACACHE_FLAG_VALID) {
      if (copyable) {
        IOV_WriteIovToBufPlus(iov->entries, iov->numEntries, PageBytes(e) + o.pageOffset, o.len,
                              o.iovOffset);
      } else {
        e->flags = (e->flags & ~DATACACHE_FLAG_VALID) | DATACACHE_FLAG_STALE;
      }
    }
    touched = TRUE;
  });
  if (touched) {
    DataCacheParams *params = NewParams(dc, iov, cr);
    DblLnkLst_LinkLast(&dc->writesInFlight, &params->writeList);
    DataCacheDoRWv(params, DataCacheWriteDone);
    DataCacheLeave(dc);
    return Async();
  }
  DataCacheLeave(dc);
  if (handle->dataCache != dc) {
    return Straight(handle, iov, cr);  // a completion freed the cache
  }
  return SendWrite(dc, iov, cr);
}

}  // namespace

void DataCacheDoRWv(DataCacheParams *params, DiskLibCompletionCB done) {
  DataCache *dc = params->dataCache;
  VMIOVec *iov = params->iov;
  DiskLibError err = SendToChain(params, done);
  if (!IsAsync(err)) {
    // Nothing was handed down: the record still holds every byte.
    Log("DISKLIB-CACHE :DoRWv: '%s' %s(%llu:%llu) error %d\n", dc->fileName, iov->read ? "R" : "W",
        (unsigned long long)iov->startSector, (unsigned long long)iov->numSectors, (int)err);
    DataCacheDump(__LINE__, dc->handle);
    DiskLinkCompletionRecordUpdate(&params->tmpCompletionRecord,
                                   params->tmpCompletionRecord.numBytes, err);
  }
}

void DataCacheAttachWritesInFlight(DataCache *dc, DataCacheEntry *e) {
  DblLnkLst_Links *l;
  DblLnkLst_ForEach(l, &dc->writesInFlight) {
    DataCacheParams *w = DblLnkLst_Container(l, DataCacheParams, writeList);
    uint64 pageStart = e->pageIov.startSector;
    if (w->iov->startSector >= pageStart + e->pageIov.numSectors ||
        pageStart >= w->iov->startSector + w->iov->numSectors) {
      continue;
    }
    Overlap o = OverlapOf(e, w->iov);
    DataCacheWaitItem *item = AddItem(dc, e, w->iov, w->cr, o, FALSE);
    item->opaque = !Copyable(w->iov);
    if (!item->opaque) {
      item->allocIov = Stash(w->iov, o);
    }
  }
}

void DataCacheGenerateRead(DataCache *dc, DblLnkLst_Links *pages, Bool readAhead) {
  while (DblLnkLst_IsLinked(pages)) {
    DataCacheEntry *first = DblLnkLst_Container(pages->next, DataCacheEntry, readList);
    DataCacheParams *params = NewParams(dc, &first->pageIov, NULL);
    params->readAhead = readAhead;
    uint32 count = 0;
    uint64 next = first->page;
    while (DblLnkLst_IsLinked(pages)) {
      DataCacheEntry *e = DblLnkLst_Container(pages->next, DataCacheEntry, readList);
      if (e->page != next) {
        break;
      }
      DblLnkLst_Unlink1(&e->readList);
      DblLnkLst_LinkLast(&params->runList, &e->readList);
      count++;
      next++;
    }
    if (count > 1) {
      VMIOVec *iov = IOV_Allocate(count);
      iov->read = TRUE;
      iov->startSector = first->pageIov.startSector;
      iov->numSectors = 0;
      iov->numBytes = 0;
      uint32 i = 0;
      DblLnkLst_Links *l;
      DblLnkLst_ForEach(l, &params->runList) {
        DataCacheEntry *e = DblLnkLst_Container(l, DataCacheEntry, readList);
        iov->entries[i++] = e->pageData;
        iov->numSectors += e->pageIov.numSectors;
        iov->numBytes += e->numBytes;
      }
      params->iov = iov;
      params->ownsIov = TRUE;
    }
    dc->lastPageRead = next - 1;
    if (readAhead) {
      first->flags |= DATACACHE_FLAG_RA_BUSY;
      dc->stats.numBusyRAs++;
    }
    DataCacheDoRWv(params, DataCacheReadDone);
  }
}

DiskLibError DataCache_RWv(DiskHandle handle, VMIOVec *iov, CompletionRecord *cr) {
  DataCache *dc = handle->dataCache;
  if (iov->numSectors == 0) {
    return Straight(handle, iov, cr);
  }
  if (iov->startSector >= dc->diskCapacity ||
      iov->numSectors > dc->diskCapacity - iov->startSector) {
    DataCacheEnter(dc);
    DataCacheCompleteRWv(dc, cr, iov->numBytes, Fail(DISKLIBERR_OUTOFRANGE));
    DataCacheLeave(dc);
    return Async();
  }
  if (!iov->read) {
    return CachedWrite(dc, handle, iov, cr);
  }
  return CachedRead(dc, handle, iov, cr);
}

void DataCache_InvalidateChunks(DiskHandle handle, uint64 chunkSize, const BitVector *bv) {
  DataCache *dc = handle->dataCache;
  if (dc == NULL || chunkSize == 0 || bv == NULL) {
    return;
  }
  InvalidatePages(dc, [&](const DataCacheEntry *e) {
    uint64 first = e->pageIov.startSector / chunkSize;
    uint64 last = (e->pageIov.startSector + e->pageIov.numSectors - 1) / chunkSize;
    for (uint64 c = first; c <= last && c < (uint64)bv->n; c++) {
      if (BitVector_Test(bv, (uint32)c)) {
        return TRUE;
      }
    }
    return FALSE;
  });
}

void DataCache_InvalidateAll(DiskHandle handle) {
  if (handle->dataCache != NULL) {
    InvalidatePages(handle->dataCache, [](const DataCacheEntry *) { return TRUE; });
  }
}
