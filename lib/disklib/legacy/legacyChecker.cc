// The consistency check and repair of legacy sparse extents.
//
// A legacy file has one grain directory (the root block) and grain tables
// of 512 entries (leaf blocks of 4 sectors), each followed by its grains;
// nothing is kept twice. The check validates the header, sorts every
// directory and table reference by the sector it points at (the back map)
// and finds references that cannot be right (unambiguous errors), blocks
// that overlap (ambiguous errors), gaps between blocks (holes) and a gap at
// the end of the file. Repair clears the unambiguous references and cuts
// the end gap; holes and overlaps cannot be repaired.

#include <strings.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backMap.h"
#include "diskLibResult.h"
#include "log.h"
#include "sparseChecker.h"
#include "sparseExtent.h"
#include "sparseUtil.h"

// Checks a legacy sparse extent and repairs it in two separate calls that share one state object.
// LegacyChecker_Check measures the file, validates the header, collects references into two back
// maps, sorts them and derives holes and overlaps from neighbouring entries. It changes nothing on
// disk; its findings go to the caller as an opaque pointer. LegacyChecker_Repair takes that
// pointer, decides from the counters whether repair is possible, and then writes tables, directory
// and file length in that order. LegacyChecker_CheckResultsFree ends the life of the state.
#define LEGCHK "DISKLIB-LEGCHK: "

namespace {

constexpr uint32 kLeafBlockSectors = 4;  // 512 entries of 4 bytes

// Everything the check learns and the repair needs. Entries of rootBlock are zeroed in memory
// first and reach the disk only when LegacyChecker_Repair writes the directory back.
struct LegacyCheckerState {
  std::vector<uint32> rootBlock;  // the directory as read (entries may be cleared)
  uint32 rootBlockSize = 0;       // sectors
  uint32 leafBlockSize = kLeafBlockSectors;
  uint32 size = 0;  // file size in sectors
  backMap bm;       // every valid directory and table reference
  backMap straybm;  // every invalid one
  Bool headerErrors = FALSE;
  Bool tooLarge = FALSE;  // a file of 2^32 sectors or more
  uint32 unambiguousErr = 0;
  uint32 ambiguousErr = 0;
  uint32 eofHoleSize = 0;
  uint32 holes = 0;

  LegacyCheckerState() {
    BackMap_Init(&bm);
    BackMap_Init(&straybm);
  }
  ~LegacyCheckerState() {
    BackMap_Terminate(&bm);
    BackMap_Terminate(&straybm);
  }
};

Bool IsTable(const backMapEntry &e) {
  return e.ptr.leafIndex == kBackMapDirectoryEntry;
}

std::string Text(const char *field, size_t size) {
  // strnlen bounds the scan, because a header field filled to its last byte has no terminator.
  return std::string(field, strnlen(field, size));
}

// Step 2: the header; the number of errors found.
int CheckHeader(const LegacySparseHeader *h, uint32 size) {
  // Only findings that raise this count stop the check. Odd flags, too many heads or sectors,
  // another root offset and a wrong freeSector are logged and tolerated.
  int errors = 0;
  if (h->version < 1 || h->version > 3) {
    Log(LEGCHK "Invalid header version %d\n", (int)h->version);
    errors = 1;
  }
  if (h->flags > 31) {
    Log(LEGCHK "Invalid flags %d found during virtual disk header analysis.\n", (int)h->flags);
  }
  if (h->grainSize == 0 || h->grainSize > 128) {
    Log(LEGCHK "Cannot handle grainSize: %d\n", (int)h->grainSize);
    errors++;
  }
  if (h->flags & LEGACY_FLAG_ROOT) {
    uint32 c = h->u.root.cylinders;
    uint32 hd = h->u.root.heads;
    uint32 s = h->u.root.sectors;
    if (hd > 255) {
      Log(LEGCHK "Number of heads too large: %d\n", (int)hd);
    }
    if (s > 63) {
      Log(LEGCHK "Number of sectors too large: %d\n", (int)s);
    }
    // Multiplied in 64 bits, since the limits on heads and sectors above are only logged: 65536 *
    // 256 * 256 is 2^32 and would wrap to 0 in 32 bits.
    uint64 product = (uint64)c * hd * s;
    if (h->numSectors != product) {
      Log(LEGCHK "Capacity/Geometry mismatch %d vs. %d (%d/%d/%d)\n", (int)h->numSectors,
          (int)product, (int)c, (int)hd, (int)s);
      errors++;
    }
    if (h->grainSize != 0) {
      uint64 perEntry = (uint64)h->grainSize * LEGACY_GTES_PER_GT;
      // The entry count is the capacity divided by what one table maps, rounded up. With a
      // grainSize of 16 a table maps 16 * 512 = 8192 sectors, so 20480 sectors need 3 entries.
      if (h->numRootEntries != (h->numSectors + perEntry - 1) / perEntry) {
        Log(LEGCHK "Invalid number of root entries: %d\n", (int)h->numRootEntries);
        errors++;
      }
    }
  }
  if (h->rootOffset != LEGACY_ROOT_OFFSET) {
    Log(LEGCHK "Non-default offset to the grain directory: %d -ok\n", (int)h->rootOffset);
  }
  if (h->freeSector != size) {
    Log(LEGCHK "Invalid offset of next sector to allocate: %d (should be %d) -ok\n",
        (int)h->freeSector, (int)size);
    if (h->freeSector == 0 &&
        (strcasecmp(Text(h->name, kLegacyNameSize).c_str(), "nothing") != 0 ||
         strcasecmp(Text(h->description, kLegacyDescriptionSize).c_str(), "nothing") != 0)) {
      Log(LEGCHK "Invalid freeSector, non-default node file name and\nnode description in "
                 "header -ok\n");
    }
  }
  // A directory that does not fit in the file cannot be read.
  uint64 rootEnd = (uint64)h->rootOffset +
                   SparseUtil_NumGTEs((uint64)h->numRootEntries * 4, DISKLIB_SECTOR_SIZE);
  // Counted as an error so that the check ends before CollectReferences tries to read a directory
  // that runs past the end of the file.
  if (rootEnd > size) {
    Log(LEGCHK "The grain directory (%d entries at %d) does not fit in the file.\n",
        (int)h->numRootEntries, (int)h->rootOffset);
    errors++;
  }
  return errors;
}

void AddStray(LegacyCheckerState *state, uint32 off, uint32 rootIndex, uint16 leafIndex) {
  BackMap_Append(&state->straybm, {off, {rootIndex, leafIndex}, FALSE, FALSE, TRUE});
}

// Steps 3 to 5: the directory and tables into the back maps.
DiskLibError CollectReferences(SparseExtent *extent, LegacyCheckerState *state) {
  const LegacySparseHeader *h = extent->legacyHeader;
  uint32 numRoot = h->numRootEntries;
  state->rootBlock.assign(numRoot, 0);
  DiskLibError err = SparseUtil_RWGD(extent, FALSE, FALSE, state->rootBlock.data());
  if (!DiskLib_IsSuccess(err)) {
    Warning("Unable to read the grain directory.\n");
    return err;
  }
  uint64 size = state->size;
  uint64 directoryEnd = (uint64)h->rootOffset + state->rootBlockSize;
  uint32 gdErrors = 0;
  uint32 tablesWithErrors = 0;
  std::vector<uint32> gt(LEGACY_GTES_PER_GT);
  for (uint32 i = 0; i < numRoot; i++) {
    uint32 g = state->rootBlock[i];
    if (g == 0) {
      continue;
    }
    // A table must start after the directory and fit whole into the file. With directoryEnd 5 and
    // size 100, sector 96 is the last one accepted (96 + 4 = 100); 97 and 4 are both refused.
    if (g < directoryEnd || (uint64)g + kLeafBlockSectors > size) {
      if (g >= directoryEnd) {
        Log(LEGCHK " The root offset [%u] points to a block of sectors beyond EOF\n", g);
      } else {
        Log(LEGCHK " The root offset [%u] points to an invalid block of sectors\n", g);
      }
      Log(LEGCHK "The GDE [%u] is invalid (%u)\n", i, g);
      state->unambiguousErr++;
      gdErrors++;
      // The table behind a bad directory entry is not read, so its grains appear in neither back
      // map. The root index is kept because the repair clears the entry by it.
      AddStray(state, g, i, kBackMapDirectoryEntry);
      continue;
    }
    BackMap_Append(&state->bm, {g, {i, kBackMapDirectoryEntry}, FALSE, FALSE, FALSE});
    err = SparseUtil_RWGT(extent, FALSE, g, 1, gt.data());
    if (!DiskLib_IsSuccess(err)) {
      Warning("Unable to read a GT.\n");
      return err;
    }
    uint32 bad = 0;
    // The sums in the range test are 64-bit: an entry of 4294967295 plus the grain size would wrap
    // to a small number in 32 bits and pass as being inside the file.
    for (uint32 j = 0; j < LEGACY_GTES_PER_GT; j++) {
      uint32 t = gt[j];
      if (t == 0) {
        continue;
      }
      // A grain lies after its own table and inside the file.
      if ((uint64)t < (uint64)g + kLeafBlockSectors || (uint64)t + h->grainSize > size) {
        if ((uint64)t >= (uint64)g + kLeafBlockSectors) {
          Log(LEGCHK " The leaf offset [%u] points to a block of sectors beyond EOF\n", t);
        } else {
          Log(LEGCHK " The leaf offset [%u] points to an invalid block of sectors\n", t);
        }
        Log(LEGCHK "The GTE [%u] in GT [%u] is invalid (%u)\n", j, i, t);
        bad++;
        AddStray(state, t, i, (uint16)j);
        continue;
      }
      // The index is at most 511, so it fits 16 bits and cannot be mistaken for
      // kBackMapDirectoryEntry.
      BackMap_Append(&state->bm, {t, {i, (uint16)j}, FALSE, FALSE, FALSE});
    }
    if (bad > 0) {
      Log(LEGCHK "Found %d unambiguous errors in GT [%u]\n", (int)bad, i);
      state->unambiguousErr += bad;
      tablesWithErrors++;
    }
  }
  if (tablesWithErrors > 0) {
    Log(LEGCHK "Found unambiguous errors in %d leafBlocks\n", (int)tablesWithErrors);
  }
  if (gdErrors > 0) {
    Log(LEGCHK "Found %d unambiguous errors in grain directory\n", (int)gdErrors);
  }
  return Success();
}

// Steps 6 and 7: gaps between consecutive blocks and after the last one.
void FindHoles(const LegacySparseHeader *h, LegacyCheckerState *state) {
  uint32 n = BackMap_Size(&state->bm);
  // Written as k + 1 < n because n is unsigned: with an empty map, n - 1 would wrap to a huge
  // bound.
  for (uint32 k = 0; k + 1 < n; k++) {
    const backMapEntry &a = *BackMap_Get(&state->bm, k);
    const backMapEntry &b = *BackMap_Get(&state->bm, k + 1);
    if (a.deleted || b.deleted || a.off == 0 || b.off == 0) {
      continue;
    }
    if (!IsTable(a)) {
      // Blocks are expected to lie back to back. With a grainSize of 16, a grain at 200 should be
      // followed by a block at 216; one at 232 leaves a hole of 16 sectors.
      if (b.off != a.off + h->grainSize) {
        // Two references to one sector are not a hole; FindOverlaps counts them as an ambiguous
        // error.
        if (b.off == a.off) {
          Log(LEGCHK "Block [%u][%u] and [%u][%u] point to same offset (%u)\n", a.ptr.rootIndex,
              (uint32)a.ptr.leafIndex, b.ptr.rootIndex, (uint32)b.ptr.leafIndex, a.off);
        } else {
          Log(LEGCHK "There is a hole of %d sectors after grain [%u][%u]\n",
              (int)((int64)b.off - a.off - h->grainSize), a.ptr.rootIndex, (uint32)a.ptr.leafIndex);
          state->holes++;
        }
      }
    } else if (b.off != a.off + kLeafBlockSectors) {
      Log(LEGCHK "There is a hole of %d sectors after GT [%u]\n",
          (int)((int64)b.off - a.off - kLeafBlockSectors), a.ptr.rootIndex);
      state->holes++;
    }
  }
  if (n > 0) {
    const backMapEntry &last = *BackMap_Get(&state->bm, n - 1);
    uint64 end = (uint64)last.off + h->grainSize;
    if (!IsTable(last) && state->size != end) {
      // The difference cannot go below zero, as CollectReferences admits only grains that end
      // inside the file. For size 1000 and a last grain of 16 sectors at 944, end is 960 and the
      // gap is 40.
      state->eofHoleSize = (uint32)(state->size - end);
      Log(LEGCHK "Repairable hole of %d sectors after the last block.\n", (int)state->eofHoleSize);
      // The gap is counted as an unambiguous error too, so together with inner holes it makes the
      // extent unrepairable.
      state->unambiguousErr++;
    }
  }
  if (state->holes > 0) {
    Log(LEGCHK "Found %d hole%s\n", (int)state->holes, state->holes >= 2 ? "s" : "");
  }
}

// Step 8: blocks that overlap the next one.
void FindOverlaps(const LegacySparseHeader *h, LegacyCheckerState *state) {
  uint32 tableOverlaps = 0;
  uint32 grainOverlaps = 0;
  uint32 n = BackMap_Size(&state->bm);
  // Comparing each block with its successor relies on the map being sorted by sector.
  for (uint32 k = 0; k + 1 < n; k++) {
    backMapEntry &a = *BackMap_Get(&state->bm, k);
    backMapEntry &b = *BackMap_Get(&state->bm, k + 1);
    if (b.deleted) {
      continue;
    }
    uint64 extentOfA = IsTable(a) ? kLeafBlockSectors : h->grainSize;
    // A table at sector 100 occupies 100 to 103, so a neighbour at 104 is fine and one at 102
    // overlaps.
    if ((uint64)b.off >= a.off + extentOfA) {
      continue;
    }
    if (IsTable(a) && !IsTable(b)) {
      Log(LEGCHK "The GDE [%u] and the GTE [%u] of block [%u] overlap (%u and %u)\n",
          a.ptr.rootIndex, (uint32)b.ptr.leafIndex, b.ptr.rootIndex, a.off, b.off);
      // This changes only the copy in memory. An overlap makes ambiguousErr nonzero, and
      // LegacyChecker_Repair then refuses before it writes anything.
      state->rootBlock[a.ptr.rootIndex] = 0;
      tableOverlaps += a.deleted ? 0 : 1;
      grainOverlaps++;
    } else if (IsTable(a)) {
      Log(LEGCHK "The GDEs [%u] and [%u] overlap with the same GT (%u and %u)\n", a.ptr.rootIndex,
          b.ptr.rootIndex, a.off, b.off);
      state->rootBlock[a.ptr.rootIndex] = 0;
      state->rootBlock[b.ptr.rootIndex] = 0;
      tableOverlaps += a.deleted ? 1 : 2;
    } else if (IsTable(b)) {
      Log(LEGCHK "The GTE [%u] of block [%u] and the GDE [%u] overlap (%u and %u)\n",
          (uint32)a.ptr.leafIndex, a.ptr.rootIndex, b.ptr.rootIndex, a.off, b.off);
      state->rootBlock[b.ptr.rootIndex] = 0;
      tableOverlaps++;
      grainOverlaps += a.deleted ? 0 : 1;
    } else {
      Log(LEGCHK "The GTE [%u] of block [%u] and GTE [%u] of block [%u] overlap (%u and %u)\n",
          (uint32)a.ptr.leafIndex, a.ptr.rootIndex, (uint32)b.ptr.leafIndex, b.ptr.rootIndex, a.off,
          b.off);
      // The deleted mark keeps a block from being counted twice. Three grains that overlap in a
      // chain give 2 for the first pair and 1 for the second, 3 in all.
      grainOverlaps += a.deleted ? 1 : 2;
    }
    a.deleted = TRUE;
    b.deleted = TRUE;
  }
  state->ambiguousErr = tableOverlaps + grainOverlaps;
}

void MarkUnrepairable(SparseExtent *extent, DiskLibConsistencyError *cErr) {
  // The extent is dumped only on the first call; when both kinds of unrepairable error are found,
  // the second call sees the flag already set.
  if (!cErr->unrepairable) {
    SparseUtil_DumpExtent(extent);
  }
  cErr->unrepairable = TRUE;
}

}  // namespace

// A return of Success means that the check ran, not that the extent is sound: damage is reported
// through `cErr`. When `results` comes back non-NULL the caller owns it and must release it with
// LegacyChecker_CheckResultsFree.
DiskLibError LegacyChecker_Check(SparseExtent *extent, DiskLibConsistencyError *cErr,
                                 void **results) {
  *results = NULL;
  const LegacySparseHeader *h = extent->legacyHeader;
  uint64 bytes = 0;
  AIOMgrError aerr = AIOMgr_GetSize(extent->aioHandle, &bytes);
  if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS) {
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  auto state = std::make_unique<LegacyCheckerState>();
  // The division drops a partial last sector, so only whole sectors count as part of the file.
  uint64 sectors = bytes / DISKLIB_SECTOR_SIZE;
  if (sectors > 0xFFFFFFFFull) {
    // Every sector of a legacy file is a 32-bit number: such a file cannot
    // have been written by any legacy writer.
    Log(LEGCHK "A file of %lld sectors is too large for the legacy format.\n", (long long)sectors);
    state->tooLarge = TRUE;
    cErr->needsRepair = cErr->unrepairable = TRUE;
    *results = state.release();
    return Success();
  }
  state->size = (uint32)sectors;
  if (CheckHeader(h, state->size) > 0) {
    Log(LEGCHK "Corrupt legacy header\n");
    SparseUtil_DumpLegacyHeader(extent->backingFile, h);
    cErr->needsRepair = cErr->unrepairable = cErr->scary = TRUE;
    state->headerErrors = TRUE;
    *results = state.release();
    return Success();
  }
  state->rootBlockSize =
      (uint32)SparseUtil_NumGTEs((uint64)h->numRootEntries * 4, DISKLIB_SECTOR_SIZE);
  // On a read error the unique_ptr frees the state and `results` stays NULL.
  DiskLibError err = CollectReferences(extent, state.get());
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  // Both searches below compare neighbours and need this order. FindHoles must also run before
  // FindOverlaps, whose deleted marks would make it skip pairs.
  BackMap_Sort(&state->bm);
  BackMap_Sort(&state->straybm);
  FindHoles(h, state.get());
  FindOverlaps(h, state.get());
  // Forgetting the holes here, before the tests below, lets an extent with both holes and bad
  // references still be repaired. The size of an end gap is kept.
  if (diskLibMiscOptions.legacyCheckerTolerateHoles && state->holes > 0) {
    Warning(LEGCHK " Ignoring holes in extent. --Ok\n");
    state->holes = 0;
  }
  // With nothing to report `results` stays NULL, which LegacyChecker_Repair takes as nothing to
  // do.
  if (state->unambiguousErr == 0 && state->ambiguousErr == 0 && state->eofHoleSize == 0 &&
      state->holes == 0) {
    return Success();
  }
  cErr->needsRepair = TRUE;
  if (state->unambiguousErr > 0 && state->holes > 0) {
    Log(LEGCHK "Unrepairable disk due to unambiguous errors with holes\n");
    MarkUnrepairable(extent, cErr);
  }
  if (state->ambiguousErr > 0) {
    Log(LEGCHK "Unrepairable disk due to ambiguous errors\n");
    MarkUnrepairable(extent, cErr);
  }
  // The end gap counts once among the unambiguous errors; what it loses
  // is its own size, not a grain.
  uint32 invalidReferences = state->unambiguousErr - (state->eofHoleSize != 0 ? 1 : 0);
  // With a grainSize of 16, three unambiguous errors and an end gap of 40 sectors, two errors are
  // references, and the loss is 2 * 16 + 40 = 72 sectors.
  cErr->numSectorsLost += (SectorType)invalidReferences * h->grainSize + state->eofHoleSize;
  *results = state.release();
  return Success();
}

namespace {

// Clears the stray table entries of the table of `first` (and every later
// stray entry of the same table) and writes the table back.
DiskLibError ClearStrayGTEs(SparseExtent *extent, LegacyCheckerState *state, uint32 first) {
  // A stray table entry is recorded only after its directory entry was found valid and its table
  // read, so the sector taken from rootBlock is a real table.
  uint32 root = BackMap_Get(&state->straybm, first)->ptr.rootIndex;
  uint32 sector = state->rootBlock[root];
  std::vector<uint32> gt(LEGACY_GTES_PER_GT);
  DiskLibError err = SparseUtil_RWGT(extent, FALSE, sector, 1, gt.data());
  if (!DiskLib_IsSuccess(err)) {
    Warning(LEGCHK "Unable to read a GT.\n");
    return err;
  }
  // The strays are sorted by target sector, so those of one table may lie anywhere in the map.
  // Gathering them all in one pass means that the table is read and written once; the processed
  // mark makes the caller's loop pass over them later.
  for (uint32 k = first; k < BackMap_Size(&state->straybm); k++) {
    backMapEntry *e = BackMap_Get(&state->straybm, k);
    if (e->processed || IsTable(*e) || e->ptr.rootIndex != root) {
      continue;
    }
    Log(LEGCHK "Clearing GTE [%u] in GT [%u]\n", (uint32)e->ptr.leafIndex, root);
    gt[e->ptr.leafIndex] = 0;
    e->processed = TRUE;
  }
  err = SparseUtil_RWGT(extent, TRUE, sector, 1, gt.data());
  if (!DiskLib_IsSuccess(err)) {
    Warning(LEGCHK "Unable to write GT after repairing it.\n");
  }
  return err;
}

}  // namespace

// `results` must come from a check of this same extent, as the stored indexes and sizes are
// applied to the file without being checked again. NULL means that the check found nothing.
DiskLibError LegacyChecker_Repair(SparseExtent *extent, void *results) {
  LegacyCheckerState *state = static_cast<LegacyCheckerState *>(results);
  if (state == NULL) {
    return Success();
  }
  // Refused before the first write, so an extent judged unrepairable is left as it was. Holes
  // alone do not lead here.
  if (state->headerErrors || state->tooLarge || state->ambiguousErr > 0 ||
      (state->unambiguousErr > 0 && state->holes > 0)) {
    Log(LEGCHK "The extent cannot be repaired.\n");
    return Fail(DISKLIBERR_INVAL);
  }
  // Holes can only remain here when there are no unambiguous errors, hence no strays and no end
  // gap. The steps below then change no table and cut nothing, and the call still succeeds.
  if (state->holes > 0) {
    Log(LEGCHK "Unable to fix internal holes.  Please run defragment.\n");
  }
  uint32 clearedGDEs = 0;
  for (uint32 k = 0; k < BackMap_Size(&state->straybm); k++) {
    backMapEntry *e = BackMap_Get(&state->straybm, k);
    if (e->processed) {
      continue;
    }
    if (IsTable(*e)) {
      // Directory entries are cleared in memory during the loop and written once after it, while
      // tables are written as they are met. A failing table write therefore returns with the
      // directory on disk untouched.
      state->rootBlock[e->ptr.rootIndex] = 0;
      Log(LEGCHK "Clearing GDE [%u]\n", e->ptr.rootIndex);
      e->processed = TRUE;
      clearedGDEs++;
      continue;
    }
    DiskLibError err = ClearStrayGTEs(extent, state, k);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
  }
  if (clearedGDEs > 0) {
    Log(LEGCHK "Repaired %d unambiguous errors in the grain directory.\n", (int)clearedGDEs);
    DiskLibError err = SparseUtil_RWGD(extent, TRUE, FALSE, state->rootBlock.data());
    if (!DiskLib_IsSuccess(err)) {
      Warning(LEGCHK "Unable to write grain directory after repairing it.\n");
      return err;
    }
  }
  if (state->eofHoleSize != 0) {
    // The file is cut where the last referenced grain ends: size 1000 with a gap of 40 leaves 960
    // sectors. This comes after the reference repairs, so an error in those leaves the length
    // unchanged.
    AIOMgrError aerr = AIOMgr_Truncate(
        extent->aioHandle, (uint64)(state->size - state->eofHoleSize) * DISKLIB_SECTOR_SIZE);
    if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
    }
  }
  uint64 bytes = 0;
  // The size is asked for again because the truncation may have changed it.
  AIOMgrError aerr = AIOMgr_GetSize(extent->aioHandle, &bytes);
  if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS) {
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  // The header takes the file's end when it is written next (its close).
  extent->lastSector = bytes / DISKLIB_SECTOR_SIZE;
  extent->legacyHeader->freeSector = (uint32)extent->lastSector;
  return Success();
}

void LegacyChecker_CheckResultsFree(void *results) {
  // The cast back to the real type is needed for the destructor to run, which releases both back
  // maps; deleting NULL does nothing.
  delete static_cast<LegacyCheckerState *>(results);
}
