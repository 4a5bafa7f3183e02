// Sparse extent requests: the first pass (runs of one content class), grain
// table loads and the second pass (the transfer of a run).

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "dataKeys.h"
#include "diskLibResult.h"
#include "grainCompress.h"
#include "log.h"
#include "sparseCache.h"
#include "sparseExtentIo.h"
#include "util.h"

namespace {

uint64 Coverage(const GrainMetaData *md) {
  uint64 coverage = (uint64)md->numGTEsPerGT * md->grainSize;
  VERIFY(coverage != 0);  // an open extent's tables map grains
  return coverage;
}

uint32 GDIndexOf(const GrainMetaData *md, uint64 s) {
  return (uint32)(s / Coverage(md));
}

uint32 GTIndexOf(const GrainMetaData *md, uint64 s) {
  return (uint32)((s / md->grainSize) % md->numGTEsPerGT);
}

// The busy range whose data is being written that the grains of `piece`
// overlap, or NULL.
BusyGrains *BusyRangeOf(GrainMetaData *md, const VMIOVec *piece) {
  if (md->busyList == NULL) {
    return NULL;
  }
  uint64 g = md->grainSize;
  uint64 gStart = piece->startSector / g * g;
  uint64 gEnd = (piece->startSector + piece->numSectors + g - 1) / g * g;
  return SparseFindBusyWriting(md, gStart, gEnd - gStart);
}

uint64 StressCut(uint64 n) {
  uint32 stress = diskLibMiscOptions.sparseSplitStress;
  return stress != 0 ? std::min<uint64>(n, stress) : n;
}

void SparseAsyncWaitCallback(void *clientData) {
  SparseResume(SparseTakeRequest(clientData));
}

void SparseExtentLoadGTDone(void *data, AIOMgrRequestId, uint64 bytes, AIOMgrError aerr) {
  SparseRequestPtr req = SparseTakeRequest(data);
  SparseExtent *extent = req->run.extent;
  GrainMetaData *md = extent->metaData;
  GTCache *cache = md->gtCache;
  uint32 gd = req->gdIndex;
  GTCacheGTUnpin(cache, gd);
  DiskLibError err = DiskLib_MakeErrorFromAIOMgr(aerr);
  if (DiskLib_IsSuccess(err) && bytes != md->gtSize) {
    err = DiskLib_MakeErrorFromFileIO(FILEIO_READ_ERROR_EOF);
  }
  if (DiskLib_IsSuccess(err)) {
    GTCacheSetValid(cache, gd);
    SparseExtentNoteDamagedGTEs(extent, gd);
    if (req->iov->read) {
      (void)GTCacheNullCheck(cache, gd);
    }
    SparseResume(std::move(req));
    GTCacheNotify(cache, gd);
    return;
  }
  Log("DISKLIB-SPARSE: \"%s\" : failed to load GT cache entry %d.\n", extent->backingFile, (int)gd);
  // The slot is dropped rather than kept as a table of zeros: the runs
  // waiting for it start a new load, and so does every later request.
  GTCacheDropSlot(cache, gd);
  DiskLinkCompletionRecordUpdate(req->run.cr, req->iov->numBytes, err);
  req.reset();
  GTCacheReleaseWaiters(cache, gd);
}

void SparseExtentLoadGTAllocated(void *clientData, void *entry) {
  SparseRequestPtr req = SparseTakeRequest(clientData);
  SparseExtent *extent = req->run.extent;
  GrainMetaData *md = extent->metaData;
  uint32 gd = req->gdIndex;
  GTCacheGTPin(md->gtCache, gd);
  GTCacheSetInvalid(md->gtCache, gd);
  struct iovec e = {entry, md->gtSize};
  uint64 at = (uint64)GDCacheGetGDE(md->gdCache, gd) * DISKLIB_SECTOR_SIZE;
  SparseExtentQueueMetadata(extent, &e, 1, FALSE, at, md->gtSize, SparseExtentLoadGTDone,
                            req.release());
}

// Hands a run of one content class on: to the special handler, else to the
// link's ProcessRWv. Consumes `piece`.
void ProcessChunk(SparseExtent *extent, DiskLibObject *link, DiskLibObject *chain, VMIOVec *piece,
                  CompletionRecord *cr, DiskLibDataContent content, Token *token,
                  ProcessChunkSpecial *processSpecial, Bool readCache) {
  DiskLibError err;
  uint64 bytes = piece->numBytes;
  if (processSpecial != NULL) {
    err = processSpecial->Process(piece, extent, cr, content, processSpecial);
  } else {
    err = DISKLIB_SLOT(LinkInterface, link, ProcessRWv)(link, chain, &extent->hdr, piece, cr,
                                                        content, token, readCache);
  }
  if (DISKLIB_ERROR_TYPE(err) != DISKLIBERR_ASYNC) {
    DiskLinkCompletionRecordUpdate(cr, bytes, err);
  }
}

void ZeroFillIfReal(VMIOVec *iov) {
  if (!(iov->numEntries >= 1 && iov->entries[0].iov_base == IOV_ZERO_BASE)) {
    IOV_Zero(iov);
  }
}

// Whether a grain of the run [s, s + n) has an entry that points where no
// grain can be.
Bool RunHasDamagedGrain(const GrainMetaData *md, uint64 s, uint64 n) {
  if (md->damagedGTEs.empty()) {
    return FALSE;
  }
  for (uint64 grain = s / md->grainSize; grain * md->grainSize < s + n; grain++) {
    uint64 sector = grain * md->grainSize;
    if (SparseExtentGTEIsDamaged(md, GDIndexOf(md, sector), GTIndexOf(md, sector))) {
      return TRUE;
    }
  }
  return FALSE;
}

// Transfers a run of allocated grains (one grain for a compressed extent).
// Consumes `piece`.
void TransferHere(const SparseRun &run, VMIOVec *piece) {
  SparseExtent *extent = run.extent;
  CompletionRecord *cr = run.cr;
  GrainMetaData *md = extent->metaData;
  uint64 s = piece->startSector;
  uint64 g = md->grainSize;
  uint64 inGrain = s % g;
  uint32 gte = GTCacheGetGTE(md->gtCache, GDIndexOf(md, s), GTIndexOf(md, s));
  if (RunHasDamagedGrain(md, s, piece->numSectors)) {
    // Neither the metadata nor what lies past the end of the file is data.
    DiskLinkCompletionRecordUpdate(cr, piece->numBytes,
                                   DiskLib_MakeError(DISKLIBERR_NEEDSREPAIR, 0));
    IOV_Free(piece);
    return;
  }
  if (extent->compressor != NULL && !piece->read) {
    SparseExtentCompressedRMW(SparseNewRequest(run, piece));
    return;
  }
  SafeQueueParam *param = DiskLinkAllocSafeQueueParam(cr, piece->numBytes);
  if (extent->compressor != NULL) {
    AIOMgrError err = DiskLibCompressedRead(
        extent->compressor, extent->cipherCtx, extent->aioHandle, piece->entries, piece->numEntries,
        gte, g, extent->lastSector, NULL, inGrain * DISKLIB_SECTOR_SIZE, piece->numBytes,
        DiskLinkSafeQueueCB, param, s - inGrain + extent->offset);
    (void)err;  // always AIOERR_ASYNC with a callback
  } else {
    SparseExtentQueue(extent, piece->entries, piece->numEntries, !piece->read,
                      ((uint64)gte + inGrain) * DISKLIB_SECTOR_SIZE, piece->numBytes,
                      DiskLinkSafeQueueCB, param, s + extent->offset);
  }
  IOV_Free(piece);
}

}  // namespace

namespace {

void QueueThrough(CryptoSectorCipherCtx *cipherCtx, SparseExtent *extent, struct iovec *entries,
                  uint32 numEntries, Bool isWrite, uint64 byteOffset, uint64 numBytes,
                  AIOMgrCompletionFn cb, void *cbData, uint64 ivSector) {
  AIOMgrError err = CryptoSectorCipherCtxRWv(cipherCtx, extent->aioHandle, entries, numEntries,
                                             isWrite ? OP_WRITE : OP_READ, byteOffset, numBytes, cb,
                                             cbData, ivSector);
  if (AIOMgr_ErrorType(err) != AIOERR_ASYNC) {
    // Refused at once: the manager did not call back.
    cb(cbData, 0, 0,
       AIOMgr_ErrorType(err) == AIOERR_SUCCESS ? AIOMgr_MakeErrorFromSystem(EIO) : err);
  }
}

}  // namespace

void SparseExtentQueue(SparseExtent *extent, struct iovec *entries, uint32 numEntries, Bool isWrite,
                       uint64 byteOffset, uint64 numBytes, AIOMgrCompletionFn cb, void *cbData,
                       uint64 ivSector) {
  QueueThrough(extent->cipherCtx, extent, entries, numEntries, isWrite, byteOffset, numBytes, cb,
               cbData, ivSector);
}

void SparseExtentQueueMetadata(SparseExtent *extent, struct iovec *entries, uint32 numEntries,
                               Bool isWrite, uint64 byteOffset, uint64 numBytes,
                               AIOMgrCompletionFn cb, void *cbData) {
  QueueThrough(NULL, extent, entries, numEntries, isWrite, byteOffset, numBytes, cb, cbData, 0);
}

Bool SparseExtentGTEIsSound(const SparseExtent *extent, uint32 gte) {
  if (gte <= SPARSE_GTE_ZERO) {
    return TRUE;
  }
  const GrainMetaData *md = extent->metaData;
  uint64 end = (uint64)gte + (extent->compressor != NULL ? 1 : md->grainSize);
  if (end > md->fileEndAtOpen) {
    return FALSE;
  }
  // The first metadata range that ends after the grain's start.
  const std::vector<SparseSectorRange> &ranges = md->metadataRanges;
  auto it = std::upper_bound(ranges.begin(), ranges.end(), (uint64)gte,
                             [](uint64 v, const SparseSectorRange &r) { return v < r.end; });
  return it == ranges.end() || it->start >= end;
}

namespace {

uint64 DamageKey(uint32 gd, uint32 gt) {
  return (uint64)gd << 32 | gt;
}

}  // namespace

void SparseExtentNoteDamagedGTEs(SparseExtent *extent, uint32 gd) {
  GrainMetaData *md = extent->metaData;
  uint32 damaged = 0;
  for (uint32 gt = 0; gt < md->numGTEsPerGT; gt++) {
    if (!SparseExtentGTEIsSound(extent, GTCacheGetGTE(md->gtCache, gd, gt))) {
      md->damagedGTEs.insert(DamageKey(gd, gt));
      damaged++;
    }
  }
  if (damaged > 0) {
    Log("DISKLIB-SPARSE: \"%s\" : GT #%u has %u entry(ies) that point outside the grains of "
        "the file.\n",
        extent->backingFile, gd, damaged);
  }
}

Bool SparseExtentGTEIsDamaged(const GrainMetaData *md, uint32 gd, uint32 gt) {
  return md->damagedGTEs.count(DamageKey(gd, gt)) != 0;
}

uint64 SparseExtentRestOfTable(const SparseExtent *extent, uint64 s) {
  uint64 cov = Coverage(extent->metaData);
  return cov - s % cov;
}

// coalesce FALSE: the rest of s's grain. coalesce TRUE: walks the grains of
// s's table from s's grain while they are like the first one: file-
// contiguous allocated grains, or equal unallocated or zero entries; an
// allocated neighbour that is not contiguous sets *split. At most
// maxNumGrainsCoalesced grains. Reaching s + n after crossing a grain
// boundary with allocated grains sets *merged.
uint64 SparseExtentCoalesceGrains(SparseExtent *extent, uint64 s, uint64 n, Bool coalesce,
                                  Bool *split, Bool *merged) {
  GrainMetaData *md = extent->metaData;
  uint64 g = md->grainSize;
  uint64 walked = g - s % g;
  if (!coalesce) {
    return std::min(n, walked);
  }
  uint32 gd = GDIndexOf(md, s);
  uint32 gt = GTIndexOf(md, s);
  uint32 first = GTCacheGetGTE(md->gtCache, gd, gt);
  Bool allocated = first > SPARSE_GTE_ZERO;
  int64 maxGrains = std::max<int32>(diskLibMiscOptions.maxNumGrainsCoalesced, 1);
  int64 grains = 1;
  for (uint32 k = 1; walked < n && gt + k < md->numGTEsPerGT && grains < maxGrains; k++) {
    uint32 next = GTCacheGetGTE(md->gtCache, gd, gt + k);
    if (allocated ? next != first + k * g : next != first) {
      if (allocated && next > SPARSE_GTE_ZERO) {
        *split = TRUE;
      }
      break;
    }
    walked += g;
    grains++;
  }
  if (walked >= n && grains > 1 && allocated) {
    *merged = TRUE;
  }
  return std::min(n, walked);
}

SparseRequestPtr SparseNewRequest(const SparseRun &run, VMIOVec *iov) {
  auto req = std::make_unique<SparseRequest>();
  req->run = run;
  req->iov.reset(iov);
  return req;
}

void SparseResume(SparseRequestPtr req) {
  const SparseRun &r = req->run;
  if (r.firstPass) {
    // The first pass consumes the vector.
    (void)SparseExtentRWvInt(r.extent, r.link, r.chain, req->iov.release(), r.cr, r.token,
                             r.processSpecial, r.readCache);
  } else {
    (void)SparseExtentDoRWv(&r.extent->hdr, r.chain, req->iov.get(), r.cr);
  }
}

void SparseExtentWaitForIdleGT(SparseRequestPtr req, uint32 gdIndex) {
  req->gdIndex = gdIndex;
  GTCache *cache = req->run.extent->metaData->gtCache;
  GTCacheNotifyRequest(cache, gdIndex, SparseAsyncWaitCallback, req.release());
}

void SparseExtentLoadGT(SparseRequestPtr req, uint32 gdIndex) {
  req->gdIndex = gdIndex;
  GTCache *cache = req->run.extent->metaData->gtCache;
  GTCacheAllocateSlot(cache, gdIndex, SparseExtentLoadGTAllocated, req.release());
}

DiskLibError SparseExtentRWv(DiskLibObject *extent, DiskLibObject *link, DiskLibObject *chain,
                             VMIOVec *iov, CompletionRecord *cr, Token *token, Bool readCache) {
  return SparseExtentRWvInt(SparseExtentFromObject(extent), link, chain, iov, cr, token, NULL,
                            readCache);
}

DiskLibError SparseExtentRWvInt(SparseExtent *extent, DiskLibObject *link, DiskLibObject *chain,
                                VMIOVec *iov, CompletionRecord *cr, Token *token,
                                ProcessChunkSpecial *processSpecial, Bool readCache) {
  GrainMetaData *md = extent->metaData;
  if (md == NULL) {
    DiskLinkCompletionRecordUpdate(cr, iov->numBytes, DiskLib_MakeError(DISKLIBERR_NOIO, 0));
    IOV_Free(iov);
    return Async();
  }
  // `iov` is ours; each piece handed on is a vector of its own, so the
  // loop only reads `iov`, never `cr`, after a hand-off.
  const SparseRun resume = {.extent = extent,
                            .link = link,
                            .chain = chain,
                            .cr = cr,
                            .token = token,
                            .processSpecial = processSpecial,
                            .readCache = readCache,
                            .firstPass = TRUE};
  while (iov->numSectors > 0) {
    uint64 s = iov->startSector;
    uint64 remaining = iov->numSectors;
    uint64 rest = std::min(remaining, SparseExtentRestOfTable(extent, s));
    uint32 gd = GDIndexOf(md, s);
    if (!GDCacheGTExists(md->gdCache, gd)) {
      ProcessChunk(extent, link, chain, IOV_Split(iov, StressCut(rest), DISKLIB_SECTOR_SIZE), cr,
                   CONTENT_NOT_HERE, token, processSpecial, readCache);
      continue;
    }
    DiskLibDataContent content = CONTENT_NOT_HERE;
    switch (GTCacheGetGTStatus(extent, s, &content)) {
      case GT_CACHE_ENTRY_IS_PRESENT: {
        Bool split = FALSE;
        Bool merged = FALSE;
        uint64 run = SparseExtentCoalesceGrains(extent, s, remaining, TRUE, &split, &merged);
        if (split) {
          cr->split = TRUE;
        }
        if (merged) {
          cr->merged = TRUE;
        }
        VMIOVec *piece = IOV_Split(iov, StressCut(run), DISKLIB_SECTOR_SIZE);
        // A grain being allocated has no entry until its data is written
        // (write order 1, sparseFlush.cc): a read of it waits for that
        // rather than read what lies below.
        BusyGrains *busy = content != CONTENT_HERE && piece->read ? BusyRangeOf(md, piece) : NULL;
        if (busy != NULL) {
          SparseParkOnBusy(busy, SparseNewRequest(resume, piece));
          break;
        }
        ProcessChunk(extent, link, chain, piece, cr, content, token, processSpecial, readCache);
        break;
      }
      case GT_CACHE_ENTRY_IS_LOADING:
        SparseExtentWaitForIdleGT(
            SparseNewRequest(resume, IOV_Split(iov, StressCut(rest), DISKLIB_SECTOR_SIZE)), gd);
        break;
      case GT_CACHE_ENTRY_IS_ABSENT:
        SparseExtentLoadGT(SparseNewRequest(resume, IOV_Split(iov, rest, DISKLIB_SECTOR_SIZE)), gd);
        break;
    }
  }
  IOV_Free(iov);
  return Async();
}

DiskLibError SparseExtentDoRWv(DiskLibObject *obj, DiskLibObject *chain, VMIOVec *iov,
                               CompletionRecord *cr) {
  SparseExtent *extent = SparseExtentFromObject(obj);
  GrainMetaData *md = extent->metaData;
  if (md == NULL) {
    DiskLinkCompletionRecordUpdate(cr, iov->numBytes, DiskLib_MakeError(DISKLIBERR_NOIO, 0));
    return Async();
  }
  Bool coalesce = diskLibMiscOptions.grainCoalescing && extent->compressor == NULL;
  uint64 g = md->grainSize;
  const SparseRun resume = {.extent = extent, .chain = chain, .cr = cr};
  Bool onlyWhereNotHeld = cr->onlyWhereNotHeld;
  // `iov` may be freed by whoever owns it once its last bytes are counted,
  // so the loop runs on `remaining` and stops touching it after the last
  // piece has been split off.
  uint64 remaining = iov->numSectors;
  while (remaining > 0) {
    uint64 s = iov->startSector;
    uint32 gd = GDIndexOf(md, s);
    uint64 rest = std::min(remaining, SparseExtentRestOfTable(extent, s));
    if (!GDCacheGTExists(md->gdCache, gd)) {
      VMIOVec *piece = IOV_Split(iov, rest, DISKLIB_SECTOR_SIZE);
      remaining -= rest;
      if (GTCacheGTIsCached(md->gtCache, gd)) {
        // The table is being created: wait until it is in the directory.
        SparseExtentWaitForIdleGT(SparseNewRequest(resume, piece), gd);
      } else {
        SparseExtentCreateGT(SparseNewRequest(resume, piece), gd);
      }
      continue;
    }
    DiskLibDataContent content = CONTENT_NOT_HERE;
    GTCacheStatus status = GTCacheGetGTStatus(extent, s, &content);
    if (status != GT_CACHE_ENTRY_IS_PRESENT) {
      // A table being loaded: wait for it. One that is absent (its load
      // failed and was dropped): load it again.
      VMIOVec *piece = IOV_Split(iov, rest, DISKLIB_SECTOR_SIZE);
      remaining -= rest;
      if (status == GT_CACHE_ENTRY_IS_LOADING) {
        SparseExtentWaitForIdleGT(SparseNewRequest(resume, piece), gd);
      } else {
        SparseExtentLoadGT(SparseNewRequest(resume, piece), gd);
      }
      continue;
    }
    Bool split = FALSE;
    Bool merged = FALSE;
    uint64 run = SparseExtentCoalesceGrains(extent, s, remaining, coalesce, &split, &merged);
    uint64 gStart = s / g * g;
    uint64 gEnd = (s + run + g - 1) / g * g;
    BusyGrains *busy = SparseFindBusy(md, gStart, gEnd - gStart);
    if (busy != NULL) {
      if (coalesce) {
        coalesce = FALSE;
        continue;
      }
      VMIOVec *piece = IOV_Split(iov, run, DISKLIB_SECTOR_SIZE);
      remaining -= run;
      SparseParkOnBusy(busy, SparseNewRequest(resume, piece));
      continue;
    }
    VMIOVec *piece = IOV_Split(iov, run, DISKLIB_SECTOR_SIZE);
    remaining -= run;
    if (onlyWhereNotHeld && !piece->read && content != CONTENT_NOT_HERE) {
      // Grains that a write allocated while this run waited for them (or
      // for their table): what they hold is newer than this run's data.
      DiskLinkCompletionRecordUpdate(cr, piece->numBytes, Success());
      IOV_Free(piece);
      continue;
    }
    if (content == CONTENT_HERE) {
      TransferHere(resume, piece);
    } else if (piece->read) {
      // Only allocated grains are read here; anything else reads as zeros.
      ZeroFillIfReal(piece);
      DiskLinkCompletionRecordUpdate(cr, piece->numBytes, DiskLib_MakeError(DISKLIBERR_SUCCESS, 0));
      IOV_Free(piece);
    } else {
      (void)SparseSetGrainsBusy(md, gStart, gEnd - gStart);
      SparseExtentFillAndAllocate(SparseNewRequest(resume, piece), content == CONTENT_ZEROS);
    }
  }
  return Async();
}
