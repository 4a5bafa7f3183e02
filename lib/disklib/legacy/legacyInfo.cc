// Legacy information records.

#include "legacyInfo.h"

#include <cstdlib>

void DiskLibFreeLegacyInfo(LegacyInfo *legacyInfo) {
  if (legacyInfo == NULL) {
    return;
  }
  // The flag says which union member is live: in a root record the same bytes hold geometry, and
  // freeing them as a pointer would corrupt the heap.
  if (legacyInfo->isChild) {
    free(legacyInfo->u.child.parentFileNameHint);
  }
  free(legacyInfo);
}

void DiskLibSingleMemberLegacyInfo(SectorType capacity, LegacyInfo *info) {
  *info = {};
  info->numDisks = 1;
  info->diskNum = 0;
  info->totalCapacity = capacity;
  info->singleDiskSize = capacity;
  info->generation = 1;
  info->toolsVersion = 1;
  info->virtualHWVersion = 6;
  info->adapterType = ADAPTER_BUSLOGIC;
  info->isChild = FALSE;
}
