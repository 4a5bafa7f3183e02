// The data keys of a link: (key id, sector cipher context) pairs, newest
// first, and the transfer routine through which extents read and write.
#ifndef DISKLIB_DATA_KEYS_H
#define DISKLIB_DATA_KEYS_H

#include "aioMgr.h"
#include "diskLibInt.h"

struct KeySafe;
struct KeySafeUserRing;

struct CryptoCipher;

// The encryption settings of a disk creation.
struct DiskLibCryptoCreateParam {
  Bool encryptData;
  const CryptoCipher *cipher;  // NULL: the default cipher
  KeySafeUserRing *userRing;   // whom the data keys are sealed for
  DiskLibDataKeys *dataKeys;   // filled during the creation
};

struct DataKey {
  DataKey *next;
  DiskKeyID keyID;
  CryptoSectorCipherCtx *cipherCtx;  // one reference held
};

struct DiskLibDataKeys {
  DataKey *keyList;
};

// An empty list; free it with DiskLibDataKeysDestroy.
[[nodiscard]] DiskLibDataKeys *DiskLibDataKeysCreate(void);
// Releases every context and frees the list. NULL is ignored.
void DiskLibDataKeysDestroy(DiskLibDataKeys *dataKeys);
// Puts (keyID, cipherCtx) at the head, taking a reference to the context.
void DiskLibDataKeysAdd(DiskLibDataKeys *dataKeys, DiskKeyID keyID,
                        CryptoSectorCipherCtx *cipherCtx);
// The context of the first entry with `keyID`, with one more reference
// (release it), or NULL.
[[nodiscard]] CryptoSectorCipherCtx *DiskLibDataKeysGetCipherCtx(DiskLibDataKeys *dataKeys,
                                                                 DiskKeyID keyID);
// Adds the keys of the unlocked key safe data `text`; the number added.
// The data key dictionary is not read yet: 0.
int DiskLibDataKeysImport(DiskLibDataKeys *dataKeys, const uint8 *text, size_t size);
// Seals the whole list for `userRing` into a new key safe (*keySafe). Key
// safes cannot be sealed yet: DISKLIBERR_NOTSUPPORTED.
[[nodiscard]] DiskLibError DiskLibExportEncryptionKeys(DiskLibDataKeys *dataKeys,
                                                       KeySafeUserRing *userRing,
                                                       KeySafe **keySafe);

// The transfer of every extent of a link. Without a cipher context it is
// AIOMgr_Queue with request id 0: with a callback the callback receives
// the result; without one the call returns it. Transfers through a cipher
// context are not built yet (not-implemented panic).
[[nodiscard]] AIOMgrError CryptoSectorCipherCtxRWv(CryptoSectorCipherCtx *cipherCtx,
                                                   AIOHandle handle, struct iovec *origIov,
                                                   uint32 origNumEntries, AIOMgrOpType op,
                                                   uint64 startOffset, uint64 numBytes,
                                                   AIOMgrCompletionFn origCb, void *origCbData,
                                                   SectorType logicalStart);

#endif
