// The transfer routine of the extents.

#include "dataKeys.h"

AIOMgrError CryptoSectorCipherCtxRWv(CryptoSectorCipherCtx *cipherCtx, AIOHandle handle,
                                     struct iovec *origIov, uint32 origNumEntries, AIOMgrOpType op,
                                     uint64 startOffset, uint64 numBytes, AIOMgrCompletionFn origCb,
                                     void *origCbData, SectorType logicalStart) {
  (void)logicalStart;
  if (cipherCtx != NULL) {
    NOT_IMPLEMENTED();
  }
  return AIOMgr_Queue(handle, origIov, origNumEntries, op, startOffset, numBytes, 0, origCb,
                      origCbData);
}
