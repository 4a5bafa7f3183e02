// Rewriting the last record of a compressed extent. A write into an
// allocated grain reads and inflates the grain's record, changes it and
// makes a new record of it. The new record goes past the end of the file,
// where nothing points, and the grain's entry is switched to it; then it is
// copied back to the grain's old place, the entry is switched back and the
// file is cut after the copy (write order 6, sparseFlush.cc). A writer
// stopped at any point leaves the entry on a whole record: the old one, the
// new one or its copy. A grain keeps its place, so the file ends as an
// in-place rewrite would leave it.
//
// Only through a manager that completes inside its calls: each step tests
// the tables in the file right after writing them.

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "diskLibResult.h"
#include "grainCompress.h"
#include "linkInt.h"
#include "log.h"
#include "sparseCache.h"
#include "sparseExtentIo.h"

namespace {

// Grain and table entries hold 32-bit sectors: no record may end beyond
// this sector.
constexpr uint64 kMaxRecordEnd = 0xFFFFFFFFull;

uint64 RecordSectors(const SparseRecordRewrite &r) {
  return r.token->blockSize / DISKLIB_SECTOR_SIZE;
}

// Before the rewrite is answered: on an encrypted disk the grain it was
// built in held plaintext (opened from its sealed record) and is zeroed.
// Dropping the request afterwards frees the new record, that grain and the
// run's vector.
void WipeRewriteGrain(const SparseRequest &req) {
  const SparseRecordRewrite &r = req.rewrite;
  if (req.run.extent->cipherCtx != NULL) {
    memset(r.bounceBuffer.get(), 0, r.bounceIov.iov_len);
  }
}

// The end of every rewrite, after its last write or at its first failure:
// answers the run through its safe-queue parameter (the run's bytes on
// success, else none and the failure) and frees what the rewrite held.
void SparseExtentCompressedRMWWriteDone(SparseRequestPtr req, AIOMgrRequestId id,
                                        AIOMgrError aerr) {
  WipeRewriteGrain(*req);
  uint64 bytes = AIOMgr_ErrorType(aerr) == AIOERR_SUCCESS ? req->iov->numBytes : 0;
  DiskLinkSafeQueueCB(req->rewrite.safeQueueParam, id, bytes, aerr);
}

// Answers the rewrite with a failure of the disk library's own.
void CompressedRMWFailed(SparseRequestPtr req, DiskLibError err) {
  WipeRewriteGrain(*req);
  DiskLinkSafeQueueDone(req->rewrite.safeQueueParam, err);
}

// Takes the request back from the completion of a write of the whole
// record; *aerr becomes the write's outcome (a short write is an I/O
// error).
SparseRequestPtr TakeRecordWrite(void *data, uint64 bytes, AIOMgrError *aerr) {
  SparseRequestPtr req = SparseTakeRequest(data);
  if (AIOMgr_ErrorType(*aerr) == AIOERR_SUCCESS && bytes != req->rewrite.entry.iov_len) {
    *aerr = AIOMgr_MakeErrorFromSystem(EIO);
  }
  return req;
}

// Writes the new record (sealed already: no cipher here) at `sector`; `cb`
// runs exactly once and takes the request back.
void QueueRecord(SparseRequestPtr req, uint64 sector, AIOMgrCompletionFn cb) {
  SparseRecordRewrite &r = req->rewrite;
  r.entry = {r.token->blockData, r.token->blockSize};
  AIOHandle handle = req->run.extent->aioHandle;
  SparseRequest *handedOn = req.release();
  AIOMgrError err =
      AIOMgr_Queue(handle, &handedOn->rewrite.entry, 1, OP_WRITE, sector * DISKLIB_SECTOR_SIZE,
                   handedOn->rewrite.entry.iov_len, 0, cb, handedOn);
  if (AIOMgr_ErrorType(err) != AIOERR_ASYNC) {
    // Refused at once: the manager did not call back.
    cb(handedOn, 0, 0,
       AIOMgr_ErrorType(err) == AIOERR_SUCCESS ? AIOMgr_MakeErrorFromSystem(EIO) : err);
  }
}

// Points the grain's entry at `sector` and writes its table at once (write
// order 6, sparseFlush.cc): TRUE when both tables in the file point there.
// A table write that fails reaches the request through its record.
Bool SwitchEntry(const SparseRequest &req, uint64 sector) {
  SparseExtent *extent = req.run.extent;
  const SparseRecordRewrite &r = req.rewrite;
  GTCacheSetGTE(extent->metaData->gtCache, r.gdIndex, r.gtIndex, (uint32)sector);
  SparseExtentWriteGTNow(extent, req.run.cr, r.gdIndex);
  return SparseExtentGTIsWritten(extent, r.gdIndex);
}

void SparseExtentRecordCopyDone(void *data, AIOMgrRequestId id, uint64 bytes, AIOMgrError aerr) {
  SparseRequestPtr req = TakeRecordWrite(data, bytes, &aerr);
  SparseExtent *extent = req->run.extent;
  const SparseRecordRewrite &r = req->rewrite;
  if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS) {
    // The grain stays at its new place; the old one is left unused.
    Log("DISKLIB-SPARSE: \"%s\" : failed to move grain [%u][%u] back to sector %lld: %s (%d).\n",
        extent->backingFile, r.gdIndex, r.gtIndex, (long long)r.grainStart, AIOMgr_Err2String(aerr),
        (int)aerr);
    SparseExtentCompressedRMWWriteDone(std::move(req), id, aerr);
    return;
  }
  if (SwitchEntry(*req, r.grainStart)) {
    // Nothing points past the copy now: the file ends with it. If the cut
    // fails, the next append writes over what is left.
    uint64 end = r.grainStart + RecordSectors(r);
    GrainMetaData *md = extent->metaData;
    md->numNewSectors -= std::min(md->numNewSectors, extent->lastSector - end);
    extent->lastSector = end;
    extent->reservedEnd = 0;
    (void)SparseCutFile(extent, end);
  }
  SparseExtentCompressedRMWWriteDone(std::move(req), id, AIOERR_SUCCESS);
}

void SparseExtentNewRecordDone(void *data, AIOMgrRequestId id, uint64 bytes, AIOMgrError aerr) {
  SparseRequestPtr req = TakeRecordWrite(data, bytes, &aerr);
  SparseExtent *extent = req->run.extent;
  const SparseRecordRewrite &r = req->rewrite;
  if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS) {
    // No entry points past the old end (the old record is whole).
    SparseGiveBackAppend(extent, r.oldLast, r.newPlace + RecordSectors(r) - r.oldLast);
    SparseExtentCompressedRMWWriteDone(std::move(req), id, aerr);
    return;
  }
  if (!SwitchEntry(*req, r.newPlace)) {
    // A table in the file may still point at the old place: the grain
    // stays at its new one.
    SparseExtentCompressedRMWWriteDone(std::move(req), id, AIOERR_SUCCESS);
    return;
  }
  QueueRecord(std::move(req), r.grainStart, SparseExtentRecordCopyDone);
}

void SparseExtentCompressedRMWReadDone(void *data, AIOMgrRequestId id, uint64, AIOMgrError aerr) {
  SparseRequestPtr req = SparseTakeRequest(data);
  SparseExtent *extent = req->run.extent;
  SparseRecordRewrite &r = req->rewrite;
  const VMIOVec *w = req->iov.get();
  if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS) {
    SparseExtentCompressedRMWWriteDone(std::move(req), id, aerr);
    return;
  }
  if (r.grainStart + r.cmpGrainSize != extent->lastSector) {
    Log("DISKLIB-SPARSE: \"%s\" : can't RMW interior of compressed sparse disk.\n",
        extent->backingFile);
    SparseExtentCompressedRMWWriteDone(std::move(req), id, AIOERR_RDONLY);
    return;
  }
  IOV_WriteIovToBuf(w->entries, w->numEntries, r.bounceBuffer.get() + r.ofsInGrain, w->numBytes);
  DiskLibCmpToken *token = NULL;
  uint64 recordSectors = 0;
  aerr = DiskLibPrepareCompressedWrite(extent->compressor, extent->cipherCtx, r.logicalGrainStart,
                                       &r.bounceIov, 1, extent->metaData->grainSize, &recordSectors,
                                       &token);
  if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS) {
    CompressedRMWFailed(std::move(req), DiskLib_MakeErrorFromAIOMgr(aerr));
    return;
  }
  r.token.reset(token);
  // Past the old record, and far enough that the copy back to the old
  // place does not reach the new one.
  r.newPlace = r.grainStart + std::max(r.cmpGrainSize, recordSectors);
  uint64 end = r.newPlace + recordSectors;
  if (end > kMaxRecordEnd) {
    // The old record stays, and the caller learns why.
    Log("DISKLIB-SPARSE: \"%s\" : no room for %lld sector(s) at sector %lld: grain and "
        "table entries hold 32-bit sectors.\n",
        extent->backingFile, (long long)recordSectors, (long long)r.newPlace);
    CompressedRMWFailed(std::move(req), Fail(DISKLIBERR_NOSPACE));
    return;
  }
  r.oldLast = extent->lastSector;
  extent->lastSector = end;
  extent->metaData->numNewSectors += end - r.oldLast;
  QueueRecord(std::move(req), r.newPlace, SparseExtentNewRecordDone);
}

}  // namespace

void SparseExtentCompressedRMW(SparseRequestPtr req) {
  SparseExtent *extent = req->run.extent;
  const VMIOVec *iov = req->iov.get();
  GrainMetaData *md = extent->metaData;
  uint64 g = md->grainSize;
  uint64 s = iov->startSector;
  SafeQueueParam *param = DiskLinkAllocSafeQueueParam(req->run.cr, iov->numBytes);
  if (AIOMgr_IsHandleAsync(extent->aioHandle)) {
    Warning("DISKLIB-SPARSE: \"%s\" : can't RMW compressed disk with async AIOMgr.\n",
            extent->backingFile);
    DiskLinkSafeQueueCB(param, 0, 0, AIOERR_RDONLY);
    return;
  }
  SparseRecordRewrite &r = req->rewrite;
  r.gdIndex = (uint32)(s / ((uint64)md->numGTEsPerGT * g));
  r.gtIndex = (uint32)((s / g) % md->numGTEsPerGT);
  r.grainStart = GTCacheGetGTE(md->gtCache, r.gdIndex, r.gtIndex);
  r.logicalGrainStart = s / g * g + extent->offset;
  r.ofsInGrain = (s % g) * DISKLIB_SECTOR_SIZE;
  r.bounceBuffer.reset(static_cast<uint8 *>(DISKLIB_ALIGNED_CALLOC(g * DISKLIB_SECTOR_SIZE)));
  r.bounceIov = {r.bounceBuffer.get(), g * DISKLIB_SECTOR_SIZE};
  r.safeQueueParam = param;
  // The read's callback takes the request back, possibly before the call
  // returns: nothing of it is touched after the call.
  SparseRequest *handedOn = req.release();
  SparseRecordRewrite &h = handedOn->rewrite;
  (void)DiskLibCompressedRead(extent->compressor, extent->cipherCtx, extent->aioHandle,
                              &h.bounceIov, 1, h.grainStart, g, extent->lastSector, &h.cmpGrainSize,
                              0, g * DISKLIB_SECTOR_SIZE, SparseExtentCompressedRMWReadDone,
                              handedOn, h.logicalGrainStart);
}
