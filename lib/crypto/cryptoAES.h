// AES (FIPS-197) with 16-, 24- and 32-byte keys: the cipher slots of the
// three AES registry entries, and the block routines behind them, which run
// on the host library's cipher contexts.
#ifndef CRYPTO_AES_H
#define CRYPTO_AES_H

#include <openssl/types.h>

#include <atomic>
#include <cstddef>

#include "basicTypes.h"
#include "cryptoError.h"

struct CryptoCipher;
struct CryptoKey;

#define AES_BLOCK_BYTES 16

// The encryption schedule: an ECB context for single blocks and counter
// blocks, and a CBC context for chained encryption, which is serial and
// would otherwise cost one library call per block. `cbcChain` is the
// chaining block the CBC context holds, so that a request never has to
// reload the context's IV. The contexts change with every request: a
// schedule serves one caller at a time.
struct AESEncryptCtx {
  EVP_CIPHER_CTX *ecb;
  EVP_CIPHER_CTX *cbc;
  uint8 cbcChain[AES_BLOCK_BYTES];
};

// The decryption schedule: a CBC context, chaining from `cbcChain` as the
// encryption's does. A single block is decrypted through it too (the
// chaining block is XORed back out). One caller at a time, as above.
struct AESDecryptCtx {
  EVP_CIPHER_CTX *cbc;
  uint8 cbcChain[AES_BLOCK_BYTES];
};

// Working schedules an AES key keeps for reuse beside its first one: as
// many as have run at once, up to this number; requests beyond it make and
// release their own.
#define AES_SPARE_SCHEDULES 8

// One direction's schedules of an AES key. A key is shared by every thread
// that holds a reference, and its operations only read it: `tmpl` is made
// once per key and never run. Each request runs a working schedule: `work`
// belongs to the first thread that used the key (`owner`, a number no other
// thread ever has) and serves its requests alone; the requests of other
// threads borrow a spare, or a new copy of `tmpl` when none is free, and
// give it back afterwards.
template <typename Schedule>
struct AESScheduleSet {
  Schedule tmpl;
  Schedule work;
  std::atomic<uint64> owner;
  std::atomic<Schedule *> spare[AES_SPARE_SCHEDULES];
};

// The `priv` context of an AES key: the schedules of both directions.
struct AESContext {
  AESScheduleSet<AESEncryptCtx> enc;
  AESScheduleSet<AESDecryptCtx> dec;
};

// Key expansion for 16-, 24- or 32-byte keys. CRYPTO_ERROR_NOMEM or
// CRYPTO_ERROR_OPERATION_FAILED leave nothing to free.
[[nodiscard]] CryptoError CryptoAESEncryptKey(const uint8 *key, size_t keyLen, AESEncryptCtx *ctx);
[[nodiscard]] CryptoError CryptoAESDecryptKey(const uint8 *key, size_t keyLen, AESDecryptCtx *ctx);
// A working copy of a schedule, chaining from zero, into `copy`; `ctx` is
// only read. CRYPTO_ERROR_NOMEM or CRYPTO_ERROR_OPERATION_FAILED leave
// nothing to free.
[[nodiscard]] CryptoError CryptoAESEncryptKeyCopy(const AESEncryptCtx *ctx, AESEncryptCtx *copy);
[[nodiscard]] CryptoError CryptoAESDecryptKeyCopy(const AESDecryptCtx *ctx, AESDecryptCtx *copy);
// Release a schedule (the host library zeroes it); the record is zeroed.
void CryptoAESEncryptKeyFree(AESEncryptCtx *ctx);
void CryptoAESDecryptKeyFree(AESDecryptCtx *ctx);

// One 16-byte block; in may equal out. FALSE only when the host library
// fails, with `out` zeroed.
[[nodiscard]] Bool CryptoAESEncrypt(AESEncryptCtx *ctx, const uint8 *in, uint8 *out);
[[nodiscard]] Bool CryptoAESDecrypt(AESDecryptCtx *ctx, const uint8 *in, uint8 *out);
// CBC over `numBlocks` whole blocks; afterwards `iv` holds the last
// ciphertext block, so two calls in a row chain as one. In place is allowed.
[[nodiscard]] Bool CryptoAESEncryptCBC(AESEncryptCtx *ctx, const uint8 *in, uint8 *out,
                                       size_t numBlocks, uint8 *iv);
[[nodiscard]] Bool CryptoAESDecryptCBC(AESDecryptCtx *ctx, const uint8 *in, uint8 *out,
                                       size_t numBlocks, uint8 *iv);
// XORs `numBlocks` whole blocks with the keystream of the counter blocks
// `counter`, `counter` + 1, ... (each the 64-bit block index little-endian in
// bytes 0-7, bytes 8-15 zero; the index wraps at 2^64).
[[nodiscard]] Bool CryptoAESCryptCTR(AESEncryptCtx *ctx, const uint8 *in, uint8 *out,
                                     size_t numBlocks, uint64 counter);

// The cipher slots.
CryptoError CryptoAES_InitKey(CryptoKey *key);
CryptoError CryptoAES_GenerateKey(const CryptoCipher *cipher, uint8 **keyData, size_t *keyDataSize);
void CryptoAES_FreeKey(CryptoKey *key);
CryptoError CryptoAES_ECBEncrypt(const CryptoKey *key, const uint8 *in, uint8 *out);
CryptoError CryptoAES_ECBDecrypt(const CryptoKey *key, const uint8 *in, uint8 *out);
CryptoError CryptoAES_CBCEncrypt(const CryptoKey *key, const uint8 *in, uint8 *out, uint8 *iv,
                                 size_t numBlocks);
CryptoError CryptoAES_CBCDecrypt(const CryptoKey *key, const uint8 *in, uint8 *out, uint8 *iv,
                                 size_t numBlocks);
CryptoError CryptoAES_CTRCrypt(const CryptoKey *key, uint64 offset, const uint8 *in, uint8 *out,
                               size_t size);

#endif
