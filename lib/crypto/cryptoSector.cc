// Sector cipher contexts: per-sector encryption under derived IVs, and the
// sealing of compressed grains (encrypt, then authenticate).

#include "cryptoSector.h"

#include <openssl/crypto.h>
#include <sys/uio.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "byteOrder.h"
#include "crypto.h"
#include "cryptoCipher.h"
#include "cryptoHash.h"
#include "cryptoKey.h"
#include "cryptoRandom.h"
#include "panic.h"

namespace {

constexpr uint32 kTagSize = 20;         // HMAC-SHA-1
constexpr uint32 kStackBlockSize = 32;  // IVs up to this size live on the stack

// A scratch block of `size` bytes: on the stack when it fits, else
// allocated. Zeroed when it goes out of scope.
class ScratchBlock {
 public:
  explicit ScratchBlock(uint32 size)
      : size_(size),
        data_(size <= kStackBlockSize ? stack_ : static_cast<uint8 *>(Crypto_Alloc(size))) {}
  // A copy would share data_, and so point into the other object's stack_ or free the same
  // allocation twice.
  ScratchBlock(const ScratchBlock &) = delete;
  ScratchBlock &operator=(const ScratchBlock &) = delete;
  ~ScratchBlock() {
    if (data_ == stack_) {
      OPENSSL_cleanse(stack_, sizeof stack_);
    } else {
      Crypto_Free(data_, size_);
    }
  }
  uint8 *get() const { return data_; }

 private:
  uint32 size_;
  uint8 stack_[kStackBlockSize];
  uint8 *data_;
};

// Bytes that bring textSize up to a multiple of bs: with bs 16, 100 needs 12, and 96 needs (16 -
// 0) % 16 = 0 rather than a whole block. A bs of 0 is handled first because it would divide by
// zero.
uint32 PadOf(uint32 bs, uint32 textSize) {
  return bs == 0 ? 0 : (bs - textSize % bs) % bs;
}

// The tag over the start sector, the first `sealedSize` bytes of `text`
// and the extra bytes (when given), into `tag`.
CryptoError ComputeTag(const CryptoSectorCipherCtx *ctx, uint64 logicalStart, const uint8 *text,
                       size_t sealedSize, const uint8 *extra, uint32 extraSize,
                       uint8 tag[kTagSize]) {
  // Little-endian, while CryptoSector_Crypt writes its sector number big-endian. The tag covers
  // these bytes, so another order would make existing tags fail.
  uint8 start[8];
  ByteOrder_PutLE64(start, logicalStart);
  struct iovec iov[3] = {
      {start, sizeof start},
      {const_cast<uint8 *>(text), sealedSize},
      {const_cast<uint8 *>(extra), extraSize},
  };
  const uint8 *keyData = NULL;
  size_t keySize = 0;
  CryptoKey_GetKeyData(ctx->key, &keyData, &keySize);
  // Without extra bytes the third entry is left out and extraSize is ignored.
  return CryptoKeyedHash_ComputeIov(CryptoKeyedHash_HMAC_SHA_1, keyData, keySize, iov,
                                    extra != NULL ? 3 : 2, tag, kTagSize);
}

}  // namespace

// Copies the IV and clones the key, so the caller still owns and frees what it passed in. The
// context starts with one reference, to be dropped with CryptoSector_CipherCtxRelease. Returns
// NULL when an allocation fails.
CryptoSectorCipherCtx *CryptoSector_CipherCtxCreate(CryptoKey *key, const uint8 *iv,
                                                    uint32 ivSize) {
  auto *ctx = new (std::nothrow) CryptoSectorCipherCtx;
  if (ctx == NULL) {
    return NULL;
  }
  // At least one byte is requested, so that NULL means failure even when ivSize is 0.
  // CryptoSector_CipherCtxRelease has to pass the same size back.
  ctx->iv = static_cast<uint8 *>(Crypto_Alloc(ivSize == 0 ? 1 : ivSize));
  if (ctx->iv == NULL) {
    delete ctx;
    return NULL;
  }
  memcpy(ctx->iv, iv, ivSize);
  ctx->ivSize = ivSize;
  ctx->refCount = 1;
  ctx->key = CryptoKey_Clone(key);
  return ctx;
}

CryptoError CryptoSector_CipherCtxGenerate(const CryptoCipher *cipher,
                                           CryptoSectorCipherCtx **ctx) {
  *ctx = NULL;
  if (cipher == NULL || CryptoCipher_GetType(cipher) != CRYPTO_CIPHER_SYMMETRIC) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  CryptoKey *key = NULL;
  CryptoError err = CryptoKey_Generate(cipher, &key);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  uint32 ivSize = CryptoCipher_GetIVSize(cipher);
  ScratchBlock iv(ivSize);
  if (iv.get() == NULL) {
    err = CRYPTO_ERROR_NOMEM;
  } else {
    err = CryptoRandom_GetBytes(iv.get(), ivSize);
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    *ctx = CryptoSector_CipherCtxCreate(key, iv.get(), ivSize);
    if (*ctx == NULL) {
      err = CRYPTO_ERROR_NOMEM;
    }
  }
  // Needed on success too, since the context holds its own clone.
  CryptoKey_Free(key);
  return err;
}

CryptoSectorCipherCtx *CryptoSector_CipherCtxGrab(CryptoSectorCipherCtx *ctx) {
  if (ctx != NULL) {
    VERIFY(ctx->refCount > 0);
    ctx->refCount++;
  }
  return ctx;
}

void CryptoSector_CipherCtxRelease(CryptoSectorCipherCtx *ctx) {
  if (ctx == NULL) {
    return;
  }
  VERIFY(ctx->refCount > 0);
  if (--ctx->refCount > 0) {
    return;
  }
  CryptoKey_Free(ctx->key);
  Crypto_Free(ctx->iv, ctx->ivSize == 0 ? 1 : ctx->ivSize);
  delete ctx;
}

CryptoKey *CryptoSector_CipherCtxGetKey(const CryptoSectorCipherCtx *ctx) {
  return ctx->key;
}

const uint8 *CryptoSector_CipherCtxGetIV(const CryptoSectorCipherCtx *ctx) {
  return ctx->iv;
}

uint32 CryptoSector_CipherCtxGetIVSize(const CryptoSectorCipherCtx *ctx) {
  return ctx->ivSize;
}

const CryptoCipher *CryptoSector_CipherCtxGetCipher(const CryptoSectorCipherCtx *ctx) {
  if (ctx == NULL || ctx->key == NULL) {
    return NULL;
  }
  return CryptoKey_GetCipher(ctx->key);
}

// Each sector gets its own CBC IV: the context's IV XORed with the sector number, then
// ECB-encrypted under the same key. Decryption has to derive the same IV, so it uses ECB
// encryption as well.
CryptoError CryptoSector_Crypt(Bool encrypt, const CryptoSectorCipherCtx *ctx, uint64 logicalSector,
                               const uint8 *src, uint8 *dst) {
  ScratchBlock iv(ctx->ivSize);
  if (iv.get() == NULL) {
    return CRYPTO_ERROR_NOMEM;
  }
  memcpy(iv.get(), ctx->iv, ctx->ivSize);
  uint8 sector[8];
  ByteOrder_PutBE64(sector, logicalSector);
  // With an IV of 8 bytes or more, sector 0x0102 changes only iv[6], by 0x01, and iv[7], by 0x02.
  for (uint32 i = 0; i < sizeof sector && i < ctx->ivSize; i++) {
    iv.get()[i] ^= sector[i];
  }
  // Cipher calls on the context's key are made under keyLock, here and in the two HMAC functions.
  std::lock_guard<std::mutex> hold(ctx->keyLock);
  CryptoError err = CryptoKey_ECBEncrypt(ctx->key, iv.get(), iv.get(), ctx->ivSize);
  if (err == CRYPTO_ERROR_SUCCESS) {
    err =
        encrypt
            ? CryptoKey_CBCEncrypt(ctx->key, iv.get(), ctx->ivSize, src, dst, DISKLIB_SECTOR_SIZE)
            : CryptoKey_CBCDecrypt(ctx->key, iv.get(), ctx->ivSize, src, dst, DISKLIB_SECTOR_SIZE);
  }
  if (err != CRYPTO_ERROR_SUCCESS) {
    // In place, dst may still hold the plaintext.
    OPENSSL_cleanse(dst, DISKLIB_SECTOR_SIZE);
  }
  return err;
}

uint32 CryptoSector_CipherCtxExpansion(const CryptoSectorCipherCtx *ctx, uint32 plainTextSize) {
  return PadOf(ctx->ivSize, plainTextSize) + ctx->ivSize + kTagSize;
}

// One byte of text needs the longest pad, bs - 1. With a 16-byte IV that makes 15 + 16 + 20 = 51.
uint32 CryptoSector_CipherCtxMaxExpansion(const CryptoSectorCipherCtx *ctx) {
  return CryptoSector_CipherCtxExpansion(ctx, 1);
}

// Seals text in place: ciphertext of text and zero pad, then a fresh random IV, then the tag over
// both. With a 16-byte IV, 100 bytes get 12 of pad, the IV lies at 112 and the tag at 128, so
// textExpansion must be exactly 48 and the buffer must hold 148 bytes.
CryptoError CryptoSector_HMACEncrypt(const CryptoSectorCipherCtx *ctx, uint64 logicalStart,
                                     uint8 *text, uint32 textSize, uint32 textExpansion,
                                     const uint8 *extraAuthText, uint32 extraAuthTextSize) {
  uint32 bs = ctx->ivSize;
  uint32 pad = PadOf(bs, textSize);
  if (textExpansion != CryptoSector_CipherCtxExpansion(ctx, textSize)) {
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  uint8 *storedIV = text + textSize + pad;
  memset(text + textSize, 0, pad);
  CryptoError err = CryptoRandom_GetBytes(storedIV, bs);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  // CBC leaves its last block in the IV it is given: chain from a copy so
  // that the stored IV stays as written.
  ScratchBlock chain(bs);
  if (chain.get() == NULL) {
    return CRYPTO_ERROR_NOMEM;
  }
  memcpy(chain.get(), storedIV, bs);
  {
    std::lock_guard<std::mutex> hold(ctx->keyLock);
    err = CryptoKey_CBCEncrypt(ctx->key, chain.get(), bs, text, text, (size_t)textSize + pad);
  }
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  size_t sealedSize = (size_t)textSize + pad + bs;
  return ComputeTag(ctx, logicalStart, text, sealedSize, extraAuthText, extraAuthTextSize,
                    text + sealedSize);
}

// Here textSize is the plaintext size given to CryptoSector_HMACEncrypt, not the sealed size. The
// tag is checked before anything is decrypted, so after a mismatch text is still as it was passed
// in.
CryptoError CryptoSector_HMACDecrypt(const CryptoSectorCipherCtx *ctx, uint64 logicalStart,
                                     uint8 *text, uint32 textSize, uint32 textShrinkage,
                                     const uint8 *extraAuthText, uint32 extraAuthTextSize) {
  uint32 bs = ctx->ivSize;
  uint32 pad = PadOf(bs, textSize);
  if (textShrinkage != CryptoSector_CipherCtxExpansion(ctx, textSize)) {
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  size_t sealedSize = (size_t)textSize + pad + bs;
  uint8 tag[kTagSize];
  CryptoError err =
      ComputeTag(ctx, logicalStart, text, sealedSize, extraAuthText, extraAuthTextSize, tag);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  if (CRYPTO_memcmp(tag, text + sealedSize, kTagSize) != 0) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  size_t cipherSize = (size_t)textSize + pad;
  {
    std::lock_guard<std::mutex> hold(ctx->keyLock);
    // The stored IV is used without a copy: its tag has been checked by now, so CBC may overwrite
    // it.
    err = CryptoKey_CBCDecrypt(ctx->key, text + cipherSize, bs, text, text, cipherSize);
  }
  if (err != CRYPTO_ERROR_SUCCESS) {
    OPENSSL_cleanse(text, cipherSize);
    return err;
  }
  // With a 16-byte IV, sizes 99 and 100 both pad to 112 bytes and so match the same tag. If 99 is
  // passed for a text of 100, text[99] counts as padding here and is refused unless it is zero.
  for (uint32 i = 0; i < pad; i++) {
    if (text[textSize + i] != 0) {
      OPENSSL_cleanse(text, cipherSize);
      return CRYPTO_ERROR_OPERATION_FAILED;
    }
  }
  return CRYPTO_ERROR_SUCCESS;
}
