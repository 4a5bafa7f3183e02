// The repair of current-format sparse extents: applies what the check found.
//
// Every step leaves a file that a new check can finish repairing when the
// repair is interrupted: a grain's data reaches its new place before any
// entry points there, an entry pair is written primary table first (an
// interrupted pair then holds the same bytes at both places, which the
// check resolves to the primary one), the places grains leave are only cut
// off the file after every table is written and synced, and the file is
// cut only when no grain that an entry points to lies beyond the cut.

#include <algorithm>
#include <cstring>
#include <vector>

#include "alignedBuf.h"
#include "diskLibResult.h"
#include "log.h"
#include "sparseCheckerInt.h"
#include "sparseUtil.h"

namespace {

// Grain and table entries hold 32-bit sectors.
constexpr uint64 kMaxFileSector = 0xFFFFFFFFull;

const char *NameOf(const SparseExtent *extent) {
  return extent->backingFile;
}

DiskLibError IOMgrError(AIOMgrError aerr) {
  return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
}

Bool Unrepairable(const SparseCheckState *state) {
  return state->invalidCapacity || state->invalidGrainSize || state->invalidDescOffsetOrSize ||
         state->invalidNumGTEsPerGT || state->invalidRGDOffset || state->invalidGDOffset ||
         state->invalidNewline || state->numUndecidable > 0 || !state->corruptList.empty();
}

// Cuts `bytes` bytes off the end of the file.
DiskLibError CutExcessBytes(SparseExtent *extent, uint64 bytes) {
  uint64 size = 0;
  AIOMgrError aerr = AIOMgr_GetSize(extent->aioHandle, &size);
  if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS) {
    return IOMgrError(aerr);
  }
  if (bytes > size) {
    return Fail(DISKLIBERR_INVAL);
  }
  uint64 newSize = size - bytes;
  Log(SPARSECHK "[%s] Truncating %lld bytes from EOF (newsize: %lld)\n", NameOf(extent),
      (long long)bytes, (long long)newSize);
  aerr = AIOMgr_Truncate(extent->aioHandle, newSize);
  if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS) {
    return IOMgrError(aerr);
  }
  extent->lastSector = newSize / DISKLIB_SECTOR_SIZE;
  extent->reservedEnd = 0;
  return Success();
}

// Sets the entries the check marked back to their layout values; the
// others stay as they were read.
DiskLibError RewriteDirectories(SparseExtent *extent, const SparseCheckState *state) {
  Log(SPARSECHK "[%s] Rewriting GD/RGD to pregenerated values\n", NameOf(extent));
  uint32 numGDEs = (uint32)state->gdRead.size();
  for (Bool redundant : {FALSE, TRUE}) {
    std::vector<uint32> gd = redundant ? state->rgdRead : state->gdRead;
    for (uint32 i = 0; i < numGDEs; i++) {
      if (state->rewriteGDE[i]) {
        gd[i] = (uint32)SparseCheckerLayoutGDE(extent, redundant, i);
      }
    }
    DiskLibError err = SparseUtil_RWGD(extent, TRUE, redundant, gd.data());
    if (!DiskLib_IsSuccess(err)) {
      Warning(SPARSECHK "[%s] Unable to write out corrected %s\n", NameOf(extent),
              redundant ? "RGD" : "GD");
      return err;
    }
  }
  return Success();
}

// Zeroes the redundant tables at their layout places (never the places of
// tables that do not exist), in runs of up to 32 that lie back to back.
DiskLibError ZeroRedundantTables(SparseExtent *extent, const SparseCheckState *state) {
  uint32 numGDEs = (uint32)state->rgtAt.size();
  uint64 gtBytes = SparseUtil_GTSizeInSectors(extent->header->numGTEsPerGT) * DISKLIB_SECTOR_SIZE;
  const uint32 perWrite = 32;
  DiskLibAlignedBlock zeros(perWrite * gtBytes);
  auto atLayout = [&](uint32 i) {
    return state->rgtAt[i] != 0 && state->rgtAt[i] == SparseCheckerLayoutGDE(extent, TRUE, i);
  };
  for (uint32 d = 0; d < numGDEs;) {
    if (!atLayout(d)) {
      d++;
      continue;
    }
    uint32 count = 1;
    while (count < perWrite && d + count < numGDEs && atLayout(d + count)) {
      count++;
    }
    DiskLibError err = SparseCheckerRWTables(extent, TRUE, TRUE, d, count, zeros.get());
    if (!DiskLib_IsSuccess(err)) {
      Warning(SPARSECHK "[%s] Unable to write out corrected RGT\n", NameOf(extent));
      return err;
    }
    d += count;
  }
  return Success();
}

DiskLibError ReadGrain(SparseExtent *extent, uint64 sector, uint8 *buffer) {
  return SparseUtil_RWBlock(extent->aioHandle, extent->header->grainSize * DISKLIB_SECTOR_SIZE,
                            FALSE, buffer, sector * DISKLIB_SECTOR_SIZE);
}

DiskLibError WriteGrain(SparseExtent *extent, uint64 sector, uint8 *buffer) {
  return SparseUtil_RWBlock(extent->aioHandle, extent->header->grainSize * DISKLIB_SECTOR_SIZE,
                            TRUE, buffer, sector * DISKLIB_SECTOR_SIZE);
}

// Gives each entry pair that shares its grain with another entry a copy of
// that grain at the end of the file.
DiskLibError CopySharedGrains(SparseExtent *extent, const SparseCheckState *state) {
  uint64 g = extent->header->grainSize;
  uint64 grainBytes = g * DISKLIB_SECTOR_SIZE;
  if (g == 0 || grainBytes / DISKLIB_SECTOR_SIZE != g) {
    return Fail(DISKLIBERR_INVAL);
  }
  DiskLibAlignedBlock buffer(grainBytes);
  for (const GrainCopyNode &n : state->copyList) {
    uint64 size = 0;
    AIOMgrError aerr = AIOMgr_GetSize(extent->aioHandle, &size);
    if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS) {
      return IOMgrError(aerr);
    }
    uint64 at = size / DISKLIB_SECTOR_SIZE;
    if (size % grainBytes != 0 || at + g > kMaxFileSector) {
      return Fail(DISKLIBERR_NOSPACE);
    }
    Log(SPARSECHK "[%s] Copying grain @%d of [%d][%d] to @%lld\n", NameOf(extent), (int)n.grain,
        (int)n.gdIndex, (int)n.gtIndex, (long long)at);
    DiskLibError err = ReadGrain(extent, n.grain, buffer.get());
    if (DiskLib_IsSuccess(err)) {
      err = WriteGrain(extent, at, buffer.get());
    }
    if (DiskLib_IsSuccess(err)) {
      extent->lastSector = at + g;
      err = SparseUtil_WriteGTE(extent, n.gdIndex, n.gtIndex, (uint32)at);
    }
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
  }
  return Success();
}

// The orphan pass: the new end of the file and a grain-sized buffer.
struct OrphanFill {
  uint64 newEnd;
  DiskLibAlignedBlock buffer;
};

uint64 HoleSector(const SparseExtent *extent, const OrphanNode &o) {
  return extent->header->overHead + (uint64)o.grainNr * extent->header->grainSize;
}

// Takes the lowest orphan off the list: its grain number.
uint32 SparseCheckerRemoveHeadOrphan(SparseCheckState *state) {
  uint32 grainNr = state->orphanList.front().grainNr;
  state->orphanList.erase(state->orphanList.begin());
  state->numOrphans--;
  return grainNr;
}

// Moves every grain at or beyond the new end into the lowest hole.
DiskLibError SparseCheckerInternalOrphansHandler(SparseExtent *extent, SparseCheckState *state,
                                                 uint32 gd, uint32 gt, uint32 gte, uint32,
                                                 GTECompareResult) {
  OrphanFill *fill = static_cast<OrphanFill *>(state->repairData);
  if (gte <= SPARSE_GTE_ZERO || gte < fill->newEnd) {
    return Success();
  }
  if (state->orphanList.empty() || HoleSector(extent, state->orphanList.front()) >= fill->newEnd) {
    Log(SPARSECHK "[%s] No hole left for grain [%d][%d] @%d.\n", NameOf(extent), (int)gd, (int)gt,
        (int)gte);
    return Fail(DISKLIBERR_INVALIDDISK);
  }
  uint64 hole = HoleSector(extent, state->orphanList.front());
  Log(SPARSECHK "[%s] Moving grain [%d][%d] @%d to @%lld to fill hole\n", NameOf(extent), (int)gd,
      (int)gt, (int)gte, (long long)hole);
  uint8 *buffer = fill->buffer.get();
  memset(buffer, 0, extent->header->grainSize * DISKLIB_SECTOR_SIZE);
  DiskLibError err = ReadGrain(extent, gte, buffer);
  if (DiskLib_IsSuccess(err)) {
    err = WriteGrain(extent, hole, buffer);
  }
  if (DiskLib_IsSuccess(err)) {
    err = SparseUtil_WriteGTE(extent, gd, gt, (uint32)hole);
  }
  if (DiskLib_IsSuccess(err)) {
    (void)SparseCheckerRemoveHeadOrphan(state);
  }
  return err;
}

// Moves every table that its writer appended at or beyond the new end into
// the lowest hole: the table is copied and synced before the directory
// points at the copy (an interrupted move leaves the old place in use and
// the copy an orphan), and the directory is synced before the grains move.
DiskLibError MoveTablesOutOfTheCut(SparseExtent *extent, SparseCheckState *state,
                                   const OrphanFill &fill) {
  uint64 tableBytes =
      SparseUtil_GTSizeInSectors(extent->header->numGTEsPerGT) * DISKLIB_SECTOR_SIZE;
  DiskLibAlignedBlock table(tableBytes);
  std::vector<uint32> gd;
  for (uint32 i = 0; i < (uint32)state->gtAt.size(); i++) {
    if (!SparseCheckerTableAppended(extent, state, i) || state->gtAt[i] < fill.newEnd) {
      continue;
    }
    if (state->orphanList.empty() || HoleSector(extent, state->orphanList.front()) >= fill.newEnd ||
        SparseCheckerAppendedTableSectors(extent) != extent->header->grainSize) {
      Log(SPARSECHK "[%s] No hole left for GT [%d] @%lld.\n", NameOf(extent), (int)i,
          (long long)state->gtAt[i]);
      return Fail(DISKLIBERR_INVALIDDISK);
    }
    uint64 hole = HoleSector(extent, state->orphanList.front());
    Log(SPARSECHK "[%s] Moving GT [%d] @%lld to @%lld to fill hole\n", NameOf(extent), (int)i,
        (long long)state->gtAt[i], (long long)hole);
    DiskLibError err = SparseUtil_RWBlock(extent->aioHandle, tableBytes, FALSE, table.get(),
                                          state->gtAt[i] * DISKLIB_SECTOR_SIZE);
    if (DiskLib_IsSuccess(err)) {
      err = SparseUtil_RWBlock(extent->aioHandle, tableBytes, TRUE, table.get(),
                               hole * DISKLIB_SECTOR_SIZE);
    }
    AIOMgrError aerr = AIOERR_SUCCESS;
    if (DiskLib_IsSuccess(err) &&
        AIOMgr_ErrorType(aerr = AIOMgr_Sync(extent->aioHandle)) != AIOERR_SUCCESS) {
      err = IOMgrError(aerr);
    }
    if (DiskLib_IsSuccess(err)) {
      gd.assign(SparseUtil_NumGDEsFromExtent(extent), 0);
      err = SparseUtil_RWGD(extent, FALSE, FALSE, gd.data());
    }
    if (DiskLib_IsSuccess(err)) {
      gd[i] = (uint32)hole;
      err = SparseUtil_RWGD(extent, TRUE, FALSE, gd.data());
    }
    if (DiskLib_IsSuccess(err) &&
        AIOMgr_ErrorType(aerr = AIOMgr_Sync(extent->aioHandle)) != AIOERR_SUCCESS) {
      err = IOMgrError(aerr);
    }
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
    state->gtAt[i] = hole;
    (void)SparseCheckerRemoveHeadOrphan(state);
  }
  return Success();
}

DiskLibError RemoveOrphans(SparseExtent *extent, SparseCheckState *state) {
  const SparseExtentHeader *h = extent->header;
  uint64 cut = (uint64)state->numOrphansToDelete * h->grainSize;
  if (cut > extent->lastSector || extent->lastSector - cut < h->overHead) {
    return Fail(DISKLIBERR_INVALIDDISK);
  }
  OrphanFill fill = {extent->lastSector - cut,
                     DiskLibAlignedBlock(h->grainSize * DISKLIB_SECTOR_SIZE)};
  DiskLibError err = MoveTablesOutOfTheCut(extent, state, fill);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  state->repairData = &fill;
  err = SparseCheckerProcessGTECompare(extent, state, SparseCheckerInternalOrphansHandler);
  state->repairData = NULL;
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  // The orphans left must all lie beyond the new end: a hole below it
  // means that a grain beyond it was not moved, and cutting the file would
  // lose it.
  if (!state->orphanList.empty() && HoleSector(extent, state->orphanList.front()) < fill.newEnd) {
    Log(SPARSECHK "[%s] %d hole(s) left unfilled; the file is not cut.\n", NameOf(extent),
        (int)state->numOrphans);
    return Fail(DISKLIBERR_INVALIDDISK);
  }
  // The tables that point at the new places reach the disk before the old
  // places are cut off.
  AIOMgrError aerr = AIOMgr_Sync(extent->aioHandle);
  if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS) {
    return IOMgrError(aerr);
  }
  Log(SPARSECHK "[%s] Truncating %d grain(s) for orphan removal\n", NameOf(extent),
      (int)state->numOrphansToDelete);
  aerr = AIOMgr_Truncate(extent->aioHandle, fill.newEnd * DISKLIB_SECTOR_SIZE);
  if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS) {
    return IOMgrError(aerr);
  }
  extent->lastSector = fill.newEnd;
  extent->reservedEnd = 0;
  state->orphanList.clear();
  state->numOrphans = 0;
  state->numOrphansToDelete = 0;
  return Success();
}

}  // namespace

DiskLibError SparseChecker_Repair(SparseExtent *extent, void *results) {
  SparseCheckState *state = static_cast<SparseCheckState *>(results);
  if (state == NULL) {
    return Success();
  }
  if (Unrepairable(state)) {
    Log(SPARSECHK "[%s] The extent cannot be repaired.\n", NameOf(extent));
    return Fail(DISKLIBERR_INVAL);
  }
  DiskLibError err;
  if (state->bytesToTruncate != 0) {
    err = CutExcessBytes(extent, state->bytesToTruncate);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
  }
  if (state->notReallyCompressed) {
    SparseExtentHeader *h = extent->header;
    h->flags &= ~SPARSE_FLAG_COMPRESSED;
    h->version = SparseUtil_CalculateVersionGivenFlags(h->flags);
  }
  if (state->gdErrors) {
    err = RewriteDirectories(extent, state);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
  }
  if (state->rgtNotZero) {
    err = ZeroRedundantTables(extent, state);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
  }
  for (auto r = state->resolutionList.rbegin(); r != state->resolutionList.rend(); ++r) {
    err = SparseUtil_WriteGTE(extent, r->gdIndex, r->gtIndex, r->newValue);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
  }
  err = CopySharedGrains(extent, state);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  if (state->numOrphansToDelete > 0) {
    err = RemoveOrphans(extent, state);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
  }
  if (state->bytesPastLastRecord != 0) {
    // The tables written above (no entry points past the last record) reach
    // the disk before what an entry pointed at before is cut off.
    AIOMgrError aerr = AIOMgr_Sync(extent->aioHandle);
    if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS) {
      return IOMgrError(aerr);
    }
    err = CutExcessBytes(extent, state->bytesPastLastRecord);
  }
  return err;
}
