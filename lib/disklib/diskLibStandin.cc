/*
 * Answers clone, child creation and unlink requests with DISKLIBERR_NOTSUPPORTED and a second code
 * of 0. The arguments are ignored, so no handle, parameter record or file is touched, and the
 * functions share no state and need no call order.
 */
#include "diskLibStandin.h"

DiskLibError DiskLib_Clone(DiskHandle srcHandle, DiskLibCreateParam *destParam,
                           DiskLibProgressFunc progressFunc, void *progressData) {
  (void)srcHandle;
  (void)destParam;
  (void)progressFunc;
  (void)progressData;
  return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

DiskLibError DiskLib_CreateChild(DiskHandle parent, DiskLibCreateParam *createParam,
                                 DiskLibProgressFunc progressFunc, void *progressData) {
  (void)parent;
  (void)createParam;
  (void)progressFunc;
  (void)progressData;
  return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

// The file is still there afterwards, so its name is not free for reuse.
DiskLibError DiskLib_Unlink(const char *fileName, KeySafeUserRing *userRing) {
  (void)fileName;
  (void)userRing;
  return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}
