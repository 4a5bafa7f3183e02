// The read-cache fill: a read served below the read-cache link is widened
// to whole 128-sector blocks, returned to the caller and copied into the
// read cache.
//
// The widened span is read through the whole chain below the read-cache
// link, not from the link that served the caller's run: that link may hold
// only part of the span (a sparse extent with grains smaller than a block
// answers the grains it lacks with zeros), and links between it and the
// read cache may hold other parts. The copy into the read cache writes only
// the runs the read cache holds nothing for: what it holds (data a caller
// wrote, or zeros) is newer than anything below it. A write into the read
// cache may be allocating a grain of such a run while the copy goes on:
// the copy waits for the grain and then finds it held, so its record asks
// the read cache to write only what it still holds nothing for once the
// transfer starts, and the caller's write always wins.

#include <algorithm>
#include <cstdlib>

#include "chainInt.h"
#include "diskLibResult.h"
#include "log.h"
#include "util.h"

namespace {

constexpr SectorType kReadCacheAlign = 128;

struct ReadCacheParams {
  DiskLibObject *chain;
  ChainLink *below;   // the link below the read cache
  VMIOVec *srcIov;    // duplicate of the caller's vector
  VMIOVec *writeIov;  // the widened span, over `buffer`
  CompletionRecord *completionRecord;
  CompletionRecord cr;
  Token token;  // rides on the write into the read-cache link
  uint8 *buffer;
  SectorType start;  // first sector of the span
};

void ReadCacheFree(ReadCacheParams *p) {
  free(p->buffer);
  IOV_Free(p->srcIov);
  IOV_Free(p->writeIov);
  free(p);
}

// The write of the span into the read-cache link, run by run: only runs the
// link holds nothing for are written.
DiskLibError ReadCacheWriteProcess(DiskLibObject *chain, DiskLibObject *link, DiskLibObject *extent,
                                   VMIOVec *iov, CompletionRecord *cr, DiskLibDataContent content,
                                   Token *token, Bool readCache) {
  (void)token;
  (void)readCache;
  if (content == CONTENT_NOT_HERE && DiskLib_IsSuccess(cr->currentError)) {
    DiskChainDoRWv(chain, link, extent, iov, cr);
  } else {
    DiskLinkCompletionRecordUpdate(cr, iov->numBytes, Success());
  }
  IOV_Free(iov);
  return Async();
}

void ReadCacheWriteDone(void *data, DiskLibError err) {
  ReadCacheParams *p = static_cast<ReadCacheParams *>(data);
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-CHAIN : Failed to write to the read-cache link: %s (%d)\n",
        DiskLib_Err2String(err), (int)err);
  }
  ReadCacheFree(p);
}

void ReadCacheReadDone(void *data, DiskLibError err) {
  ReadCacheParams *p = static_cast<ReadCacheParams *>(data);
  uint64 callerBytes = p->srcIov->numBytes;
  if (!DiskLib_IsSuccess(err)) {
    // What failed may lie outside the caller's sectors: read them alone,
    // without filling the read cache.
    (void)LINK_SLOT(p->below, RWv)(p->below->hdr, p->chain, p->srcIov, p->completionRecord, NULL,
                                   FALSE, FALSE);
    ReadCacheFree(p);
    return;
  }
  IOV_WriteBufToIov(p->buffer + (p->srcIov->startSector - p->start) * DISKLIB_SECTOR_SIZE,
                    callerBytes, p->srcIov->entries, p->srcIov->numEntries);
  DiskLinkCompletionRecordUpdate(p->completionRecord, callerBytes, Success());
  Chain *chain = ChainOf(p->chain);
  p->writeIov->read = FALSE;
  p->writeIov->startSector = p->start;
  p->cr = CompletionRecord{};
  p->cr.numBytes = p->writeIov->numBytes;
  p->cr.cb = ReadCacheWriteDone;
  p->cr.cbData = p;
  p->cr.onlyWhereNotHeld = TRUE;
  p->token.type = TOKEN_READCACHE;
  p->token.Process = ReadCacheWriteProcess;
  (void)LINK_SLOT(chain->readCache, RWv)(chain->readCache->hdr, p->chain, p->writeIov, &p->cr,
                                         &p->token, FALSE, FALSE);
}

}  // namespace

void DiskChainReadCacheFill(DiskLibObject *chainObj, DiskLibObject *link, DiskLibObject *extent,
                            VMIOVec *iov, CompletionRecord *cr) {
  (void)link;
  (void)extent;
  Chain *chain = ChainOf(chainObj);
  ChainLink *below = chain->readCache->next;  // not NULL: the serving link lies below
  SectorType start = iov->startSector / kReadCacheAlign * kReadCacheAlign;
  SectorType end = (iov->startSector + iov->numSectors + kReadCacheAlign - 1) / kReadCacheAlign *
                   kReadCacheAlign;
  // The span stays inside both the read cache and what lies below it (the
  // end of the disk need not be a block boundary).
  end = std::min<SectorType>(
      {end, LinkOf(chain->readCache->hdr)->capacity, LinkOf(below->hdr)->capacity});
  ReadCacheParams *p = static_cast<ReadCacheParams *>(Util_SafeCalloc(1, sizeof *p));
  p->chain = chainObj;
  p->below = below;
  p->srcIov = IOV_Duplicate(iov);
  p->buffer = DiskChainAllocBuffer((end - start) * DISKLIB_SECTOR_SIZE);
  p->writeIov = DiskChainBufferIOV(TRUE, start, end - start, p->buffer);
  p->completionRecord = cr;
  p->start = start;
  p->cr.numBytes = p->writeIov->numBytes;
  p->cr.cb = ReadCacheReadDone;
  p->cr.cbData = p;
  (void)LINK_SLOT(below, RWv)(below->hdr, chainObj, p->writeIov, &p->cr, NULL, FALSE, FALSE);
}
