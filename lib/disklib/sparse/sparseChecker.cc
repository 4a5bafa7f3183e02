// The consistency checker of current-format sparse extents.
//
// Not written yet: a check finds nothing, so an extent left unclean opens
// without being examined, and there is never anything to repair.

#include "sparseChecker.h"

DiskLibError SparseChecker_Check(SparseExtent *extent, DiskLibConsistencyError *cErr,
                                 void **results) {
  (void)extent, (void)cErr;
  *results = NULL;
  return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError SparseChecker_Repair(SparseExtent *extent, void *results) {
  (void)extent, (void)results;
  return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

void SparseChecker_CheckResultsFree(void *results) {
  (void)results;
}
