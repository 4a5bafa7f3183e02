// Helpers that the chain's files share: walks over the chain's links, the
// hand-over of a run to a link's DoRWv and the buffers of the chain's own
// transfers. They call only the links' slots; only the search for the link
// below an extent's own reads the links' extent lists.

#include <cstdlib>
#include <memory>

#include "chainInt.h"
#include "diskLibResult.h"
#include "util.h"

// Gives NULL only for an empty list; with a single link the top is also the base.
ChainLink *DiskChainBaseLink(Chain *chain) {
  ChainLink *node = chain->chainLinkList;
  while (node != NULL && node->next != NULL) {
    node = node->next;
  }
  return node;
}

namespace {

// Completes one chunk's write. A cancel seen after the progress update replaces the write's own
// result, even a success, so that the chunk's record ends with the cancellation.
void ChunkWriteDone(void *data, DiskLibError err) {
  std::unique_ptr<ChainChunkWrite> w(static_cast<ChainChunkWrite *>(data));
  DiskLibProgressRecordUpdate(w->progressRecord, w->numBytes);
  if (w->progressRecord != NULL && w->progressRecord->cancel) {
    err = Fail(DISKLIBERR_CANCELLED);
  }
  // What the last call needs is copied out, because `w`, which also holds the finished record, is
  // destroyed before the chunk's record is told.
  CompletionRecord *chunk = w->chunk;
  uint64 bytes = w->numBytes;
  // The zero marker is not an allocation and must not reach free().
  if (w->buffer != IOV_ZERO_BASE) {
    free(w->buffer);
  }
  w.reset();
  DiskLinkCompletionRecordUpdate(chunk, bytes, err);
}

}  // namespace

// The result belongs to its embedded record: ChunkWriteDone deletes it and frees `buffer` when
// `cr` completes, so the caller must not do either after issuing the write.
ChainChunkWrite *DiskChainChunkWriteCreate(void *buffer, uint64 numBytes, CompletionRecord *chunk,
                                           ProgressRecord *progress) {
  auto *w = new ChainChunkWrite{};
  w->buffer = buffer;
  w->numBytes = numBytes;
  w->chunk = chunk;
  w->progressRecord = progress;
  w->cr.numBytes = numBytes;
  w->cr.cb = ChunkWriteDone;
  w->cr.cbData = w;
  return w;
}

void DiskChainCloseLinks(ChainLink *node) {
  while (node != NULL) {
    // Read before Close, after which the node is not touched again. A failing Close does not keep
    // the links below from being closed.
    ChainLink *next = node->next;
    (void)LINK_SLOT(node, Close)(node->hdr);
    node = next;
  }
}

// TRUE with `*below` NULL means that the extent belongs to the base link; on FALSE `*below` is
// left unset.
Bool DiskChainLinkBelowExtent(DiskLibObject *chainObj, const DiskLibObject *extent,
                              DiskLibObject **below) {
  // ChainOf is an unchecked cast, so the interface pointer is compared before the object is read
  // as a chain.
  if (chainObj == NULL || chainObj->iface != &chainInterface) {
    return FALSE;
  }
  for (ChainLink *node = ChainOf(chainObj)->chainLinkList; node != NULL; node = node->next) {
    for (LinkExtent *e = LinkOf(node->hdr)->linkExtentList; e != NULL; e = e->next) {
      if (e->hdr == extent) {
        *below = node->next == NULL ? NULL : node->next->hdr;
        return TRUE;
      }
    }
  }
  return FALSE;
}

// With top, mid and base, (top, base) and (mid, mid) give TRUE, while (base, mid) gives FALSE.
Bool DiskChainIsAtOrBelow(const ChainLink *node, const ChainLink *below) {
  for (; node != NULL; node = node->next) {
    if (node == below) {
      return TRUE;
    }
  }
  return FALSE;
}

uint8 *DiskChainAllocBuffer(uint64 bytes) {
  // aligned_alloc wants a size that is a multiple of the alignment: 4097 bytes become 8192. A size
  // of 0 becomes one page, since a NULL for an empty request would look like a failed allocation.
  size_t size = (bytes + 4095) / 4096 * 4096;
  void *buf = aligned_alloc(4096, size == 0 ? 4096 : size);
  VERIFY_MEM_ALLOC(buf);
  return static_cast<uint8 *>(buf);
}

VMIOVec *DiskChainBufferIOV(Bool read, SectorType start, SectorType numSectors, void *buffer) {
  VMIOVec *iov = IOV_Allocate(1);
  iov->read = read;
  iov->startSector = start;
  iov->numSectors = numSectors;
  iov->numBytes = numSectors * DISKLIB_SECTOR_SIZE;
  iov->entries[0].iov_base = buffer;
  // A marker vector has no memory behind it: its entry is empty while numBytes still states the
  // full length of the run.
  iov->entries[0].iov_len = buffer == IOV_ZERO_BASE ? 0 : iov->numBytes;
  return iov;
}

void DiskChainDoRWv(DiskLibObject *chain, DiskLibObject *link, DiskLibObject *extent, VMIOVec *iov,
                    CompletionRecord *cr) {
  // The vector may be gone once the transfer completed: read it first.
  uint64 bytes = iov->numBytes;
  DiskLibError err = DISKLIB_SLOT(LinkInterface, link, DoRWv)(link, chain, extent, iov, cr);
  // A link that answers at once has not counted the bytes, so they are counted here; after an
  // asynchronous answer the count is left to the transfer's completion.
  if (!IsAsync(err)) {
    DiskLinkCompletionRecordUpdate(cr, bytes, err);
  }
}

// Work finished in one link may start more in a link already passed, so only a full pass in which
// no link reports work ends the loop.
void DiskChainWaitLinks(Chain *chain) {
  for (;;) {
    Bool any = FALSE;
    for (ChainLink *node = chain->chainLinkList; node != NULL; node = node->next) {
      if (LINK_SLOT(node, Wait)(node->hdr)) {
        any = TRUE;
      }
    }
    if (!any) {
      return;
    }
  }
}

// Offset 0 is the top; in a chain of three, offset 3 runs off the end and gives NULL.
ChainLink *DiskChainNthLink(Chain *chain, uint32 offset) {
  ChainLink *node = chain->chainLinkList;
  for (uint32 i = 0; i < offset && node != NULL; i++) {
    node = node->next;
  }
  return node;
}

// The whole info is read, one field changed and all of it stored, which keeps the link's other
// values. The info is freed whether or not SetInfo succeeds.
DiskLibError DiskChainSetLinkCID(ChainLink *node, DiskContentID cid, Bool parentCID) {
  DiskLinkInfo *info = NULL;
  DiskLibError err = LINK_SLOT(node, GetInfo)(node->hdr, &info);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  if (parentCID) {
    info->parentCID = cid;
  } else {
    info->CID = cid;
  }
  err = LINK_SLOT(node, SetInfo)(node->hdr, info);
  DiskLinkFreeInfo(info);
  return err;
}
