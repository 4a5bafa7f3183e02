// Encryption settings of a disk creation. The cipher registry is not built
// yet, so no record can be made; the other calls stand as they will stay.

#include "dataKeys.h"
#include "diskLibOps.h"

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
