// What a sparse extent tells the link about itself.

#include <algorithm>
#include <cstdlib>

#include "diskLibResult.h"
#include "extentInfo.h"
#include "sparseExtent.h"
#include "statsUser.h"
#include "util.h"

// Reports and updates what an extent says about itself: its size on disk, a description for the
// caller, its file name and its statistics. SparseExtentGetInfo builds on the size query and
// returns newly allocated data, while SparseExtentSetInfo takes over nothing but the file name.
AIOMgrError SparseExtentUsedBytes(SparseExtent *extent, uint64 *bytes) {
  AIOMgrError aerr = AIOMgr_GetSize(extent->aioHandle, bytes);
  // Space reserved past lastSector is not counted as used: with lastSector 1000 and a file of 3000
  // sectors, the result is 1000 sectors. The minimum keeps a smaller real size.
  if (AIOMgr_ErrorType(aerr) == AIOERR_SUCCESS && extent->reservedEnd > extent->lastSector) {
    *bytes = std::min(*bytes, extent->lastSector * DISKLIB_SECTOR_SIZE);
  }
  return aerr;
}

DiskLibError SparseExtentGetInfo(DiskLibObject *obj, ExtentInfo **info) {
  SparseExtent *extent = SparseExtentFromObject(obj);
  uint64 size = 0;
  // Queried before anything is allocated, so a failure has nothing to free and leaves *info unset.
  AIOMgrError aerr = SparseExtentUsedBytes(extent, &size);
  if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS) {
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  // Zeroed memory, handed to the caller on success; grainSize stays 0 when no metadata is loaded.
  auto *result = static_cast<ExtentInfo *>(Util_SafeCalloc(1, sizeof(ExtentInfo)));
  result->fileName = extent->backingFile == NULL ? NULL : Util_SafeStrdup(extent->backingFile);
  result->length = SparseExtentGetExtentCapacity(extent);
  result->spaceUsed = size;
  result->extentType = TYPE_SPARSE;
  if (extent->metaData != NULL) {
    result->grainSize = (uint32)extent->metaData->grainSize;
  }
  result->compressAlgorithm = extent->header != NULL
                                  ? (DiskLibCompressAlgorithm)extent->header->compressAlgorithm
                                  : DISKLIB_COMP_NONE;
  *info = result;
  return Success();
}

DiskLibError SparseExtentSetInfo(DiskLibObject *obj, const ExtentInfo *info) {
  SparseExtent *extent = SparseExtentFromObject(obj);
  // The old name is freed before the new one is copied, so info->fileName must not point to the
  // extent's own string.
  free(extent->backingFile);
  extent->backingFile = info->fileName == NULL ? NULL : Util_SafeStrdup(info->fileName);
  return Success();
}

// The "sparse" statistics: the block declares no counters, only its end
// marker.
namespace {

const char *const kSparseStatNames[] = {"sparse_Last"};
const StatsUserBlock sparseStats = {"sparse", 0, NULL, NULL};

}  // namespace

void sparse_StatsLog(uint32 id, DiskLibStatsLogFunc logFunc) {
  StatsUser_Log(&sparseStats, kSparseStatNames, id, logFunc);
}
