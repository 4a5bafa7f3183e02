// The chain's request path: the decision for every run that a link hands
// back (read here, read in the parent, write, drop or widen a write of
// zeros) and the entry of a request at the top link.

#include <cstdlib>

#include "chainInt.h"
#include "diskLibResult.h"
#include "util.h"

namespace {

// Replaces a write of zeros by one from the shared zero buffer.
void RebuildZeroWrite(VMIOVec *iov) {
  // Example with a zero buffer of P bytes and a write of 2.5 P: n rounds up to 3, the first entry
  // covers 0.5 P and the other two cover P each. All entries point at the same buffer, so none may
  // be longer than it.
  constexpr uint64 kZeroPiece = DISKLIB_ZERO_BUFFER_SIZE;
  uint64 n = (iov->numBytes + kZeroPiece - 1) / kZeroPiece;
  // The entry array is replaced only when it is too short; otherwise its entries are overwritten
  // in place.
  if (n > iov->numEntries) {
    free(iov->allocEntries);
    iov->allocEntries = static_cast<struct iovec *>(Util_SafeMalloc(n * sizeof(struct iovec)));
    iov->entries = iov->allocEntries;
  }
  for (uint64 i = 0; i < n; i++) {
    iov->entries[i].iov_base = diskLibZeroBufferPtr;
    // Subtracting 1 before the modulo and adding it back gives an exact multiple of the piece size
    // a full first entry instead of an empty one.
    iov->entries[i].iov_len = i == 0 ? ((iov->numBytes - 1) % kZeroPiece) + 1 : kZeroPiece;
  }
  iov->numEntries = static_cast<uint32>(n);
}

}  // namespace

DiskLibError DiskChainProcessTable(DiskLibObject *chainObj, DiskLibObject *link,
                                   DiskLibObject *extent, VMIOVec *iov, CompletionRecord *cr,
                                   DiskLibDataContent content, Token *token, Bool readCache) {
  Chain *chain = ChainOf(chainObj);
  ChainLink *node = ChainLinkOf(link);
  ChainLink *parent = node->next;
  DiskLibError result = Async();
  if (content == CONTENT_HERE) {
    // The walk in DiskChainIsAtOrBelow starts at the serving link and goes down. Not meeting the
    // read cache there means that the data came from beneath it and is worth copying up.
    if (iov->read && readCache && chain->readCache != NULL &&
        !DiskChainIsAtOrBelow(node, chain->readCache)) {
      DiskChainReadCacheFill(chainObj, link, extent, iov, cr);
    } else {
      DiskChainDoRWv(chainObj, link, extent, iov, cr);
    }
  } else if (iov->read) {
    if (content == CONTENT_NOT_HERE && parent != NULL) {
      // The parent counts its bytes off the same record, so nothing is counted here.
      result = LINK_SLOT(parent, RWv)(parent->hdr, chainObj, iov, cr, token, TRUE, readCache);
    } else {
      if (!IOV_IsZeroMarker(iov)) {
        IOV_Zero(iov);
      }
      DiskLinkCompletionRecordUpdate(cr, iov->numBytes, Success());
    }
  } else if (!IOV_IsZeroMarker(iov) && !IOV_IsZero(iov)) {
    // Data goes to this link whatever it held before; parents are never written on this path.
    DiskChainDoRWv(chainObj, link, extent, iov, cr);
  } else if (content == CONTENT_NOT_HERE && parent != NULL) {
    // Dropping these zeros would let the parent's older data show through, so they must be stored
    // as real data.
    RebuildZeroWrite(iov);
    DiskChainDoRWv(chainObj, link, extent, iov, cr);
  } else {
    // The range already reads as zeros, so the write is only counted as done.
    DiskLinkCompletionRecordUpdate(cr, iov->numBytes, Success());
  }
  IOV_Free(iov);
  return result;
}

DiskLibError DiskChainProcessRWv(DiskLibObject *chain, DiskLibObject *link, DiskLibObject *extent,
                                 VMIOVec *iov, CompletionRecord *cr, DiskLibDataContent content,
                                 Token *token, Bool readCache) {
  // A token's Process replaces the table below and takes over its duties: counting the run off
  // `cr` and freeing `iov`.
  if (token != NULL) {
    return token->Process(chain, link, extent, iov, cr, content, token, readCache);
  }
  return DiskChainProcessTable(chain, link, extent, iov, cr, content, NULL, readCache);
}

DiskLibError DiskChainRWv(DiskLibObject *obj, VMIOVec *iov, CompletionRecord *cr, Bool readCache) {
  ChainLink *top = ChainOf(obj)->chainLinkList;
  return LINK_SLOT(top, RWv)(top->hdr, obj, iov, cr, NULL, TRUE, readCache);
}
