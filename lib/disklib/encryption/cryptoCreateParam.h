// The encryption settings of a disk creation (DiskLibCryptoCreateParam,
// dataKeys.h): making, filling and freeing the record.
#ifndef DISKLIB_CRYPTO_CREATE_PARAM_H
#define DISKLIB_CRYPTO_CREATE_PARAM_H

#include "dataKeys.h"

// A new record with the cipher named by option defaultCipherName, or NULL
// when that name is not a cipher. No cipher can be looked up by name yet:
// always NULL.
[[nodiscard]] DiskLibCryptoCreateParam *DiskLibCryptoCreateParam_Create(Bool encryptData);
// The ring the data keys are sealed for; the record does not own it.
void DiskLibCryptoCreateParam_SetUserRing(DiskLibCryptoCreateParam *param,
                                          KeySafeUserRing *userRing);
// Frees the record only (not its ring, cipher or data keys). NULL is
// ignored.
void DiskLibCryptoCreateParam_Destroy(DiskLibCryptoCreateParam *param);

#endif
