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

// The cipher named by option defaultCipherName: success, or
// DISKLIBERR_CRYPTO with the lookup's error (logged).
[[nodiscard]] DiskLibError DiskLibDefaultCipher(const CryptoCipher **cipher);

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
// Adds the keys of the unlocked key safe data `text` (the data key
// dictionary); the number added. Keys that cannot be read are skipped.
int DiskLibDataKeysImport(DiskLibDataKeys *dataKeys, const uint8 *text, size_t size);
// Seals the whole list for `userRing` into a new key safe (*keySafe):
// DISKLIBERR_NOKEY for an empty ring, DISKLIBERR_CRYPTO when a key cannot
// be written into the dictionary (no partial set is sealed),
// DISKLIBERR_KEYSAFE when sealing fails; *keySafe is NULL on failure.
[[nodiscard]] DiskLibError DiskLibExportEncryptionKeys(KeySafeUserRing *userRing,
                                                       DiskLibDataKeys *dataKeys,
                                                       KeySafe **keySafe);

// Walks a vector in 512-byte pieces. A piece lies inside one entry where
// the entry has 512 bytes left; otherwise the bytes of the following entries
// are gathered into `buffer` (up to 512, fewer at the end of the vector).
struct IovecPosition {
  uint32 iovIdx;
  uint64 ofs;  // within the entry
};

struct IovecIterator {
  struct iovec *iov;
  uint32 nIov;
  IovecPosition pos;      // where the next piece starts
  IovecPosition lastPos;  // where the last piece started
  uint8 *buffer;          // 512-byte gathering buffer, made on first need
  Bool dataIsBuffered;    // the last piece was gathered into `buffer`
};

void IovecIterateInit(IovecIterator *it, struct iovec *iov, uint32 nIov);
// The next piece (*piece, *length): TRUE; at the end NULL, 0 and FALSE.
Bool IovecIterateNext(IovecIterator *it, uint8 **piece, uint32 *length);
// Moves `pos` to the next entry with bytes left: FALSE when none is left.
Bool IovecSkipExhausted(IovecIterator *it, IovecPosition *pos);
// Zeroes and frees the gathering buffer (it held data bytes).
void IovecIterateDestroy(IovecIterator *it);

// The transfer of every extent of a link: `numBytes` bytes between the
// vector and the file at byte `startOffset`. Without a cipher context it is
// AIOMgr_Queue with request id 0. With one, sector i of the transfer is
// encrypted or decrypted under the IV of sector `logicalStart` + i through
// a bounce buffer, and the file is read and written in whole sectors: a
// write that ends inside a sector first reads that sector and keeps its
// bytes beyond the caller's data; when that read fails nothing is written.
// With a callback: the queueing's result (AIOERR_ASYNC once the callback
// owns the outcome; any other error means the callback was not called).
// Without one: the transfer's final error, after waiting on the handle.
[[nodiscard]] AIOMgrError CryptoSectorCipherCtxRWv(CryptoSectorCipherCtx *cipherCtx,
                                                   AIOHandle handle, struct iovec *origIov,
                                                   uint32 origNumEntries, AIOMgrOpType op,
                                                   uint64 startOffset, uint64 numBytes,
                                                   AIOMgrCompletionFn origCb, void *origCbData,
                                                   SectorType logicalStart);
// The completions of an encrypted transfer: of the whole bounce buffer, and
// of the read of the last sector of a misaligned write.
void CipherRWvCallback(void *cbData, AIOMgrRequestId id, uint64 bytesProcessed, AIOMgrError err);
void CipherRWvMisalignmentCallback(void *cbData, AIOMgrRequestId id, uint64 bytesProcessed,
                                   AIOMgrError err);

#endif
