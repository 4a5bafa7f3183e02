// Grain allocation of sparse extents: busy ranges, filling new grains from
// the parent chain, appending grains and grain tables at the end of the
// file, and rewriting the last record of a compressed extent. The order of
// their writes keeps the write-order rules stated in sparseFlush.cc.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "alignedBuf.h"
#include "diskLibResult.h"
#include "grainCompress.h"
#include "linkInt.h"
#include "log.h"
#include "sparseCache.h"
#include "sparseExtentIo.h"
#include "util.h"

namespace {

constexpr uint64 kZeroBufferBytes = 0xA0000;
// Grain and table entries hold 32-bit sectors: nothing may be placed so that
// it ends beyond this sector.
constexpr uint64 kMaxFileSector = 0xFFFFFFFFull;

uint32 GDIndexOf(const GrainMetaData *md, uint64 s) {
  return (uint32)(s / ((uint64)md->numGTEsPerGT * md->grainSize));
}

uint32 GTIndexOf(const GrainMetaData *md, uint64 s) {
  return (uint32)((s / md->grainSize) % md->numGTEsPerGT);
}

Bool IsShared(const uint8 *buf) {
  return buf == diskLibZeroBufferPtr;
}

// `bytes` zero bytes: the shared zero buffer when it is large enough.
uint8 *ZeroFill(uint64 bytes) {
  if (bytes == 0) {
    return NULL;
  }
  return bytes <= kZeroBufferBytes ? diskLibZeroBufferPtr
                                   : static_cast<uint8 *>(DISKLIB_ALIGNED_CALLOC(bytes));
}

void FreeFill(uint8 *buf) {
  if (buf != NULL && !IsShared(buf)) {
    free(buf);
  }
}

Bool AllZero(const uint8 *buf, uint64 bytes) {
  if (buf == NULL || IsShared(buf)) {
    return TRUE;
  }
  for (uint64 i = 0; i < bytes; i++) {
    if (buf[i] != 0) {
      return FALSE;
    }
  }
  return TRUE;
}

// Appends zero entries from the shared buffer up to `bytes` in all.
void PadWithZeros(std::vector<struct iovec> *entries, uint64 have, uint64 bytes) {
  while (have < bytes) {
    uint64 n = std::min(bytes - have, kZeroBufferBytes);
    entries->push_back({diskLibZeroBufferPtr, n});
    have += n;
  }
}

uint64 Total(const std::vector<struct iovec> &entries) {
  uint64 sum = 0;
  for (const struct iovec &e : entries) {
    sum += e.iov_len;
  }
  return sum;
}

// A place reserved at the end of the file and what goes there.
struct Append {
  uint64 position = 0;
  uint64 numSectors = 0;
  std::vector<struct iovec> entries;  // plain data, padded to numSectors
  DiskLibCmpToken *token = NULL;      // or a compressed record
  uint64 ivSector = 0;
};

// Pads the entries to numSectors, compresses them when asked, and reserves
// the place by advancing lastSector. Nothing is reserved on failure.
DiskLibError PrepareAppend(SparseExtent *extent, uint64 numSectors,
                           std::vector<struct iovec> entries, uint64 ivSector, Bool compress,
                           Append *out) {
  GrainMetaData *md = extent->metaData;
  if (extent->header != NULL && extent->compressor == NULL &&
      extent->lastSector % md->grainSize != 0) {
    uint64 size = 0;
    (void)AIOMgr_GetSize(extent->aioHandle, &size);
    Warning("DISKLIB-SPARSE: Last sector has become invalid: %lld vs. %lld\n",
            (long long)extent->lastSector, (long long)size);
    return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
  }
  PadWithZeros(&entries, Total(entries), numSectors * DISKLIB_SECTOR_SIZE);
  if (compress && extent->compressor != NULL) {
    uint64 recordSectors = 0;
    AIOMgrError aerr = DiskLibPrepareCompressedWrite(
        extent->compressor, extent->cipherCtx, ivSector, entries.data(), (uint32)entries.size(),
        numSectors, &recordSectors, &out->token);
    if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS) {
      return DiskLib_MakeErrorFromAIOMgr(aerr);
    }
    numSectors = recordSectors;
  }
  if (extent->lastSector + numSectors > kMaxFileSector) {
    Log("DISKLIB-SPARSE: \"%s\" : no room for %lld sector(s) at sector %lld: grain and "
        "table entries hold 32-bit sectors.\n",
        extent->backingFile, (long long)numSectors, (long long)extent->lastSector);
    DiskLibFreeCmpToken(out->token);
    out->token = NULL;
    return DiskLib_MakeError(DISKLIBERR_NOSPACE, 0);
  }
  out->position = extent->lastSector;
  out->numSectors = numSectors;
  out->entries = std::move(entries);
  out->ivSector = ivSector;
  extent->lastSector += numSectors;
  md->numNewSectors += numSectors;
  return Success();
}

// Gives back the place of a failed append (write order 4, sparseFlush.cc)
// when nothing was placed after it; no entry points into it (write order
// 1). Whatever part of it was written is cut off; if that fails, the next
// append writes over it.
void GiveBackAppend(SparseExtent *extent, uint64 position, uint64 numSectors) {
  if (extent->lastSector != position + numSectors) {
    return;  // later appends lie beyond it: the place stays unused
  }
  extent->lastSector = position;
  extent->metaData->numNewSectors -= numSectors;
  AIOMgrError aerr = AIOMgr_Truncate(extent->aioHandle, position * DISKLIB_SECTOR_SIZE);
  if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS) {
    Log("DISKLIB-SPARSE: \"%s\" : failed to cut the file back to sector %lld: %s (%d).\n",
        extent->backingFile, (long long)position, AIOMgr_Err2String(aerr), (int)aerr);
  }
}

// Writes what PrepareAppend reserved; `cb` runs exactly once.
void CommitAppend(SparseExtent *extent, Append *a, AIOMgrCompletionFn cb, void *data) {
  if (a->token != NULL) {
    DiskLibCommitCompressedWrite(a->token, extent->aioHandle, a->position, cb, data);
    a->token = NULL;
    return;
  }
  SparseExtentQueue(extent, a->entries.data(), (uint32)a->entries.size(), TRUE,
                    a->position * DISKLIB_SECTOR_SIZE, a->numSectors * DISKLIB_SECTOR_SIZE, cb,
                    data, a->ivSector);
}

DiskLibError TransferResult(uint64 bytes, uint64 expected, AIOMgrError aerr) {
  DiskLibError err = DiskLib_MakeErrorFromAIOMgr(aerr);
  if (DiskLib_IsSuccess(err) && bytes != expected) {
    err = DiskLib_MakeErrorFromSystem(EIO);
  }
  return err;
}

/*
 * Allocation: new grains get their data, then their table entries.
 */
struct GrowAndWriteParams {
  SparseExtent *sparseExtent;
  uint8 *bufA;  // head fill (owned unless the shared zero buffer)
  std::vector<struct iovec> entries;
  uint8 *bufB;             // tail fill
  uint64 numBytesToWrite;  // whole grains
  uint64 numBytesToAck;    // the caller's bytes
  CompletionRecord *completionRecord;
  uint64 grainStartSector;
  uint64 position;          // where the data went in the file
  uint64 numAppendSectors;  // the sectors it took (a compressed record's)
  uint64 numBytesQueued;    // what the data write moves
};

void GrowAndWriteDoneCleanup(GrowAndWriteParams *p, DiskLibError result) {
  SparseExtent *extent = p->sparseExtent;
  uint64 numSectors = p->numBytesToWrite / DISKLIB_SECTOR_SIZE;
  VERIFY(numSectors % extent->metaData->grainSize == 0);
  SparseSetGrainsCool(extent, p->grainStartSector, numSectors);
  DiskLinkCompletionRecordUpdate(p->completionRecord, p->numBytesToAck, result);
  FreeFill(p->bufA);
  FreeFill(p->bufB);
  delete p;
}

void SparseExtentGrowAndWriteDone(void *data, AIOMgrRequestId, uint64 bytes, AIOMgrError aerr) {
  auto *p = static_cast<GrowAndWriteParams *>(data);
  SparseExtent *extent = p->sparseExtent;
  DiskLibError result = TransferResult(bytes, p->numBytesQueued, aerr);
  if (!DiskLib_IsSuccess(result)) {
    Log("DISKLIB-SPARSE: \"%s\" : failed to grow disk: %s (%d).\n", extent->backingFile,
        AIOMgr_Err2String(aerr), (int)aerr);
    GiveBackAppend(extent, p->position, p->numAppendSectors);
    GrowAndWriteDoneCleanup(p, result);
    return;
  }
  // The data is in the file: now the entries that point at it (write order
  // 1, sparseFlush.cc). Their table writes count on the request's record
  // before its own bytes are counted off.
  GrainMetaData *md = extent->metaData;
  uint64 g = md->grainSize;
  uint32 gd = GDIndexOf(md, p->grainStartSector);
  uint32 gt = GTIndexOf(md, p->grainStartSector);
  uint32 numGrains = (uint32)(p->numBytesToWrite / DISKLIB_SECTOR_SIZE / g);
  for (uint32 k = 0; k < numGrains; k++) {
    uint32 old = GTCacheGetGTE(md->gtCache, gd, gt + k);
    VERIFY_BUG(0, old == SPARSE_GTE_EMPTY || old == SPARSE_GTE_ZERO);
    GTCacheSetGTE(md->gtCache, gd, gt + k, (uint32)(p->position + k * g));
  }
  SparseExtentWriteGT(extent, p->completionRecord, gd);
  GrowAndWriteDoneCleanup(p, result);
}

// Writes only entries [first, first + count) of a plain append, at their
// place in it, once the file system has reserved the whole place: the rest
// are zeros, which a reserved range reads as, so the file's bytes are those
// of writing everything. FALSE, with nothing queued, where the entries fill
// the place (nothing to save) or nothing could be reserved: the caller
// writes the zeros too.
Bool CommitReservedAppend(SparseExtent *extent, Append *a, uint32 first, uint32 count,
                          GrowAndWriteParams *p) {
  if (a->token != NULL || extent->cipherCtx != NULL || count == 0 || extent->noReservations) {
    return FALSE;
  }
  std::vector<struct iovec> mine(a->entries.begin() + first, a->entries.begin() + first + count);
  uint64 bytes = Total(mine);
  uint64 at = a->position * DISKLIB_SECTOR_SIZE;
  if (bytes == a->numSectors * DISKLIB_SECTOR_SIZE) {
    return FALSE;
  }
  AIOMgrError aerr = AIOMgr_Allocate(extent->aioHandle, at, a->numSectors * DISKLIB_SECTOR_SIZE);
  if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS) {
    // A file system or manager without reservations never gets them: it is
    // not asked again for this file. Other failures may pass.
    extent->noReservations = aerr == AIOMgr_MakeErrorFromSystem(EOPNOTSUPP) ||
                             aerr == AIOMgr_MakeErrorFromSystem(ENOSYS);
    return FALSE;
  }
  uint64 skip = 0;
  for (uint32 i = 0; i < first; i++) {
    skip += a->entries[i].iov_len;
  }
  p->numBytesQueued = bytes;
  SparseExtentQueue(extent, mine.data(), count, TRUE, at + skip, p->numBytesQueued,
                    SparseExtentGrowAndWriteDone, p, a->ivSector + skip / DISKLIB_SECTOR_SIZE);
  return TRUE;
}

// Allocates the grains [startSector, startSector + numSectors) (whole
// grains of one table) with the data head fill, entries, tail fill, in that
// order; the fills become the allocation's. Counts bytesToAck off cr.
void SparseExtentGrowAndWrite(SparseExtent *extent, uint64 startSector, uint64 numSectors,
                              uint8 *head, uint64 headBytes, const struct iovec *entries,
                              uint32 count, uint8 *tail, uint64 tailBytes, uint64 bytesToAck,
                              CompletionRecord *cr) {
  GrainMetaData *md = extent->metaData;
  uint64 g = md->grainSize;
  auto *p = new GrowAndWriteParams{
      extent,      head, {}, tail, numSectors * DISKLIB_SECTOR_SIZE, bytesToAck, cr,
      startSector, 0,    0,  0};
  if (headBytes > 0) {
    p->entries.push_back({head, headBytes});
  }
  for (uint32 i = 0; i < count; i++) {
    p->entries.push_back(entries[i]);
  }
  if (tailBytes > 0) {
    p->entries.push_back({tail, tailBytes});
  }
  uint32 gd = GDIndexOf(md, startSector);
  uint32 gt = GTIndexOf(md, startSector);
  uint32 numGrains = (uint32)(numSectors / g);
  VERIFY(numSectors % g == 0 && gt + numGrains <= md->numGTEsPerGT);
  for (uint32 k = 0; k < numGrains; k++) {
    uint32 old = GTCacheGetGTE(md->gtCache, gd, gt + k);
    VERIFY_BUG(0, old == SPARSE_GTE_EMPTY || old == SPARSE_GTE_ZERO);
  }

  Bool dataIsZeroBuffer = TRUE;
  for (uint32 i = 0; i < count; i++) {
    dataIsZeroBuffer = dataIsZeroBuffer && entries[i].iov_base == diskLibZeroBufferPtr;
  }
  if (extent->header != NULL && (extent->header->flags & MAGIC_GTE) && dataIsZeroBuffer &&
      AllZero(head, headBytes) && AllZero(tail, tailBytes)) {
    for (uint32 k = 0; k < numGrains; k++) {
      GTCacheSetGTE(md->gtCache, gd, gt + k, SPARSE_GTE_ZERO);
    }
    SparseExtentWriteGT(extent, cr, gd);
    GrowAndWriteDoneCleanup(p, Success());
    return;
  }

  Append a;
  DiskLibError err =
      PrepareAppend(extent, numSectors, p->entries, startSector + extent->offset, TRUE, &a);
  if (!DiskLib_IsSuccess(err)) {
    GrowAndWriteDoneCleanup(p, err);
    return;
  }
  p->position = a.position;
  p->numAppendSectors = a.numSectors;
  p->numBytesQueued = p->numBytesToWrite;
  // The data goes first; its entries follow when it is in the file (write
  // order 1, sparseFlush.cc). Until then reads of the grains wait.
  BusyGrains *busy = SparseFindBusy(md, startSector, numSectors);
  VERIFY(busy != NULL);
  busy->dataInFlight = TRUE;
  // Fills of zeros need no write where the grains can be reserved.
  if (AllZero(head, headBytes) && AllZero(tail, tailBytes) &&
      CommitReservedAppend(extent, &a, headBytes > 0 ? 1 : 0, count, p)) {
    return;
  }
  CommitAppend(extent, &a, SparseExtentGrowAndWriteDone, p);
}

/*
 * Filling new grains from the parent chain.
 */
struct ReadGrainFromParentParams {
  SparseExtent *sparseExtent;
  VMIOVec startIovGrain;
  struct iovec startIovEntry;
  VMIOVec endIovGrain;
  struct iovec endIovEntry;
  uint8 *bufA;
  uint8 *bufB;
  Bool opt;  // one read of the whole range
  uint64 gStart, gEnd, fillEnd;
  VMIOVec *iovOrig;  // the write (owned)
  CompletionRecord *completionRecord;
  CompletionRecord cr;  // counts the parent reads
};

void InitRead(VMIOVec *v, struct iovec *e, uint64 diskSector, uint64 numSectors, uint8 *buf) {
  IOV_MakeSingleIOV(v, e, diskSector, numSectors, DISKLIB_SECTOR_SIZE, buf, TRUE);
  v->allocEntries = NULL;
}

void SparseExtentReadGrainFromParentDone(void *data, DiskLibError err) {
  auto *p = static_cast<ReadGrainFromParentParams *>(data);
  SparseExtent *extent = p->sparseExtent;
  VMIOVec *w = p->iovOrig;
  if (!DiskLib_IsSuccess(err)) {
    Warning("DISKLIB-SPARSE: Failed to read grain from parent: %d\n", (int)err);
    SparseSetGrainsCool(extent, p->gStart, p->gEnd - p->gStart);
    free(p->bufA);
    free(p->bufB);
    DiskLinkCompletionRecordUpdate(p->completionRecord, w->numBytes, err);
  } else if (p->opt) {
    IOV_WriteIovToBuf(w->entries, w->numEntries,
                      p->bufA + (w->startSector - p->gStart) * DISKLIB_SECTOR_SIZE, w->numBytes);
    SparseExtentGrowAndWrite(extent, p->gStart, p->gEnd - p->gStart, p->bufA,
                             (p->fillEnd - p->gStart) * DISKLIB_SECTOR_SIZE, NULL, 0, NULL, 0,
                             w->numBytes, p->completionRecord);
  } else {
    SparseExtentGrowAndWrite(extent, p->gStart, p->gEnd - p->gStart, p->bufA,
                             p->startIovGrain.numBytes, w->entries, w->numEntries, p->bufB,
                             p->endIovGrain.numBytes, w->numBytes, p->completionRecord);
  }
  IOV_Free(w);
  delete p;
}

// The disk's capacity and whether the chain holds more than this extent's
// link, learnt once per extent from the chain (and again after an attach
// may have given the link parents).
DiskLibError LearnChain(SparseExtent *extent, DiskLibObject *chain) {
  if (extent->chainCapacity != 0 && extent->chainAttachCount == diskLibChainAttachCount) {
    return Success();
  }
  DiskChainInfo *info = NULL;
  DiskLibError err = DISKLIB_SLOT(ChainInterface, chain, GetInfo)(chain, &info);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  extent->chainCapacity = info->numLinks > 0 ? info->linkInfo[0]->capacity : 0;
  extent->chainHasParent = info->numLinks != 1;
  extent->chainAttachCount = diskLibChainAttachCount;
  DISKLIB_SLOT(ChainInterface, chain, FreeInfo)(info);
  return Success();
}

// Fills the new grains of `w` from the parents; the chain is learnt.
void ReadFromParent(SparseExtent *extent, DiskLibObject *chain, VMIOVec *w, CompletionRecord *cr) {
  uint64 g = extent->metaData->grainSize;
  uint64 s = w->startSector;
  uint64 n = w->numSectors;
  uint64 gStart = s / g * g;
  uint64 gEnd = (s + n + g - 1) / g * g;
  // The disk may end inside its last grain.
  uint64 end = extent->chainCapacity > extent->offset
                   ? std::min(gEnd, extent->chainCapacity - extent->offset)
                   : gEnd;
  end = std::max(end, s + n);
  if (gStart == s && end == s + n && (end - gStart) % g == 0) {
    SparseExtentGrowAndWrite(extent, s, n, NULL, 0, w->entries, w->numEntries, NULL, 0, w->numBytes,
                             cr);
    IOV_Free(w);
    return;
  }
  auto *p = new ReadGrainFromParentParams{};
  p->sparseExtent = extent;
  p->gStart = gStart;
  p->gEnd = gEnd;
  p->fillEnd = end;
  p->iovOrig = w;
  p->completionRecord = cr;
  p->opt = !((end - gStart) % g == 0 &&
             (n >= diskLibMiscOptions.sparseRFPWriteSizeThreshold || gStart == s || end == s + n));
  uint64 off = extent->offset;
  std::vector<VMIOVec *> reads;
  if (p->opt) {
    p->bufA = static_cast<uint8 *>(DISKLIB_ALIGNED_CALLOC((end - gStart) * DISKLIB_SECTOR_SIZE));
    InitRead(&p->startIovGrain, &p->startIovEntry, gStart + off, end - gStart, p->bufA);
    reads.push_back(&p->startIovGrain);
  } else {
    if (s > gStart) {
      p->bufA = static_cast<uint8 *>(DISKLIB_ALIGNED_CALLOC((s - gStart) * DISKLIB_SECTOR_SIZE));
      InitRead(&p->startIovGrain, &p->startIovEntry, gStart + off, s - gStart, p->bufA);
      reads.push_back(&p->startIovGrain);
    }
    if (end > s + n) {
      p->bufB = static_cast<uint8 *>(DISKLIB_ALIGNED_CALLOC((end - s - n) * DISKLIB_SECTOR_SIZE));
      InitRead(&p->endIovGrain, &p->endIovEntry, s + n + off, end - s - n, p->bufB);
      reads.push_back(&p->endIovGrain);
    }
  }
  p->cr.currentError = Success();
  p->cr.cb = SparseExtentReadGrainFromParentDone;
  p->cr.cbData = p;
  for (VMIOVec *r : reads) {
    p->cr.numBytes += r->numBytes;
  }
  // The reads pass through this very extent, whose entries are still 0, to
  // the parents below it. The last read may finish (and free p) inside its
  // call: nothing of p is touched after it.
  CompletionRecord *rcr = &p->cr;
  for (VMIOVec *r : reads) {
    uint64 bytes = r->numBytes;
    DiskLibError rerr = DISKLIB_SLOT(ChainInterface, chain, RWv)(chain, r, rcr, FALSE);
    if (DISKLIB_ERROR_TYPE(rerr) != DISKLIBERR_ASYNC) {
      DiskLinkCompletionRecordUpdate(rcr, bytes, rerr);
    }
  }
}

/*
 * New grain tables.
 */
struct DoRWvParams {
  SparseExtent *sparseExtent;
  DiskLibObject *chainObj;
  VMIOVec *iov;  // owned
  CompletionRecord *completionRecord;
  uint32 gdIndex;
  uint64 numBytesToWrite;
  uint64 tablePosition;  // where the new table went in the file
};

// A table whose creation failed: the directory entry goes back to 0, the
// slot is dropped, the write fails, and the requests that waited for the
// table run again (each may try to create it anew).
void CreateGTFailed(DoRWvParams *p, DiskLibError err) {
  GrainMetaData *md = p->sparseExtent->metaData;
  uint32 gd = p->gdIndex;
  GDCacheSetGDE(md->gdCache, gd, 0);
  GTCacheDropSlot(md->gtCache, gd);
  DiskLinkCompletionRecordUpdate(p->completionRecord, p->iov->numBytes, err);
  IOV_Free(p->iov);
  free(p);
  GTCacheReleaseWaiters(md->gtCache, gd);
}

void SparseExtentWriteGDDone(void *data, AIOMgrRequestId, uint64 bytes, AIOMgrError aerr) {
  auto *p = static_cast<DoRWvParams *>(data);
  SparseExtent *extent = p->sparseExtent;
  GTCache *cache = extent->metaData->gtCache;
  uint32 gd = p->gdIndex;
  DiskLibError err = TransferResult(bytes, p->numBytesToWrite, aerr);
  if (!DiskLib_IsSuccess(err)) {
    // The directory in the file may hold the new entry or not; either way
    // it points at a table of zeros that is in the file.
    Log("DISKLIB-SPARSE: \"%s\" : failed to write GD to disk. %lld byte(s) processed. %s "
        "(%d).\n",
        extent->backingFile, (long long)bytes, AIOMgr_Err2String(aerr), (int)aerr);
    CreateGTFailed(p, err);
    return;
  }
  // The directory reaches the table: requests may use it now (write order
  // 2, sparseFlush.cc).
  GTCacheSetValid(cache, gd);
  (void)SparseExtentDoRWv(&extent->hdr, p->chainObj, p->iov, p->completionRecord);
  IOV_Free(p->iov);
  free(p);
  GTCacheNotify(cache, gd);
}

void SparseExtentCreateGTDone(void *data, AIOMgrRequestId, uint64 bytes, AIOMgrError aerr) {
  auto *p = static_cast<DoRWvParams *>(data);
  SparseExtent *extent = p->sparseExtent;
  GrainMetaData *md = extent->metaData;
  uint32 gd = p->gdIndex;
  GTCacheGTUnpin(md->gtCache, gd);
  DiskLibError err = TransferResult(bytes, p->numBytesToWrite, aerr);
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-SPARSE: \"%s\" : failed to create GT #%d.\n", extent->backingFile, (int)gd);
    GiveBackAppend(extent, p->tablePosition, p->numBytesToWrite / DISKLIB_SECTOR_SIZE);
    CreateGTFailed(p, err);
    return;
  }
  // The table is in the file: now the directory entry that points at it
  // (write order 2, sparseFlush.cc).
  GDCacheSetGDE(md->gdCache, gd, (uint32)p->tablePosition);
  uint64 gdBytes = (uint64)md->gdCache->numGDEs * SPARSE_GTE_SIZE;
  p->numBytesToWrite = gdBytes;
  struct iovec e = {md->gdCache->gd, gdBytes};
  SparseExtentQueueMetadata(extent, &e, 1, TRUE, md->gdOffset * DISKLIB_SECTOR_SIZE, gdBytes,
                            SparseExtentWriteGDDone, p);
}

void SparseExtentCreateGTAllocated(void *clientData, void *entry) {
  auto *p = static_cast<DoRWvParams *>(clientData);
  SparseExtent *extent = p->sparseExtent;
  GrainMetaData *md = extent->metaData;
  uint32 gd = p->gdIndex;
  // The slot stays loading until the directory reaches the table: requests
  // that need the table wait for it (write order 2, sparseFlush.cc).
  GTCacheSetInvalid(md->gtCache, gd);
  // Grain tables are written in plain. In the current format grains stay
  // on grain boundaries, so a new table takes whole grains.
  uint64 sectors = (md->gtSize + DISKLIB_SECTOR_SIZE - 1) / DISKLIB_SECTOR_SIZE;
  if (extent->header != NULL) {
    sectors = (sectors + md->grainSize - 1) / md->grainSize * md->grainSize;
  }
  Append a;
  DiskLibError err = PrepareAppend(extent, sectors, {{entry, md->gtSize}}, 0, FALSE, &a);
  if (!DiskLib_IsSuccess(err)) {
    CreateGTFailed(p, err);
    return;
  }
  GTCacheGTPin(md->gtCache, gd);
  p->tablePosition = a.position;
  p->numBytesToWrite = sectors * DISKLIB_SECTOR_SIZE;
  CommitAppend(extent, &a, SparseExtentCreateGTDone, p);
}

/*
 * Rewriting the last record of a compressed extent.
 */
struct CompressedRMWParams {
  SparseExtent *sparseExtent;
  uint64 grainStart;         // file sector of the record
  uint64 logicalGrainStart;  // its IV sector
  uint64 cmpGrainSize;       // sectors of the record, from the read
  std::vector<struct iovec> copyOrigIov;
  uint64 ofsInGrain;  // bytes
  uint64 runBytes;
  uint8 *bounceBuffer;  // one grain
  struct iovec bounceIov;
  SafeQueueParam *safeQueueParam;
  DiskLibCmpToken *token;  // the new record
  uint64 oldLast;          // the end of the file before the rewrite
  struct iovec part;       // the part of the record being written
};

void CompressedRMWFinish(CompressedRMWParams *p, AIOMgrRequestId id, uint64 bytes,
                         AIOMgrError aerr) {
  DiskLinkSafeQueueCB(p->safeQueueParam, id, std::min(bytes, p->runBytes), aerr);
  DiskLibFreeCmpToken(p->token);
  if (p->sparseExtent->cipherCtx != NULL) {
    // The grain's plaintext, opened from its sealed record.
    memset(p->bounceBuffer, 0, p->bounceIov.iov_len);
  }
  free(p->bounceBuffer);
  delete p;
}

// Writes `bytes` bytes of the new record from `offset` in it (the record is
// sealed already: no cipher here); `cb` runs exactly once.
void QueueRecordPart(CompressedRMWParams *p, uint64 offset, uint64 bytes, AIOMgrCompletionFn cb) {
  p->part = {p->token->blockData + offset, bytes};
  AIOMgrError err = AIOMgr_Queue(p->sparseExtent->aioHandle, &p->part, 1, OP_WRITE,
                                 p->grainStart * DISKLIB_SECTOR_SIZE + offset, bytes, 0, cb, p);
  if (AIOMgr_ErrorType(err) != AIOERR_ASYNC) {
    // Refused at once: the manager did not call back.
    cb(p, 0, 0, AIOMgr_ErrorType(err) == AIOERR_SUCCESS ? AIOMgr_MakeErrorFromSystem(EIO) : err);
  }
}

void SparseExtentCompressedRMWWriteDone(void *data, AIOMgrRequestId id, uint64 bytes,
                                        AIOMgrError aerr) {
  auto *p = static_cast<CompressedRMWParams *>(data);
  if (AIOMgr_ErrorType(aerr) == AIOERR_SUCCESS && bytes == p->part.iov_len) {
    bytes = p->runBytes;
  } else if (AIOMgr_ErrorType(aerr) == AIOERR_SUCCESS) {
    aerr = AIOMgr_MakeErrorFromSystem(EIO);
  }
  CompressedRMWFinish(p, id, bytes, aerr);
}

// The part of a longer record beyond the old one's end is written first:
// when that fails (a full file system) the old record is still whole.
void SparseExtentCompressedRMWTailDone(void *data, AIOMgrRequestId id, uint64 bytes,
                                       AIOMgrError aerr) {
  auto *p = static_cast<CompressedRMWParams *>(data);
  SparseExtent *extent = p->sparseExtent;
  if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS || bytes != p->part.iov_len) {
    uint64 newSectors = p->token->blockSize / DISKLIB_SECTOR_SIZE;
    GiveBackAppend(extent, p->oldLast, p->grainStart + newSectors - p->oldLast);
    CompressedRMWFinish(
        p, id, 0,
        AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS ? aerr : AIOMgr_MakeErrorFromSystem(EIO));
    return;
  }
  QueueRecordPart(p, 0, p->cmpGrainSize * DISKLIB_SECTOR_SIZE, SparseExtentCompressedRMWWriteDone);
}

void SparseExtentCompressedRMWReadDone(void *data, AIOMgrRequestId id, uint64, AIOMgrError aerr) {
  auto *p = static_cast<CompressedRMWParams *>(data);
  SparseExtent *extent = p->sparseExtent;
  if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS) {
    CompressedRMWFinish(p, id, 0, aerr);
    return;
  }
  if (p->grainStart + p->cmpGrainSize != extent->lastSector) {
    Log("DISKLIB-SPARSE: \"%s\" : can't RMW interior of compressed sparse disk.\n",
        extent->backingFile);
    CompressedRMWFinish(p, id, 0, AIOERR_RDONLY);
    return;
  }
  IOV_WriteIovToBuf(p->copyOrigIov.data(), (uint32)p->copyOrigIov.size(),
                    p->bounceBuffer + p->ofsInGrain, p->runBytes);
  // The record is the last thing in the file: the grain goes back to the
  // same place, so its table entry stays right.
  p->oldLast = extent->lastSector;
  extent->lastSector = p->grainStart;
  Append a;
  DiskLibError err = PrepareAppend(extent, extent->metaData->grainSize, {p->bounceIov},
                                   p->logicalGrainStart, TRUE, &a);
  if (!DiskLib_IsSuccess(err)) {
    extent->lastSector = p->oldLast;
    CompressedRMWFinish(p, id, 0, AIOMgr_MakeErrorFromSystem(EIO));
    return;
  }
  p->token = a.token;
  a.token = NULL;
  uint64 oldBytes = p->cmpGrainSize * DISKLIB_SECTOR_SIZE;
  if (p->token->blockSize > oldBytes) {
    QueueRecordPart(p, oldBytes, p->token->blockSize - oldBytes, SparseExtentCompressedRMWTailDone);
  } else {
    QueueRecordPart(p, 0, p->token->blockSize, SparseExtentCompressedRMWWriteDone);
  }
}

}  // namespace

BusyGrains *SparseSetGrainsBusy(GrainMetaData *md, uint64 start, uint64 numSectors) {
  auto *b = static_cast<BusyGrains *>(Util_SafeMalloc(sizeof(BusyGrains)));
  *b = {start, numSectors, NULL, md->busyList, FALSE};
  md->busyList = b;
  return b;
}

BusyGrains *SparseFindBusy(GrainMetaData *md, uint64 start, uint64 numSectors) {
  for (BusyGrains *b = md->busyList; b != NULL; b = b->next) {
    if (b->startSector < start + numSectors && start < b->startSector + b->numSectors) {
      return b;
    }
  }
  return NULL;
}

BusyGrains *SparseFindBusyWriting(GrainMetaData *md, uint64 start, uint64 numSectors) {
  for (BusyGrains *b = md->busyList; b != NULL; b = b->next) {
    if (b->dataInFlight && b->startSector < start + numSectors &&
        start < b->startSector + b->numSectors) {
      return b;
    }
  }
  return NULL;
}

void SparseParkOnBusy(BusyGrains *busy, const BusyGrainWaiterParams &params) {
  auto *a = static_cast<PendingAction *>(Util_SafeMalloc(sizeof(PendingAction)));
  a->params = params;
  a->next = busy->waiters;
  busy->waiters = a;
}

void SparseSetGrainsCool(SparseExtent *extent, uint64 start, uint64 numSectors) {
  GrainMetaData *md = extent->metaData;
  BusyGrains **link = &md->busyList;
  while (*link != NULL && !((*link)->startSector == start && (*link)->numSectors == numSectors)) {
    link = &(*link)->next;
  }
  VERIFY(*link != NULL);
  BusyGrains *b = *link;
  *link = b->next;
  // Waiters were pushed at the head: turn the list round to fire the
  // oldest first.
  PendingAction *oldestFirst = NULL;
  while (b->waiters != NULL) {
    PendingAction *a = b->waiters;
    b->waiters = a->next;
    a->next = oldestFirst;
    oldestFirst = a;
  }
  free(b);
  while (oldestFirst != NULL) {
    PendingAction *a = oldestFirst;
    oldestFirst = a->next;
    BusyGrainWaiterParams *w = &a->params;
    if (w->isRWvInt) {
      (void)SparseExtentRWvInt(w->sparseExtent, w->linkObj, w->chainObj, w->iov,
                               w->completionRecord, w->token, w->processSpecial, w->readCache);
    } else {
      (void)SparseExtentDoRWv(&w->sparseExtent->hdr, w->chainObj, w->iov, w->completionRecord);
      IOV_Free(w->iov);
    }
    free(a);
  }
}

void SparseExtentFillAndAllocate(SparseExtent *extent, DiskLibObject *chain, VMIOVec *w,
                                 CompletionRecord *cr, Bool zeros) {
  uint64 g = extent->metaData->grainSize;
  uint64 s = w->startSector;
  uint64 n = w->numSectors;
  uint64 gStart = s / g * g;
  uint64 gEnd = (s + n + g - 1) / g * g;
  if (!zeros && chain != NO_PARENT_CHAIN) {
    DiskLibError err = LearnChain(extent, chain);
    if (!DiskLib_IsSuccess(err)) {
      Warning("DISKLIB-SPARSE: Failed to read grain from parent: %d\n", (int)err);
      SparseSetGrainsCool(extent, gStart, gEnd - gStart);
      DiskLinkCompletionRecordUpdate(cr, w->numBytes, err);
      IOV_Free(w);
      return;
    }
    // A chain of this extent's link alone reads as zeros wherever the link
    // holds nothing: the fill needs no read (nor its buffer and copy).
    if (extent->chainHasParent) {
      ReadFromParent(extent, chain, w, cr);
      return;
    }
  }
  uint64 headBytes = (s - gStart) * DISKLIB_SECTOR_SIZE;
  uint64 tailBytes = (gEnd - s - n) * DISKLIB_SECTOR_SIZE;
  SparseExtentGrowAndWrite(extent, gStart, gEnd - gStart, ZeroFill(headBytes), headBytes,
                           w->entries, w->numEntries, ZeroFill(tailBytes), tailBytes, w->numBytes,
                           cr);
  IOV_Free(w);
}

void SparseExtentCreateGT(SparseExtent *extent, DiskLibObject *chain, VMIOVec *iov,
                          CompletionRecord *cr, uint32 gdIndex) {
  if (extent->header != NULL && (extent->header->flags & SPARSE_FLAG_REDUNDANT)) {
    // The redundant copy of a table appended now would have no place of its
    // own (it is found at a fixed distance from the primary one).
    Log("DISKLIB-SPARSE: \"%s\" : failed to create GT #%d.\n", extent->backingFile, (int)gdIndex);
    DiskLinkCompletionRecordUpdate(cr, iov->numBytes, DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0));
    IOV_Free(iov);
    return;
  }
  auto *p = static_cast<DoRWvParams *>(Util_SafeMalloc(sizeof(DoRWvParams)));
  *p = {extent, chain, iov, cr, gdIndex, 0, 0};
  GTCacheAllocateSlot(extent->metaData->gtCache, gdIndex, SparseExtentCreateGTAllocated, p);
}

void SparseExtentCompressedRMW(SparseExtent *extent, VMIOVec *iov, CompletionRecord *cr) {
  GrainMetaData *md = extent->metaData;
  uint64 g = md->grainSize;
  uint64 s = iov->startSector;
  SafeQueueParam *param = DiskLinkAllocSafeQueueParam(cr, iov->numBytes);
  if (AIOMgr_IsHandleAsync(extent->aioHandle)) {
    Warning("DISKLIB-SPARSE: \"%s\" : can't RMW compressed disk with async AIOMgr.\n",
            extent->backingFile);
    DiskLinkSafeQueueCB(param, 0, 0, AIOERR_RDONLY);
    IOV_Free(iov);
    return;
  }
  auto *p = new CompressedRMWParams{};
  p->sparseExtent = extent;
  p->grainStart = GTCacheGetGTE(md->gtCache, GDIndexOf(md, s), GTIndexOf(md, s));
  p->logicalGrainStart = s / g * g + extent->offset;
  p->copyOrigIov.assign(iov->entries, iov->entries + iov->numEntries);
  p->ofsInGrain = (s % g) * DISKLIB_SECTOR_SIZE;
  p->runBytes = iov->numBytes;
  p->bounceBuffer = static_cast<uint8 *>(DISKLIB_ALIGNED_CALLOC(g * DISKLIB_SECTOR_SIZE));
  p->bounceIov = {p->bounceBuffer, g * DISKLIB_SECTOR_SIZE};
  p->safeQueueParam = param;
  IOV_Free(iov);
  (void)DiskLibCompressedRead(extent->compressor, extent->cipherCtx, extent->aioHandle,
                              &p->bounceIov, 1, p->grainStart, g, extent->lastSector,
                              &p->cmpGrainSize, 0, g * DISKLIB_SECTOR_SIZE,
                              SparseExtentCompressedRMWReadDone, p, p->logicalGrainStart);
}
