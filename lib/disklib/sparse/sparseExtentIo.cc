// Sparse extent requests: the first pass (runs of one content class), grain
// table loads and the second pass (the transfer of a run).

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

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

// A table loaded on demand brings along the tables next to it in the file
// that are not cached yet, in one read of at most this many bytes: a disk
// read at random places needs every table soon, and one read of many
// tables costs little more than a read of one.
constexpr uint64 kTableReadAheadBytes = uint64{64} * 1024;

// Slot j may join the read of slot gd's table: not cached (nor pinned), its
// table where gd's table plus (j - gd) tables ends, and inside the file.
Bool JoinsTableRead(const SparseExtent *extent, uint32 gd, uint32 j) {
  const GrainMetaData *md = extent->metaData;
  uint32 gde = GDCacheGetGDE(md->gdCache, j);
  uint64 tableSectors = md->gtSize / DISKLIB_SECTOR_SIZE;
  int64 distance = (int64)j - (int64)gd;
  return gde != 0 && !GTCacheGTIsCached(md->gtCache, j) &&
         !GCache_IsReffed(md->gtCache->gCache, j) &&
         (int64)gde == (int64)GDCacheGetGDE(md->gdCache, gd) + distance * (int64)tableSectors &&
         gde + tableSectors <= extent->lastSector;
}

// The slots [*first, *first + *count) whose tables one read loads together
// with slot gd's (gd among them): those around gd, inside the aligned
// window of kTableReadAheadBytes that holds gd, that may join its read.
void TableReadOf(const SparseExtent *extent, uint32 gd, uint32 *first, uint32 *count) {
  const GrainMetaData *md = extent->metaData;
  *first = gd;
  *count = 1;
  if (md->gtSize % DISKLIB_SECTOR_SIZE != 0 || md->gtSize > kTableReadAheadBytes / 2) {
    return;  // tables padded to whole sectors, or too large to group
  }
  uint32 window = (uint32)(kTableReadAheadBytes / md->gtSize);
  uint32 base = gd - gd % window;
  uint32 end = (uint32)std::min<uint64>((uint64)base + window, md->gtCache->numEntries);
  while (*first > base && JoinsTableRead(extent, gd, *first - 1)) {
    (*first)--;
  }
  uint32 last = gd;
  while (last + 1 < end && JoinsTableRead(extent, gd, last + 1)) {
    last++;
  }
  *count = last - *first + 1;
}

// A read of several tables; `req` needed table req->gdIndex, the others
// come along.
struct TableGroupRead {
  SparseRequestPtr req;
  uint32 first;
  uint32 count;
  std::vector<struct iovec> entries;
};

// When every table arrived, each becomes valid as a load of its own would
// have made it (an all-zero one released unless a write needs it). Else
// the others are dropped, their waiters start loads of their own, and the
// needed table is read again alone: its run gets what a read of its own
// table gives (a read that fails in the tables around it is no fault of
// this one).
void TableGroupReadDone(void *data, AIOMgrRequestId id, uint64 bytes, AIOMgrError aerr) {
  std::unique_ptr<TableGroupRead> read(static_cast<TableGroupRead *>(data));
  SparseExtent *extent = read->req->run.extent;
  GrainMetaData *md = extent->metaData;
  GTCache *cache = md->gtCache;
  uint32 gd = read->req->gdIndex;
  Bool whole = DiskLib_IsSuccess(DiskLib_MakeErrorFromAIOMgr(aerr)) &&
               bytes == (uint64)read->count * md->gtSize;
  std::vector<uint32> others;
  for (uint32 j = read->first; j < read->first + read->count; j++) {
    if (j == gd) {
      continue;
    }
    GTCacheGTUnpin(cache, j);
    if (whole) {
      GTCacheSetValid(cache, j);
      SparseExtentNoteDamagedGTEs(extent, j);
      (void)GTCacheNullCheck(cache, j);
    } else {
      GTCacheDropSlot(cache, j);
    }
    others.push_back(j);
  }
  if (whole) {
    SparseExtentLoadGTDone(read->req.release(), id, md->gtSize, aerr);
  } else {
    struct iovec e = read->entries[gd - read->first];
    uint64 at = (uint64)GDCacheGetGDE(md->gdCache, gd) * DISKLIB_SECTOR_SIZE;
    SparseExtentQueueMetadata(extent, &e, 1, FALSE, at, md->gtSize, SparseExtentLoadGTDone,
                              read->req.release());
  }
  for (uint32 j : others) {
    if (whole) {
      GTCacheNotify(cache, j);
    } else {
      GTCacheReleaseWaiters(cache, j);
    }
  }
}

void SparseExtentLoadGTAllocated(void *clientData, void *entry) {
  SparseRequestPtr req = SparseTakeRequest(clientData);
  SparseExtent *extent = req->run.extent;
  GrainMetaData *md = extent->metaData;
  GTCache *cache = md->gtCache;
  uint32 gd = req->gdIndex;
  GTCacheGTPin(cache, gd);
  GTCacheSetInvalid(cache, gd);
  uint32 first = gd;
  uint32 count = 1;
  TableReadOf(extent, gd, &first, &count);
  uint64 at = (uint64)GDCacheGetGDE(md->gdCache, first) * DISKLIB_SECTOR_SIZE;
  if (count == 1) {
    struct iovec e = {entry, md->gtSize};
    SparseExtentQueueMetadata(extent, &e, 1, FALSE, at, md->gtSize, SparseExtentLoadGTDone,
                              req.release());
    return;
  }
  // The other slots load with this one: runs that need them meanwhile wait.
  auto read = std::make_unique<TableGroupRead>();
  read->first = first;
  read->count = count;
  for (uint32 j = first; j < first + count; j++) {
    void *table = entry;
    if (j != gd) {
      table = GTCacheAllocateSlotSync(cache, j);
      GTCacheGTPin(cache, j);
      GTCacheSetInvalid(cache, j);
    }
    read->entries.push_back({table, md->gtSize});
  }
  read->req = std::move(req);
  TableGroupRead *r = read.release();
  SparseExtentQueueMetadata(extent, r->entries.data(), count, FALSE, at, (uint64)count * md->gtSize,
                            TableGroupReadDone, r);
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
    DiskLinkCompletionRecordUpdate(cr, piece->numBytes, Fail(DISKLIBERR_NEEDSREPAIR));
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
    DiskLinkCompletionRecordUpdate(cr, iov->numBytes, Fail(DISKLIBERR_NOIO));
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
    DiskLinkCompletionRecordUpdate(cr, iov->numBytes, Fail(DISKLIBERR_NOIO));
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
      DiskLinkCompletionRecordUpdate(cr, piece->numBytes, Success());
      IOV_Free(piece);
    } else {
      (void)SparseSetGrainsBusy(md, gStart, gEnd - gStart);
      SparseExtentFillAndAllocate(SparseNewRequest(resume, piece), content == CONTENT_ZEROS);
    }
  }
  return Async();
}
