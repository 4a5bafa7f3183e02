// Sector cipher contexts: the data key and base IV of an encrypted disk, and
// the sealing of compressed grains.
//
// A context is shared by every object that reads or writes the disk's data;
// each holds a reference (CryptoSector_CipherCtxGrab) and drops it
// (CryptoSector_CipherCtxRelease). Contexts are used from one thread only.
#ifndef CRYPTO_SECTOR_H
#define CRYPTO_SECTOR_H

#include "basicTypes.h"
#include "cryptoError.h"

struct CryptoKey;
struct CryptoCipher;

struct CryptoSectorCipherCtx {
  int32 refCount;  // plain count; 1 at creation
  CryptoKey *key;  // the data key
  uint8 *iv;       // private copy of the base IV
  uint32 ivSize;   // the cipher's block size
};

// Adds a reference; returns ctx (NULL is ignored and returned).
CryptoSectorCipherCtx *CryptoSector_CipherCtxGrab(CryptoSectorCipherCtx *ctx);
// Drops a reference; the last one zeroes and frees the IV and the context.
// NULL is ignored.
void CryptoSector_CipherCtxRelease(CryptoSectorCipherCtx *ctx);
// The cipher of the context's key; NULL for NULL or a context without key.
const CryptoCipher *CryptoSector_CipherCtxGetCipher(const CryptoSectorCipherCtx *ctx);

// Bytes that sealing adds to `plainTextSize` bytes: the zero pad up to the
// block size, the stored IV and the 20-byte tag.
uint32 CryptoSector_CipherCtxExpansion(const CryptoSectorCipherCtx *ctx, uint32 plainTextSize);
// The largest expansion: that of a 1-byte text.
uint32 CryptoSector_CipherCtxMaxExpansion(const CryptoSectorCipherCtx *ctx);

// Seals `textSize` bytes of `text` in place; `text` has room for
// textSize + textExpansion bytes. `extraAuthText` (may be NULL) is
// authenticated, not stored.
[[nodiscard]] CryptoError CryptoSector_HMACEncrypt(const CryptoSectorCipherCtx *ctx,
                                                   uint64 logicalStart, uint8 *text,
                                                   uint32 textSize, uint32 textExpansion,
                                                   const uint8 *extraAuthText,
                                                   uint32 extraAuthTextSize);
// Checks and opens a sealed text in place; the plaintext is the first
// textSize bytes. A failed check leaves the buffer as it was.
[[nodiscard]] CryptoError CryptoSector_HMACDecrypt(const CryptoSectorCipherCtx *ctx,
                                                   uint64 logicalStart, uint8 *text,
                                                   uint32 textSize, uint32 textShrinkage,
                                                   const uint8 *extraAuthText,
                                                   uint32 extraAuthTextSize);

#endif
