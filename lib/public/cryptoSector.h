// Sector cipher contexts: the data key and base IV of an encrypted disk, the
// encryption of single sectors, and the sealing of compressed grains.
//
// A context is shared by every object that reads or writes the disk's data;
// each holds a reference (CryptoSector_CipherCtxGrab) and drops it
// (CryptoSector_CipherCtxRelease). The reference count is plain: references
// are taken and dropped from one thread. The cipher operations lock the
// context while they use its key, whose cipher contexts one thread uses at
// a time.
//
// Sector IV of logical sector s: the base IV with the eight bytes of s, most
// significant first, XORed into its bytes 0-7, then encrypted with the data
// key in ECB mode. The sector is CBC-encrypted under that IV.
//
// Sealed grain of textSize bytes (block size bs, pad = (bs - textSize mod
// bs) mod bs):
//   CBC ciphertext of the text and pad zero bytes (textSize + pad bytes) |
//   IV (bs random bytes) | HMAC-SHA-1 tag (20 bytes)
// The tag is keyed with the data key's bytes, over the logical start sector
// (8 bytes, little-endian), the ciphertext and IV, and the caller's extra
// authenticated bytes when there are any.
#ifndef CRYPTO_SECTOR_H
#define CRYPTO_SECTOR_H

#include <mutex>

#include "basicTypes.h"
#include "cryptoError.h"

struct CryptoKey;
struct CryptoCipher;

struct CryptoSectorCipherCtx {
  int32 refCount;              // plain count; 1 at creation
  CryptoKey *key;              // the data key (one reference held)
  uint8 *iv;                   // private copy of the base IV
  uint32 ivSize;               // the cipher's block size
  mutable std::mutex keyLock;  // held while the key's cipher contexts are in use
};

// A new context holding a new reference to `key` and a copy of the `ivSize`
// bytes of `iv`, with one reference; NULL when memory runs out.
[[nodiscard]] CryptoSectorCipherCtx *CryptoSector_CipherCtxCreate(CryptoKey *key, const uint8 *iv,
                                                                  uint32 ivSize);
// A context of a fresh key of the symmetric `cipher` and a random base IV:
// CRYPTO_ERROR_SUCCESS; CRYPTO_ERROR_OPERATION_FAILED for a cipher that is
// not symmetric; the generator's error; CRYPTO_ERROR_NOMEM. *ctx is NULL on
// failure.
[[nodiscard]] CryptoError CryptoSector_CipherCtxGenerate(const CryptoCipher *cipher,
                                                         CryptoSectorCipherCtx **ctx);
// Adds a reference; returns ctx (NULL is ignored and returned).
CryptoSectorCipherCtx *CryptoSector_CipherCtxGrab(CryptoSectorCipherCtx *ctx);
// Drops a reference; the last one drops the key reference, zeroes and frees
// the IV and frees the context. NULL is ignored.
void CryptoSector_CipherCtxRelease(CryptoSectorCipherCtx *ctx);
// The context's key (no new reference), base IV (owned by the context) and
// its size.
CryptoKey *CryptoSector_CipherCtxGetKey(const CryptoSectorCipherCtx *ctx);
const uint8 *CryptoSector_CipherCtxGetIV(const CryptoSectorCipherCtx *ctx);
uint32 CryptoSector_CipherCtxGetIVSize(const CryptoSectorCipherCtx *ctx);
// The cipher of the context's key; NULL for NULL or a context without key.
const CryptoCipher *CryptoSector_CipherCtxGetCipher(const CryptoSectorCipherCtx *ctx);

// Encrypts (`encrypt` TRUE) or decrypts one 512-byte sector from `src` to
// `dst` (which may be the same buffer) under the IV of `logicalSector`.
// CRYPTO_ERROR_BAD_BUFFER_SIZE when the IV size is not the key's block
// size; the cipher's errors (with `dst` zeroed).
[[nodiscard]] CryptoError CryptoSector_Crypt(Bool encrypt, const CryptoSectorCipherCtx *ctx,
                                             uint64 logicalSector, const uint8 *src, uint8 *dst);

// Bytes that sealing adds to `plainTextSize` bytes: the zero pad up to the
// block size, the stored IV and the 20-byte tag.
uint32 CryptoSector_CipherCtxExpansion(const CryptoSectorCipherCtx *ctx, uint32 plainTextSize);
// The largest expansion: that of a 1-byte text.
uint32 CryptoSector_CipherCtxMaxExpansion(const CryptoSectorCipherCtx *ctx);

// Seals `textSize` bytes of `text` in place; `text` has room for
// textSize + textExpansion bytes, and textExpansion is
// CryptoSector_CipherCtxExpansion(ctx, textSize) (else
// CRYPTO_ERROR_BAD_BUFFER_SIZE, nothing touched). `extraAuthText` (may be
// NULL) is authenticated, not stored. On a failure of the random generator
// or the cipher the buffer holds a partly sealed grain that must not be
// written.
[[nodiscard]] CryptoError CryptoSector_HMACEncrypt(const CryptoSectorCipherCtx *ctx,
                                                   uint64 logicalStart, uint8 *text,
                                                   uint32 textSize, uint32 textExpansion,
                                                   const uint8 *extraAuthText,
                                                   uint32 extraAuthTextSize);
// Checks and opens a sealed text in place; the plaintext is the first
// textSize bytes. A tag that does not match (CRYPTO_ERROR_OPERATION_FAILED)
// leaves the buffer as it was; non-zero pad bytes after decryption
// (CRYPTO_ERROR_OPERATION_FAILED) leave the decrypted area zeroed.
// `textShrinkage` other than the text's expansion:
// CRYPTO_ERROR_BAD_BUFFER_SIZE, nothing touched.
[[nodiscard]] CryptoError CryptoSector_HMACDecrypt(const CryptoSectorCipherCtx *ctx,
                                                   uint64 logicalStart, uint8 *text,
                                                   uint32 textSize, uint32 textShrinkage,
                                                   const uint8 *extraAuthText,
                                                   uint32 extraAuthTextSize);

#endif
