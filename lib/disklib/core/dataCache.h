// The data cache in front of a disk handle's chain.
#ifndef DATA_CACHE_H
#define DATA_CACHE_H

#include "diskLibInt.h"

struct DataCacheConfigParams {
  SectorType maxSize;  // sectors
  uint32 pageSize;
  uint32 minReadAheadSize;
  uint32 maxReadAheadSize;
  uint32 maxSeqRA;
  uint32 maxRABusyCnt;
  uint32 seqThreshold;
  int32 useExtraRA;
  uint32 updateFrequency;
};

struct DataCache {
  DataCacheConfigParams config;  // the configuration it was built from
};

// Puts a cache built from `config` in front of the handle (its dataCache).
// This build has no data cache: the configuration is refused
// (DISKLIBERR_NOTSUPPORTED) and the handle runs without one.
[[nodiscard]] DiskLibError DataCache_Init(DiskHandle handle, const DataCacheConfigParams *config);
// Frees a cache made by DataCache_Init; NULL is ignored.
void DataCache_Free(DataCache *cache);
// Submits a request through the handle's cache; as the chain's RWv.
[[nodiscard]] DiskLibError DataCache_RWv(DiskHandle handle, VMIOVec *iov, CompletionRecord *cr);

#endif
