// Data keys: the (key id, sector cipher context) list of the links of a
// disk, newest first.
#ifndef DISKLIB_DATA_KEYS_H
#define DISKLIB_DATA_KEYS_H

#include "diskLibInt.h"
#include "diskLibInfo.h"

struct KeySafe;

struct DataKey {
  DataKey *next;
  DiskKeyID keyID;
  CryptoSectorCipherCtx *cipherCtx;  // one reference held
};

struct DiskLibDataKeys {
  DataKey *keyList;
};

// A new empty list.
[[nodiscard]] DiskLibDataKeys *DiskLibDataKeysCreate(void);
// Releases every context and frees the list; NULL is ignored.
void DiskLibDataKeysDestroy(DiskLibDataKeys *dataKeys);
// Puts (keyID, a new reference on cipherCtx) at the head.
void DiskLibDataKeysAdd(DiskLibDataKeys *dataKeys, DiskKeyID keyID,
                        CryptoSectorCipherCtx *cipherCtx);
// Seals the whole list for `userRing` into a new key safe (*keySafe).
[[nodiscard]] DiskLibError DiskLibExportEncryptionKeys(DiskLibDataKeys *dataKeys,
                                                       KeySafeUserRing *userRing,
                                                       KeySafe **keySafe);

#endif
