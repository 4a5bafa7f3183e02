// The data cache's read-ahead: sizing the window from the reads, queuing
// its pages and sending them to the chain within the budgets.

#include <algorithm>

#include "dataCache.h"

namespace {

// Pages are numbered from zero, so a disk of 126 pages ends at page 125. pageCapacity must not be
// zero, or the subtraction wraps to the largest uint64.
uint64 LastDiskPage(const DataCache *dc) {
  return dc->pageCapacity - 1;
}

// A request smaller than minReqNumSectors gets a window sized after it; a
// large one after a small one gets the configured window back.
void SizeForRequest(DataCache *dc, uint64 numSectors) {
  DataCacheRAInfo &ra = dc->readAheadInfo;
  const DataCacheRAConfig &c = ra.raConfig;
  if (numSectors == ra.lastNumSectors ||
      (numSectors >= c.minReqNumSectors && ra.lastNumSectors >= c.minReqNumSectors)) {
    return;
  }
  if (numSectors >= c.minReqNumSectors) {
    DataCacheInitReadAhead(&ra, 0);
    return;
  }
  // Sixteen times the request, in pages, but at least 2: with 8-sector pages, 4 sectors give (4 *
  // 16) >> 3 = 8 pages and 1 sector gives 2.
  uint32 n = (uint32)std::max<uint64>(
      2, std::min<uint64>(c.maxNumRAPages, (numSectors * 16) >> dc->pageSizeShift));
  if (n == c.maxNumRAPages) {
    DataCacheInitReadAhead(&ra, 0);
    return;
  }
  ra.maxNumRAPages = n;
  ra.minNumRAPages = std::min(ra.minNumRAPages, n);
  // A window that has already grown past the new limit shrinks to it at once.
  ra.numRAPages = std::min(ra.numRAPages, n);
  ra.maxDispatchRAPages = std::min(n / 2, c.maxDispatchRAPages);
  ra.raList.maxPageCnt = std::clamp<uint64>(2ull * n, c.maxPageLowerLimit, c.maxPageUpperLimit);
}

// A sequential read of `reqPages` pages widens the window.
void Grow(DataCacheRAInfo &ra, uint64 reqPages) {
  const DataCacheRAConfig &c = ra.raConfig;
  uint32 &num = ra.numRAPages;
  // At the minimum, a short read adds a single page, so doubling starts only with the next
  // sequential read.
  if (num == c.minNumRAPages && reqPages < ra.maxDispatchRAPages) {
    num++;
  } else if (num < ra.maxNumRAPages) {
    // Zero doubled stays zero, and the loop below would never end.
    if (num == c.minNumRAPages || num == 0) {
      num++;
    }
    // Doubles at least once, then until the window covers the request: from 0, a 16-page read goes
    // 1, 2, 4, 8, 16.
    do {
      num *= 2;
      if (ra.raList.maxPageCnt < c.maxPageUpperLimit) {
        ra.raList.maxPageCnt += c.maxPageIncr;
      }
    } while (num < reqPages && num < ra.maxNumRAPages);
  }
  // Doubling can overshoot, as from 33 to 66 with a maximum of 64.
  num = std::min(num, ra.maxNumRAPages);
}

// Queued pages outside [keepFrom, lastRAPage] are not read any more.
void DiscardQueuedOutside(DataCache *dc, uint64 keepFrom) {
  // Relies on lastRAPage being that of the new window, so the caller moves the window first.
  const DataCacheRAInfo &ra = dc->readAheadInfo;
  DblLnkLst_Links *l, *next;
  DblLnkLst_ForEachSafe(l, next, &dc->dispatchList.pageList) {
    DataCacheEntry *e = DblLnkLst_Container(l, DataCacheEntry, readList);
    if (e->page < keepFrom || e->page > ra.lastRAPage) {
      DataCacheDiscardQueued(dc, e);
    }
  }
}

// Keeps the list in ascending page order, which DataCacheDispatchRA needs to form runs. The search
// starts at the tail because pages mostly arrive in order; on an empty list the entry goes right
// after the head.
void Queue(DataCache *dc, DataCacheEntry *e) {
  DblLnkLst_Links *head = &dc->dispatchList.pageList;
  DblLnkLst_Links *pos = head->prev;
  while (pos != head && DblLnkLst_Container(pos, DataCacheEntry, readList)->page > e->page) {
    pos = pos->prev;
  }
  DblLnkLst_LinkFirst(pos, &e->readList);
  dc->dispatchList.pageCnt++;
}

// Extends an exhausted window by a part of the last request's length.
void ExtraReadAhead(DataCache *dc) {
  DataCacheRAInfo &ra = dc->readAheadInfo;
  const DataCacheRAConfig &c = ra.raConfig;
  if (ra.useExtraRA <= 0 || ra.lastNumSectors == 0) {
    return;
  }
  uint32 shift = dc->pageSizeShift;
  // Counts the pages the request touches, including partly covered ones at either end.
  uint64 lastPages =
      ((ra.lastStartSector + ra.lastNumSectors - 1) >> shift) - (ra.lastStartSector >> shift) + 1;
  Bool empty = ra.lastRAPage < ra.firstRAPage;
  uint64 windowSectors = empty ? 0 : (ra.lastRAPage - ra.firstRAPage + 1) << shift;
  if (windowSectors >= 16 * ra.lastNumSectors || ra.raList.pageCnt >= ra.raList.maxPageCnt ||
      lastPages < c.maxDispatchRAPages) {
    return;
  }
  // An empty window is extended from the page before its start: after a read of pages 256 to 271,
  // firstRAPage is 272 and up to 16 pages more give a lastRAPage of 287.
  uint64 oldLast = empty ? ra.firstRAPage - 1 : ra.lastRAPage;
  if (oldLast >= LastDiskPage(dc)) {
    return;
  }
  ra.lastRAPage =
      std::min(oldLast + std::min<uint64>(lastPages, c.maxDispatchRAPages), LastDiskPage(dc));
  ra.useExtraRA--;
  DataCacheReadAhead(dc, oldLast + 1);
  DataCacheDispatchRA(dc);
}

}  // namespace

// Moves the window past this request and returns TRUE, or returns FALSE if the request lies inside
// the previous one. It queues nothing itself. The request must have at least one sector, since its
// last page is taken from end - 1.
Bool DataCacheSizeReadAhead(DataCache *dc, const VMIOVec *iov) {
  DataCacheRAInfo &ra = dc->readAheadInfo;
  uint32 shift = dc->pageSizeShift;
  uint64 start = iov->startSector;
  uint64 end = start + iov->numSectors;
  // Must run before lastNumSectors is overwritten below, as it compares the two lengths.
  SizeForRequest(dc, iov->numSectors);
  if (ra.lastNumSectors != 0 && start >= ra.lastStartSector &&
      end <= ra.lastStartSector + ra.lastNumSectors) {
    return FALSE;  // inside the previous read: the window stays
  }
  uint64 first = start >> shift;
  uint64 last = (end - 1) >> shift;
  uint64 reqPages = last - first + 1;
  // For an empty window lastRAPage is below firstRAPage, so the distance is measured from
  // firstRAPage alone.
  uint64 windowEnd = std::max(ra.lastRAPage, ra.firstRAPage);
  uint64 distance =
      first < ra.firstRAPage ? ra.firstRAPage - first : (first > windowEnd ? first - windowEnd : 0);
  // Both values describe the old window and must be taken before its bounds change.
  Bool hadWindow = ra.lastNumSectors != 0 && ra.lastRAPage >= ra.firstRAPage;
  uint64 prevLast = ra.lastRAPage;
  Bool sequential =
      ra.lastNumSectors != 0 && last < LastDiskPage(dc) && distance <= ra.seqThreshold;
  ra.firstRAPage = last + 1;
  if (sequential) {
    // The next read may miss the window by as many pages as this request had and still count as
    // sequential.
    ra.seqThreshold = (uint32)std::min<uint64>(reqPages, UINT32_MAX);
    Grow(ra, reqPages);
    uint64 windowLast = last + ra.numRAPages;
    if (hadWindow) {
      // The end of the window does not move back while reads stay sequential, so pages already
      // queued there are kept.
      windowLast = std::max(windowLast, prevLast);
    }
    ra.lastRAPage = std::min(windowLast, LastDiskPage(dc));
  } else {
    ra.maxNumRAPages = ra.raConfig.maxNumRAPages;
    ra.numRAPages = ra.minNumRAPages;
    // With a minimum of 0 this leaves lastRAPage just below firstRAPage, which is the empty
    // window.
    ra.lastRAPage = std::min(last + ra.numRAPages, LastDiskPage(dc));
  }
  // The request's own queued pages are read with it.
  if (dc->dispatchList.pageCnt > 0) {
    DiscardQueuedOutside(dc, first);
  }
  ra.lastStartSector = start;
  ra.lastNumSectors = iov->numSectors;
  ra.lastNumBytes = iov->numBytes;
  return TRUE;
}

void DataCacheReadAhead(DataCache *dc, uint64 fromPage) {
  DataCacheRAInfo &ra = dc->readAheadInfo;
  for (uint64 p = std::max(fromPage, ra.firstRAPage); p <= ra.lastRAPage; p++) {
    DataCacheEntry *e = DataCacheLookup(dc, p);
    if (e != NULL) {
      if (!(e->flags & DATACACHE_FLAG_CACHED)) {
        DataCacheTouchEntry(dc, e, 0);
      }
      continue;
    }
    e = DataCacheCreateEntry(dc, p, DATACACHE_FLAG_READAHEAD);
    // The entry only waits for now; DataCacheDispatchRA swaps the two flags back when its read is
    // sent.
    e->flags = (e->flags & ~DATACACHE_FLAG_BUSY) | DATACACHE_FLAG_QUEUED;
    Queue(dc, e);
  }
}

void DataCacheDispatchRA(DataCache *dc) {
  const DataCacheConfigParams &conf = dc->stats.confParams;
  const DataCacheRAInfo &ra = dc->readAheadInfo;
  DblLnkLst_Links *queued = &dc->dispatchList.pageList;
  // Guards the unsigned subtraction when as many or more reads are in flight than allowed.
  uint32 busyBudget = conf.dataCacheMaxRABusyCnt > dc->stats.numBusyRAs
                          ? conf.dataCacheMaxRABusyCnt - dc->stats.numBusyRAs
                          : 0;
  uint32 seqBudget = conf.dataCacheMaxSeqRA;
  // With a limit of 0 the loop would send empty runs.
  uint32 maxRun = std::max<uint32>(1, ra.maxDispatchRAPages);
  Bool haveRun = FALSE;
  uint64 runEnd = 0;  // the page after the last run
  while (busyBudget > 0 && DblLnkLst_IsLinked(queued)) {
    uint64 page = DblLnkLst_Container(queued->next, DataCacheEntry, readList)->page;
    // A run that continues the previous one also costs seqBudget. With 16-page grains, queued
    // pages 13 to 21 split into 13-15 and 16-21; with dataCacheMaxSeqRA at 0, the second waits for
    // a later call.
    if (haveRun && page == runEnd) {
      if (seqBudget == 0) {
        break;
      }
      seqBudget--;
    }
    busyBudget--;
    DblLnkLst_Links run;
    DblLnkLst_Init(&run);
    uint32 count = 0;
    while (count < maxRun && DblLnkLst_IsLinked(queued)) {
      DataCacheEntry *e = DblLnkLst_Container(queued->next, DataCacheEntry, readList);
      // A run ends at a gap or before a grain boundary. The count test lets a run start on a
      // boundary, so it holds at least one page.
      if (e->page != page + count ||
          (count > 0 && dc->numPagesInGrain != 0 && e->page % dc->numPagesInGrain == 0)) {
        break;
      }
      // readList links the entry into one list at a time, so it leaves the queue before joining
      // the run.
      DblLnkLst_Unlink1(&e->readList);
      dc->dispatchList.pageCnt--;
      e->flags = (e->flags & ~DATACACHE_FLAG_QUEUED) | DATACACHE_FLAG_BUSY;
      DataCacheAttachWritesInFlight(dc, e);
      DblLnkLst_LinkLast(&run, &e->readList);
      count++;
    }
    haveRun = TRUE;
    runEnd = page + count;
    DataCacheGenerateRead(dc, &run, TRUE);
  }
}

void DataCacheReadAheadAfterRead(DataCache *dc) {
  if (dc->readAheadInfo.raConfig.maxNumRAPages == 0) {
    return;
  }
  // Queued pages go first; the window is extended only when nothing is queued or in flight.
  if (DblLnkLst_IsLinked(&dc->dispatchList.pageList)) {
    DataCacheDispatchRA(dc);
  } else if (dc->stats.numBusyRAs == 0) {
    ExtraReadAhead(dc);
  }
}
