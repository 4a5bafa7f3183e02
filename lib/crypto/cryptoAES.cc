// AES on the host library's cipher contexts (processor instructions where
// the processor has them). Each key's contexts are set up once, without
// padding; every request hands its whole blocks to the library in as few
// calls as the mode allows.
//
// A key may be used by several threads at once. Running a context changes
// it, so no request runs the schedules that the key was expanded into: it
// runs a working copy. The key's first copy serves the first thread that
// uses the key, for as long as the key lives, at the cost of a load; other
// threads take a spare with one atomic exchange and give it back with one
// compare-and-exchange, and when none is free they copy the schedule
// (without expanding the key again), keeping the copy as a spare
// afterwards when there is room.

#include "cryptoAES.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <new>

#include "byteOrder.h"
#include "crypto.h"
#include "cryptoCipher.h"
#include "cryptoKey.h"
#include "cryptoRandom.h"
#include "log.h"

namespace {

// Counter blocks that counter mode stages on the stack per call
// to the library (4 KiB).
constexpr size_t kStageBlocks = 256;
// The library counts bytes in an int: requests go in pieces of at most this.
constexpr size_t kMaxUpdateBytes = (size_t)1 << 30;

const uint8 kZeroBlock[AES_BLOCK_BYTES] = {0};

// The library's AES ciphers, fetched once for the life of the process.
const EVP_CIPHER *FetchAES(size_t keyLen, bool cbc) {
  static EVP_CIPHER *const ciphers[3][2] = {
      {EVP_CIPHER_fetch(NULL, "AES-128-ECB", NULL), EVP_CIPHER_fetch(NULL, "AES-128-CBC", NULL)},
      {EVP_CIPHER_fetch(NULL, "AES-192-ECB", NULL), EVP_CIPHER_fetch(NULL, "AES-192-CBC", NULL)},
      {EVP_CIPHER_fetch(NULL, "AES-256-ECB", NULL), EVP_CIPHER_fetch(NULL, "AES-256-CBC", NULL)},
  };
  switch (keyLen) {
    case 16:
      return ciphers[0][cbc];
    case 24:
      return ciphers[1][cbc];
    case 32:
      return ciphers[2][cbc];
    default:
      return NULL;
  }
}

// A context of `cipher` keyed with `key`, without padding (and with a zero
// IV for CBC). CRYPTO_ERROR_NOMEM or CRYPTO_ERROR_OPERATION_FAILED with
// *out NULL.
CryptoError NewContext(const uint8 *key, size_t keyLen, bool cbc, bool encrypt,
                       EVP_CIPHER_CTX **out) {
  *out = NULL;
  const EVP_CIPHER *cipher = FetchAES(keyLen, cbc);
  if (cipher == NULL) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (ctx == NULL) {
    return CRYPTO_ERROR_NOMEM;
  }
  if (EVP_CipherInit_ex2(ctx, cipher, key, cbc ? kZeroBlock : NULL, encrypt ? 1 : 0, NULL) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  *out = ctx;
  return CRYPTO_ERROR_SUCCESS;
}

// Runs `size` bytes (whole blocks) through a context.
bool Update(EVP_CIPHER_CTX *ctx, uint8 *out, const uint8 *in, size_t size) {
  while (size > 0) {
    size_t n = size < kMaxUpdateBytes ? size : kMaxUpdateBytes;
    int outLen = 0;
    if (EVP_CipherUpdate(ctx, out, &outLen, in, (int)n) != 1 || (size_t)outLen != n) {
      return false;
    }
    in += n;
    out += n;
    size -= n;
  }
  return true;
}

// dst = a XOR b over `size` bytes; dst may be a or b.
void XorBytes(uint8 *dst, const uint8 *a, const uint8 *b, size_t size) {
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64 x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    x ^= y;
    memcpy(dst + i, &x, 8);
  }
  for (; i < size; i++) {
    dst[i] = a[i] ^ b[i];
  }
}

AESContext *ContextOf(const CryptoKey *key) {
  return static_cast<AESContext *>(key->priv);
}

// One keystream block: the encryption of the counter block of `counter`.
bool KeystreamBlock(AESEncryptCtx *ctx, uint64 counter, uint8 block[AES_BLOCK_BYTES]) {
  memset(block, 0, AES_BLOCK_BYTES);
  ByteOrder_PutLE64(block, counter);
  return CryptoAESEncrypt(ctx, block, block);
}

// A working copy of the context `from` (NULL stays NULL).
CryptoError CopyContext(const EVP_CIPHER_CTX *from, EVP_CIPHER_CTX **out) {
  *out = NULL;
  if (from == NULL) {
    return CRYPTO_ERROR_SUCCESS;
  }
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (ctx == NULL) {
    return CRYPTO_ERROR_NOMEM;
  }
  if (EVP_CIPHER_CTX_copy(ctx, from) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  *out = ctx;
  return CRYPTO_ERROR_SUCCESS;
}

// What borrowing needs of a schedule type: its copy and its release.
CryptoError CopySchedule(const AESEncryptCtx *from, AESEncryptCtx *to) {
  return CryptoAESEncryptKeyCopy(from, to);
}
CryptoError CopySchedule(const AESDecryptCtx *from, AESDecryptCtx *to) {
  return CryptoAESDecryptKeyCopy(from, to);
}
void FreeSchedule(AESEncryptCtx *s) {
  CryptoAESEncryptKeyFree(s);
}
void FreeSchedule(AESDecryptCtx *s) {
  CryptoAESDecryptKeyFree(s);
}

// A number for the calling thread that no other thread ever has (0 is
// none).
uint64 ThreadNumber() {
  static std::atomic<uint64> lastNumber{0};
  static thread_local uint64 number = 0;
  if (number == 0) {
    number = lastNumber.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  return number;
}

// A working schedule borrowed from a key for one request; get() is NULL
// when none could be had (no memory, or the host library refused the copy).
// The thread that owns the key's first working schedule takes it without
// any atomic operation but a load.
template <typename Schedule>
class Borrowed {
 public:
  explicit Borrowed(AESScheduleSet<Schedule> *set) : set_(set) {
    uint64 me = ThreadNumber();
    uint64 owner = set_->owner.load(std::memory_order_relaxed);
    if (owner == me ||
        (owner == 0 && set_->owner.compare_exchange_strong(owner, me, std::memory_order_acquire))) {
      s_ = &set_->work;
      return;
    }
    for (size_t i = 0; i < AES_SPARE_SCHEDULES && s_ == NULL; i++) {
      if (set_->spare[i].load(std::memory_order_relaxed) != NULL) {
        s_ = set_->spare[i].exchange(NULL, std::memory_order_acquire);
      }
    }
    if (s_ == NULL) {
      s_ = static_cast<Schedule *>(Crypto_Alloc(sizeof(Schedule)));
      if (s_ != NULL && CopySchedule(&set_->tmpl, s_) != CRYPTO_ERROR_SUCCESS) {
        Crypto_Free(s_, sizeof(Schedule));
        s_ = NULL;
      }
    }
  }
  ~Borrowed() {
    if (s_ == NULL || s_ == &set_->work) {
      return;
    }
    for (size_t i = 0; i < AES_SPARE_SCHEDULES; i++) {
      Schedule *empty = NULL;
      if (set_->spare[i].load(std::memory_order_relaxed) == NULL &&
          set_->spare[i].compare_exchange_strong(empty, s_, std::memory_order_release,
                                                 std::memory_order_relaxed)) {
        return;
      }
    }
    Release(s_);
  }
  Borrowed(const Borrowed &) = delete;
  Borrowed &operator=(const Borrowed &) = delete;
  Schedule *get() const { return s_; }

  // Frees a schedule made by a borrow.
  static void Release(Schedule *s) {
    if (s != NULL) {
      FreeSchedule(s);
      Crypto_Free(s, sizeof(Schedule));
    }
  }

 private:
  AESScheduleSet<Schedule> *set_;
  Schedule *s_ = NULL;
};

typedef Borrowed<AESEncryptCtx> BorrowedEnc;
typedef Borrowed<AESDecryptCtx> BorrowedDec;

BorrowedEnc BorrowEnc(const CryptoKey *key) {
  return BorrowedEnc(&ContextOf(key)->enc);
}

BorrowedDec BorrowDec(const CryptoKey *key) {
  return BorrowedDec(&ContextOf(key)->dec);
}

// Releases every schedule of a context (those never made are empty) and
// the context. Nothing may hold a schedule of it any more.
void DestroyContext(AESContext *ctx) {
  for (size_t i = 0; i < AES_SPARE_SCHEDULES; i++) {
    BorrowedEnc::Release(ctx->enc.spare[i].exchange(NULL));
    BorrowedDec::Release(ctx->dec.spare[i].exchange(NULL));
  }
  CryptoAESEncryptKeyFree(&ctx->enc.work);
  CryptoAESEncryptKeyFree(&ctx->enc.tmpl);
  CryptoAESDecryptKeyFree(&ctx->dec.work);
  CryptoAESDecryptKeyFree(&ctx->dec.tmpl);
  ctx->~AESContext();
  Crypto_Free(ctx, sizeof *ctx);
}

CryptoError Result(bool ok) {
  return ok ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_OPERATION_FAILED;
}

}  // namespace

CryptoError CryptoAESEncryptKey(const uint8 *key, size_t keyLen, AESEncryptCtx *ctx) {
  memset(ctx, 0, sizeof *ctx);
  CryptoError err = NewContext(key, keyLen, false, true, &ctx->ecb);
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = NewContext(key, keyLen, true, true, &ctx->cbc);
  }
  if (err != CRYPTO_ERROR_SUCCESS) {
    CryptoAESEncryptKeyFree(ctx);
  }
  return err;
}

CryptoError CryptoAESDecryptKey(const uint8 *key, size_t keyLen, AESDecryptCtx *ctx) {
  memset(ctx, 0, sizeof *ctx);
  return NewContext(key, keyLen, true, false, &ctx->cbc);
}

CryptoError CryptoAESEncryptKeyCopy(const AESEncryptCtx *ctx, AESEncryptCtx *copy) {
  memset(copy, 0, sizeof *copy);
  CryptoError err = CopyContext(ctx->ecb, &copy->ecb);
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CopyContext(ctx->cbc, &copy->cbc);
  }
  if (err != CRYPTO_ERROR_SUCCESS) {
    CryptoAESEncryptKeyFree(copy);
    return err;
  }
  memcpy(copy->cbcChain, ctx->cbcChain, AES_BLOCK_BYTES);
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoAESDecryptKeyCopy(const AESDecryptCtx *ctx, AESDecryptCtx *copy) {
  memset(copy, 0, sizeof *copy);
  CryptoError err = CopyContext(ctx->cbc, &copy->cbc);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  memcpy(copy->cbcChain, ctx->cbcChain, AES_BLOCK_BYTES);
  return CRYPTO_ERROR_SUCCESS;
}

void CryptoAESEncryptKeyFree(AESEncryptCtx *ctx) {
  EVP_CIPHER_CTX_free(ctx->ecb);
  EVP_CIPHER_CTX_free(ctx->cbc);
  OPENSSL_cleanse(ctx, sizeof *ctx);
}

void CryptoAESDecryptKeyFree(AESDecryptCtx *ctx) {
  EVP_CIPHER_CTX_free(ctx->cbc);
  OPENSSL_cleanse(ctx, sizeof *ctx);
}

Bool CryptoAESEncrypt(AESEncryptCtx *ctx, const uint8 *in, uint8 *out) {
  if (!Update(ctx->ecb, out, in, AES_BLOCK_BYTES)) {
    OPENSSL_cleanse(out, AES_BLOCK_BYTES);
    return FALSE;
  }
  return TRUE;
}

Bool CryptoAESDecrypt(AESDecryptCtx *ctx, const uint8 *in, uint8 *out) {
  uint8 iv[AES_BLOCK_BYTES] = {0};
  return CryptoAESDecryptCBC(ctx, in, out, 1, iv);
}

Bool CryptoAESEncryptCBC(AESEncryptCtx *ctx, const uint8 *in, uint8 *out, size_t numBlocks,
                         uint8 *iv) {
  if (numBlocks == 0) {
    return TRUE;
  }
  // The context chains from cbcChain; the first block carries the
  // difference to the caller's IV instead of reloading the context.
  uint8 first[AES_BLOCK_BYTES];
  XorBytes(first, in, iv, AES_BLOCK_BYTES);
  XorBytes(first, first, ctx->cbcChain, AES_BLOCK_BYTES);
  bool ok = Update(ctx->cbc, out, first, AES_BLOCK_BYTES) &&
            Update(ctx->cbc, out + AES_BLOCK_BYTES, in + AES_BLOCK_BYTES,
                   (numBlocks - 1) * AES_BLOCK_BYTES);
  OPENSSL_cleanse(first, sizeof first);
  if (!ok) {
    // The context's chaining block is unknown now: start it again from zero.
    memset(ctx->cbcChain, 0, AES_BLOCK_BYTES);
    (void)EVP_CipherInit_ex2(ctx->cbc, NULL, NULL, kZeroBlock, 1, NULL);
    OPENSSL_cleanse(out, numBlocks * AES_BLOCK_BYTES);
    return FALSE;
  }
  memcpy(ctx->cbcChain, out + (numBlocks - 1) * AES_BLOCK_BYTES, AES_BLOCK_BYTES);
  memcpy(iv, ctx->cbcChain, AES_BLOCK_BYTES);
  return TRUE;
}

Bool CryptoAESDecryptCBC(AESDecryptCtx *ctx, const uint8 *in, uint8 *out, size_t numBlocks,
                         uint8 *iv) {
  if (numBlocks == 0) {
    return TRUE;
  }
  // The context XORs its chaining block into the first plaintext block; the
  // caller's IV replaces it afterwards. The last ciphertext block becomes
  // both chaining blocks; it is saved first because `out` may be `in`.
  uint8 last[AES_BLOCK_BYTES];
  memcpy(last, in + (numBlocks - 1) * AES_BLOCK_BYTES, AES_BLOCK_BYTES);
  if (!Update(ctx->cbc, out, in, numBlocks * AES_BLOCK_BYTES)) {
    memset(ctx->cbcChain, 0, AES_BLOCK_BYTES);
    (void)EVP_CipherInit_ex2(ctx->cbc, NULL, NULL, kZeroBlock, 0, NULL);
    OPENSSL_cleanse(out, numBlocks * AES_BLOCK_BYTES);
    return FALSE;
  }
  XorBytes(out, out, ctx->cbcChain, AES_BLOCK_BYTES);
  XorBytes(out, out, iv, AES_BLOCK_BYTES);
  memcpy(ctx->cbcChain, last, AES_BLOCK_BYTES);
  memcpy(iv, last, AES_BLOCK_BYTES);
  return TRUE;
}

Bool CryptoAESCryptCTR(AESEncryptCtx *ctx, const uint8 *in, uint8 *out, size_t numBlocks,
                       uint64 counter) {
  uint8 stream[kStageBlocks * AES_BLOCK_BYTES];
  bool ok = true;
  while (ok && numBlocks > 0) {
    size_t n = numBlocks < kStageBlocks ? numBlocks : kStageBlocks;
    size_t bytes = n * AES_BLOCK_BYTES;
    memset(stream, 0, bytes);
    for (size_t b = 0; b < n; b++) {
      ByteOrder_PutLE64(stream + b * AES_BLOCK_BYTES, counter + b);
    }
    ok = Update(ctx->ecb, stream, stream, bytes);
    if (ok) {
      XorBytes(out, in, stream, bytes);
    }
    counter += n;
    in += bytes;
    out += bytes;
    numBlocks -= n;
  }
  OPENSSL_cleanse(stream, sizeof stream);
  return ok;
}

CryptoError CryptoAES_InitKey(CryptoKey *key) {
  key->hasPrivateKey = FALSE;
  if (key->keyDataSize != key->cipher->keySize) {
    Log("can't use %u-bit key with %u-bit cipher\n", (unsigned)(key->keyDataSize * 8),
        key->cipher->keySize * 8);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  void *mem = Crypto_Alloc(sizeof(AESContext));
  if (mem == NULL) {
    return CRYPTO_ERROR_NOMEM;
  }
  AESContext *ctx = new (mem) AESContext();
  // The templates, then a working copy of each.
  CryptoError err = CryptoAESEncryptKey(key->keyData, key->keyDataSize, &ctx->enc.tmpl);
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoAESEncryptKeyCopy(&ctx->enc.tmpl, &ctx->enc.work);
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoAESDecryptKey(key->keyData, key->keyDataSize, &ctx->dec.tmpl);
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoAESDecryptKeyCopy(&ctx->dec.tmpl, &ctx->dec.work);
  }
  if (err != CRYPTO_ERROR_SUCCESS) {
    DestroyContext(ctx);
    return err;
  }
  key->priv = ctx;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoAES_GenerateKey(const CryptoCipher *cipher, uint8 **keyData,
                                  size_t *keyDataSize) {
  *keyData = NULL;
  *keyDataSize = 0;
  uint8 *bytes = static_cast<uint8 *>(Crypto_Alloc(cipher->keySize));
  if (bytes == NULL) {
    return CRYPTO_ERROR_NOMEM;
  }
  CryptoError err = CryptoRandom_GetBytes(bytes, cipher->keySize);
  if (err != CRYPTO_ERROR_SUCCESS) {
    Crypto_Free(bytes, cipher->keySize);
    return err;
  }
  *keyData = bytes;
  *keyDataSize = cipher->keySize;
  return CRYPTO_ERROR_SUCCESS;
}

void CryptoAES_FreeKey(CryptoKey *key) {
  AESContext *ctx = ContextOf(key);
  if (ctx != NULL) {
    DestroyContext(ctx);
    key->priv = NULL;
  }
}

CryptoError CryptoAES_ECBEncrypt(const CryptoKey *key, const uint8 *in, uint8 *out) {
  BorrowedEnc s = BorrowEnc(key);
  return s.get() == NULL ? CRYPTO_ERROR_NOMEM : Result(CryptoAESEncrypt(s.get(), in, out));
}

CryptoError CryptoAES_ECBDecrypt(const CryptoKey *key, const uint8 *in, uint8 *out) {
  BorrowedDec s = BorrowDec(key);
  return s.get() == NULL ? CRYPTO_ERROR_NOMEM : Result(CryptoAESDecrypt(s.get(), in, out));
}

CryptoError CryptoAES_CBCEncrypt(const CryptoKey *key, const uint8 *in, uint8 *out, uint8 *iv,
                                 size_t numBlocks) {
  BorrowedEnc s = BorrowEnc(key);
  return s.get() == NULL ? CRYPTO_ERROR_NOMEM
                         : Result(CryptoAESEncryptCBC(s.get(), in, out, numBlocks, iv));
}

CryptoError CryptoAES_CBCDecrypt(const CryptoKey *key, const uint8 *in, uint8 *out, uint8 *iv,
                                 size_t numBlocks) {
  BorrowedDec s = BorrowDec(key);
  return s.get() == NULL ? CRYPTO_ERROR_NOMEM
                         : Result(CryptoAESDecryptCBC(s.get(), in, out, numBlocks, iv));
}

CryptoError CryptoAES_CTRCrypt(const CryptoKey *key, uint64 offset, const uint8 *in, uint8 *out,
                               size_t size) {
  BorrowedEnc s = BorrowEnc(key);
  AESEncryptCtx *ctx = s.get();
  if (ctx == NULL) {
    return CRYPTO_ERROR_NOMEM;
  }
  uint64 counter = offset / AES_BLOCK_BYTES;
  size_t r = (size_t)(offset % AES_BLOCK_BYTES);
  uint8 keystream[AES_BLOCK_BYTES];
  bool ok = true;
  if (r != 0 && size > 0) {
    size_t n = AES_BLOCK_BYTES - r < size ? AES_BLOCK_BYTES - r : size;
    ok = KeystreamBlock(ctx, counter, keystream);
    if (ok) {
      XorBytes(out, in, keystream + r, n);
    }
    in += n;
    out += n;
    size -= n;
    counter++;
  }
  size_t whole = size / AES_BLOCK_BYTES;
  if (ok && whole > 0) {
    ok = CryptoAESCryptCTR(ctx, in, out, whole, counter);
    in += whole * AES_BLOCK_BYTES;
    out += whole * AES_BLOCK_BYTES;
    size -= whole * AES_BLOCK_BYTES;
    counter += whole;
  }
  if (ok && size > 0) {
    ok = KeystreamBlock(ctx, counter, keystream);
    if (ok) {
      XorBytes(out, in, keystream, size);
    }
  }
  OPENSSL_cleanse(keystream, sizeof keystream);
  return Result(ok);
}
