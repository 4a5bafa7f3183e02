// The transfer routine through which extents read and write a link's data.
#ifndef DISKLIB_DATA_KEYS_H
#define DISKLIB_DATA_KEYS_H

#include "aioMgr.h"
#include "diskLibInt.h"

// The transfer of every extent of a link. Without a cipher context it is
// AIOMgr_Queue with request id 0: with a callback the callback receives
// the result; without one the call returns it.
[[nodiscard]] AIOMgrError CryptoSectorCipherCtxRWv(CryptoSectorCipherCtx *cipherCtx,
                                                   AIOHandle handle, struct iovec *origIov,
                                                   uint32 origNumEntries, AIOMgrOpType op,
                                                   uint64 startOffset, uint64 numBytes,
                                                   AIOMgrCompletionFn origCb, void *origCbData,
                                                   SectorType logicalStart);

#endif
