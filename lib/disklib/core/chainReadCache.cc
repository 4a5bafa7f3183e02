// The read-cache fill: a read served below the read-cache link is widened
// to whole 128-sector blocks, returned to the caller and copied into the
// read cache.

#include <cstdlib>

#include "chainInt.h"
#include "diskLibResult.h"
#include "log.h"
#include "util.h"

namespace {

// The rounding below is done by integer division: a read of 10 sectors at 130 gives start 128 and
// end 256, while one of 10 sectors at 120 touches two blocks and gives 0 to 256.
constexpr SectorType kReadCacheAlign = 128;

// State of one fill, alive from DiskChainReadCacheFill until ReadCacheFree. `cr` serves the read
// and then the write. The buffer and both vectors belong to it; `completionRecord` is the caller's
// and is only updated.
struct ReadCacheParams {
  DiskLibObject *chain;
  VMIOVec *srcIov;    // duplicate of the caller's vector
  VMIOVec *writeIov;  // the widened span, over `buffer`
  CompletionRecord *completionRecord;
  CompletionRecord cr;
  uint8 *buffer;
  SectorType start;  // link-relative first sector of the span
};

void ReadCacheFree(ReadCacheParams *p) {
  free(p->buffer);
  IOV_Free(p->srcIov);
  IOV_Free(p->writeIov);
  free(p);
}

// The caller has had its data by now, so a failure here is only logged.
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
  // Taken before the record is updated, as both the copy and the count cover the caller's bytes,
  // not the widened span.
  uint64 callerBytes = p->srcIov->numBytes;
  if (!DiskLib_IsSuccess(err)) {
    DiskLinkCompletionRecordUpdate(p->completionRecord, callerBytes, err);
    ReadCacheFree(p);
    return;
  }
  // For a caller at sector 130 and a span from 128, the copy starts two sectors into the buffer.
  // The duplicated entries still point at the caller's memory.
  IOV_WriteBufToIov(p->buffer + (p->srcIov->startSector - p->start) * DISKLIB_SECTOR_SIZE,
                    callerBytes, p->srcIov->entries, p->srcIov->numEntries);
  // The data must be in place before this call, which may complete the caller's request; it does
  // not wait for the copy into the read cache.
  DiskLinkCompletionRecordUpdate(p->completionRecord, callerBytes, Success());
  Chain *chain = ChainOf(p->chain);
  p->writeIov->read = FALSE;
  p->writeIov->startSector = p->start;
  // The read has used up the record, so it is cleared and given the full byte count and a new
  // callback before the write.
  p->cr = CompletionRecord{};
  p->cr.numBytes = p->writeIov->numBytes;
  p->cr.cb = ReadCacheWriteDone;
  p->cr.cbData = p;
  (void)LINK_SLOT(chain->readCache, RWv)(chain->readCache->hdr, p->chain, p->writeIov, &p->cr, NULL,
                                         FALSE, FALSE);
}

}  // namespace

// Only starts the read; ReadCacheReadDone answers the caller's record and starts the write.
void DiskChainReadCacheFill(DiskLibObject *chainObj, DiskLibObject *link, DiskLibObject *extent,
                            VMIOVec *iov, CompletionRecord *cr) {
  const LinkExtent *node = LinkExtentOf(extent);
  SectorType start = iov->startSector / kReadCacheAlign * kReadCacheAlign;
  SectorType end = (iov->startSector + iov->numSectors + kReadCacheAlign - 1) / kReadCacheAlign *
                   kReadCacheAlign;
  // The span stays inside the serving extent.
  if (start < node->offset) {
    start = node->offset;
  }
  if (end > node->offset + node->length) {
    end = node->offset + node->length;
  }
  // Zeroed memory gives the embedded record a clean start, so only its used fields are set.
  ReadCacheParams *p = static_cast<ReadCacheParams *>(Util_SafeCalloc(1, sizeof *p));
  p->chain = chainObj;
  // DiskChainProcessTable frees `iov` as soon as this function returns, while the read may still
  // be under way.
  p->srcIov = IOV_Duplicate(iov);
  p->buffer = DiskChainAllocBuffer((end - start) * DISKLIB_SECTOR_SIZE);
  p->writeIov = DiskChainBufferIOV(TRUE, start, end - start, p->buffer);
  p->completionRecord = cr;
  p->start = start;
  p->cr.numBytes = p->writeIov->numBytes;
  p->cr.cb = ReadCacheReadDone;
  p->cr.cbData = p;
  DiskChainDoRWv(chainObj, link, extent, p->writeIov, &p->cr);
}
