// Writing changed grain tables.
//
// So far every dirty table is written on its own and synchronously, the
// redundant copies first; the write policies and batched writes are still
// to come.

#include "alignedBuf.h"
#include "sparseCache.h"
#include "sparseExtent.h"
#include "sparseUtil.h"

namespace {

// Writes the tables of one list in ascending index order, each with its own SparseUtil_RWBlock
// call. An error does not stop the loop: the remaining tables are still tried and the first error
// is the one returned.
DiskLibError FlushList(SparseExtent *extent, DirtyGTList *list, Bool redundant) {
  GrainMetaData *md = extent->metaData;
  uint32 numEntries = md->policy.numEntries;
  DiskLibError first = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
  // minIndex is only a lower bound, since clearing an entry does not raise it, so clean entries
  // are skipped. The count ends the scan once the last dirty table is taken.
  for (uint32 d = list->minIndex; list->numDirtyGTs > 0 && d < numEntries; d++) {
    if (!list->dirty[d]) {
      continue;
    }
    SparseExtentUpdateDirtyGT(list, numEntries, d, FALSE);
    uint64 sector = redundant ? GDCacheGetRGDE(extent, d) : GDCacheGetGDE(md->gdCache, d);
    void *table = GCache_GetPtrToEntryRead(md->gtCache->gCache, d);
    DiskLibError err = table == NULL ? DiskLib_MakeError(DISKLIBERR_SUCCESS, 0)
                                     : SparseUtil_RWBlock(extent->aioHandle, md->gtSize, TRUE,
                                                          table, sector * 512);
    if (DiskLib_IsSuccess(first) && !DiskLib_IsSuccess(err)) {
      first = err;
    }
  }
  return first;
}

}  // namespace

// Keeps the flag, count and minIndex in step; a repeated call with the same state changes nothing,
// so the count stays exact. With 8 entries, dirtying 5 then 3 gives minIndex 3; clearing both
// resets it to 7.
void SparseExtentUpdateDirtyGT(DirtyGTList *list, uint32 numEntries, uint32 index, Bool dirty) {
  if ((list->dirty[index] != 0) == (dirty != 0)) {
    return;
  }
  list->dirty[index] = dirty ? 1 : 0;
  if (dirty) {
    list->numDirtyGTs++;
    if (index < list->minIndex) {
      list->minIndex = index;
    }
  } else if (--list->numDirtyGTs == 0) {
    list->minIndex = numEntries - 1;
  }
}

DiskLibError SparseExtentFlushTableChanges(SparseExtent *extent, Bool waitForFinish) {
  GrainMetaData *md = extent->metaData;
  if (md == NULL) {
    return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
  }
  DiskLibError rErr = FlushList(extent, &md->policy.dirtyRGTList, TRUE);
  DiskLibError err = FlushList(extent, &md->policy.dirtyGTList, FALSE);
  md->policy.numGTChanges = 0;
  if (waitForFinish) {
    AIOMgr_Wait(extent->aioHandle, NULL, NULL);
  }
  // Both passes have run by now; an error from the redundant copies takes precedence over one from
  // the primary tables.
  return DiskLib_IsSuccess(rErr) ? err : rErr;
}
