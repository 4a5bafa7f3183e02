// What the network block device and block-list extents share.

#include "networkExtent.h"

#include "diskLibResult.h"
#include "log.h"

// Gives network extents a common open check and RWv slot; the check wants zeros and no cipher, so
// a length of 64 is refused even when the served disk has exactly 64 sectors.
DiskLibError NetworkExtentCheckPlacement(const char *prefix, uint64 offset, uint64 length,
                                         CryptoSectorCipherCtx *cipherCtx) {
  if (offset != 0 || length != 0 || cipherCtx != NULL) {
    Log("%s: only a whole disk at offset 0 without encryption opens "
        "(offset %llu, length %llu, %s).\n",
        prefix, (unsigned long long)offset, (unsigned long long)length,
        cipherCtx != NULL ? "encrypted" : "not encrypted");
    return Fail(DISKLIBERR_NOTSUPPORTED);
  }
  return Success();
}

DiskLibError NetworkExtentRWv(DiskLibObject *extent, DiskLibObject *link, DiskLibObject *chain,
                              VMIOVec *iov, CompletionRecord *cr, Token *token, Bool readCache) {
  // The slot belongs to the link, so the link comes first and the extent moves behind the chain.
  return DISKLIB_SLOT(LinkInterface, link, ProcessRWv)(link, chain, extent, iov, cr, CONTENT_HERE,
                                                       token, readCache);
}
