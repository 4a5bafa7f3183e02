// Combine: merging a range of an open disk's links into the lowest of them,
// synchronously, under the hints of a large operation; and the free space
// that a combine or a clone will consume.

#include <algorithm>
#include <climits>

#include "diskLibCreate.h"
#include "diskLibMaintInt.h"
#include "diskLibResult.h"
#include "file.h"
#include "log.h"

// Merges a range of links of an open disk's chain into one of them and estimates the space that a
// merge or a clone will take. The public combine calls fill a CombineRequest, and DiskLibCombine
// runs it through CombineSync. That step compares the estimate with the free space, sets the
// performance hints, starts the chain's merge and waits for its callback to deliver the outcome.
// Both estimates mark allocated chunks in bit vectors whose chunk size is the smallest grain of
// the links concerned, then turn the count into bytes.
BitVectorPtr DiskLibNewChunkVector(SectorType capacity, uint64 chunkSize) {
  uint64 n = DiskLibNumChunks(capacity, chunkSize);
  // The count is cast to int below, and this limit keeps even n + 31 within an int. Callers must
  // treat NULL as a failure.
  if (n > (uint64)INT_MAX - 31) {
    Log("DISKLIB-LIB   : %llu chunks of %llu sectors are too many to track.\n",
        (unsigned long long)n, (unsigned long long)chunkSize);
    return NULL;
  }
  return BitVectorPtr(BitVector_Alloc((int)n));
}

namespace {

// Counts whole words, so a bit set past the vector's last valid position in the final word would
// be counted too.
uint64 CountSet(const BitVector *bv) {
  uint64 count = 0;
  for (uint32 w = 0; w < bv->nwords; w++) {
    count += (uint64)__builtin_popcount(bv->vector[w]);
  }
  return count;
}

// The chain's allocated chunks of `numLinks` links from `offset`, in chunks
// of `chunkSize`, into a new vector *bv.
DiskLibError AllocatedChunks(DiskHandle handle, SectorType capacity, uint32 offset, uint32 numLinks,
                             uint64 chunkSize, BitVectorPtr *bv, uint64 *overhead) {
  *bv = DiskLibNewChunkVector(capacity, chunkSize);
  if (*bv == NULL) {
    return Fail(DISKLIBERR_INVAL);
  }
  // `overhead` may be NULL when the caller has no use for it, as in the combine estimate. On
  // failure the vector still belongs to the caller's *bv.
  return DISKLIB_SLOT(ChainInterface, handle->hdr, GetAllocatedSectorChunks)(
      handle->hdr, offset, numLinks, chunkSize, bv->get(), overhead);
}

// The chain receives this as its partial callback, and any call to it counts as a programming
// error. A change that lets the chain report partial completion must replace it.
void DiskLibCombinePartialCB(void *cbData, DiskLibError err) {
  (void)cbData;
  (void)err;
  NOT_REACHED();
}

// One synchronous combine: the links [offset, offset + count) from the
// bottom of the chain merge into the lowest of them.
struct CombineRequest {
  DiskHandle handle;
  // Index 0 is the open disk's own link and higher indexes lie nearer the base. In a chain of
  // three, offset 0 with count 3 merges links 0 and 1 into link 2, the base.
  uint32 offset;
  uint32 count;
  DiskLibProgressFunc progressFunc;
  void *progressData;
  Bool combineRC;           // also write the merged data into the read cache link
  Bool selectiveRCCombine;  // ... only where the read cache holds something
};

// Steps of the combine whose failures are logged as a failed combine; sets
// *delivered when the outcome came from the merge itself.
DiskLibError CombineSync(const CombineRequest &req, Bool *delivered) {
  DiskHandle handle = req.handle;
  uint32 offset = req.offset;
  uint32 count = req.count;
  // A merge needs a destination and at least one link above it. The space estimate accepts a
  // single link, so the count has to be checked here.
  if (!DiskLibHandleIsValid(handle) || count < 2) {
    return Fail(DISKLIBERR_INVAL);
  }
  uint64 need = 0;
  DiskLibError err = DiskLib_SpaceNeededForCombine(handle, offset, count, &need);
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-LIB   : Combine: Failed to get space requirements.\n");
    return err;
  }
  {
    DiskLibChainInfo info;
    err = info.Get(handle);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
    // The space estimate has checked the range.
    const char *destName = info.Link(offset + count - 1)->descriptorFileName;
    // The merged data grows the destination link, so the space is measured where that link's
    // descriptor lies.
    uint64 freeSpace = File_GetFreeSpace(destName);
    if (freeSpace == UINT64_MAX) {
      Log("DISKLIB-LIB   : Combine: Could not get free space on disk using %s.\n", destName);
      return Fail(DISKLIBERR_INVAL);
    }
    if (freeSpace < need) {
      Log("DISKLIB-LIB   : Insufficient space for combine. Have %lld bytes, need %lld bytes.\n",
          (long long)freeSpace, (long long)need);
      // The error carries the need in units of 64 KiB, rounded up and capped at 0xFFFFFF. A need
      // of 65537 bytes gives 1 + 1 = 2 units.
      uint64 units = need / 65536 + (need % 65536 != 0 ? 1 : 0);
      return DiskLib_MakeError(DISKLIBERR_NOSPACE, (uint32)std::min<uint64>(units, 0xFFFFFF));
    }
  }
  Log("DISKLIB-LIB   : Combine %d links at offset %d in chain %p.\n", (int)count, (int)offset,
      (void *)handle);
  err = DiskLib_SetPerformanceHint(handle, DISKLIB_LARGE_OP_USAGE);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  (void)DiskLib_SetPerformanceHint(handle, DISKLIB_SYNC);
  // The completion callback gets the address of this local, so the function must not return while
  // a started merge is still running.
  DiskLibError result = Success();
  DiskLibWrapCallbackState *state =
      DiskLibWrapCallbackStateCreate(DiskLibAsyncDone, &result, handle);
  DiskLibSyncOp op(handle, TRUE);
  // The chain answers success once it has started the merge, which then
  // ends through the restoring callback (possibly already inside this
  // call); any other answer means the callback never runs.
  err = DISKLIB_SLOT(ChainInterface, handle->hdr, Combine)(
      handle->hdr, offset, count, 36, req.progressFunc, req.progressData,
      DiskLibRestoreDiskPolicyCB, state, DiskLibCombinePartialCB, NULL, FALSE, req.combineRC,
      req.selectiveRCCombine);
  // `err` only says that the merge was started. How it ended is in `result`, which can be read
  // only after the wait.
  if (DiskLib_IsSuccess(err)) {
    (void)DiskLib_Wait(handle);
    *delivered = TRUE;
    return result;
  }
  // No callback will run to release the state or restore the disk's policy, so both are done by
  // hand here.
  free(state);
  (void)DiskLib_SetPerformanceHint(handle, DISKLIB_ASYNC);
  (void)DiskLib_SetPerformanceHint(handle, DISKLIB_NORMAL_USAGE);
  return err;
}

DiskLibError DiskLibCombine(const CombineRequest &req) {
  if (diskLib.initCount == 0) {
    return Fail(DISKLIBERR_NOINIT);
  }
  Bool delivered = FALSE;
  DiskLibError err = CombineSync(req, &delivered);
  // An outcome delivered by the merge itself, such as a cancellation, is returned without this log
  // line.
  if (!delivered && !DiskLib_IsSuccess(err)) {
    Log("DISKLIB-LIB   : Failed to combine : %s (%d).\n", DiskLib_Err2String(err), (int)err);
  }
  return err;
}

}  // namespace

// Blocks until the merge has ended and reports the outcome through the return value alone; the
// four callback arguments are ignored.
DiskLibError DiskLib_Combine(DiskHandle handle, uint32 linkOffsetFromBottom,
                             uint32 numLinksToCombine, DiskLibProgressFunc progressFunc,
                             void *progressData, DiskLibCompletionCB finalCb, void *finalCbData,
                             DiskLibCompletionCB partialCb, void *partialCbData) {
  (void)finalCb, (void)finalCbData, (void)partialCb, (void)partialCbData;
  return DiskLibCombine({.handle = handle,
                         .offset = linkOffsetFromBottom,
                         .count = numLinksToCombine,
                         .progressFunc = progressFunc,
                         .progressData = progressData,
                         .combineRC = FALSE,
                         .selectiveRCCombine = FALSE});
}

DiskLibError DiskLib_SyncCombine(DiskHandle handle, uint32 linkOffsetFromBottom,
                                 uint32 numLinksToCombine, DiskLibProgressFunc progressFunc,
                                 void *progressData) {
  return DiskLib_Combine(handle, linkOffsetFromBottom, numLinksToCombine, progressFunc,
                         progressData, NULL, NULL, NULL, NULL);
}

// Takes the same blocking path as DiskLib_Combine, with the read cache link written as well.
DiskLibError DiskLib_CustomReadCacheCombine(DiskHandle handle, uint32 linkOffsetFromBottom,
                                            uint32 numLinksToCombine,
                                            DiskLibProgressFunc progressFunc, void *progressData,
                                            DiskLibCompletionCB finalCb, void *finalCbData,
                                            DiskLibCompletionCB partialCb, void *partialCbData,
                                            Bool selectiveRCCombine) {
  (void)finalCb, (void)finalCbData, (void)partialCb, (void)partialCbData;
  return DiskLibCombine({.handle = handle,
                         .offset = linkOffsetFromBottom,
                         .count = numLinksToCombine,
                         .progressFunc = progressFunc,
                         .progressData = progressData,
                         .combineRC = TRUE,
                         .selectiveRCCombine = selectiveRCCombine});
}

DiskLibError DiskLib_CombineNextChunk(DiskHandle handle) {
  DiskLibError err = DiskLibCheckHandle(handle);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  return DISKLIB_SLOT(ChainInterface, handle->hdr, CombineNextChunk)(handle->hdr);
}

DiskLibError DiskLib_CombineCancel(DiskHandle handle) {
  DiskLibError err = DiskLibCheckHandle(handle);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  err = DISKLIB_SLOT(ChainInterface, handle->hdr, CombineCancel)(handle->hdr);
  // The wait follows only an accepted cancel. This may be called from the combine's own progress
  // function; the combine then returns DISKLIBERR_CANCELLED.
  if (DiskLib_IsSuccess(err)) {
    (void)DiskLib_Wait(handle);
  }
  return err;
}

/*
 * Space estimates.
 */
namespace {

// The checks and the chain information that both estimates start with.
DiskLibError EstimateStart(DiskHandle handle, const uint64 *bytesNeeded, DiskLibChainInfo *info) {
  if (!DiskLibHandleIsValid(handle) || bytesNeeded == NULL) {
    return Fail(DISKLIBERR_INVAL);
  }
  return info->Get(handle);
}

}  // namespace

DiskLibError DiskLib_SpaceNeededForCombine(DiskHandle handle, uint32 linkOffsetFromBottom,
                                           uint32 numLinks, uint64 *bytesNeeded) {
  DiskLibChainInfo info;
  DiskLibError err = EstimateStart(handle, bytesNeeded, &info);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  uint32 offset = linkOffsetFromBottom;
  err = DiskLibCheckLinkRange(info, offset, &numLinks, FALSE);
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-LIB   : Combine: links %u to %u lie outside a chain of %u links.\n", offset,
        offset + numLinks - 1, info.NumLinks());
    return err;
  }
  // Computed after the range check, which takes numLinks by address. This is the destination, the
  // link of the range nearest the base.
  uint32 last = offset + numLinks - 1;
  DiskLibCreateType destType = info.Link(last)->createType;
  // Such a destination is counted as needing no new space, so not even the safety margin is added.
  if (!DiskLib_IsSparse(destType) || DiskLib_IsZORB(destType)) {
    *bytesNeeded = 0;
    return Success();
  }
  // With the smallest grain of the range as the unit, no chunk is coarser than the grain of a link
  // being counted.
  uint64 grain = DiskLibFindSmallestGrainSize(info.get(), last, offset);
  if (grain == 0) {
    Log("DISKLIB-LIB   : Combine: the links have no grain to count space in.\n");
    return Fail(DISKLIBERR_INVAL);
  }
  BitVectorPtr above;
  BitVectorPtr dest;
  // With a single link nothing lies above the destination, so an empty vector stands in and the
  // estimate comes to the safety margin alone. The public chunk query reads a count of 0 as all
  // links down to the base, so 0 is not passed on.
  if (numLinks > 1) {
    err = AllocatedChunks(handle, info.Capacity(), offset, numLinks - 1, grain, &above, NULL);
  } else {
    above = DiskLibNewChunkVector(info.Capacity(), grain);
    err = above == NULL ? Fail(DISKLIBERR_INVAL) : Success();
  }
  if (DiskLib_IsSuccess(err)) {
    err = AllocatedChunks(handle, info.Capacity(), last, 1, grain, &dest, NULL);
  }
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  // Only chunks allocated above but not yet in the destination need space. With {0, 7, 23, 24} and
  // {1, 2, 15} above a base holding {0, 1, 2, 7, 31}, chunks 15, 23 and 24 remain: 3 x 128 = 384
  // sectors before the margin. Both vectors share capacity and grain, so their words line up.
  uint64 count = 0;
  for (uint32 w = 0; w < above->nwords; w++) {
    count += (uint64)__builtin_popcount(above->vector[w] & ~dest->vector[w]);
  }
  *bytesNeeded = (count * grain + diskLibMiscOptions.createSpaceSafetyMargin) * DISKLIB_SECTOR_SIZE;
  return Success();
}

DiskLibError DiskLib_SpaceNeededForClone(DiskHandle handle, const DiskLibCreateType *cloneDiskType,
                                         uint64 *bytesNeeded) {
  DiskLibChainInfo info;
  DiskLibError err = EstimateStart(handle, bytesNeeded, &info);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  uint64 fullSize = info.Capacity() * DISKLIB_SECTOR_SIZE;
  DiskLibCreateType baseType = info.Link(info.NumLinks() - 1)->createType;
  // Without a requested type, the clone is judged by the type of the base link.
  DiskLibCreateType deciding = cloneDiskType != NULL ? *cloneDiskType : baseType;
  // The estimate is the full capacity unless base and clone are both sparse and the deciding type
  // is not ZORB.
  if (!DiskLib_IsSparse(baseType) || (cloneDiskType != NULL && !DiskLib_IsSparse(*cloneDiskType)) ||
      DiskLib_IsZORB(deciding)) {
    *bytesNeeded = fullSize;
    return Success();
  }
  uint64 grain = DiskLibFindSmallestGrainSize(info.get(), info.NumLinks() - 1, 0);
  if (grain == 0) {
    Log("DISKLIB-LIB   : Clone: the links have no grain to count space in.\n");
    return Fail(DISKLIBERR_INVAL);
  }
  BitVectorPtr bv;
  uint64 overhead = 0;
  // The query covers the whole chain, and a chunk held by several links is counted once. The links
  // {0, 7, 23, 24}, {1, 2, 15} and {0, 1, 2, 7, 31} give 8 chunks, or 1024 sectors at a grain of
  // 128. The overhead is added in sectors, before the conversion to bytes.
  err = AllocatedChunks(handle, info.Capacity(), 0, info.NumLinks(), grain, &bv, &overhead);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  *bytesNeeded =
      (CountSet(bv.get()) * grain + overhead + diskLibMiscOptions.createSpaceSafetyMargin) *
      DISKLIB_SECTOR_SIZE;
  return Success();
}
