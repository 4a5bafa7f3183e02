// The data key list of a link.

#include "dataKeys.h"

#include <cstdlib>

#include "cryptoSector.h"
#include "util.h"

DiskLibDataKeys *DiskLibDataKeysCreate(void) {
  return static_cast<DiskLibDataKeys *>(Util_SafeCalloc(1, sizeof(DiskLibDataKeys)));
}

void DiskLibDataKeysDestroy(DiskLibDataKeys *dataKeys) {
  if (dataKeys == NULL) {
    return;
  }
  while (DataKey *key = dataKeys->keyList) {
    // The head moves on first, because next cannot be read once the key is freed.
    dataKeys->keyList = key->next;
    CryptoSector_CipherCtxRelease(key->cipherCtx);
    free(key);
  }
  free(dataKeys);
}

void DiskLibDataKeysAdd(DiskLibDataKeys *dataKeys, DiskKeyID keyID,
                        CryptoSectorCipherCtx *cipherCtx) {
  DataKey *key = static_cast<DataKey *>(Util_SafeCalloc(1, sizeof(DataKey)));
  // This reference belongs to the list until DiskLibDataKeysDestroy; the caller keeps its own.
  CryptoSector_CipherCtxGrab(cipherCtx);
  key->keyID = keyID;
  key->cipherCtx = cipherCtx;
  // Duplicate ids are not rejected: adding id 5 twice keeps both entries, and a lookup finds the
  // newer one.
  key->next = dataKeys->keyList;
  dataKeys->keyList = key;
}

CryptoSectorCipherCtx *DiskLibDataKeysGetCipherCtx(DiskLibDataKeys *dataKeys, DiskKeyID keyID) {
  for (DataKey *key = dataKeys->keyList; key != NULL; key = key->next) {
    if (key->keyID == keyID) {
      // The extra reference keeps the context valid for the caller even after the list is
      // destroyed.
      CryptoSector_CipherCtxGrab(key->cipherCtx);
      return key->cipherCtx;
    }
  }
  return NULL;
}
