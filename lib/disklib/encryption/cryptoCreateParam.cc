// Encryption settings of a disk creation.

#include <cstdlib>

#include "cryptoCipher.h"
#include "dataKeys.h"
#include "diskLibOps.h"
#include "diskLibResult.h"
#include "log.h"
#include "util.h"

DiskLibError DiskLibDefaultCipher(const CryptoCipher **cipher) {
  // The option is read on each call, so changing it affects later records but not those already
  // made.
  const char *name = diskLibMiscOptions.defaultCipherName != NULL
                         ? diskLibMiscOptions.defaultCipherName
                         : "AES-128";
  CryptoError err = CryptoCipher_FromString(name, cipher);
  if (err != CRYPTO_ERROR_SUCCESS) {
    Log("DISKLIB-LIB   : Cipher '%s' is not available.\n", name);
    return DiskLib_MakeError(DISKLIBERR_CRYPTO, err);
  }
  return Success();
}

// The cipher is resolved before anything is allocated, so the failure path has nothing to free.
// NULL carries no error code; the reason is found only in the log.
DiskLibCryptoCreateParam *DiskLibCryptoCreateParam_Create(Bool encryptData) {
  const CryptoCipher *cipher = NULL;
  if (!DiskLib_IsSuccess(DiskLibDefaultCipher(&cipher))) {
    return NULL;
  }
  // Zeroed memory leaves userRing and dataKeys NULL until they are set later.
  auto *param =
      static_cast<DiskLibCryptoCreateParam *>(Util_SafeCalloc(1, sizeof(DiskLibCryptoCreateParam)));
  param->encryptData = encryptData;
  param->cipher = cipher;
  return param;
}

void DiskLibCryptoCreateParam_SetUserRing(DiskLibCryptoCreateParam *param,
                                          KeySafeUserRing *userRing) {
  // Only the pointer is stored, so the ring must live as long as the record uses it.
  param->userRing = userRing;
}

void DiskLibCryptoCreateParam_Destroy(DiskLibCryptoCreateParam *param) {
  free(param);
}
