// What the network block device and block-list extents share: both map a
// whole served disk and hand every request to their server as it is.
#ifndef DISKLIB_NETWORK_EXTENT_H
#define DISKLIB_NETWORK_EXTENT_H

#include "diskLibInt.h"

// These extents cover a whole served disk: only an extent at offset 0
// with length 0 (the served size) and without a sector cipher opens; any
// other is refused with DISKLIBERR_NOTSUPPORTED (logged after the kind's
// log prefix `prefix`).
[[nodiscard]] DiskLibError NetworkExtentCheckPlacement(const char *prefix, uint64 offset,
                                                       uint64 length,
                                                       CryptoSectorCipherCtx *cipherCtx);

// The RWv slot: the whole request is data here, handed to the link.
[[nodiscard]] DiskLibError NetworkExtentRWv(DiskLibObject *extent, DiskLibObject *link,
                                            DiskLibObject *chain, VMIOVec *iov,
                                            CompletionRecord *cr, Token *token, Bool readCache);

#endif
