// Maintenance of whole open disks: combining links, space estimates, the
// chunks that links hold data for, shrinking, defragmenting, fragmentation,
// re-keying, the performance hints, the generation-file forwarders and the
// last file that could not be opened.
//
// Link ranges: `linkOffsetFromBottom` counts positions in the chain from
// the handle's own, newest link (0) towards the base; a range of `numLinks`
// ends at the link nearest the base, which a combine merges into.
//
// Unless stated otherwise an operation fails with DISKLIBERR_NOINIT before
// DiskLib_Init and with DISKLIBERR_INVAL for a handle that is not open.
#ifndef DISKLIB_MAINT_H
#define DISKLIB_MAINT_H

#include "diskLib.h"
#include "diskLibOps.h"

struct BitVector;
struct ProgressRecord;

// How the extents should run their I/O.
enum DiskLibPerformanceHint {
  DISKLIB_NORMAL_USAGE = 0,    // ordinary grain-table write policies
  DISKLIB_LARGE_OP_USAGE = 1,  // policies for a long whole-disk operation
  DISKLIB_ASYNC = 2,           // I/O managers may run asynchronously
  DISKLIB_SYNC = 3,            // I/O managers are forced into synchronous mode
};

enum ShrinkMode {
  SHRINK_DEFAULT = 0,
  SHRINK_IN_PLACE = 1,
  SHRINK_COPY = 2,
};

/*
 * Combine. The combine leaves every link and file in place: the merged
 * links stay in the chain and on disk (the destination takes the content id
 * of the range's top link). Closing the handle and deleting the links no
 * longer needed is the caller's work.
 */

// Merges the `numLinksToCombine` (at least 2) links from the offset into the
// lowest of them and returns when the merge has ended, with its outcome.
// The destination's file system must have room for what the links above it
// hold (DISKLIBERR_NOSPACE, whose code is the need in 64 KiB units, rounded
// up). The four callback arguments are not used.
[[nodiscard]] DiskLibError DiskLib_Combine(DiskHandle handle, uint32 linkOffsetFromBottom,
                                           uint32 numLinksToCombine,
                                           DiskLibProgressFunc progressFunc, void *progressData,
                                           DiskLibCompletionCB finalCb, void *finalCbData,
                                           DiskLibCompletionCB partialCb, void *partialCbData);
// DiskLib_Combine without callbacks.
[[nodiscard]] DiskLibError DiskLib_SyncCombine(DiskHandle handle, uint32 linkOffsetFromBottom,
                                               uint32 numLinksToCombine,
                                               DiskLibProgressFunc progressFunc,
                                               void *progressData);
// DiskLib_Combine that also writes the merged data into the chain's read
// cache link; with `selectiveRCCombine` only where the read cache holds
// something.
[[nodiscard]] DiskLibError DiskLib_CustomReadCacheCombine(
    DiskHandle handle, uint32 linkOffsetFromBottom, uint32 numLinksToCombine,
    DiskLibProgressFunc progressFunc, void *progressData, DiskLibCompletionCB finalCb,
    void *finalCbData, DiskLibCompletionCB partialCb, void *partialCbData, Bool selectiveRCCombine);
// The next chunk of a combine that runs chunk by chunk (the chain's).
[[nodiscard]] DiskLibError DiskLib_CombineNextChunk(DiskHandle handle);
// Ends a running combine with DISKLIBERR_CANCELLED and waits for what it
// had in flight. DISKLIBERR_INVAL when no combine runs.
[[nodiscard]] DiskLibError DiskLib_CombineCancel(DiskHandle handle);

/*
 * Space estimates, in bytes of free space the operation will consume. A
 * NULL `bytesNeeded` is DISKLIBERR_INVAL, as is a range that runs past the
 * chain's base.
 */

// A combine of `numLinks` (0: every link) from the offset: what the links
// above the destination hold where the destination holds nothing, plus the
// safety margin. 0 when the destination is not a sparse type.
[[nodiscard]] DiskLibError DiskLib_SpaceNeededForCombine(DiskHandle handle,
                                                         uint32 linkOffsetFromBottom,
                                                         uint32 numLinks, uint64 *bytesNeeded);
// A clone into `cloneDiskType` (NULL: the base's type): the full capacity
// for a flat destination or a base that is not sparse, else what the chain
// holds plus metadata and the safety margin.
[[nodiscard]] DiskLibError DiskLib_SpaceNeededForClone(DiskHandle handle,
                                                       const DiskLibCreateType *cloneDiskType,
                                                       uint64 *bytesNeeded);

/*
 * Chunks. Chunk sizes are in sectors. A range whose grain cannot be told
 * (its links have no grains) is DISKLIBERR_INVAL.
 */

// Chooses a chunk size (the smallest grain of the range; 128 for a single
// link that is not sparse) into *chunkSize and sets in a new vector *bv
// (one bit per chunk of the disk; free it with BitVector_Free) the chunks in
// which some link of the range holds data. On failure *bv is NULL.
[[nodiscard]] DiskLibError DiskLib_GetAllocatedSectorChunks(DiskHandle handle,
                                                            uint32 linkOffsetFromBottom,
                                                            uint32 numLinks, uint64 *chunkSize,
                                                            BitVector **bv);
// Drops the data of every chunk marked in `bv` from the links of the range,
// which then read there as the links below show them. `chunkSize` is a
// power of two; marks are rescaled to the grain (a grain goes when any chunk
// inside it is marked). A mark at or beyond the disk's last chunk is
// DISKLIBERR_INVAL.
[[nodiscard]] DiskLibError DiskLib_InvalidateSectorChunks(
    DiskHandle handle, uint32 linkOffsetFromBottom, uint32 numLinks,
    DiskLibProgressFunc progressFunc, void *progressData, uint64 chunkSize, const BitVector *bv);

/*
 * Space reclaim.
 */

// Gives back the space of unused grains. Without `userCB` the call waits
// and returns the outcome; with it the outcome goes to userCB(userCBData,
// outcome) and the call returns DISKLIBERR_ASYNC (or an error at once).
[[nodiscard]] DiskLibError DiskLib_Shrink(DiskHandle handle, DiskLibProgressFunc progressFunc,
                                          void *progressData, DiskLibCompletionCB userCB,
                                          void *userCBData, ShrinkMode mode);
// Lays every link's grains out in logical order; waits for the outcome.
[[nodiscard]] DiskLibError DiskLib_Defragment(DiskHandle handle, DiskLibProgressFunc progressFunc,
                                              void *progressData);
// 100 x fragmented / allocated grains over all links. A NULL `percent` is
// DISKLIBERR_INVAL.
[[nodiscard]] DiskLibError DiskLib_GetFragmentation(DiskHandle handle, uint32 *percent);

/*
 * Keys.
 */

// Seals the disk's data keys afresh for `newUserRing` only. A NULL or empty
// ring is DISKLIBERR_NOKEY.
[[nodiscard]] DiskLibError DiskLib_Rekey(DiskHandle handle, KeySafeUserRing *newUserRing);
// DiskLib_ReencryptDescriptor: diskLib.h.

/*
 * Performance hints.
 */

// Passes `hint` to every link and extent of the disk. A hint above
// DISKLIB_SYNC is DISKLIBERR_INVAL; else the first extent's failure.
[[nodiscard]] DiskLibError DiskLib_SetPerformanceHint(DiskHandle handle,
                                                      DiskLibPerformanceHint hint);

/*
 * Generation files.
 */

// Invalidates at once the chunks of the child's generation cache that are
// stale against the parent's.
[[nodiscard]] DiskLibError DiskLib_CheckOrInvalidateGenCache(DiskHandle parentDiskHandle,
                                                             DiskHandle childDiskHandle,
                                                             ProgressRecord *progressRecord);
// Gives the disk `fileName` a generation file when it has none.
[[nodiscard]] DiskLibError DiskLib_EnsureLinkIsGenAware(const char *fileName, uint32 diskOpenFlags,
                                                        KeySafeUserRing *userRing);
// Do nothing (the second returns success).
void DiskLib_PrintInMemoryGenFile(DiskHandle handle);
[[nodiscard]] DiskLibError DiskLib_PrintOnDiskGenFile(DiskHandle handle);

/*
 * The last extent file that could not be opened ("" until one failed).
 * Constant text, not to be freed.
 */
const char *DiskLib_GetLastBrokenFile(void);

#endif
