// Private records of the built-in managers, "Simple" and "Unbuf". Their
// shared slot code is in aioFileCommon.h, which knows neither of them.
#ifndef AIO_MANAGERS_INT_H
#define AIO_MANAGERS_INT_H

#include "aioFileCommon.h"

struct SimpleAIO {
  AIOMgrCommonStat s;
};

struct SimpleAIOHandle {
  FileIODescriptor fd;
  SimpleAIO *saio;
  int32 numForceSyncRequests;
};

// The transfer behind Unbuf's Queue: moves `numBytes` at `offset` and
// reports the bytes processed.
typedef AIOMgrError (*UnbufAIOMgrRWvInterface)(FileIODescriptor *fd, struct iovec *entries,
                                               uint32 numEntries, AIOMgrOpType op, uint64 offset,
                                               uint64 numBytes, uint64 *bytesProcessed);

struct UnbufAIO {
  AIOMgrCommonStat s;
  UnbufAIOMgrRWvInterface rwInterface;
};

struct UnbufAIOHandle {
  FileIODescriptor fd;
  UnbufAIO *saio;
  int32 numForceSyncRequests;
};

// Unbuf's own transfer (the default rwInterface).
AIOMgrError UnbufAIOMgrRWv(FileIODescriptor *fd, struct iovec *entries, uint32 numEntries,
                           AIOMgrOpType op, uint64 offset, uint64 numBytes, uint64 *bytesProcessed);

#endif
