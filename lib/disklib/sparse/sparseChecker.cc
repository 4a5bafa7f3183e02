// The consistency check of current-format sparse extents.
//
// The check tests the header, compares both directories with the places
// creation gives them, then walks every grain table entry (GTE) beside its
// twin in the redundant table (RGTE), reading the tables from their layout
// places: it classifies each pair, finds grains that nothing points to
// (orphans) and grains that several entries point to (duplicates), and
// notes what repair must rewrite. Nothing is written.

#include <algorithm>
#include <cstring>
#include <memory>

#include "alignedBuf.h"
#include "diskLibResult.h"
#include "log.h"
#include "sparseCheckerInt.h"
#include "sparseUtil.h"

const char *const GTECompareResultString[GTECOMPARE_SAFETYCHECK] = {
    "GG", "GZ",      "GE", "GD",  "GX", "GG2", "ZG", "ZZ",  "ZE", "ZD",
    "ZX", "INVALID", "EG", "EZ",  "EE", "ED",  "EX", "EE2", "DG", "DZ",
    "DE", "DD",      "DX", "DD2", "XG", "XZ",  "XE", "XD",  "XX", "XX2"};

namespace {

constexpr uint32 kTablesPerRead = 32;

const char *NameOf(const SparseExtent *extent) {
  return extent->backingFile;
}

Bool HasRedundancy(const SparseExtent *extent) {
  return (extent->header->flags & SPARSE_FLAG_REDUNDANT) != 0;
}

// Whether the extent's grains are compressed records.
Bool IsCompressed(const SparseExtent *extent) {
  const SparseExtentHeader *h = extent->header;
  return (h->flags & SPARSE_FLAG_COMPRESSED) && h->compressAlgorithm != DISKLIB_COMP_NONE;
}

Bool Unclean(const SparseExtent *extent) {
  return extent->header->uncleanShutdown != 0;
}

Bool IsPowerOfTwo(uint64 v) {
  return v != 0 && (v & (v - 1)) == 0;
}

}  // namespace

void SparseCheckerSetNeedsRepair(SparseCheckState *state, Bool scary) {
  state->cErr->needsRepair = TRUE;
  if (scary) {
    state->cErr->scary = TRUE;
  }
}

namespace {

void SetNeedsRepair(SparseCheckState *state, Bool scary) {
  SparseCheckerSetNeedsRepair(state, scary);
}

// needsRepair, scary, unrepairable and tooManyErrors; *stop tells the check
// not to go deeper (the record may already hold another extent's flags).
void SetAllFour(SparseCheckState *state, Bool *stop) {
  DiskLibConsistencyError *c = state->cErr;
  c->needsRepair = c->scary = c->unrepairable = c->tooManyErrors = TRUE;
  *stop = TRUE;
}

// A case the checker cannot decide: the extent is unrepairable. The first
// one dumps the extent's metadata to the log.
void Undecidable(SparseExtent *extent, SparseCheckState *state) {
  if (state->numUndecidable++ == 0) {
    SparseUtil_DumpExtent(extent);
  }
  state->cErr->needsRepair = TRUE;
  state->cErr->unrepairable = TRUE;
}

GTEClass ClassOf(const SparseExtent *extent, const Bitmap *duplicates, uint32 v) {
  const SparseExtentHeader *h = extent->header;
  if (v <= SPARSE_GTE_ZERO) {
    return GTE_CLASS_Z;
  }
  if (v % h->grainSize != 0 || v < h->overHead) {
    return GTE_CLASS_X;
  }
  if ((uint64)v + h->grainSize > extent->lastSector) {
    return GTE_CLASS_E;
  }
  if (duplicates != NULL && Bitmap_Get(duplicates, SparseCheckerGrainNr(extent, v))) {
    return GTE_CLASS_D;
  }
  return GTE_CLASS_G;
}

GTECompareResult Pair(GTEClass gteClass, GTEClass rgteClass) {
  return static_cast<GTECompareResult>(6 * gteClass + rgteClass);
}

GTEClass GTEClassOf(GTECompareResult r) {
  return static_cast<GTEClass>(r / 6);
}

GTEClass RGTEClassOf(GTECompareResult r) {
  return static_cast<GTEClass>(r % 6);
}

// What each class of pair asks for.
enum PairAction {
  ACT_NONE,
  ACT_RESOLVE_GTE,   // both entries get the GTE's value
  ACT_RESOLVE_RGTE,  // both entries get the RGTE's value
  ACT_RESOLVE_ZERO,  // both entries get 0
  ACT_DUPLICATE,     // a reference of a duplicated grain, resolved after the walk
  ACT_CORRUPT,       // an entry that cannot be repaired
  ACT_UNDECIDABLE,   // nothing tells which entry is right
};

struct PairRule {
  PairAction action;
  Bool marksRGTE;  // the first pass marks the RGTE's grain as referenced (besides
                   // the GTE's grain of every pair whose GTE is of class G or E)
  Bool isDupGTE;   // duplicates: the GTE is the duplicate reference
  uint32 resolvePriority;
};

// Indexed by GTECompareResult.
const PairRule kPairRules[GTECOMPARE_SAFETYCHECK] = {
    {ACT_NONE, FALSE, FALSE, 0},          // GG
    {ACT_RESOLVE_GTE, FALSE, FALSE, 0},   // GZ
    {ACT_RESOLVE_GTE, TRUE, FALSE, 0},    // GE
    {ACT_RESOLVE_GTE, FALSE, FALSE, 0},   // GD
    {ACT_RESOLVE_GTE, FALSE, FALSE, 0},   // GX
    {ACT_UNDECIDABLE, TRUE, FALSE, 0},    // GG2
    {ACT_RESOLVE_RGTE, TRUE, FALSE, 0},   // ZG
    {ACT_NONE, FALSE, FALSE, 0},          // ZZ
    {ACT_RESOLVE_GTE, TRUE, FALSE, 0},    // ZE
    {ACT_DUPLICATE, FALSE, FALSE, 1},     // ZD
    {ACT_RESOLVE_GTE, FALSE, FALSE, 0},   // ZX
    {ACT_NONE, FALSE, FALSE, 0},          // INVALID
    {ACT_RESOLVE_RGTE, TRUE, FALSE, 0},   // EG
    {ACT_RESOLVE_RGTE, FALSE, FALSE, 0},  // EZ
    {ACT_RESOLVE_ZERO, FALSE, FALSE, 0},  // EE
    {ACT_DUPLICATE, TRUE, FALSE, 3},      // ED
    {ACT_CORRUPT, FALSE, FALSE, 0},       // EX
    {ACT_CORRUPT, FALSE, FALSE, 0},       // EE2
    {ACT_RESOLVE_RGTE, TRUE, FALSE, 0},   // DG
    {ACT_DUPLICATE, FALSE, TRUE, 1},      // DZ
    {ACT_DUPLICATE, FALSE, TRUE, 3},      // DE
    {ACT_DUPLICATE, FALSE, TRUE, 0},      // DD
    {ACT_DUPLICATE, FALSE, TRUE, 2},      // DX
    {ACT_UNDECIDABLE, FALSE, FALSE, 4},   // DD2: duplicates on both sides
    {ACT_RESOLVE_RGTE, TRUE, FALSE, 0},   // XG
    {ACT_RESOLVE_RGTE, FALSE, FALSE, 0},  // XZ
    {ACT_CORRUPT, TRUE, FALSE, 0},        // XE
    {ACT_DUPLICATE, FALSE, FALSE, 2},     // XD
    {ACT_CORRUPT, FALSE, FALSE, 0},       // XX
    {ACT_CORRUPT, FALSE, FALSE, 0},       // XX2
};

void SparseCheckerMarkBitmap(SparseExtent *extent, SparseCheckState *state, uint32 value) {
  uint32 grain = SparseCheckerGrainNr(extent, value);
  if (Bitmap_Set(state->presentBM, grain, 1)) {
    Log(SPARSECHK "[%s] Grain #%d @%d is pointed to by multiple GTEs\n", NameOf(extent), (int)grain,
        (int)value);
    (void)Bitmap_Set(state->duplicateBM, grain, 1);
  }
}

}  // namespace

void SparseCheckerAddToResolutionList(SparseExtent *extent, SparseCheckState *state, uint32 gd,
                                      uint32 gt, uint32 value) {
  Log(SPARSECHK "[%s] Resolving [%d][%d] = %d\n", NameOf(extent), (int)gd, (int)gt, (int)value);
  state->resolutionList.push_back({gd, gt, value});
}

namespace {

void SparseCheckerAddToCorruptList(SparseExtent *extent, SparseCheckState *state, uint32 gd,
                                   uint32 gt, GTECompareResult r) {
  Bool low = (r == EX || r == EE2 || r == XE) && !Unclean(extent);
  state->corruptList.push_back({gd, gt, low});
}

void SparseCheckerAddToOrphanList(SparseCheckState *state, uint32 grainNr) {
  state->orphanList.push_back({grainNr});
  state->numOrphans++;
}

// Files the node under the grain of its duplicate side, before the nodes
// of the same priority already there.
void SparseCheckerAddToDupList(SparseExtent *extent, SparseCheckState *state,
                               const DuplicateNode &node) {
  uint32 grain = SparseCheckerGrainNr(extent, node.isDupGTE ? node.gte : node.rgte);
  size_t i = 0;
  while (i < state->dupListGrainNr.size() && state->dupListGrainNr[i] != grain) {
    i++;
  }
  if (i == state->dupListGrainNr.size()) {
    state->dupListGrainNr.push_back(grain);
    state->dupLists.emplace_back();
    state->numDupLists++;
  }
  std::vector<DuplicateNode> &list = state->dupLists[i];
  auto at = std::find_if(list.begin(), list.end(), [&](const DuplicateNode &n) {
    return n.resolvePriority >= node.resolvePriority;
  });
  list.insert(at, node);
}

// What a pair's class asks for: a resolution, a duplicate, a corrupt
// entry, or nothing.
void Act(SparseExtent *extent, SparseCheckState *state, uint32 gd, uint32 gt, uint32 gte,
         uint32 rgte, GTECompareResult r) {
  const PairRule &rule = kPairRules[r];
  switch (rule.action) {
    case ACT_NONE:
      break;
    case ACT_RESOLVE_GTE:
    case ACT_RESOLVE_RGTE:
    case ACT_RESOLVE_ZERO: {
      uint32 value = rule.action == ACT_RESOLVE_GTE    ? gte
                     : rule.action == ACT_RESOLVE_RGTE ? rgte
                                                       : SPARSE_GTE_EMPTY;
      SparseCheckerAddToResolutionList(extent, state, gd, gt, value);
      break;
    }
    case ACT_DUPLICATE:
      SparseCheckerAddToDupList(extent, state,
                                {gd, gt, gte, rgte, rule.isDupGTE, rule.resolvePriority, r});
      break;
    case ACT_CORRUPT:
      SparseCheckerAddToCorruptList(extent, state, gd, gt, r);
      break;
    case ACT_UNDECIDABLE:
      // Two different grains in one pair, or a pair both of whose grains
      // have other references.
      Log(SPARSECHK "[%s] Cannot tell which of [%d][%d] %d/%d is right.\n", NameOf(extent), (int)gd,
          (int)gt, (int)gte, (int)rgte);
      Undecidable(extent, state);
      break;
  }
}

// Logs a pair in error and sets the flags it deserves.
void NoteError(SparseExtent *extent, SparseCheckState *state, uint32 gd, uint32 gt, uint32 gte,
               uint32 rgte, GTECompareResult r) {
  if (r == GG || r == ZZ) {
    return;
  }
  Log(SPARSECHK "[%s] GT Error (%s): [%d][%d] %d/%d\n", NameOf(extent), GTECompareResultString[r],
      (int)gd, (int)gt, (int)gte, (int)rgte);
  // The mismatches an interrupted write leaves behind.
  Bool interrupted = Unclean(extent) && (r == GZ || r == ZG || r == ZE || r == EZ || r == EE);
  SetNeedsRepair(state, !interrupted);
}

DiskLibError SparseCheckerCompareHandlerClassify(SparseExtent *extent, SparseCheckState *state,
                                                 uint32 gd, uint32 gt, uint32 gte, uint32 rgte,
                                                 GTECompareResult r) {
  if (!HasRedundancy(extent)) {
    // The redundant tables are expected to hold nothing.
    if (RGTEClassOf(r) != GTE_CLASS_Z) {
      Log(SPARSECHK "[%s] Non-zero RGTE[%d][%d]=%d\n", NameOf(extent), (int)gd, (int)gt, (int)rgte);
      state->rgtNotZero = TRUE;
      SetNeedsRepair(state, TRUE);
    }
    GTEClass c = GTEClassOf(r);
    r = Pair(c, c);
  }
  NoteError(extent, state, gd, gt, gte, rgte, r);
  Act(extent, state, gd, gt, gte, rgte, r);
  return Success();
}

// The class a pair of a file without redundant metadata is judged by: its
// GTE's alone.
GTECompareResult InUse(const SparseExtent *extent, GTECompareResult r) {
  if (HasRedundancy(extent)) {
    return r;
  }
  GTEClass c = GTEClassOf(r);
  return Pair(c, c);
}

// Whether the grains at two places hold the same bytes.
DiskLibError SameGrains(SparseExtent *extent, uint32 a, uint32 b, Bool *same) {
  uint64 bytes = extent->header->grainSize * DISKLIB_SECTOR_SIZE;
  DiskLibAlignedBlock one(bytes);
  DiskLibAlignedBlock two(bytes);
  DiskLibError err = SparseUtil_RWBlock(extent->aioHandle, bytes, FALSE, one.get(),
                                        (uint64)a * DISKLIB_SECTOR_SIZE);
  if (DiskLib_IsSuccess(err)) {
    err = SparseUtil_RWBlock(extent->aioHandle, bytes, FALSE, two.get(),
                             (uint64)b * DISKLIB_SECTOR_SIZE);
  }
  *same = DiskLib_IsSuccess(err) && memcmp(one.get(), two.get(), bytes) == 0;
  return err;
}

DiskLibError SparseCheckerCompareHandlerGenerateBitmapsAndClassify(SparseExtent *extent,
                                                                   SparseCheckState *state,
                                                                   uint32 gd, uint32 gt, uint32 gte,
                                                                   uint32 rgte,
                                                                   GTECompareResult r) {
  if (r == GG2 && HasRedundancy(extent)) {
    // A grain moved to another place, interrupted between its two table
    // writes: both places still hold the same bytes, and the primary table
    // (written first) is kept.
    Bool same = FALSE;
    DiskLibError err = SameGrains(extent, gte, rgte, &same);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
    if (same) {
      SparseCheckerMarkBitmap(extent, state, gte);
      GTECompareResult now = SparseCheckerCompareGTEtoRGTE(extent, state->duplicateBM, gte, gte);
      NoteError(extent, state, gd, gt, gte, rgte, GG2);
      if (now == GG) {
        SparseCheckerAddToResolutionList(extent, state, gd, gt, gte);
      } else {
        Act(extent, state, gd, gt, gte, gte, now);
      }
      return Success();
    }
  }
  GTECompareResult before = InUse(extent, r);
  GTEClass gteClass = GTEClassOf(before);
  if (gteClass == GTE_CLASS_G || gteClass == GTE_CLASS_E) {
    SparseCheckerMarkBitmap(extent, state, gte);
  }
  if (kPairRules[before].marksRGTE) {
    SparseCheckerMarkBitmap(extent, state, rgte);
  }
  GTECompareResult after = SparseCheckerCompareGTEtoRGTE(extent, state->duplicateBM, gte, rgte);
  return SparseCheckerCompareHandlerClassify(extent, state, gd, gt, gte, rgte, after);
}

// The duplicate side of a node turned into `c`; a DD node turns both.
GTECompareResult Turned(const DuplicateNode &n, GTEClass c) {
  if (n.cmpResult == DD) {
    return Pair(c, c);
  }
  return n.isDupGTE ? Pair(c, RGTEClassOf(n.cmpResult)) : Pair(GTEClassOf(n.cmpResult), c);
}

// In each list the references of the lowest priority win (they keep the
// grain), the others lose theirs. Losers are classified again first, then
// the winners, each of which gets a copy of the grain of its own.
void ResolveDuplicates(SparseExtent *extent, SparseCheckState *state) {
  std::vector<const DuplicateNode *> winners;
  for (size_t i = 0; i < state->dupLists.size(); i++) {
    const std::vector<DuplicateNode> &list = state->dupLists[i];
    uint32 best = list.front().resolvePriority;
    size_t numBest = 0;
    while (numBest < list.size() && list[numBest].resolvePriority == best) {
      numBest++;
    }
    if (numBest > 1) {
      Log(SPARSECHK "[%s] Grain #%d: %d references tie for it.\n", NameOf(extent),
          (int)state->dupListGrainNr[i], (int)numBest);
      Undecidable(extent, state);
      continue;
    }
    for (size_t k = 1; k < list.size(); k++) {
      const DuplicateNode &n = list[k];
      GTECompareResult r = Turned(n, GTE_CLASS_X);
      NoteError(extent, state, n.gdIndex, n.gtIndex, n.gte, n.rgte, r);
      Act(extent, state, n.gdIndex, n.gtIndex, n.gte, n.rgte, r);
    }
    winners.push_back(&list.front());
  }
  for (const DuplicateNode *n : winners) {
    GTECompareResult r = Turned(*n, GTE_CLASS_G);
    NoteError(extent, state, n->gdIndex, n->gtIndex, n->gte, n->rgte, r);
    uint32 grain = n->isDupGTE ? n->gte : n->rgte;
    Log(SPARSECHK "[%s] Giving [%d][%d] a copy of grain @%d\n", NameOf(extent), (int)n->gdIndex,
        (int)n->gtIndex, (int)grain);
    state->copyList.push_back({n->gdIndex, n->gtIndex, grain});
  }
}

// Whether a descriptor or metadata area [offset, offset + size) is
// possible in a file of `lastSector` sectors.
Bool AreaFits(uint64 offset, uint64 size, uint64 lastSector) {
  return offset >= 1 && offset < lastSector && offset + size >= 1 && offset + size < lastSector;
}

// Steps 4 to 11: the header. FALSE when the layout is unusable and the
// deeper checks must not run.
Bool CheckHeader(SparseExtent *extent, SparseCheckState *state) {
  const SparseExtentHeader *h = extent->header;
  const char *name = NameOf(extent);
  Bool stop = FALSE;
  if ((h->flags & SPARSE_FLAG_LINE_CHECK) &&
      (h->singleEndLineChar != SPARSE_SINGLE_END_LINE_CHAR ||
       h->nonEndLineChar != SPARSE_NON_END_LINE_CHAR ||
       h->doubleEndLineChar1 != SPARSE_DOUBLE_END_LINE_CHAR1 ||
       h->doubleEndLineChar2 != SPARSE_DOUBLE_END_LINE_CHAR2)) {
    Log(SPARSECHK "[%s] The file appears to have been copied in text mode, with newline "
                  "conversion.\n",
        name);
    state->invalidNewline = TRUE;
    DiskLibConsistencyError *c = state->cErr;
    c->needsRepair = c->unrepairable = c->tooManyErrors = TRUE;
    return FALSE;
  }
  const uint32 knownFlags =
      SPARSE_FLAG_LINE_CHECK | SPARSE_FLAG_REDUNDANT | MAGIC_GTE | SPARSE_FLAG_COMPRESSED;
  if (h->flags & ~knownFlags) {
    Log(SPARSECHK "[%s] Unknown flags: %08x -ok\n", name, h->flags);
  }
  if ((h->flags & SPARSE_FLAG_COMPRESSED) && h->compressAlgorithm == DISKLIB_COMP_NONE) {
    Log(SPARSECHK "[%s] Compressed flag set but extent not compressed\n", name);
    state->notReallyCompressed = TRUE;
    SetNeedsRepair(state, FALSE);
  }
  if (h->capacity >= ((uint64)1 << 32)) {
    Log(SPARSECHK "[%s] Invalid capacity: %lld\n", name, (long long)h->capacity);
    SetAllFour(state, &stop);
  }
  if (h->grainSize < 8 || !IsPowerOfTwo(h->grainSize)) {
    Log(SPARSECHK "[%s] Invalid grainsize: %lld\n", name, (long long)h->grainSize);
    state->invalidGrainSize = TRUE;
    SetAllFour(state, &stop);
  }
  Bool noDescriptor = h->descriptorOffset == 0 && h->descriptorSize == 0;
  if (!noDescriptor && (h->descriptorOffset == 0 || h->descriptorSize == 0 ||
                        !AreaFits(h->descriptorOffset, h->descriptorSize, extent->lastSector))) {
    Log(SPARSECHK "[%s] Invalid descriptor offset (%lld) or size (%lld)\n", name,
        (long long)h->descriptorOffset, (long long)h->descriptorSize);
    state->invalidDescOffsetOrSize = TRUE;
    DiskLibConsistencyError *c = state->cErr;
    c->needsRepair = c->scary = c->unrepairable = TRUE;
  }
  if (h->numGTEsPerGT != 0 && !IsPowerOfTwo(h->numGTEsPerGT)) {
    Log(SPARSECHK "[%s] Invalid numGTEsPerGT %d\n", name, (int)h->numGTEsPerGT);
    state->invalidNumGTEsPerGT = TRUE;
    SetAllFour(state, &stop);
  }
  uint64 m = SparseUtil_GrainMetadataSizeInSectorsFromExtent(extent, TRUE);
  if (!AreaFits(h->rgdOffset, m, extent->lastSector)) {
    Log(SPARSECHK "[%s] Invalid rgdOffset %lld\n", name, (long long)h->rgdOffset);
    state->invalidRGDOffset = TRUE;
    SetAllFour(state, &stop);
  }
  if (!AreaFits(h->gdOffset, m, extent->lastSector)) {
    Log(SPARSECHK "[%s] Invalid gdOffset %lld\n", name, (long long)h->gdOffset);
    state->invalidGDOffset = TRUE;
    SetAllFour(state, &stop);
  }
  return !stop;
}

// Whether `gde` can be a table that an on-demand writer appended: on a
// grain boundary among the grains (anywhere among the records of a
// compressed extent), inside the file.
Bool IsAppendedTable(const SparseExtent *extent, uint64 gde) {
  const SparseExtentHeader *h = extent->header;
  return gde >= h->overHead && (IsCompressed(extent) || (gde - h->overHead) % h->grainSize == 0) &&
         gde + SparseCheckerAppendedTableSectors(extent) <= extent->lastSector;
}

// Whether table i's layout places (both copies) lie inside the metadata
// that creation reserves, and hold only zeros there.
DiskLibError ReservedAndEmpty(SparseExtent *extent, uint32 i, Bool *empty) {
  uint64 gtSectors = SparseUtil_GTSizeInSectors(extent->header->numGTEsPerGT);
  *empty = FALSE;
  for (Bool redundant : {FALSE, TRUE}) {
    if (SparseCheckerLayoutGDE(extent, redundant, i) + gtSectors > extent->header->overHead) {
      return Success();
    }
  }
  DiskLibAlignedBlock gt(gtSectors * DISKLIB_SECTOR_SIZE);
  DiskLibAlignedBlock rgt(gtSectors * DISKLIB_SECTOR_SIZE);
  DiskLibError err = SparseCheckerRWTables(extent, FALSE, FALSE, i, 1, gt.get());
  if (DiskLib_IsSuccess(err)) {
    err = SparseCheckerRWTables(extent, FALSE, TRUE, i, 1, rgt.get());
  }
  size_t bytes = gtSectors * DISKLIB_SECTOR_SIZE;
  *empty = DiskLib_IsSuccess(err) && gt.get()[0] == 0 && rgt.get()[0] == 0 &&
           memcmp(gt.get(), gt.get() + 1, bytes - 1) == 0 &&
           memcmp(rgt.get(), rgt.get() + 1, bytes - 1) == 0;
  return err;
}

// Step 13's first part: both directories against their layout values.
// Besides the layout, a directory entry may say that its table does not
// exist yet (both copies 0) or, in a file without redundant metadata, point
// at a table that an on-demand writer appended among the grains: neither
// is an error. Repair rewrites an entry only when one of its two copies
// still holds its layout value: a directory whose two copies both differ
// from the layout was laid out by another writer (or lost both copies),
// and rewriting it would point the tables at whatever lies there.
DiskLibError CheckDirectories(SparseExtent *extent, SparseCheckState *state) {
  const char *name = NameOf(extent);
  uint32 numGDEs = (uint32)SparseUtil_NumGDEsFromExtent(extent);
  std::vector<uint32> &gd = state->gdRead;
  std::vector<uint32> &rgd = state->rgdRead;
  gd.assign(numGDEs, 0);
  rgd.assign(numGDEs, 0);
  DiskLibError err = SparseUtil_RWGD(extent, FALSE, FALSE, gd.data());
  if (!DiskLib_IsSuccess(err)) {
    Warning(SPARSECHK "[%s] Couldn't read GD\n", name);
    return err;
  }
  err = SparseUtil_RWGD(extent, FALSE, TRUE, rgd.data());
  if (!DiskLib_IsSuccess(err)) {
    Warning(SPARSECHK "[%s] Couldn't read RGD\n", name);
    return err;
  }
  state->gtAt.assign(numGDEs, 0);
  state->rgtAt.assign(numGDEs, 0);
  state->rewriteGDE.assign(numGDEs, 0);
  for (uint32 i = 0; i < numGDEs; i++) {
    uint64 wantGD = SparseCheckerLayoutGDE(extent, FALSE, i);
    uint64 wantRGD = SparseCheckerLayoutGDE(extent, TRUE, i);
    Bool gdOk = gd[i] == wantGD;
    Bool rgdOk = rgd[i] == wantRGD;
    state->gtAt[i] = wantGD;
    state->rgtAt[i] = wantRGD;
    if (gdOk && rgdOk) {
      continue;
    }
    // A table not allocated yet: the entry 0 (in both copies where the
    // copy is kept), unless the table's reserved place holds entries (the
    // directory lost them: repair puts the entry back).
    if (gd[i] == 0 && (!HasRedundancy(extent) || rgd[i] == 0)) {
      Bool empty = FALSE;
      err = ReservedAndEmpty(extent, i, &empty);
      if (!DiskLib_IsSuccess(err)) {
        return err;
      }
      Bool reserved = wantGD + SparseUtil_GTSizeInSectors(extent->header->numGTEsPerGT) <=
                      extent->header->overHead;
      if (empty || !reserved) {
        state->gtAt[i] = state->rgtAt[i] = 0;
        continue;
      }
    } else if (!HasRedundancy(extent) && !gdOk && gd[i] != 0 && IsAppendedTable(extent, gd[i])) {
      // A table its writer appended among the grains; no copy is kept.
      state->gtAt[i] = gd[i];
      state->rgtAt[i] = 0;
      continue;
    }
    Log(SPARSECHK "[%s] Invalid GD or RGD [%d]: %d,%d vs. %d,%d\n", name, (int)i, (int)gd[i],
        (int)rgd[i], (int)wantGD, (int)wantRGD);
    state->gdErrors = TRUE;
    state->rewriteGDE[i] = 1;
    SetNeedsRepair(state, TRUE);
    if (!gdOk && !rgdOk && !(gd[i] == 0 && rgd[i] == 0)) {
      Log(SPARSECHK "[%s] Neither GD nor RGD [%d] holds its place in the layout.\n", name, (int)i);
      Undecidable(extent, state);
    }
  }
  return Success();
}

// Appended tables take grain places: they are referenced, not orphans.
// FALSE (after logging) when two of them share a place.
Bool MarkAppendedTables(SparseExtent *extent, SparseCheckState *state) {
  const SparseExtentHeader *h = extent->header;
  for (size_t i = 0; i < state->gtAt.size(); i++) {
    if (!SparseCheckerTableAppended(extent, state, (uint32)i)) {
      continue;
    }
    uint64 at = state->gtAt[i];
    for (uint64 s = at; s < at + SparseCheckerAppendedTableSectors(extent); s += h->grainSize) {
      if (Bitmap_Set(state->presentBM, SparseCheckerGrainNr(extent, (uint32)s), 1)) {
        Log(SPARSECHK "[%s] The table of GD [%d] shares its place @%lld.\n", NameOf(extent), (int)i,
            (long long)at);
        return FALSE;
      }
    }
  }
  return TRUE;
}

// Whether an appended table lies where the orphan removal would cut and
// cannot move into a hole: repair moves tables of one grain only (a table
// of several grains would need that many holes side by side).
Bool TableStuckInTheCut(const SparseExtent *extent, const SparseCheckState *state) {
  uint64 newEnd = extent->lastSector - (uint64)state->numOrphans * extent->header->grainSize;
  for (size_t i = 0; i < state->gtAt.size(); i++) {
    if (SparseCheckerTableAppended(extent, state, (uint32)i) &&
        state->gtAt[i] + SparseCheckerAppendedTableSectors(extent) > newEnd &&
        SparseCheckerAppendedTableSectors(extent) != extent->header->grainSize) {
      return TRUE;
    }
  }
  return FALSE;
}

uint64 NumGrainPlaces(const SparseExtent *extent) {
  const SparseExtentHeader *h = extent->header;
  return extent->lastSector > h->overHead ? (extent->lastSector - h->overHead) / h->grainSize : 0;
}

Bool AnyFinding(const SparseCheckState *state) {
  return state->cErr->needsRepair || state->numDupLists > 0 || !state->corruptList.empty() ||
         state->numUndecidable > 0;
}

// The grains reserved ahead that a writer stopped before using (write
// order 7, sparseFlush.cc): in a file marked unclean where nothing else
// was found, the grains at its end that nothing points at, when every
// grain that nothing points at is one of them, there are at most
// kSparseReserveAheadGrains of them and they read as zeros. Their number,
// else 0.
uint64 ReservedTail(SparseExtent *extent, const SparseCheckState *state) {
  const SparseExtentHeader *h = extent->header;
  uint64 numGrains = NumGrainPlaces(extent);
  if (!Unclean(extent) || AnyFinding(state)) {
    return 0;
  }
  uint64 n = 0;
  while (n < numGrains && n <= kSparseReserveAheadGrains &&
         !Bitmap_Get(state->presentBM, (uint32)(numGrains - 1 - n))) {
    n++;
  }
  if (n == 0 || n > kSparseReserveAheadGrains) {
    return 0;
  }
  for (uint64 i = 0; i < numGrains - n; i++) {
    if (!Bitmap_Get(state->presentBM, (uint32)i)) {
      return 0;
    }
  }
  uint64 grainBytes = h->grainSize * DISKLIB_SECTOR_SIZE;
  DiskLibAlignedBlock grain(grainBytes);
  for (uint64 i = numGrains - n; i < numGrains; i++) {
    DiskLibError err = SparseUtil_RWBlock(extent->aioHandle, grainBytes, FALSE, grain.get(),
                                          (h->overHead + i * h->grainSize) * DISKLIB_SECTOR_SIZE);
    const uint8 *bytes = grain.get();
    if (!DiskLib_IsSuccess(err) ||
        !std::all_of(bytes, bytes + grainBytes, [](uint8 b) { return b == 0; })) {
      return 0;
    }
  }
  return n;
}

// Grains [first, end) of the file that nothing points at.
void AddOrphans(SparseExtent *extent, SparseCheckState *state, uint64 first, uint64 end) {
  const SparseExtentHeader *h = extent->header;
  for (uint64 i = first; i < end; i++) {
    if (!Bitmap_Get(state->presentBM, (uint32)i)) {
      uint64 at = h->overHead + i * h->grainSize;
      Log(SPARSECHK "[%s] Grain #%d @%lld is orphaned.\n", NameOf(extent), (int)i, (long long)at);
      SparseCheckerAddToOrphanList(state, (uint32)i);
      SetNeedsRepair(state, !Unclean(extent));
    }
  }
}

// The orphans but for grains reserved ahead, whose number it returns (a
// finding after this one makes them orphans again: CheckGrains).
uint64 FindOrphans(SparseExtent *extent, SparseCheckState *state) {
  uint64 numGrains = NumGrainPlaces(extent);
  uint64 tail = ReservedTail(extent, state);
  AddOrphans(extent, state, 0, numGrains - tail);
  return tail;
}

// Step 13: the directories and every entry pair.
DiskLibError CheckGrains(SparseExtent *extent, SparseCheckState *state) {
  const char *name = NameOf(extent);
  DiskLibError err = CheckDirectories(extent, state);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  state->presentBM = Bitmap_CreateEmpty();
  state->duplicateBM = Bitmap_CreateEmpty();
  if (!MarkAppendedTables(extent, state)) {
    Undecidable(extent, state);
  }
  err = SparseCheckerProcessGTECompare(extent, state,
                                       SparseCheckerCompareHandlerGenerateBitmapsAndClassify);
  if (!DiskLib_IsSuccess(err)) {
    Warning(SPARSECHK "[%s] Unable to generate bitmaps and classify\n", name);
    return err;
  }
  uint64 tail = FindOrphans(extent, state);
  ResolveDuplicates(extent, state);
  if (tail > 0 && AnyFinding(state)) {
    // A repair cuts orphans off the end: the reserved grains are orphans
    // like any other there.
    AddOrphans(extent, state, NumGrainPlaces(extent) - tail, NumGrainPlaces(extent));
    tail = 0;
  }
  Bitmap_Free(&state->presentBM);
  if (tail > 0) {
    Log(SPARSECHK "[%s] %d grain(s) reserved ahead at the end of the file\n", name, (int)tail);
    extent->reservedTailFound = tail * extent->header->grainSize;
  }
  if (state->numOrphans > 0) {
    if (!state->corruptList.empty()) {
      // Moving grains into the holes could move them over what a corrupt
      // entry really means.
      Log(SPARSECHK " uncleanShutdown: %d\n", (int)extent->header->uncleanShutdown);
      Log(SPARSECHK "[%s] Orphans beside corrupt entries.\n", name);
      Undecidable(extent, state);
    } else if (TableStuckInTheCut(extent, state)) {
      Log(SPARSECHK "[%s] A grain table lies where the orphans would be cut off.\n", name);
      Undecidable(extent, state);
    } else {
      Log(SPARSECHK "[%s] %d orphan(s) detected\n", name, (int)state->numOrphans);
      state->numOrphansToDelete = state->numOrphans;
    }
  }
  Bitmap_Free(&state->duplicateBM);
  if (!state->corruptList.empty()) {
    Log(SPARSECHK " This is bug 34624.\n");
    state->cErr->unrepairable = TRUE;
  }
  state->cErr = NULL;
  return Success();
}

// Puts back the extent's end of file when the check ends.
class LastSectorGuard {
 public:
  explicit LastSectorGuard(SparseExtent *extent) : extent_(extent), saved_(extent->lastSector) {}
  ~LastSectorGuard() { extent_->lastSector = saved_; }
  LastSectorGuard(const LastSectorGuard &) = delete;
  LastSectorGuard &operator=(const LastSectorGuard &) = delete;

 private:
  SparseExtent *extent_;
  uint64 saved_;
};

// Reads tables first .. first + count - 1 of one copy from where the check
// found them: together when all lie at their layout places, else one by
// one (zeros for a table that does not exist).
DiskLibError ReadTables(SparseExtent *extent, const SparseCheckState *state, Bool redundant,
                        uint32 first, uint32 count, uint8 *buffer) {
  const std::vector<uint64> &at = redundant ? state->rgtAt : state->gtAt;
  Bool layout = TRUE;
  for (uint32 k = 0; k < count; k++) {
    layout = layout && at[first + k] == SparseCheckerLayoutGDE(extent, redundant, first + k);
  }
  if (layout) {
    return SparseCheckerRWTables(extent, FALSE, redundant, first, count, buffer);
  }
  size_t gtBytes = SparseUtil_GTSizeInSectors(extent->header->numGTEsPerGT) * DISKLIB_SECTOR_SIZE;
  for (uint32 k = 0; k < count; k++) {
    uint8 *table = buffer + k * gtBytes;
    memset(table, 0, gtBytes);
    if (at[first + k] != 0) {
      DiskLibError err = SparseUtil_RWBlock(extent->aioHandle, gtBytes, FALSE, table,
                                            at[first + k] * DISKLIB_SECTOR_SIZE);
      if (!DiskLib_IsSuccess(err)) {
        return err;
      }
    }
  }
  return Success();
}

}  // namespace

GTECompareResult SparseCheckerCompareGTEtoRGTE(const SparseExtent *extent, const Bitmap *bitmap,
                                               uint32 gte, uint32 rgte) {
  GTEClass a = ClassOf(extent, bitmap, gte);
  GTEClass b = ClassOf(extent, bitmap, rgte);
  if (a == b && a != GTE_CLASS_Z && gte != rgte) {
    return static_cast<GTECompareResult>(6 * a + 5);
  }
  return Pair(a, b);
}

Bool SparseCheckState::IsEmpty() const {
  return bytesToTruncate == 0 && !notReallyCompressed && !invalidCapacity && !invalidGrainSize &&
         !invalidDescOffsetOrSize && !invalidNumGTEsPerGT && !invalidRGDOffset &&
         !invalidGDOffset && !invalidNewline && !gdErrors && resolutionList.empty() &&
         !rgtNotZero && numOrphansToDelete == 0 && cErr == NULL && presentBM == NULL &&
         duplicateBM == NULL && orphanList.empty() && numOrphans == 0 && numDupLists == 0 &&
         dupListGrainNr.empty() && dupLists.empty() && corruptList.empty() && copyList.empty() &&
         numUndecidable == 0 && bytesPastLastRecord == 0;
}

DiskLibError SparseCheckerCheckDirectories(SparseExtent *extent, SparseCheckState *state) {
  return CheckDirectories(extent, state);
}

uint64 SparseCheckerLayoutGDE(const SparseExtent *extent, Bool redundant, uint32 index) {
  const SparseExtentHeader *h = extent->header;
  uint64 start = redundant ? h->rgdOffset : h->gdOffset;
  return start + SparseUtil_GDSizeInSectorsFromExtent(extent) +
         (uint64)index * SparseUtil_GTSizeInSectors(h->numGTEsPerGT);
}

uint64 SparseCheckerAppendedTableSectors(const SparseExtent *extent) {
  const SparseExtentHeader *h = extent->header;
  uint64 gtSectors = SparseUtil_GTSizeInSectors(h->numGTEsPerGT);
  return (gtSectors + h->grainSize - 1) / h->grainSize * h->grainSize;
}

Bool SparseCheckerTableAppended(const SparseExtent *extent, const SparseCheckState *state,
                                uint32 index) {
  uint64 at = state->gtAt[index];
  return at != 0 && at != SparseCheckerLayoutGDE(extent, FALSE, index);
}

uint32 SparseCheckerGrainNr(const SparseExtent *extent, uint32 value) {
  const SparseExtentHeader *h = extent->header;
  return (uint32)((value - h->overHead) / h->grainSize);
}

DiskLibError SparseCheckerRWTables(SparseExtent *extent, Bool isWrite, Bool redundant, uint32 first,
                                   uint32 count, uint8 *buffer) {
  uint64 gtBytes = SparseUtil_GTSizeInSectors(extent->header->numGTEsPerGT) * DISKLIB_SECTOR_SIZE;
  return SparseUtil_RWBlock(extent->aioHandle, count * gtBytes, isWrite, buffer,
                            SparseCheckerLayoutGDE(extent, redundant, first) * DISKLIB_SECTOR_SIZE);
}

DiskLibError SparseCheckerProcessGTECompare(SparseExtent *extent, SparseCheckState *state,
                                            SparseCheckerHandler handler) {
  const char *name = NameOf(extent);
  uint32 numGDEs = (uint32)state->gtAt.size();
  uint32 n = extent->header->numGTEsPerGT;
  size_t gtBytes = SparseUtil_GTSizeInSectors(n) * DISKLIB_SECTOR_SIZE;
  uint32 perRead = std::min<uint32>(kTablesPerRead, numGDEs);
  DiskLibAlignedBlock gts(perRead * gtBytes);
  DiskLibAlignedBlock rgts(perRead * gtBytes);
  for (uint32 d = 0; d < numGDEs; d += perRead) {
    uint32 count = std::min(perRead, numGDEs - d);
    DiskLibError err = ReadTables(extent, state, FALSE, d, count, gts.get());
    if (!DiskLib_IsSuccess(err)) {
      Warning(SPARSECHK "[%s] Couldn't read GT\n", name);
      return err;
    }
    err = ReadTables(extent, state, TRUE, d, count, rgts.get());
    if (!DiskLib_IsSuccess(err)) {
      Warning(SPARSECHK "[%s] Couldn't read RGT\n", name);
      return err;
    }
    for (uint32 k = 0; k < count; k++) {
      for (uint32 j = 0; j < n; j++) {
        size_t at = k * gtBytes + (size_t)j * SPARSE_GTE_SIZE;
        uint32 gte = ByteOrder_GetLE32(gts.get() + at);
        uint32 rgte = ByteOrder_GetLE32(rgts.get() + at);
        GTECompareResult r = SparseCheckerCompareGTEtoRGTE(extent, state->duplicateBM, gte, rgte);
        err = handler(extent, state, d + k, j, gte, rgte, r);
        if (!DiskLib_IsSuccess(err)) {
          return err;
        }
      }
    }
  }
  return Success();
}

DiskLibError SparseChecker_Check(SparseExtent *extent, DiskLibConsistencyError *cErr,
                                 void **results) {
  *results = NULL;
  if (diskLibMiscOptions.disableSparseChecker) {
    Warning(SPARSECHK " Sparse checker has been disabled\n");
    return Success();
  }
  const SparseExtentHeader *h = extent->header;
  Bool compressed = IsCompressed(extent);
  if (compressed) {
    // Its grains are records of their own lengths, not whole grains: only
    // the header, the directories and the entries with their records are
    // checked.
    Log(SPARSECHK " Sparse checker not applicable to compressed disks\n");
  }
  auto state = std::make_unique<SparseCheckState>();
  state->cErr = cErr;
  uint64 size = 0;
  AIOMgrError aerr = AIOMgr_GetSize(extent->aioHandle, &size);
  if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS) {
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  extent->reservedTailFound = 0;
  LastSectorGuard guard(extent);
  // The file as whole grains; what lies beyond the last one is excess. A
  // grain size of 0 counts whole sectors (it is reported invalid below).
  // Compressed records end anywhere: the check of their entries finds what
  // lies past the last one.
  uint64 unit = h->grainSize != 0 && !compressed ? h->grainSize : 1;
  extent->lastSector = size / DISKLIB_SECTOR_SIZE / unit * unit;
  if (!compressed) {
    state->bytesToTruncate = size - extent->lastSector * DISKLIB_SECTOR_SIZE;
  }
  if (state->bytesToTruncate != 0) {
    Log(SPARSECHK "[%s] %lld excess bytes at end of file\n", NameOf(extent),
        (long long)state->bytesToTruncate);
    SetNeedsRepair(state.get(), FALSE);
  }
  if (CheckHeader(extent, state.get())) {
    DiskLibError err = compressed ? SparseCheckerCheckCompressed(extent, state.get())
                                  : CheckGrains(extent, state.get());
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
  }
  if (!state->IsEmpty()) {
    *results = state.release();
  }
  return Success();
}

void SparseChecker_CheckResultsFree(void *results) {
  delete static_cast<SparseCheckState *>(results);
}
