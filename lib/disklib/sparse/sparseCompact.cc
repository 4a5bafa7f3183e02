// Compaction of a sparse extent in place: grains are released (zero grains
// for a shrink, the grains of chosen chunks for an invalidate), grains from
// the end of the file move into the places released, and the file is cut
// after the last grain kept.
//
// Write order (each step is a barrier: written, waited for and synced
// before the next one starts), so that a crash at any point leaves a file
// whose every entry points at the data it had:
//  1. The tables (both copies) that release places reach the disk before
//     anything is written into those places: until then an entry may still
//     map them.
//  2. A moved grain's data reaches its new place before its entry points
//     there. Its old place is left alone until the end (places are only
//     ever filled below the grains moved out of them), so an entry pair
//     interrupted between its two table writes points at two places that
//     hold the same bytes.
//  3. Every table is on the disk before the file is cut: the places cut
//     off are no longer mapped by any entry.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "alignedBuf.h"
#include "diskLibResult.h"
#include "log.h"
#include "sparseCache.h"
#include "sparseExtentIo.h"
#include "sparseMaint.h"
#include "sparseUtil.h"

namespace {

// Bytes of grain data a batch of moves holds in memory.
constexpr uint64 kBatchBytes = (uint64)4 << 20;

struct SyncTransfer {
  Bool done = FALSE;
  uint64 bytes = 0;
  AIOMgrError err = AIOERR_SUCCESS;
};

void SyncTransferDone(void *data, AIOMgrRequestId, uint64 bytes, AIOMgrError err) {
  auto *t = static_cast<SyncTransfer *>(data);
  t->done = TRUE;
  t->bytes = bytes;
  t->err = err;
}

uint64 GrainBytes(const SparseExtent *extent) {
  return extent->metaData->grainSize * DISKLIB_SECTOR_SIZE;
}

enum GrainState : uint8 {
  GRAIN_UNTESTED,
  GRAIN_KEPT,      // stays where it is
  GRAIN_RELEASED,  // its entry no longer maps it: a place to fill
  GRAIN_FILLED,    // a released place that a moved grain now takes
  GRAIN_MOVED,     // moved to a lower place
};

// What decides which grains go.
struct Compaction {
  const char *opName;  // "InPlaceShrink" or "InvalidateGrains"
  // Whether grain i (host order) is released. `buffer` receives the grain's
  // data when the test reads it (*haveData).
  DiskLibError (*Test)(Compaction *c, const GrainInfo &g, uint8 *buffer, Bool *release,
                       Bool *haveData);
  SparseExtent *extent;
  ProgressRecord *progress;
  // Invalidate: the caller's chunks.
  BitVector *bv;
  uint64 chunkSize;
};

// Writes the data of grain `src` (in `buffer`) at the place of `dest`,
// through the cipher with src's own logical sector as IV. The entry is left
// alone: it follows once the data is on the disk (write order 2).
DiskLibError SparseExtentWriteGrainToDisk(SparseExtent *extent, const GrainInfo &src,
                                          const GrainInfo &dest, uint8 *buffer) {
  return SparseExtentTransferGrain(
      extent, TRUE, buffer, dest.offset,
      SparseUtil_GetLogicalSectorOffset(extent, src.gdIndex, src.gtIndex));
}

struct Move {
  uint32 from;  // host index of the grain moved
  uint32 to;    // host index of the place it takes
  DiskLibAlignedPtr data;
};

class Compactor {
 public:
  Compactor(Compaction *c, LookupInfo *info)
      : c_(c), extent_(c->extent), info_(info), state_(info->numGrains, GRAIN_UNTESTED) {
    uint64 bytes = GrainBytes(extent_);
    batchMax_ = (uint32)std::max<uint64>(1, kBatchBytes / bytes);
    scratch_.reset(static_cast<uint8 *>(DISKLIB_ALIGNED_CALLOC(bytes)));
  }

  DiskLibError Run();

 private:
  const GrainInfo &Grain(uint32 i) const { return info_->hostOrder[i]; }
  uint64 IVSector(const GrainInfo &g) const {
    return SparseUtil_GetLogicalSectorOffset(extent_, g.gdIndex, g.gtIndex);
  }
  uint32 Number(const GrainInfo &g) const {
    return g.gdIndex * extent_->metaData->numGTEsPerGT + g.gtIndex;
  }
  DiskLibError Test(uint32 i);
  void Release(uint32 i);
  DiskLibError PlanMove(uint32 from, uint32 to);
  DiskLibError RunBatch();
  DiskLibError Cut();
  void LogFailure(const char *what, uint32 grain, DiskLibError err) const {
    Log("DISKLIB-SPARSE: %s: Could not %s grain %d in \"%s\": %s (%d).\n", c_->opName, what,
        (int)grain, extent_->backingFile, DiskLib_Err2String(err), (int)err);
  }

  Compaction *c_;
  SparseExtent *extent_;
  LookupInfo *info_;
  std::vector<uint8> state_;
  std::vector<Move> batch_;
  uint32 batchMax_;
  DiskLibAlignedPtr scratch_;  // the data of the grain tested last
  Bool scratchHolds_ = FALSE;
};

void Compactor::Release(uint32 i) {
  const GrainInfo &g = Grain(i);
  GTCacheSetGTE(extent_->metaData->gtCache, g.gdIndex, g.gtIndex, SPARSE_GTE_EMPTY);
  SparseExtentWriteGT(extent_, NULL, g.gdIndex);
  state_[i] = GRAIN_RELEASED;
}

DiskLibError Compactor::Test(uint32 i) {
  if (state_[i] != GRAIN_UNTESTED) {
    scratchHolds_ = FALSE;
    return Success();
  }
  Bool release = FALSE;
  scratchHolds_ = FALSE;
  DiskLibError err = c_->Test(c_, Grain(i), scratch_.get(), &release, &scratchHolds_);
  if (!DiskLib_IsSuccess(err)) {
    LogFailure("read", Number(Grain(i)), err);
    return err;
  }
  if (release) {
    Release(i);
  } else {
    state_[i] = GRAIN_KEPT;
  }
  return Success();
}

DiskLibError Compactor::PlanMove(uint32 from, uint32 to) {
  Move m = {from, to, DiskLibAlignedPtr()};
  if (scratchHolds_) {
    m.data = std::move(scratch_);
    scratch_.reset(static_cast<uint8 *>(DISKLIB_ALIGNED_CALLOC(GrainBytes(extent_))));
    scratchHolds_ = FALSE;
  } else {
    m.data.reset(static_cast<uint8 *>(DISKLIB_ALIGNED_CALLOC(GrainBytes(extent_))));
    const GrainInfo &g = Grain(from);
    DiskLibError err =
        SparseExtentTransferGrain(extent_, FALSE, m.data.get(), g.offset, IVSector(g));
    if (!DiskLib_IsSuccess(err)) {
      LogFailure("read", Number(g), err);
      return err;
    }
  }
  state_[from] = GRAIN_MOVED;
  state_[to] = GRAIN_FILLED;
  batch_.push_back(std::move(m));
  return batch_.size() >= batchMax_ ? RunBatch() : Success();
}

DiskLibError Compactor::RunBatch() {
  if (batch_.empty()) {
    return Success();
  }
  DiskLibError err = SparseExtentTablesToDisk(extent_);  // order 1
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  for (Move &m : batch_) {
    const GrainInfo &src = Grain(m.from);
    err = SparseExtentWriteGrainToDisk(extent_, src, Grain(m.to), m.data.get());
    if (!DiskLib_IsSuccess(err)) {
      LogFailure("write", Number(src), err);
      return err;
    }
  }
  AIOMgrError aerr = AIOMgr_Sync(extent_->aioHandle);  // order 2
  if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS) {
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  for (Move &m : batch_) {
    GrainInfo &src = info_->hostOrder[m.from];
    src.offset = Grain(m.to).offset;
    GTCacheSetGTE(extent_->metaData->gtCache, src.gdIndex, src.gtIndex, src.offset);
    SparseExtentWriteGT(extent_, NULL, src.gdIndex);
  }
  batch_.clear();
  return SparseExtentTablesToDisk(extent_);
}

// Where the file may end: after the last place still holding a grain, and
// never inside the metadata (tables may lie among the grains of files that
// grew their tables).
DiskLibError Compactor::Cut() {
  GrainMetaData *md = extent_->metaData;
  uint64 g = md->grainSize;
  uint64 end = 0;
  Bool anyKept = FALSE;
  for (uint32 i = 0; i < info_->numGrains; i++) {
    if (state_[i] == GRAIN_KEPT || state_[i] == GRAIN_FILLED || state_[i] == GRAIN_UNTESTED) {
      end = std::max<uint64>(end, (uint64)Grain(i).offset + g);
      anyKept = TRUE;
    }
  }
  if (!anyKept) {
    end = info_->firstGrainOffset;
  }
  uint64 gtSectors = SparseUtil_GTSizeInSectors(md->numGTEsPerGT);
  end = std::max(end, SparseUtil_OverHeadSizeInSectorsFromExtent(extent_, TRUE));
  for (int32 d = 0; d < md->gdCache->numGDEs; d++) {
    uint32 gde = GDCacheGetGDE(md->gdCache, (uint32)d);
    if (gde != 0) {
      end = std::max<uint64>(end, (uint64)gde + gtSectors);
      if (extent_->header != NULL && (extent_->header->flags & SPARSE_FLAG_REDUNDANT)) {
        end = std::max<uint64>(end, (uint64)GDCacheGetRGDE(extent_, (uint32)d) + gtSectors);
      }
    }
  }
  DiskLibError err = SparseExtentTablesToDisk(extent_);  // order 3
  if (!DiskLib_IsSuccess(err) || end >= extent_->lastSector) {
    return err;
  }
  AIOMgrError aerr = AIOMgr_Truncate(extent_->aioHandle, end * DISKLIB_SECTOR_SIZE);
  if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS) {
    err = DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
    Log("DISKLIB-SPARSE: %s: Could not truncate extent \"%s\": %s (%d).\n", c_->opName,
        extent_->backingFile, DiskLib_Err2String(err), (int)err);
    return err;
  }
  extent_->lastSector = end;
  extent_->reservedEnd = 0;
  return Success();
}

// L walks up from the lowest grain to the next released place, R down from
// the highest over released grains to one that is kept; R's grain moves
// into L's place. Moves are written in batches.
DiskLibError Compactor::Run() {
  uint32 n = info_->numGrains;
  if (n == 0) {
    return Success();
  }
  uint32 left = 0;
  uint32 right = n - 1;
  DiskLibError err = Success();
  for (;;) {
    while (left < right) {
      err = Test(left);
      if (!DiskLib_IsSuccess(err)) {
        return err;
      }
      if (state_[left] == GRAIN_RELEASED) {
        break;
      }
      left++;
    }
    if (left >= right) {
      break;
    }
    while (right > left) {
      err = Test(right);
      if (!DiskLib_IsSuccess(err)) {
        return err;
      }
      if (state_[right] != GRAIN_RELEASED) {
        break;
      }
      right--;
    }
    if (right <= left) {
      break;
    }
    err = PlanMove(right, left);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
    left++;
    right--;
  }
  if (left == right) {
    err = Test(left);
  }
  if (DiskLib_IsSuccess(err)) {
    err = RunBatch();
  }
  return DiskLib_IsSuccess(err) ? Cut() : err;
}

// Grains of zeros go.
DiskLibError SparseExtentIsGrainZero(Compaction *c, const GrainInfo &g, uint8 *buffer,
                                     Bool *release, Bool *haveData) {
  SparseExtent *extent = c->extent;
  uint64 bytes = GrainBytes(extent);
  DiskLibError err =
      SparseExtentTransferGrain(extent, FALSE, buffer, g.offset,
                                SparseUtil_GetLogicalSectorOffset(extent, g.gdIndex, g.gtIndex));
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  *haveData = TRUE;
  ProgressRecord *p = c->progress;
  if (p != NULL && p->cur != p->max) {
    DiskLibProgressRecordUpdate(p, bytes);
  }
  *release = buffer[0] == 0 && memcmp(buffer, buffer + 1, bytes - 1) == 0;
  return Success();
}

// Grains whose first chunk is marked go.
DiskLibError TestInvalidated(Compaction *c, const GrainInfo &g, uint8 *, Bool *release,
                             Bool *haveData) {
  SparseExtent *extent = c->extent;
  uint64 chunk = SparseUtil_GetLogicalSectorOffset(extent, g.gdIndex, g.gtIndex) / c->chunkSize;
  *haveData = FALSE;
  *release = chunk < (uint64)c->bv->n && BitVector_Test(c->bv, (uint32)chunk);
  ProgressRecord *p = c->progress;
  if (*release && p != NULL && p->cur != p->max) {
    DiskLibProgressRecordUpdate(p, GrainBytes(extent));
  }
  return Success();
}

// Compressed grains differ in size, so none can take another's place: the
// grains are only released where they lie.
DiskLibError ReleaseInPlace(Compaction *c, const LookupInfo *info) {
  SparseExtent *extent = c->extent;
  DiskLibAlignedBlock buffer(GrainBytes(extent));
  for (const GrainInfo &g : info->hostOrder) {
    Bool release = FALSE;
    Bool haveData = FALSE;
    DiskLibError err = c->Test(c, g, buffer.get(), &release, &haveData);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
    if (release) {
      GTCacheSetGTE(extent->metaData->gtCache, g.gdIndex, g.gtIndex, SPARSE_GTE_EMPTY);
      SparseExtentWriteGT(extent, NULL, g.gdIndex);
    }
  }
  return SparseExtentTablesToDisk(extent);
}

DiskLibError Compact(Compaction *c) {
  SparseExtent *extent = c->extent;
  Bool pending = FALSE;
  DiskLibError err = SparseExtentWaitForIO(extent, &pending);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  LookupInfo info;
  err = SparseExtentLookupInfoInit(extent, &info);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  for (const GrainInfo &g : info.hostOrder) {
    err = SparseExtentCacheTable(extent, g.gdIndex);
    if (!DiskLib_IsSuccess(err)) {
      SparseExtentLookupInfoFree(&info);
      return err;
    }
  }
  if (extent->compressor != NULL) {
    err = ReleaseInPlace(c, &info);
  } else {
    Compactor compactor(c, &info);
    err = compactor.Run();
  }
  SparseExtentLookupInfoFree(&info);
  return err;
}

}  // namespace

DiskLibError SparseExtentTransferGrain(SparseExtent *extent, Bool isWrite, uint8 *buffer,
                                       uint64 fileSector, uint64 ivSector) {
  uint64 bytes = GrainBytes(extent);
  struct iovec e = {buffer, bytes};
  SyncTransfer t;
  SparseExtentQueue(extent, &e, 1, isWrite, fileSector * DISKLIB_SECTOR_SIZE, bytes,
                    SyncTransferDone, &t, ivSector);
  while (!t.done && AIOMgr_Wait(extent->aioHandle, NULL, NULL)) {
  }
  if (!t.done) {
    return DiskLib_MakeErrorFromSystem(EIO);
  }
  DiskLibError err = DiskLib_MakeErrorFromAIOMgr(t.err);
  if (DiskLib_IsSuccess(err) && t.bytes != bytes) {
    err = DiskLib_MakeErrorFromSystem(EIO);
  }
  return err;
}

DiskLibError SparseExtentCacheTable(SparseExtent *extent, uint32 gd) {
  GrainMetaData *md = extent->metaData;
  if (GTCacheGTIsCached(md->gtCache, gd) && GTCacheIsValid(md->gtCache, gd)) {
    return Success();
  }
  uint32 gde = GDCacheGetGDE(md->gdCache, gd);
  uint64 gtSectors = SparseUtil_GTSizeInSectors(md->numGTEsPerGT);
  DiskLibAlignedBlock table(gtSectors * DISKLIB_SECTOR_SIZE);
  DiskLibError err = SparseUtil_RWBlock(extent->aioHandle, gtSectors * DISKLIB_SECTOR_SIZE, FALSE,
                                        table.get(), (uint64)gde * DISKLIB_SECTOR_SIZE);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  memcpy(GTCacheAllocateSlotSync(md->gtCache, gd), table.get(), md->gtSize);
  GTCacheSetValid(md->gtCache, gd);
  return Success();
}

DiskLibError SparseExtentTablesToDisk(SparseExtent *extent) {
  DiskLibError err = SparseExtentFlushTableChanges(extent, TRUE);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  AIOMgrError aerr = AIOMgr_Sync(extent->aioHandle);
  if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS) {
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  return Success();
}

DiskLibError SparseExtentInPlaceShrink(SparseExtent *extent, ProgressRecord *progress) {
  Compaction c = {"InPlaceShrink", SparseExtentIsGrainZero, extent, progress, NULL, 0};
  return Compact(&c);
}

DiskLibError SparseExtentInvalidateSectorChunks(DiskLibObject *obj, uint64 chunkSize,
                                                ProgressRecord *progress, BitVector *bv) {
  SparseExtent *extent = SparseExtentFromObject(obj);
  if (extent->metaData == NULL) {
    return Fail(DISKLIBERR_NOIO);
  }
  Compaction c = {"InvalidateGrains",
                  TestInvalidated,
                  extent,
                  progress,
                  bv,
                  chunkSize != 0 ? chunkSize : extent->metaData->grainSize};
  return Compact(&c);
}
