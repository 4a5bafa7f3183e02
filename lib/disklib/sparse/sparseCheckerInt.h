// The findings of the current-format consistency checker, shared by its
// check and its repair.
//
// Grain numbers count grains from the header's overHead: grain n lies at
// sector overHead + n x grainSize.
#ifndef SPARSE_CHECKER_INT_H
#define SPARSE_CHECKER_INT_H

#include <vector>

#include "bitmap.h"
#include "sparseChecker.h"
#include "sparseExtent.h"

#define SPARSECHK "DISKLIB-SPARSECHK: "

// The class of one entry value.
enum GTEClass {
  GTE_CLASS_G = 0,  // a grain inside the file, none of the others
  GTE_CLASS_Z = 1,  // 0 (unallocated) or 1 (zero grain)
  GTE_CLASS_E = 2,  // beyond the last whole grain of the file
  GTE_CLASS_D = 3,  // a grain known to have several references
  GTE_CLASS_X = 4,  // not a grain boundary, or inside the metadata
};

// The class of an entry pair: 6 x class(GTE) + class(RGTE); a pair of one
// class with different values takes the sixth column (GG2, EE2, DD2, XX2).
enum GTECompareResult {
  GG = 0,
  GZ = 1,
  GE = 2,
  GD = 3,
  GX = 4,
  GG2 = 5,
  ZG = 6,
  ZZ = 7,
  ZE = 8,
  ZD = 9,
  ZX = 10,
  INVALID = 11,
  EG = 12,
  EZ = 13,
  EE = 14,
  ED = 15,
  EX = 16,
  EE2 = 17,
  DG = 18,
  DZ = 19,
  DE = 20,
  DD = 21,
  DX = 22,
  DD2 = 23,
  XG = 24,
  XZ = 25,
  XE = 26,
  XD = 27,
  XX = 28,
  XX2 = 29,
  GTECOMPARE_SAFETYCHECK = 30,
};

extern const char *const GTECompareResultString[GTECOMPARE_SAFETYCHECK];

// An entry pair to rewrite: both tables get newValue.
struct ResolutionNode {
  uint32 gdIndex;
  uint32 gtIndex;
  uint32 newValue;
};

struct OrphanNode {
  uint32 grainNr;
};

// One reference of a grain that several entries point to.
struct DuplicateNode {
  uint32 gdIndex;
  uint32 gtIndex;
  uint32 gte;
  uint32 rgte;
  Bool isDupGTE;  // the GTE is the duplicate reference; else the RGTE
  uint32 resolvePriority;
  GTECompareResult cmpResult;
};

struct CorruptNode {
  uint32 gdIndex;
  uint32 gtIndex;
  Bool lowHoleMatchProbability;
};

// An entry pair that keeps pointing at a grain another entry points to as
// well: repair gives it a copy of that grain of its own.
struct GrainCopyNode {
  uint32 gdIndex;
  uint32 gtIndex;
  uint32 grain;  // the entry value (file sector) to copy
};

struct SparseCheckState {
  uint64 bytesToTruncate = 0;
  Bool notReallyCompressed = FALSE;
  Bool invalidCapacity = FALSE;
  Bool invalidGrainSize = FALSE;
  Bool invalidDescOffsetOrSize = FALSE;
  Bool invalidNumGTEsPerGT = FALSE;
  Bool invalidRGDOffset = FALSE;
  Bool invalidGDOffset = FALSE;
  Bool invalidNewline = FALSE;
  Bool gdErrors = FALSE;
  std::vector<ResolutionNode> resolutionList;  // in the order found; applied newest first
  Bool rgtNotZero = FALSE;
  int32 numOrphansToDelete = 0;
  DiskLibConsistencyError *cErr = NULL;  // only while checking
  Bitmap *presentBM = NULL;
  Bitmap *duplicateBM = NULL;
  std::vector<OrphanNode> orphanList;  // ascending
  int32 numOrphans = 0;
  int32 numDupLists = 0;
  std::vector<uint32> dupListGrainNr;
  std::vector<std::vector<DuplicateNode>> dupLists;  // each by ascending priority
  std::vector<CorruptNode> corruptList;
  std::vector<GrainCopyNode> copyList;
  // Cases the checker cannot decide (two different grains in a pair,
  // references that tie for one grain, orphans beside corrupt entries):
  // the extent is unrepairable.
  int32 numUndecidable = 0;
  // A compressed extent: bytes of the file past the end of its last
  // record, which repair cuts once the tables are mended.
  uint64 bytesPastLastRecord = 0;
  void *repairData = NULL;  // the repair's own, while it walks the tables
  void *walkData = NULL;    // the compressed check's own, while it walks them
  // Both directories as read, and where each table is read from: its
  // layout place; 0 for a table not allocated yet (read as zeros); or, in a
  // file without redundant metadata, a table that its writer appended among
  // the grains. Not findings: every checked extent has them.
  std::vector<uint32> gdRead;
  std::vector<uint32> rgdRead;
  std::vector<uint64> gtAt;
  std::vector<uint64> rgtAt;
  std::vector<uint8> rewriteGDE;  // entries repair sets back to their layout values

  ~SparseCheckState() {
    Bitmap_Free(&presentBM);
    Bitmap_Free(&duplicateBM);
  }
  // Whether nothing at all was found.
  Bool IsEmpty() const;
};

// The walk over every entry pair, tables read from their layout positions
// 32 at a time. A handler's failure stops the walk and is returned.
typedef DiskLibError (*SparseCheckerHandler)(SparseExtent *extent, SparseCheckState *state,
                                             uint32 gdIndex, uint32 gtIndex, uint32 gte,
                                             uint32 rgte, GTECompareResult cmp);
[[nodiscard]] DiskLibError SparseCheckerProcessGTECompare(SparseExtent *extent,
                                                          SparseCheckState *state,
                                                          SparseCheckerHandler handler);

// The class of the pair (gte, rgte); entries of grains set in `bitmap` (or
// NULL) are of class D.
GTECompareResult SparseCheckerCompareGTEtoRGTE(const SparseExtent *extent, const Bitmap *bitmap,
                                               uint32 gte, uint32 rgte);
// Where table `index` of the primary (or redundant) copy lies by the layout.
uint64 SparseCheckerLayoutGDE(const SparseExtent *extent, Bool redundant, uint32 index);
// Reads or writes `count` tables of one copy from table `first` on, at
// their layout places (where they lie back to back); each takes whole
// sectors in `buffer`.
[[nodiscard]] DiskLibError SparseCheckerRWTables(SparseExtent *extent, Bool isWrite, Bool redundant,
                                                 uint32 first, uint32 count, uint8 *buffer);
// Sectors that a table appended among the grains takes: whole grains.
uint64 SparseCheckerAppendedTableSectors(const SparseExtent *extent);
// Whether table `index` is one that its writer appended among the grains
// (it lies neither at its layout place nor nowhere).
Bool SparseCheckerTableAppended(const SparseExtent *extent, const SparseCheckState *state,
                                uint32 index);
// Grain number of an entry value.
uint32 SparseCheckerGrainNr(const SparseExtent *extent, uint32 value);

// needsRepair, and scary when asked.
void SparseCheckerSetNeedsRepair(SparseCheckState *state, Bool scary);
// Notes that repair writes `value` into both entries (gd, gt).
void SparseCheckerAddToResolutionList(SparseExtent *extent, SparseCheckState *state, uint32 gd,
                                      uint32 gt, uint32 value);
// Both directories against their layout places; sets where each table is
// read from (step 13's first part).
[[nodiscard]] DiskLibError SparseCheckerCheckDirectories(SparseExtent *extent,
                                                         SparseCheckState *state);
// The entries of a compressed extent, whose grains are records of their
// own lengths (sparseCheckerCompressed.cc). extent->lastSector is the
// file's whole sectors while it runs.
[[nodiscard]] DiskLibError SparseCheckerCheckCompressed(SparseExtent *extent,
                                                        SparseCheckState *state);

#endif
