// The queries of sparse extents' maintenance: where the grains are,
// fragmentation, the chunks that hold data and the work an operation needs.

#include <algorithm>
#include <vector>

#include "diskLibResult.h"
#include "log.h"
#include "sparseCache.h"
#include "sparseMaint.h"
#include "sparseTableWalk.h"
#include "sparseUtil.h"

namespace {

// Answers questions about the grains of a sparse extent by walking its table entries with a
// callback that gathers results in a struct passed as untyped data. The walk first flushes changed
// tables, so even a query can write to the file, and without metadata it fails with
// DISKLIBERR_NOIO. Only entries above SPARSE_GTE_ZERO count as grains. The work estimate for
// uncompressed extents skips the walk and uses the file size less the metadata. Lookup info must
// be filled before grains are fetched from it by number.
DiskLibError NoMetadata() {
  return Fail(DISKLIBERR_NOIO);
}

// Walks every entry after writing the changed tables, so that a walk that
// reads tables from the file sees what the cache holds.
DiskLibError WalkEntries(SparseExtent *extent, SparseUtilGTECallback callback, void *data) {
  if (extent->metaData == NULL) {
    return NoMetadata();
  }
  DiskLibError err = SparseExtentFlushTableChanges(extent, TRUE);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  return SparseUtil_IterateAllGTEs(extent, FALSE, callback, data);
}

void CollectGrain(SparseExtent *, uint32 gd, uint32 gt, const uint32 *table, void *data) {
  if (table[gt] > SPARSE_GTE_ZERO) {
    static_cast<LookupInfo *>(data)->guestOrder.push_back({gd, gt, table[gt]});
  }
}

// Counts breaks between neighbouring entries, not contiguous pieces: an unbroken run of grains
// gives 0.
struct SparseGetFragmentationData {
  uint32 numFragmented = 0;
  uint32 numAllocated = 0;
};

void CountFragments(SparseExtent *extent, uint32, uint32 gt, const uint32 *table, void *data) {
  auto *f = static_cast<SparseGetFragmentationData *>(data);
  if (table[gt] <= SPARSE_GTE_ZERO) {
    return;
  }
  f->numAllocated++;
  uint32 n = extent->metaData->numGTEsPerGT;
  // Neighbours are compared within one table only, so a jump between the last entry of a table and
  // the first of the next is not counted, nor is a gap in the guest range. With 128-sector grains,
  // entries 256, 384, 640 give three allocated and one fragmented, since 384 + 128 is not 640.
  if (gt + 1 < n && table[gt + 1] > SPARSE_GTE_ZERO &&
      table[gt + 1] != table[gt] + extent->metaData->grainSize) {
    f->numFragmented++;
  }
}

// The chunk size is in sectors and must not be zero, because MarkChunks divides by it.
struct SparseAllocatedGrainsData {
  BitVector *bv;
  uint64 chunkSize;
};

// Sets the chunks that the grain of entry (gd, gt) covers. A chunk larger
// than a grain is set by every grain inside it.
void MarkChunks(SparseExtent *extent, uint32 gd, uint32 gt, const uint32 *table, void *data) {
  if (table[gt] <= SPARSE_GTE_ZERO) {
    return;
  }
  auto *m = static_cast<SparseAllocatedGrainsData *>(data);
  uint64 g = extent->metaData->grainSize;
  uint64 start = SparseUtil_GetLogicalSectorOffset(extent, gd, gt);
  uint64 first = start / m->chunkSize;
  // The last sector of the grain decides, hence the - 1. A 128-sector grain at sector 256 covers
  // chunks 8 to 11 when chunks are 32 sectors.
  uint64 last = (start + g - 1) / m->chunkSize;
  // Chunks past the end of the vector are dropped, so a vector shorter than the extent is not
  // overrun.
  for (uint64 c = first; c <= last && c < (uint64)m->bv->n; c++) {
    BitVector_Set(m->bv, (uint32)c);
  }
}

// A failure is reported through ok alone; a partial last sector is rounded away.
uint64 FileSectors(SparseExtent *extent, Bool *ok) {
  uint64 size = 0;
  *ok = AIOMgr_ErrorType(SparseExtentUsedBytes(extent, &size)) == AIOERR_SUCCESS;
  return size / DISKLIB_SECTOR_SIZE;
}

// The legacy file's sectors before its grains: header, directory and the
// tables that exist.
DiskLibError LegacyMetadataSectors(SparseExtent *extent, uint64 *sectors) {
  const LegacySparseHeader *lh = extent->legacyHeader;
  uint32 numRoot = lh->numRootEntries;
  std::vector<uint32> gd(numRoot);
  // The cached directory is preferred; without metadata it is read from the file, so this also
  // works on an extent whose tables are not loaded.
  if (extent->metaData != NULL) {
    for (uint32 i = 0; i < numRoot; i++) {
      gd[i] = GDCacheGetGDE(extent->metaData->gdCache, i);
    }
  } else {
    DiskLibError err = SparseUtil_RWGD(extent, FALSE, FALSE, gd.data());
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
  }
  uint64 tables = (uint64)std::count_if(gd.begin(), gd.end(), [](uint32 v) { return v != 0; });
  *sectors = lh->rootOffset +
             SparseUtil_NumGTEs((uint64)numRoot * SPARSE_GTE_SIZE, DISKLIB_SECTOR_SIZE) +
             SparseUtil_GTSizeInSectors(LEGACY_GTES_PER_GT) * tables;
  return Success();
}

}  // namespace

// Fills both lists: guestOrder keeps the order of the walk, hostOrder is a copy sorted by place in
// the file. On failure the info is left empty.
DiskLibError SparseExtentLookupInfoInit(SparseExtent *extent, LookupInfo *info) {
  *info = LookupInfo{};
  DiskLibError err = WalkEntries(extent, CollectGrain, info);
  if (!DiskLib_IsSuccess(err)) {
    SparseExtentLookupInfoFree(info);
    return err;
  }
  info->hostOrder = info->guestOrder;
  std::stable_sort(info->hostOrder.begin(), info->hostOrder.end(),
                   [](const GrainInfo &a, const GrainInfo &b) { return a.offset < b.offset; });
  info->numGrains = (uint32)info->hostOrder.size();
  info->firstGrainOffset = info->hostOrder.empty() ? 0 : info->hostOrder.front().offset;
  return Success();
}

void SparseExtentLookupInfoFree(LookupInfo *info) {
  // Swapping with a temporary gives the memory back, which clear() need not do.
  std::vector<GrainInfo>().swap(info->guestOrder);
  std::vector<GrainInfo>().swap(info->hostOrder);
  info->numGrains = 0;
  info->firstGrainOffset = 0;
}

// Counts from 0 in file order and returns NULL past the end. The pointer refers into the list, so
// it dies when the info is freed or filled again.
const GrainInfo *SparseExtentGetGrainByNumber(const LookupInfo *info, uint32 n) {
  return n < info->hostOrder.size() ? &info->hostOrder[n] : NULL;
}

DiskLibError SparseExtentGetFragmentation(DiskLibObject *obj, uint32 *fragmented,
                                          uint32 *allocated) {
  SparseExtent *extent = SparseExtentFromObject(obj);
  *fragmented = 0;
  *allocated = 0;
  SparseGetFragmentationData f;
  DiskLibError err = WalkEntries(extent, CountFragments, &f);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  Log("DISKLIB-SPARSE: FRAGMENTATION=%d%% ngt=%d ngf=%d nga=%d\n",
      f.numAllocated == 0 ? 0 : (int)((uint64)f.numFragmented * 100 / f.numAllocated),
      (int)extent->metaData->gdCache->numGDEs, (int)f.numFragmented, (int)f.numAllocated);
  // Compressed grains have no fixed size: nothing tells whether two of them
  // lie back to back.
  *fragmented = extent->compressor != NULL ? 0 : f.numFragmented;
  *allocated = f.numAllocated;
  return Success();
}

DiskLibError SparseExtentGetAllocatedSectorChunks(DiskLibObject *obj, uint64 chunkSize,
                                                  BitVector *bv, uint64 *overhead) {
  SparseExtent *extent = SparseExtentFromObject(obj);
  // Checked here as well as in the walk, because the default chunk size, one grain, is read from
  // the metadata first.
  if (extent->metaData == NULL) {
    return NoMetadata();
  }
  SparseAllocatedGrainsData m = {bv, chunkSize != 0 ? chunkSize : extent->metaData->grainSize};
  // Bits are only set, never cleared, so the caller supplies a cleared vector if it wants just the
  // allocated chunks. A failed walk may leave some bits set.
  DiskLibError err = WalkEntries(extent, MarkChunks, &m);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  if (overhead != NULL) {
    *overhead = SparseUtil_OverHeadSizeInSectorsFromExtent(extent, FALSE);
  }
  return Success();
}

// The operation does not affect the result. When FALSE is returned, sectors is not written.
Bool SparseExtentGetWorkNeeded(WorkOperation, DiskLibObject *obj, uint64 *sectors) {
  SparseExtent *extent = SparseExtentFromObject(obj);
  // Compressed grains count at their full uncompressed size, so the result can exceed the size of
  // the file.
  if (extent->compressor != NULL) {
    SparseGetFragmentationData f;
    if (!DiskLib_IsSuccess(WalkEntries(extent, CountFragments, &f))) {
      return FALSE;
    }
    *sectors = (uint64)f.numAllocated * extent->metaData->grainSize;
    return TRUE;
  }
  Bool ok = FALSE;
  uint64 fileSectors = FileSectors(extent, &ok);
  if (!ok) {
    return FALSE;
  }
  uint64 metadata = 0;
  if (extent->header != NULL) {
    metadata = extent->header->overHead;
  } else if (!DiskLib_IsSuccess(LegacyMetadataSectors(extent, &metadata))) {
    return FALSE;
  }
  *sectors = fileSectors > metadata ? fileSectors - metadata : 0;
  return TRUE;
}
