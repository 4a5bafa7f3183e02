// Grain allocation of sparse extents: busy ranges, filling new grains from
// the links below the extent's link, and appending grains and grain tables
// at the end of the file. The order of their writes keeps the write-order
// rules stated in sparseFlush.cc.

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
    return Fail(DISKLIBERR_INVALIDDISK);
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
    return Fail(DISKLIBERR_NOSPACE);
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
// 1). Whatever part of it was written is cut off; if that fails, it stays
// in the file, and the next grain placed there is written whole.
void GiveBackAppend(SparseExtent *extent, uint64 position, uint64 numSectors) {
  if (extent->lastSector != position + numSectors) {
    return;  // later appends lie beyond it: the place stays unused
  }
  extent->lastSector = position;
  extent->metaData->numNewSectors -= numSectors;
  extent->reservedEnd = 0;  // the cut takes the place reserved ahead with it
  if (AIOMgr_ErrorType(SparseCutFile(extent, position)) != AIOERR_SUCCESS) {
    extent->staleEnd = std::max(extent->staleEnd, position + numSectors);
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
// The end of an allocation: the grains cool (their waiters run) and the
// run's bytes are counted off its request. Dropping the record frees the
// fills and the run's vector.
void GrowAndWriteDone(SparseRequestPtr req, DiskLibError result) {
  SparseExtent *extent = req->run.extent;
  const SparseGrainAlloc &a = req->alloc;
  VERIFY(a.numSectors % extent->metaData->grainSize == 0);
  SparseSetGrainsCool(extent, a.startSector, a.numSectors);
  DiskLinkCompletionRecordUpdate(req->run.cr, req->iov->numBytes, result);
}

void SparseExtentGrowAndWriteDone(void *data, AIOMgrRequestId, uint64 bytes, AIOMgrError aerr) {
  SparseRequestPtr req = SparseTakeRequest(data);
  SparseExtent *extent = req->run.extent;
  const SparseGrainAlloc &a = req->alloc;
  DiskLibError result = TransferResult(bytes, a.numBytesQueued, aerr);
  if (!DiskLib_IsSuccess(result)) {
    Log("DISKLIB-SPARSE: \"%s\" : failed to grow disk: %s (%d).\n", extent->backingFile,
        AIOMgr_Err2String(aerr), (int)aerr);
    GiveBackAppend(extent, a.position, a.numAppendSectors);
    GrowAndWriteDone(std::move(req), result);
    return;
  }
  // The data is in the file: now the entries that point at it (write order
  // 1, sparseFlush.cc). Their table writes count on the request's record
  // before its own bytes are counted off.
  GrainMetaData *md = extent->metaData;
  uint64 g = md->grainSize;
  uint32 gd = GDIndexOf(md, a.startSector);
  uint32 gt = GTIndexOf(md, a.startSector);
  uint32 numGrains = (uint32)(a.numSectors / g);
  for (uint32 k = 0; k < numGrains; k++) {
    uint32 old = GTCacheGetGTE(md->gtCache, gd, gt + k);
    VERIFY_BUG(0, old == SPARSE_GTE_EMPTY || old == SPARSE_GTE_ZERO);
    GTCacheSetGTE(md->gtCache, gd, gt + k, (uint32)(a.position + k * g));
  }
  SparseExtentWriteGT(extent, req->run.cr, gd);
  GrowAndWriteDone(std::move(req), result);
}

// Asks the file system to reserve the sectors [position, end) of the file,
// past the end of its grains. A reservation that runs out of room may have
// grown the file part of the way before it failed (ext4 keeps what it
// allocated): the file is cut back to `position`, past which nothing points
// (write order 1), so that a failed reservation leaves nothing behind.
AIOMgrError Reserve(SparseExtent *extent, uint64 position, uint64 end) {
  AIOMgrError aerr = AIOMgr_Allocate(extent->aioHandle, position * DISKLIB_SECTOR_SIZE,
                                     (end - position) * DISKLIB_SECTOR_SIZE);
  uint64 size = 0;
  if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS &&
      AIOMgr_ErrorType(AIOMgr_GetSize(extent->aioHandle, &size)) == AIOERR_SUCCESS &&
      size > position * DISKLIB_SECTOR_SIZE) {
    (void)SparseCutFile(extent, position);
  }
  return aerr;
}

// Makes sure the file system has reserved the place of an append: already
// when it lies in the place reserved ahead, else by reserving it together
// with the place of the next kSparseReserveAheadGrains - 1 grains, which
// the next appends take without a call of their own (write order 7,
// sparseFlush.cc), but never past the end of a file whose every grain is
// allocated. A legacy file, which has no unclean mark, reserves only the
// append. FALSE where nothing could be reserved.
Bool ReservePlace(SparseExtent *extent, const Append *a) {
  uint64 end = a->position + a->numSectors;
  if (end <= extent->reservedEnd) {
    return TRUE;
  }
  uint64 ahead = end;
  if (const SparseExtentHeader *h = extent->header; h != NULL) {
    uint64 g = extent->metaData->grainSize;
    uint64 full = h->overHead + (h->capacity + g - 1) / g * g;
    ahead = std::max(end,
                     std::min({a->position + kSparseReserveAheadGrains * g, full, kMaxFileSector}));
  }
  AIOMgrError aerr = Reserve(extent, a->position, ahead);
  if (aerr == AIOMgr_MakeErrorFromSystem(ENOSPC) && ahead > end) {
    // Room for this append may still be there.
    ahead = end;
    aerr = Reserve(extent, a->position, end);
  }
  if (AIOMgr_ErrorType(aerr) == AIOERR_SUCCESS) {
    extent->reservedEnd = ahead;
    return TRUE;
  }
  // A file system or manager without reservations never gets them: it is
  // not asked again for this file. Other failures may pass.
  extent->noReservations =
      aerr == AIOMgr_MakeErrorFromSystem(EOPNOTSUPP) || aerr == AIOMgr_MakeErrorFromSystem(ENOSYS);
  return FALSE;
}

// Writes only entries [first, first + count) of a plain append, at their
// place in it, once the file system has reserved the whole place: the rest
// are zeros, which a reserved range reads as, so the file's bytes are those
// of writing everything. Takes `req` and returns TRUE when it queued the
// write; FALSE, with nothing queued, where the entries fill the place
// (nothing to save) or nothing could be reserved: the caller writes the
// zeros too.
Bool CommitReservedAppend(SparseExtent *extent, Append *a, uint32 first, uint32 count,
                          SparseRequestPtr &req) {
  // Below staleEnd the place may hold bytes of a failed append (write order
  // 4): it does not read as zeros.
  if (a->token != NULL || extent->cipherCtx != NULL || count == 0 || extent->noReservations ||
      a->position < extent->staleEnd) {
    return FALSE;
  }
  std::vector<struct iovec> mine(a->entries.begin() + first, a->entries.begin() + first + count);
  uint64 bytes = Total(mine);
  uint64 at = a->position * DISKLIB_SECTOR_SIZE;
  if (bytes == a->numSectors * DISKLIB_SECTOR_SIZE || !ReservePlace(extent, a)) {
    return FALSE;
  }
  uint64 skip = 0;
  for (uint32 i = 0; i < first; i++) {
    skip += a->entries[i].iov_len;
  }
  req->alloc.numBytesQueued = bytes;
  SparseExtentQueue(extent, mine.data(), count, TRUE, at + skip, bytes,
                    SparseExtentGrowAndWriteDone, req.release(),
                    a->ivSector + skip / DISKLIB_SECTOR_SIZE);
  return TRUE;
}

// Allocates the grains the request's allocation names (whole grains of one
// table) with the data head fill, the run's entries (unless they were
// copied into the head), tail fill, in that order. Counts the run's bytes
// off its request.
void SparseExtentGrowAndWrite(SparseRequestPtr req) {
  SparseExtent *extent = req->run.extent;
  GrainMetaData *md = extent->metaData;
  SparseGrainAlloc &a = req->alloc;
  uint64 g = md->grainSize;
  uint64 startSector = a.startSector;
  uint64 numSectors = a.numSectors;
  const uint8 *head = a.head.get();
  const uint8 *tail = a.tail.get();
  const struct iovec *entries = req->iov->entries;
  uint32 count = a.runInHead ? 0 : req->iov->numEntries;
  if (a.headBytes > 0) {
    a.entries.push_back({a.head.get(), a.headBytes});
  }
  for (uint32 i = 0; i < count; i++) {
    a.entries.push_back(entries[i]);
  }
  if (a.tailBytes > 0) {
    a.entries.push_back({a.tail.get(), a.tailBytes});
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
  Bool fillsAreZero = AllZero(head, a.headBytes) && AllZero(tail, a.tailBytes);
  if (extent->header != NULL && (extent->header->flags & MAGIC_GTE) && dataIsZeroBuffer &&
      fillsAreZero) {
    for (uint32 k = 0; k < numGrains; k++) {
      GTCacheSetGTE(md->gtCache, gd, gt + k, SPARSE_GTE_ZERO);
    }
    SparseExtentWriteGT(extent, req->run.cr, gd);
    GrowAndWriteDone(std::move(req), Success());
    return;
  }

  Append ap;
  DiskLibError err =
      PrepareAppend(extent, numSectors, a.entries, startSector + extent->offset, TRUE, &ap);
  if (!DiskLib_IsSuccess(err)) {
    GrowAndWriteDone(std::move(req), err);
    return;
  }
  a.position = ap.position;
  a.numAppendSectors = ap.numSectors;
  a.numBytesQueued = numSectors * DISKLIB_SECTOR_SIZE;
  // The data goes first; its entries follow when it is in the file (write
  // order 1, sparseFlush.cc). Until then reads of the grains wait.
  BusyGrains *busy = SparseFindBusy(md, startSector, numSectors);
  VERIFY(busy != NULL);
  busy->dataInFlight = TRUE;
  // Fills of zeros need no write where the grains can be reserved.
  if (fillsAreZero && CommitReservedAppend(extent, &ap, a.headBytes > 0 ? 1 : 0, count, req)) {
    return;
  }
  CommitAppend(extent, &ap, SparseExtentGrowAndWriteDone, req.release());
}

/*
 * Filling new grains from the links below the extent's link.
 */
void InitRead(VMIOVec *v, struct iovec *e, uint64 diskSector, uint64 numSectors, uint8 *buf) {
  IOV_MakeSingleIOV(v, e, diskSector, numSectors, DISKLIB_SECTOR_SIZE, buf, TRUE);
  v->allocEntries = NULL;
}

// `bytes` zero bytes of a buffer of its own, for a read of the parents.
uint8 *ParentReadBuffer(uint64 bytes) {
  return static_cast<uint8 *>(DISKLIB_ALIGNED_CALLOC(bytes));
}

void SparseExtentReadGrainFromParentDone(void *data, DiskLibError err) {
  SparseRequestPtr req = SparseTakeRequest(data);
  SparseExtent *extent = req->run.extent;
  SparseGrainAlloc &a = req->alloc;
  const VMIOVec *w = req->iov.get();
  if (extent == NULL) {
    return;  // the extent closed meanwhile and answered the run
  }
  extent->metaData->parentFills.erase(req.get());
  if (!DiskLib_IsSuccess(err)) {
    Warning("DISKLIB-SPARSE: Failed to read grain from parent: %d\n", (int)err);
    SparseSetGrainsCool(extent, a.startSector, a.numSectors);
    DiskLinkCompletionRecordUpdate(req->run.cr, w->numBytes, err);
    return;
  }
  if (a.runInHead) {
    IOV_WriteIovToBuf(w->entries, w->numEntries,
                      a.head.get() + (w->startSector - a.startSector) * DISKLIB_SECTOR_SIZE,
                      w->numBytes);
    a.headBytes = (a.fillEnd - a.startSector) * DISKLIB_SECTOR_SIZE;
  } else {
    a.headBytes = a.headRead.numBytes;
    a.tailBytes = a.tailRead.numBytes;
  }
  SparseExtentGrowAndWrite(std::move(req));
}

// Fills the new grains of the request's run with what the link `below`
// (the one right below this extent's link) shows there.
void ReadFromBelow(SparseRequestPtr req, DiskLibObject *below) {
  SparseExtent *extent = req->run.extent;
  DiskLibObject *chain = req->run.chain;
  const VMIOVec *w = req->iov.get();
  SparseGrainAlloc &a = req->alloc;
  uint64 g = extent->metaData->grainSize;
  uint64 s = w->startSector;
  uint64 n = w->numSectors;
  uint64 gStart = s / g * g;
  uint64 gEnd = (s + n + g - 1) / g * g;
  a.startSector = gStart;
  a.numSectors = gEnd - gStart;
  // The disk may end inside its last grain (the links of a chain have one
  // capacity).
  uint64 capacity = LinkOf(below)->capacity;
  uint64 end = capacity > extent->offset ? std::min(gEnd, capacity - extent->offset) : gEnd;
  end = std::max(end, s + n);
  if (gStart == s && end == s + n && (end - gStart) % g == 0) {
    SparseExtentGrowAndWrite(std::move(req));
    return;
  }
  a.fillEnd = end;
  // One read of the whole range, into which the run's data is copied.
  a.runInHead = !((end - gStart) % g == 0 && (n >= diskLibMiscOptions.sparseRFPWriteSizeThreshold ||
                                              gStart == s || end == s + n));
  uint64 off = extent->offset;
  std::vector<VMIOVec *> reads;
  if (a.runInHead) {
    a.head.reset(ParentReadBuffer((end - gStart) * DISKLIB_SECTOR_SIZE));
    InitRead(&a.headRead, &a.headReadEntry, gStart + off, end - gStart, a.head.get());
    reads.push_back(&a.headRead);
  } else {
    if (s > gStart) {
      a.head.reset(ParentReadBuffer((s - gStart) * DISKLIB_SECTOR_SIZE));
      InitRead(&a.headRead, &a.headReadEntry, gStart + off, s - gStart, a.head.get());
      reads.push_back(&a.headRead);
    }
    if (end > s + n) {
      a.tail.reset(ParentReadBuffer((end - s - n) * DISKLIB_SECTOR_SIZE));
      InitRead(&a.tailRead, &a.tailReadEntry, s + n + off, end - s - n, a.tail.get());
      reads.push_back(&a.tailRead);
    }
  }
  CompletionRecord *rcr = &a.parentReads;
  rcr->currentError = Success();
  rcr->cb = SparseExtentReadGrainFromParentDone;
  for (VMIOVec *r : reads) {
    rcr->numBytes += r->numBytes;
  }
  // The reads start below this extent's link: links above it (when the
  // writer is a combine or a read-cache fill under the top) hold nothing of
  // what the link shows. The record is theirs now: the last read may finish
  // (and take it back) inside its call, so nothing of it is touched after
  // that.
  extent->metaData->parentFills.insert(req.get());
  rcr->cbData = req.release();
  for (VMIOVec *r : reads) {
    uint64 bytes = r->numBytes;
    DiskLibError rerr =
        DISKLIB_SLOT(LinkInterface, below, RWv)(below, chain, r, rcr, NULL, FALSE, FALSE);
    if (DISKLIB_ERROR_TYPE(rerr) != DISKLIBERR_ASYNC) {
      DiskLinkCompletionRecordUpdate(rcr, bytes, rerr);
    }
  }
}

/*
 * New grain tables.
 */
// A table whose creation failed: the directory entry goes back to 0, the
// slot is dropped, the write fails, and the requests that waited for the
// table run again (each may try to create it anew).
void CreateGTFailed(SparseRequestPtr req, DiskLibError err) {
  GrainMetaData *md = req->run.extent->metaData;
  uint32 gd = req->gdIndex;
  GDCacheSetGDE(md->gdCache, gd, 0);
  GTCacheDropSlot(md->gtCache, gd);
  DiskLinkCompletionRecordUpdate(req->run.cr, req->iov->numBytes, err);
  req.reset();
  GTCacheReleaseWaiters(md->gtCache, gd);
}

void SparseExtentWriteGDDone(void *data, AIOMgrRequestId, uint64 bytes, AIOMgrError aerr) {
  SparseRequestPtr req = SparseTakeRequest(data);
  SparseExtent *extent = req->run.extent;
  GTCache *cache = extent->metaData->gtCache;
  uint32 gd = req->gdIndex;
  DiskLibError err = TransferResult(bytes, req->numBytesToWrite, aerr);
  if (!DiskLib_IsSuccess(err)) {
    // The directory in the file may hold the new entry or not; either way
    // it points at a table of zeros that is in the file.
    Log("DISKLIB-SPARSE: \"%s\" : failed to write GD to disk. %lld byte(s) processed. %s "
        "(%d).\n",
        extent->backingFile, (long long)bytes, AIOMgr_Err2String(aerr), (int)aerr);
    CreateGTFailed(std::move(req), err);
    return;
  }
  // The directory reaches the table: requests may use it now (write order
  // 2, sparseFlush.cc). The run goes on in the second pass.
  GTCacheSetValid(cache, gd);
  SparseResume(std::move(req));
  GTCacheNotify(cache, gd);
}

void SparseExtentCreateGTDone(void *data, AIOMgrRequestId, uint64 bytes, AIOMgrError aerr) {
  SparseRequestPtr req = SparseTakeRequest(data);
  SparseExtent *extent = req->run.extent;
  GrainMetaData *md = extent->metaData;
  uint32 gd = req->gdIndex;
  GTCacheGTUnpin(md->gtCache, gd);
  DiskLibError err = TransferResult(bytes, req->numBytesToWrite, aerr);
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-SPARSE: \"%s\" : failed to create GT #%d.\n", extent->backingFile, (int)gd);
    GiveBackAppend(extent, req->tablePosition, req->numBytesToWrite / DISKLIB_SECTOR_SIZE);
    CreateGTFailed(std::move(req), err);
    return;
  }
  // The table is in the file: now the directory entry that points at it
  // (write order 2, sparseFlush.cc).
  GDCacheSetGDE(md->gdCache, gd, (uint32)req->tablePosition);
  uint64 gdBytes = (uint64)md->gdCache->numGDEs * SPARSE_GTE_SIZE;
  req->numBytesToWrite = gdBytes;
  struct iovec e = {md->gdCache->gd, gdBytes};
  SparseExtentQueueMetadata(extent, &e, 1, TRUE, md->gdOffset * DISKLIB_SECTOR_SIZE, gdBytes,
                            SparseExtentWriteGDDone, req.release());
}

void SparseExtentCreateGTAllocated(void *clientData, void *entry) {
  SparseRequestPtr req = SparseTakeRequest(clientData);
  SparseExtent *extent = req->run.extent;
  GrainMetaData *md = extent->metaData;
  uint32 gd = req->gdIndex;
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
    CreateGTFailed(std::move(req), err);
    return;
  }
  GTCacheGTPin(md->gtCache, gd);
  req->tablePosition = a.position;
  req->numBytesToWrite = sectors * DISKLIB_SECTOR_SIZE;
  CommitAppend(extent, &a, SparseExtentCreateGTDone, req.release());
}

}  // namespace

void SparseFreeFill(uint8 *buf) {
  if (buf != NULL && !IsShared(buf)) {
    free(buf);
  }
}

BusyGrains *SparseSetGrainsBusy(GrainMetaData *md, uint64 start, uint64 numSectors) {
  auto *b = new BusyGrains{start, numSectors, {}, md->busyList, FALSE};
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

void SparseParkOnBusy(BusyGrains *busy, SparseRequestPtr req) {
  busy->waiters.push_back(std::move(req));
}

void SparseSetGrainsCool(SparseExtent *extent, uint64 start, uint64 numSectors) {
  GrainMetaData *md = extent->metaData;
  BusyGrains **link = &md->busyList;
  while (*link != NULL && !((*link)->startSector == start && (*link)->numSectors == numSectors)) {
    link = &(*link)->next;
  }
  VERIFY(*link != NULL);
  std::unique_ptr<BusyGrains> b(*link);
  *link = b->next;
  std::vector<SparseRequestPtr> waiters = std::move(b->waiters);
  b.reset();
  // Oldest first.
  for (SparseRequestPtr &w : waiters) {
    SparseResume(std::move(w));
  }
}

void SparseExtentFillAndAllocate(SparseRequestPtr req, Bool zeros) {
  SparseExtent *extent = req->run.extent;
  DiskLibObject *chain = req->run.chain;
  const VMIOVec *w = req->iov.get();
  uint64 g = extent->metaData->grainSize;
  uint64 s = w->startSector;
  uint64 n = w->numSectors;
  uint64 gStart = s / g * g;
  uint64 gEnd = (s + n + g - 1) / g * g;
  if (!zeros && chain != NO_PARENT_CHAIN) {
    // The rest of the grains keeps what the link showed there: what lies
    // below it, zeros where nothing does (then the fill needs no read, nor
    // its buffer and copy).
    DiskLibObject *below = NULL;
    if (!DiskChainLinkBelowExtent(chain, &extent->hdr, &below)) {
      DiskLibError err = Fail(DISKLIBERR_INVAL);
      Warning("DISKLIB-SPARSE: Failed to read grain from parent: %d\n", (int)err);
      SparseSetGrainsCool(extent, gStart, gEnd - gStart);
      DiskLinkCompletionRecordUpdate(req->run.cr, w->numBytes, err);
      return;
    }
    if (below != NULL) {
      ReadFromBelow(std::move(req), below);
      return;
    }
  }
  SparseGrainAlloc &a = req->alloc;
  a.startSector = gStart;
  a.numSectors = gEnd - gStart;
  a.headBytes = (s - gStart) * DISKLIB_SECTOR_SIZE;
  a.head.reset(ZeroFill(a.headBytes));
  a.tailBytes = (gEnd - s - n) * DISKLIB_SECTOR_SIZE;
  a.tail.reset(ZeroFill(a.tailBytes));
  SparseExtentGrowAndWrite(std::move(req));
}

void SparseExtentCreateGT(SparseRequestPtr req, uint32 gdIndex) {
  SparseExtent *extent = req->run.extent;
  if (extent->header != NULL && (extent->header->flags & SPARSE_FLAG_REDUNDANT)) {
    // The redundant copy of a table appended now would have no place of its
    // own (it is found at a fixed distance from the primary one).
    Log("DISKLIB-SPARSE: \"%s\" : failed to create GT #%d.\n", extent->backingFile, (int)gdIndex);
    DiskLinkCompletionRecordUpdate(req->run.cr, req->iov->numBytes, Fail(DISKLIBERR_INVALIDDISK));
    return;
  }
  req->gdIndex = gdIndex;
  GTCacheAllocateSlot(extent->metaData->gtCache, gdIndex, SparseExtentCreateGTAllocated,
                      req.release());
}

void SparseGiveBackAppend(SparseExtent *extent, uint64 position, uint64 numSectors) {
  GiveBackAppend(extent, position, numSectors);
}

AIOMgrError SparseCutFile(SparseExtent *extent, uint64 sector) {
  AIOMgrError aerr = AIOMgr_Truncate(extent->aioHandle, sector * DISKLIB_SECTOR_SIZE);
  if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS) {
    Log("DISKLIB-SPARSE: \"%s\" : failed to cut the file back to sector %lld: %s (%d).\n",
        extent->backingFile, (long long)sector, AIOMgr_Err2String(aerr), (int)aerr);
    return aerr;
  }
  extent->reservedEnd = std::min(extent->reservedEnd, sector);
  extent->staleEnd = std::min(extent->staleEnd, sector);
  return aerr;
}
