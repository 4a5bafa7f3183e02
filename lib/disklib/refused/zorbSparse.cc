// Copy-on-write hierarchies of the clustered file system: none on this host.

#include "zorbSparse.h"
#include "extentKinds.h"

DiskLibError ZorbSparse_OpenCowHierarchy(DiskHandle handle) {
  (void)handle;
  return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError ZorbSparse_CloseCowHierarchy(DiskHandle handle, Bool flush) {
  (void)handle;
  (void)flush;
  return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError ZorbSparseExtentCombine(DiskChainInfo *info, uint32 linkOffset, uint32 numLinks) {
  (void)info;
  (void)linkOffset;
  (void)numLinks;
  return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

void ZorbSparseRegisterServices(void) {
  DiskLibRegisterHostServices({.OpenCowHierarchy = ZorbSparse_OpenCowHierarchy,
                               .CloseCowHierarchy = ZorbSparse_CloseCowHierarchy,
                               .CombineClustered = ZorbSparseExtentCombine});
}
