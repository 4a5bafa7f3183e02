// The data cache. Not built yet: every configuration is refused, so handles
// run without a cache.

#include "dataCache.h"

#include <cstdlib>

DiskLibError DataCache_Init(DiskHandle handle, const DataCacheConfigParams *config) {
  (void)handle;
  (void)config;
  return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

void DataCache_Free(DataCache *cache) {
  free(cache);
}

DiskLibError DataCache_RWv(DiskHandle handle, VMIOVec *iov, CompletionRecord *cr) {
  (void)handle;
  (void)iov;
  (void)cr;
  // No handle ever has a cache to submit through.
  NOT_REACHED();
}
