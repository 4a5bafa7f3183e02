// The maintenance slots of sparse extents: defragment and shrink (through a
// copy, or in place), releasing the grains of chosen chunks, and the
// queries that report fragmentation, the work an operation needs and which
// chunks hold data.
#ifndef SPARSE_MAINT_H
#define SPARSE_MAINT_H

#include <vector>

#include "bitvector.h"
#include "progress.h"
#include "sparseExtent.h"

// One allocated grain: its entry and the file sector its data starts at.
struct GrainInfo {
  uint32 gdIndex;
  uint32 gtIndex;
  uint32 offset;
};

struct LookupInfo {
  std::vector<GrainInfo> guestOrder;  // directory and table order
  std::vector<GrainInfo> hostOrder;   // by offset, ascending
  uint32 numGrains;
  uint64 firstGrainOffset;  // the smallest offset
};

// Every entry of 2 or more (the cached tables as they stand).
[[nodiscard]] DiskLibError SparseExtentLookupInfoInit(SparseExtent *extent, LookupInfo *info);
void SparseExtentLookupInfoFree(LookupInfo *info);
// The n-th grain in host order.
const GrainInfo *SparseExtentGetGrainByNumber(const LookupInfo *info, uint32 n);

/*
 * The extent slots.
 */
// Copies the extent into a new file in logical grain order and puts the
// copy in its place. Counts capacity x 512 bytes off `cr` when done;
// answers DISKLIBERR_ASYNC.
DiskLibError SparseExtentDefragment(DiskLibObject *extent, CompletionRecord *cr,
                                    ProgressRecord *progress);
// SHRINK_IN_PLACE (a current-format base extent): moves grains from the end
// of the file into the places of zero grains and cuts the file; SHRINK_COPY
// and SHRINK_DEFAULT: the copy without its zero grains. Counts capacity x
// 512 bytes off `cr` and answers DISKLIBERR_ASYNC, or returns an error
// without counting.
DiskLibError SparseExtentShrink(DiskLibObject *extent, CompletionRecord *cr,
                                ProgressRecord *progress, Bool isChild, ShrinkMode mode);
// Releases every grain whose first chunk of `chunkSize` sectors (counted
// from disk sector 0) is set in `bv`, then compacts the file. Synchronous.
DiskLibError SparseExtentInvalidateSectorChunks(DiskLibObject *extent, uint64 chunkSize,
                                                ProgressRecord *progress, BitVector *bv);
// Sets in `bv` the chunks of `chunkSize` sectors (0: the grain size) that
// hold allocated grains; *overhead (when not NULL) the metadata sectors.
DiskLibError SparseExtentGetAllocatedSectorChunks(DiskLibObject *extent, uint64 chunkSize,
                                                  BitVector *bv, uint64 *overhead);
// Allocated grains, and those of them whose next table neighbour is
// allocated but not file-contiguous (0 for a compressed extent). A failed
// walk reports 0 and 0 with its error.
DiskLibError SparseExtentGetFragmentation(DiskLibObject *extent, uint32 *fragmented,
                                          uint32 *allocated);
// The sectors an operation has to go through. FALSE when they cannot be
// learnt (the file size or the tables cannot be read).
Bool SparseExtentGetWorkNeeded(WorkOperation op, DiskLibObject *extent, uint64 *sectors);

/*
 * Shared by the maintenance files.
 */
// Reads or writes one grain's worth of bytes at `fileSector` through the
// extent's cipher with the IV of `ivSector`, waiting for the transfer.
[[nodiscard]] DiskLibError SparseExtentTransferGrain(SparseExtent *extent, Bool isWrite,
                                                     uint8 *buffer, uint64 fileSector,
                                                     uint64 ivSector);
// Makes sure table gd is in the table cache (read synchronously).
[[nodiscard]] DiskLibError SparseExtentCacheTable(SparseExtent *extent, uint32 gd);
// The in-place shrink: zero grains are released, grains from the end of the
// file take their places, and the file is cut. Synchronous.
[[nodiscard]] DiskLibError SparseExtentInPlaceShrink(SparseExtent *extent,
                                                     ProgressRecord *progress);
// Writes every changed table, waits, and syncs the file: what is released
// or moved so far is on the disk.
[[nodiscard]] DiskLibError SparseExtentTablesToDisk(SparseExtent *extent);

#endif
