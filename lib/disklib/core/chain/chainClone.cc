// Clone: copying every sector of one chain into another. A zero-data
// marker read walks the source; the clone token copies the runs a link
// holds. What the source reads as zeros (runs no link holds, holes an
// extent reports, pieces read as all zeros) is written only where the
// destination does not read as zeros already: not at all into a thin
// destination that is not encrypted (which the copy has made anew), and
// elsewhere as a zero-data marker write, which each destination extent
// leaves out where it reads zeros.

#include <algorithm>
#include <cstdlib>

#include "chainInt.h"
#include "diskLibResult.h"
#include "util.h"

namespace {

struct CloneToken {
  Token hdr;
  DiskLibObject *destChainObj;
  DiskLibObject *destLinkObj;  // the destination chain's top link
  ProgressRecord *progressRecord;
  Bool destReadsZeros;  // unwritten places of the destination read as zeros
};

struct CloneParams {
  CloneToken *cloneToken;
  ProgressRecord *progressRecord;
  DiskLibCompletionCB cb;
  void *cbData;
  CompletionRecord cr;
};

struct CloneReadParams {
  CloneToken *ct;
  VMIOVec *iov;  // the piece, over its buffer
  CompletionRecord *completionRecord;
  CompletionRecord cr;
};

uint64 PieceSectors() {
  // Zeros come from the shared zero buffer: a piece never exceeds it.
  int32 n = diskLibMiscOptions.cloneNumSectors;
  uint64 sectors = n > 0 ? static_cast<uint64>(n) : 128;
  return std::min<uint64>(sectors, DISKLIB_ZERO_BUFFER_SIZE / DISKLIB_SECTOR_SIZE);
}

Bool DestIsRoot(const CloneToken *ct) {
  return ChainLinkOf(ct->destLinkObj)->next == NULL;
}

// Copies sectors [start, start + n) that the source reads as zeros, for
// `cr`. A destination that reads zeros where nothing was written gets no
// write; another root destination gets a zero-data marker write, which its
// extents leave out where they read zeros already and write as zeros
// elsewhere (CloneZeroHere). A destination with a parent gets nothing.
void CloneZeroRun(CloneToken *ct, SectorType start, SectorType n, CompletionRecord *cr) {
  uint64 bytes = n * DISKLIB_SECTOR_SIZE;
  if (!DestIsRoot(ct) || ct->destReadsZeros) {
    DiskLibProgressRecordUpdate(ct->progressRecord, bytes);
    DiskLinkCompletionRecordUpdate(cr, bytes, Success());
    return;
  }
  VMIOVec *iov = DiskChainBufferIOV(FALSE, start, n, IOV_ZERO_BASE);
  ChainChunkWrite *wp = DiskChainChunkWriteCreate(IOV_ZERO_BASE, bytes, cr, ct->progressRecord);
  (void)DISKLIB_SLOT(LinkInterface, ct->destLinkObj, RWv)(ct->destLinkObj, ct->destChainObj, iov,
                                                          &wp->cr, &ct->hdr, TRUE, FALSE);
  IOV_Free(iov);
}

// Writes a piece read from the source to the destination; a piece of
// zeros goes as a run of zeros to a root destination, which leaves it out
// where it reads zeros already.
void CloneReadDone(void *data, DiskLibError err) {
  CloneReadParams *rp = static_cast<CloneReadParams *>(data);
  VMIOVec *iov = rp->iov;
  void *buffer = iov->entries[0].iov_base;
  CloneToken *ct = rp->ct;
  CompletionRecord *src = rp->completionRecord;
  free(rp);
  if (!DiskLib_IsSuccess(err) || (DestIsRoot(ct) && IOV_IsZero(iov))) {
    SectorType start = iov->startSector;
    SectorType n = iov->numSectors;
    free(buffer);
    IOV_Free(iov);
    if (DiskLib_IsSuccess(err)) {
      CloneZeroRun(ct, start, n, src);
    } else {
      DiskLinkCompletionRecordUpdate(src, n * DISKLIB_SECTOR_SIZE, err);
    }
    return;
  }
  iov->read = FALSE;
  ChainChunkWrite *wp = DiskChainChunkWriteCreate(buffer, iov->numBytes, src, ct->progressRecord);
  (void)DISKLIB_SLOT(ChainInterface, ct->destChainObj, RWv)(ct->destChainObj, iov, &wp->cr, FALSE);
  IOV_Free(iov);
}

// Copies a run a source link holds, piece by piece.
void CloneHere(DiskLibObject *chain, DiskLibObject *link, DiskLibObject *extent, VMIOVec *iov,
               CompletionRecord *cr, CloneToken *ct) {
  uint64 piece = PieceSectors();
  SectorType start = iov->startSector;
  SectorType left = iov->numSectors;
  while (left > 0) {
    if (!DiskLib_IsSuccess(cr->currentError)) {
      DiskLinkCompletionRecordUpdate(cr, left * DISKLIB_SECTOR_SIZE, cr->currentError);
      return;
    }
    SectorType n = std::min<uint64>(left, piece);
    CloneReadParams *rp = static_cast<CloneReadParams *>(Util_SafeCalloc(1, sizeof *rp));
    rp->ct = ct;
    rp->iov = DiskChainBufferIOV(TRUE, start, n, DiskChainAllocBuffer(n * DISKLIB_SECTOR_SIZE));
    rp->completionRecord = cr;
    rp->cr.numBytes = n * DISKLIB_SECTOR_SIZE;
    rp->cr.cb = CloneReadDone;
    rp->cr.cbData = rp;
    VMIOVec *readIov = IOV_Duplicate(rp->iov);
    start += n;
    left -= n;
    DiskLibError err =
        DISKLIB_SLOT(LinkInterface, link, DoRWv)(link, chain, extent, readIov, &rp->cr);
    IOV_Free(readIov);
    if (!IsAsync(err)) {
      // Pieces already queued count themselves off; this one and the rest
      // are counted here so that the clone's record still reaches zero.
      free(rp->iov->entries[0].iov_base);
      IOV_Free(rp->iov);
      free(rp);
      DiskLinkCompletionRecordUpdate(cr, (n + left) * DISKLIB_SECTOR_SIZE,
                                     DiskLib_IsSuccess(err) ? Fail(DISKLIBERR_INVAL) : err);
      return;
    }
  }
}

// Writes real zeros over a run the destination stores.
void CloneZeroHere(DiskLibObject *chain, DiskLibObject *link, DiskLibObject *extent, VMIOVec *iov,
                   CompletionRecord *cr) {
  uint64 piece = PieceSectors();
  SectorType start = iov->startSector;
  SectorType left = iov->numSectors;
  while (left > 0) {
    SectorType n = std::min<uint64>(left, piece);
    VMIOVec *zeros = DiskChainBufferIOV(FALSE, start, n, diskLibZeroBufferPtr);
    start += n;
    left -= n;
    DiskLibError err = DISKLIB_SLOT(LinkInterface, link, DoRWv)(link, chain, extent, zeros, cr);
    IOV_Free(zeros);
    if (!IsAsync(err)) {
      DiskLinkCompletionRecordUpdate(cr, (n + left) * DISKLIB_SECTOR_SIZE,
                                     DiskLib_IsSuccess(err) ? Fail(DISKLIBERR_INVAL) : err);
      return;
    }
  }
}

DiskLibError DiskChainCloneProcess(DiskLibObject *chain, DiskLibObject *link, DiskLibObject *extent,
                                   VMIOVec *iov, CompletionRecord *cr, DiskLibDataContent content,
                                   Token *token, Bool readCache) {
  CloneToken *ct = reinterpret_cast<CloneToken *>(token);
  Bool marker = IOV_IsZeroMarker(iov);
  // A run this link lacks is read on in the parent, as without the token.
  Bool inParent = iov->read && content == CONTENT_NOT_HERE && ChainLinkOf(link)->next != NULL;
  if (!DiskLib_IsSuccess(cr->currentError)) {
    DiskLinkCompletionRecordUpdate(cr, iov->numBytes, cr->currentError);
  } else if (iov->read && marker && content != CONTENT_HERE && !inParent) {
    CloneZeroRun(ct, iov->startSector, iov->numSectors, cr);
  } else if (iov->read && content == CONTENT_HERE) {
    CloneHere(chain, link, extent, iov, cr, ct);
  } else if (!iov->read && marker && content == CONTENT_HERE) {
    CloneZeroHere(chain, link, extent, iov, cr);
  } else {
    return DiskChainProcessTable(chain, link, extent, iov, cr, content, token, readCache);
  }
  IOV_Free(iov);
  return Async();
}

// Whether the places of the destination that the copy leaves unwritten
// read as zeros: those of a thin destination do, unless its data is
// encrypted (its holes decrypt to other bytes).
Bool DestReadsZeros(DiskLibObject *dest, DiskLibObject *destLink) {
  char *thin = NULL;
  Bool isThin = DiskLib_IsSuccess(DISKLIB_SLOT(ChainInterface, dest, DBGet)(dest, "thinProvisioned",
                                                                            &thin, TRUE)) &&
                thin != NULL && atoi(thin) == 1;
  free(thin);
  if (!isThin) {
    return FALSE;
  }
  DiskLinkInfo *info = NULL;
  if (!DiskLib_IsSuccess(DISKLIB_SLOT(LinkInterface, destLink, GetInfo)(destLink, &info))) {
    return FALSE;
  }
  Bool encrypted = info->encryptedData || info->cipherCtx != NULL;
  DiskLinkFreeInfo(info);
  return !encrypted;
}

void CloneDone(void *data, DiskLibError err) {
  CloneParams *p = static_cast<CloneParams *>(data);
  p->cb(p->cbData, err);
  free(p->cloneToken);
  free(p->progressRecord);
  free(p);
}

}  // namespace

DiskLibError DiskChainClone(DiskLibObject *src, DiskLibObject *dest,
                            DiskLibProgressFunc progressFunc, void *progressData,
                            DiskLibCompletionCB cb, void *cbData) {
  Chain *srcChain = ChainOf(src);
  uint64 capacity = srcChain->capacity;
  CloneToken *ct = static_cast<CloneToken *>(Util_SafeCalloc(1, sizeof *ct));
  ct->hdr.type = TOKEN_CLONE;
  ct->hdr.Process = DiskChainCloneProcess;
  ct->destChainObj = dest;
  ct->destLinkObj = ChainOf(dest)->chainLinkList->hdr;
  ct->progressRecord = DiskLibProgressRecordCreate(capacity, progressFunc, progressData);
  ct->destReadsZeros = DestReadsZeros(dest, ct->destLinkObj);
  CloneParams *p = static_cast<CloneParams *>(Util_SafeCalloc(1, sizeof *p));
  p->cloneToken = ct;
  p->progressRecord = ct->progressRecord;
  p->cb = cb;
  p->cbData = cbData;
  p->cr.numBytes = capacity * DISKLIB_SECTOR_SIZE;
  p->cr.cb = CloneDone;
  p->cr.cbData = p;
  VMIOVec *iov = DiskChainBufferIOV(TRUE, 0, capacity, IOV_ZERO_BASE);
  ChainLink *top = srcChain->chainLinkList;
  DiskLibError err = LINK_SLOT(top, RWv)(top->hdr, src, iov, &p->cr, &ct->hdr, TRUE, FALSE);
  IOV_Free(iov);
  return err;
}
