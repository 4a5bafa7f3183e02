// The consistency checker of legacy sparse extents.
//
// Not written yet: a check finds nothing and there is never anything to
// repair.

#include "sparseChecker.h"

DiskLibError LegacyChecker_Check(SparseExtent *extent, DiskLibConsistencyError *cErr,
                                 void **results) {
  (void)extent, (void)cErr;
  *results = NULL;
  return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError LegacyChecker_Repair(SparseExtent *extent, void *results) {
  (void)extent, (void)results;
  return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

void LegacyChecker_CheckResultsFree(void *results) {
  (void)results;
}
