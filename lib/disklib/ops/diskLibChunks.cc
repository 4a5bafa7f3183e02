// The chunks that a range of an open disk's links holds data for, and
// dropping the data of chunks from those links.

#include <algorithm>

#include "dataCache.h"
#include "diskLibCreate.h"
#include "diskLibMaintInt.h"
#include "diskLibResult.h"
#include "log.h"

namespace {

// The range and grain of a chunk operation: the chain information, the
// range checked (a `numLinks` of 0 is every link from the offset to the
// base), and the grain the range works in: the smallest grain of the range
// when its base-most link is sparse, else of the links above it; none
// (*hasGrain FALSE) for a single link that is not sparse. A grain of 0 (no
// extent of the range has grains) is refused.
DiskLibError ChunkRange(DiskHandle handle, DiskLibChainInfo *info, uint32 offset, uint32 *numLinks,
                        Bool *hasGrain, uint64 *grain) {
  DiskLibError err = info->Get(handle);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  err = DiskLibCheckLinkRange(*info, offset, numLinks, TRUE);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  uint32 last = offset + *numLinks - 1;
  *hasGrain = TRUE;
  if (DiskLib_IsSparse(info->Link(last)->createType)) {
    *grain = DiskLibFindSmallestGrainSize(info->get(), last, offset);
  } else if (*numLinks == 1) {
    *hasGrain = FALSE;
    *grain = 0;
    return Success();
  } else {
    *grain = DiskLibFindSmallestGrainSize(info->get(), last - 1, offset);
  }
  if (*grain == 0) {
    Log("DISKLIB-LIB   : The links %u to %u have no grains to count chunks in.\n", offset, last);
    return Fail(DISKLIBERR_INVAL);
  }
  return Success();
}

// A vector of one bit per grain of a disk of `capacity` sectors, with the
// grains set that overlap a chunk marked in `bv` (chunks of `chunkSize`).
BitVectorPtr RescaleChunks(const BitVector *bv, uint64 chunkSize, uint64 grain,
                           SectorType capacity) {
  BitVectorPtr grains = DiskLibNewChunkVector(capacity, grain);
  if (grains == NULL) {
    return NULL;
  }
  uint64 numGrains = DiskLibNumChunks(capacity, grain);
  for (uint64 i = 0; i < (uint64)bv->n; i++) {
    if (!BitVector_Test(bv, (uint32)i)) {
      continue;
    }
    uint64 lastGrain = std::min(((i + 1) * chunkSize - 1) / grain, numGrains - 1);
    for (uint64 g = i * chunkSize / grain; g <= lastGrain; g++) {
      BitVector_Set(grains.get(), (uint32)g);
    }
  }
  return grains;
}

}  // namespace

DiskLibError DiskLib_GetAllocatedSectorChunks(DiskHandle handle, uint32 linkOffsetFromBottom,
                                              uint32 numLinks, uint64 *chunkSize, BitVector **bv) {
  if (!DiskLibHandleIsValid(handle) || chunkSize == NULL || bv == NULL) {
    return Fail(DISKLIBERR_INVAL);
  }
  *bv = NULL;
  DiskLibChainInfo info;
  Bool hasGrain = FALSE;
  uint64 grain = 0;
  DiskLibError err = ChunkRange(handle, &info, linkOffsetFromBottom, &numLinks, &hasGrain, &grain);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  uint64 size = hasGrain ? grain : 128;
  *chunkSize = size;
  BitVectorPtr chunks = DiskLibNewChunkVector(info.Capacity(), size);
  if (chunks == NULL) {
    return Fail(DISKLIBERR_INVAL);
  }
  err = DISKLIB_SLOT(ChainInterface, handle->hdr, GetAllocatedSectorChunks)(
      handle->hdr, linkOffsetFromBottom, numLinks, size, chunks.get(), NULL);
  if (DiskLib_IsSuccess(err)) {
    *bv = chunks.release();
  }
  return err;
}

DiskLibError DiskLib_InvalidateSectorChunks(DiskHandle handle, uint32 linkOffsetFromBottom,
                                            uint32 numLinks, DiskLibProgressFunc progressFunc,
                                            void *progressData, uint64 chunkSize,
                                            const BitVector *bv) {
  DiskLibError err = DiskLibCheckHandle(handle);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  if (chunkSize == 0 || (chunkSize & (chunkSize - 1)) != 0 || bv == NULL) {
    return Fail(DISKLIBERR_INVAL);
  }
  DiskLibChainInfo info;
  Bool hasGrain = FALSE;
  uint64 grain = 0;
  err = ChunkRange(handle, &info, linkOffsetFromBottom, &numLinks, &hasGrain, &grain);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  // Marks past the disk's last chunk name no sectors of the disk.
  uint64 numChunks = DiskLibNumChunks(info.Capacity(), chunkSize);
  for (uint64 i = numChunks; i < (uint64)bv->n; i++) {
    if (BitVector_Test(bv, (uint32)i)) {
      Log("DISKLIB-LIB   : Chunk %llu of %llu sectors lies beyond the disk's %llu sectors.\n",
          (unsigned long long)i, (unsigned long long)chunkSize,
          (unsigned long long)info.Capacity());
      return Fail(DISKLIBERR_INVAL);
    }
  }
  BitVectorPtr rescaled;
  if (hasGrain && grain != chunkSize) {
    rescaled = RescaleChunks(bv, chunkSize, grain, info.Capacity());
    if (rescaled == NULL) {
      return Fail(DISKLIBERR_INVAL);
    }
  }
  // The chain does not change the caller's vector.
  BitVector *marks = rescaled != NULL ? rescaled.get() : const_cast<BitVector *>(bv);
  uint64 size = rescaled != NULL ? grain : chunkSize;
  err = DISKLIB_SLOT(ChainInterface, handle->hdr, InvalidateSectorChunks)(
      handle->hdr, linkOffsetFromBottom, numLinks, size, progressFunc, progressData, marks);
  // Reads through the handle show what the links show now; a failure part
  // way may have dropped some of the chunks already.
  DataCache_InvalidateChunks(handle, size, marks);
  return err;
}
