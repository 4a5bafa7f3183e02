// Stand-in for the data key list until the descriptor module lands.

#include <cstdlib>

#include "cryptoSector.h"
#include "dataKeys.h"
#include "util.h"

// Zeroed memory is already a valid empty list, since a NULL keyList ends the walk at once.
DiskLibDataKeys *DiskLibDataKeysCreate(void) {
  return static_cast<DiskLibDataKeys *>(Util_SafeCalloc(1, sizeof(DiskLibDataKeys)));
}

void DiskLibDataKeysDestroy(DiskLibDataKeys *dataKeys) {
  if (dataKeys == NULL) {
    return;
  }
  DataKey *key = dataKeys->keyList;
  while (key != NULL) {
    // Read before the free below, after which key->next is gone.
    DataKey *next = key->next;
    CryptoSector_CipherCtxRelease(key->cipherCtx);
    free(key);
    key = next;
  }
  free(dataKeys);
}

void DiskLibDataKeysAdd(DiskLibDataKeys *dataKeys, DiskKeyID keyID,
                        CryptoSectorCipherCtx *cipherCtx) {
  DataKey *key = static_cast<DataKey *>(Util_SafeCalloc(1, sizeof(DataKey)));
  key->keyID = keyID;
  // The list holds its own reference, which DiskLibDataKeysDestroy releases; the caller still owns
  // the one it came with. Adding a keyID twice keeps both entries.
  key->cipherCtx = CryptoSector_CipherCtxGrab(cipherCtx);
  key->next = dataKeys->keyList;
  dataKeys->keyList = key;
}
