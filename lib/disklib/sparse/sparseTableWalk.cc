// The walk over every grain table entry of a sparse extent, through its
// directory cache and, when asked, its table cache.

#include "sparseTableWalk.h"

#include <cstring>
#include <vector>

#include "log.h"
#include "sparseCache.h"

#define SPUTIL "DISKLIB-SPUTIL: "

// Tables read with one request.
#define SPARSE_UTIL_MAX_RUN 32

namespace {

void VisitTable(SparseExtent *extent, uint32 gdIndex, const uint32 *gt, uint32 n,
                SparseUtilGTECallback callback, void *callbackData) {
  for (uint32 j = 0; j < n; j++) {
    callback(extent, gdIndex, j, gt, callbackData);
  }
}

}  // namespace

DiskLibError SparseUtil_IterateAllGTEs(SparseExtent *extent, Bool useCache,
                                       SparseUtilGTECallback callback, void *callbackData) {
  GrainMetaData *md = extent->metaData;
  uint32 numGDEs = (uint32)SparseUtil_NumGDEsFromExtent(extent);
  uint32 n = md->numGTEsPerGT;
  uint32 gtSectors = (uint32)SparseUtil_GTSizeInSectors(n);
  size_t gtPadded = (size_t)gtSectors * DISKLIB_SECTOR_SIZE;
  // Tables are read into one private buffer; with the cache they are then
  // kept in cache slots, whose size need not be a whole number of sectors.
  GTCache *cache = extent->header != NULL ? md->gtCache : NULL;
  Bool keep = useCache && cache != NULL;
  std::vector<uint32> buffer(SPARSE_UTIL_MAX_RUN * gtPadded / sizeof(uint32));
  std::vector<uint32> zeros(n);
  struct iovec entries[SPARSE_UTIL_MAX_RUN];

  uint32 i = 0;
  while (i < numGDEs) {
    uint32 gde = GDCacheGetGDE(md->gdCache, i);
    if (gde == 0) {
      VisitTable(extent, i, zeros.data(), n, callback, callbackData);
      i++;
      continue;
    }
    uint32 run = 0;
    Bool cachedStop = FALSE;
    while (i + run < numGDEs && run < SPARSE_UTIL_MAX_RUN) {
      // A slot whose load is in flight holds no table yet: the file does.
      if (cache != NULL && GTCacheGTIsCached(cache, i + run) && GTCacheIsValid(cache, i + run)) {
        cachedStop = TRUE;
        break;
      }
      if (GDCacheGetGDE(md->gdCache, i + run) != gde + run * gtSectors) {
        break;
      }
      run++;
    }
    if (cachedStop) {
      VisitTable(extent, i + run, GTCacheGetPtrToGT(cache, i + run), n, callback, callbackData);
    }
    if (run > 0) {
      for (uint32 k = 0; k < run; k++) {
        entries[k].iov_base = reinterpret_cast<uint8 *>(buffer.data()) + k * gtPadded;
        entries[k].iov_len = gtPadded;
      }
      DiskLibError err = SparseUtil_RWIov(extent->aioHandle, run * gtPadded, FALSE, entries, run,
                                          (uint64)gde * DISKLIB_SECTOR_SIZE);
      if (!DiskLib_IsSuccess(err)) {
        Log(SPUTIL " failed to read %d GTs, starting from #%d\n", (int)run, (int)i);
        return err;
      }
      for (uint32 k = 0; k < run; k++) {
        const uint32 *gt = static_cast<const uint32 *>(entries[k].iov_base);
        // A slot being loaded keeps its load's buffer.
        if (keep && !GTCacheGTIsCached(cache, i + k)) {
          memcpy(GTCacheAllocateSlotSync(cache, i + k), gt, (size_t)n * SPARSE_GTE_SIZE);
          GTCacheSetValid(cache, i + k);
          SparseExtentNoteDamagedGTEs(extent, i + k);
        }
        VisitTable(extent, i + k, gt, n, callback, callbackData);
      }
    }
    i += run + (cachedStop ? 1 : 0);
  }
  return DISKLIBERR_SUCCESS;
}
