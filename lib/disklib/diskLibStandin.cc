#include "diskLibStandin.h"

#include <cstdlib>

DiskLibCryptoCreateParam *DiskLibCryptoCreateParam_Create(Bool encryptData) {
  (void)encryptData;
  return NULL;
}

void DiskLibCryptoCreateParam_SetUserRing(DiskLibCryptoCreateParam *param,
                                          KeySafeUserRing *userRing) {
  param->userRing = userRing;
}

void DiskLibCryptoCreateParam_Destroy(DiskLibCryptoCreateParam *param) {
  free(param);
}

DiskLibError DiskLib_Create(DiskLibCreateParam *createParam, DiskLibProgressFunc progressFunc,
                            void *progressData) {
  (void)createParam;
  (void)progressFunc;
  (void)progressData;
  return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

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

DiskLibError DiskLib_Unlink(const char *fileName, KeySafeUserRing *userRing) {
  (void)fileName;
  (void)userRing;
  return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}
