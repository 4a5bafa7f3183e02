// Copy-on-write hierarchies of the clustered file system: none on this host.

#include "zorbSparse.h"
#include "extentKinds.h"

#include "diskLibResult.h"

DiskLibError ZorbSparse_OpenCowHierarchy(DiskHandle handle) {
  (void)handle;
  return Success();
}

DiskLibError ZorbSparse_CloseCowHierarchy(DiskHandle handle, Bool flush) {
  (void)handle;
  (void)flush;
  return Success();
}

DiskLibError ZorbSparseExtentCombine(DiskChainInfo *info, uint32 linkOffset, uint32 numLinks) {
  (void)info;
  (void)linkOffset;
  (void)numLinks;
  return Fail(DISKLIBERR_NOTSUPPORTED);
}

void ZorbSparseRegisterServices(void) {
  DiskLibRegisterHostServices({.OpenCowHierarchy = ZorbSparse_OpenCowHierarchy,
                               .CloseCowHierarchy = ZorbSparse_CloseCowHierarchy,
                               .CombineClustered = ZorbSparseExtentCombine});
}
