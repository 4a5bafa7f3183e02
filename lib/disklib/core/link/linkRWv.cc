// The link's side of a request: checks, the cut at extent boundaries, the
// hand-back of each run to the chain and the transfer of a run.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "diskLibResult.h"
#include "genFile.h"
#include "linkInt.h"
#include "log.h"
#include "util.h"

namespace {

// Generation numbers are counted per chunk of 128 sectors. A write to sectors 100 to 300 touches
// chunks 0 to 2.
constexpr uint64 kGenChunkSectors = 128;

// A refused request (or its rest) reaches the caller through its record.
void Refuse(DiskLibError err, CompletionRecord *cr, uint64 bytes) {
  Log("DISKLIB-LINK  : RWv failed : %s (%d).\n", DiskLib_Err2String(err), (int)err);
  DiskLinkCompletionRecordUpdate(cr, bytes, err);
}

// The link's private copy of a request's entries.
class EntryCopy {
 public:
  // The copied header is pointed at copied entries, so cutting the request up leaves the caller's
  // vector as it was. Up to DISKLIB_LINK_POOL_ENTRIES entries come from the link's pool and longer
  // lists from the heap. pooled_ remembers which, because each must go back its own way.
  EntryCopy(Link *link, const VMIOVec *iov) : iov_(*iov) {
    pooled_ = iov->numEntries <= DISKLIB_LINK_POOL_ENTRIES;
    base_ = static_cast<struct iovec *>(
        pooled_ ? PoolCtx_Get(&link->freeIOVec)
                : Util_SafeMalloc(std::max<uint32>(iov->numEntries, 1) * sizeof(struct iovec)));
    memcpy(base_, iov->entries, iov->numEntries * sizeof(struct iovec));
    iov_.entries = base_;
    iov_.allocEntries = NULL;
  }
  ~EntryCopy() { Release(); }
  EntryCopy(const EntryCopy &) = delete;
  EntryCopy &operator=(const EntryCopy &) = delete;

  VMIOVec *iov() { return &iov_; }
  // May be called early and again by the destructor: base_ is NULL after the first call, so the
  // entries are given back once.
  void Release() {
    if (base_ == NULL) {
      return;
    }
    if (pooled_) {
      PoolCtx_Release(base_);
    } else {
      free(base_);
    }
    base_ = NULL;
  }

 private:
  VMIOVec iov_;
  struct iovec *base_;
  Bool pooled_;
};

}  // namespace

// Refusals return the async code like accepted requests, and the error travels through cr.
// Permission is checked later, extent by extent, when earlier pieces may already be under way.
DiskLibError DiskLinkRWv(DiskLibObject *obj, DiskLibObject *chain, VMIOVec *iov,
                         CompletionRecord *cr, Token *token, Bool newCIDOnWrite, Bool readCache) {
  Link *link = LinkOf(obj);
  if (link->openFlags & DISKLIB_OPEN_NO_IO) {
    Refuse(Fail(DISKLIBERR_NOIO), cr, iov->numBytes);
    return Async();
  }
  if (!iov->read && (link->openFlags & DISKLIB_OPEN_READ_ONLY)) {
    Refuse(Fail(DISKLIBERR_RDONLY), cr, iov->numBytes);
    return Async();
  }
  // Bounding numSectors by itself first keeps a huge count from wrapping the sum. With a capacity
  // of 100, start 99 with one sector passes, while start 100 is refused even for zero sectors.
  if (iov->startSector >= link->capacity || iov->numSectors > link->capacity ||
      iov->startSector + iov->numSectors > link->capacity) {
    Refuse(Fail(DISKLIBERR_OUTOFRANGE), cr, iov->numBytes);
    return Async();
  }
  if (!iov->read && newCIDOnWrite && !link->cidHasChanged) {
    link->descriptor->CID = DiskLibNewContentID();
    link->descriptor->hasChanged = TRUE;
    DiskLibError err =
        diskLinkDescriptorOps->Write(link->descriptor, ExtentObjListOf(link->linkExtentList));
    if (!DiskLib_IsSuccess(err)) {
      // The disk must not change under its old content id: refuse the write
      // and let the next one try again.
      Refuse(err, cr, iov->numBytes);
      return Async();
    }
    // Set only after the descriptor was written, so later writes through this link skip the step
    // and a failed one is tried again.
    link->cidHasChanged = TRUE;
  }
  // An empty request yields no piece that could complete the record, so it is completed here.
  if (iov->numSectors == 0) {
    DiskLinkCompletionRecordUpdate(cr, iov->numBytes, Success());
    return Async();
  }

  EntryCopy copy(link, iov);
  VMIOVec *rest = copy.iov();
  DiskLibError result = Async();
  // Relies on the list being in ascending offset order. With two extents of 64 sectors, a request
  // for 64 sectors from 32 becomes 32 sectors at 32 of the first and 32 sectors at 0 of the
  // second.
  for (LinkExtent *e = link->linkExtentList; e != NULL && rest->numSectors > 0; e = e->next) {
    uint64 end = e->offset + e->length;
    if (end <= rest->startSector) {
      continue;
    }
    if (!diskLibMiscOptions.ignorePermissions &&
        (e->perm == PERM_NOACCESS || (!rest->read && e->perm == PERM_RDONLY))) {
      // Only the bytes not yet handed out are charged to the refusal; the earlier pieces account
      // for their own in the same record.
      uint64 bytes = rest->numBytes;
      copy.Release();
      Refuse(Fail(DISKLIBERR_PERMISSIONS), cr, bytes);
      return Async();
    }
    SectorType n = std::min<uint64>(rest->numSectors, end - rest->startSector);
    VMIOVec *piece = IOV_Split(rest, n, DISKLIB_SECTOR_SIZE);
    piece->startSector -= e->offset;
    if (rest->numSectors == 0) {
      copy.Release();
    }
    result =
        DISKLIB_SLOT(ExtentInterface, e->hdr, RWv)(e->hdr, obj, chain, piece, cr, token, readCache);
  }
  return result;
}

DiskLibError DiskLinkProcessRWv(DiskLibObject *link, DiskLibObject *chain, DiskLibObject *extent,
                                VMIOVec *iov, CompletionRecord *cr, DiskLibDataContent content,
                                Token *token, Bool readCache) {
  // The run arrives in the extent's own sectors and the chain works in the link's. For an extent
  // at offset 64, sector 0 becomes 64 here, and DiskLinkDoRWv takes the 64 off again.
  iov->startSector += LinkExtentOf(extent)->offset;
  return DISKLIB_SLOT(ChainInterface, chain, ProcessRWv)(chain, link, extent, iov, cr, content,
                                                         token, readCache);
}

DiskLibError DiskLinkDoRWv(DiskLibObject *obj, DiskLibObject *chain, DiskLibObject *extent,
                           VMIOVec *iov, CompletionRecord *cr) {
  Link *link = LinkOf(obj);
  // The generation numbers of the touched chunks are raised before the data goes out, and a
  // failure in either step returns before the transfer. The test for zero sectors also keeps the
  // "- 1" below from wrapping.
  if (!iov->read && link->genFileShadow != NULL && iov->numSectors > 0) {
    DiskLibGenChunks chunks;
    uint64 first = iov->startSector / kGenChunkSectors;
    uint64 last = std::min((iov->startSector + iov->numSectors - 1) / kGenChunkSectors,
                           link->capacity / kGenChunkSectors);
    for (uint64 c = first; c <= last; c++) {
      chunks.chunks.push_back({static_cast<uint32>(c), 0});
    }
    DiskLibError err = DISKLIB_SLOT(ChainInterface, chain, GetGenNumbers)(chain, &chunks);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
    for (ChunkInfo &c : chunks.chunks) {
      // The number is kept to 16 bits, so 65535 is followed by 0.
      c.genNum = static_cast<uint16>(c.genNum + 1);
    }
    err = DiskLinkGenerationRW(obj, FALSE, &chunks);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
  }
  // Must come after the chunk numbers are worked out, since those count from the start of the link
  // and not of the extent.
  iov->startSector -= LinkExtentOf(extent)->offset;
  return DISKLIB_SLOT(ExtentInterface, extent, DoRWv)(extent, chain, iov, cr);
}
