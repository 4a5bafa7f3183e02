// Legacy information records.

#include "legacyInfo.h"

#include <cstdlib>

void DiskLibFreeLegacyInfo(LegacyInfo *legacyInfo) {
  if (legacyInfo == NULL) {
    return;
  }
  if (legacyInfo->isChild) {
    free(legacyInfo->u.child.parentFileNameHint);
  }
  free(legacyInfo);
}
