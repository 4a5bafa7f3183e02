// Ciphers, found by name in the cipher registry.
//
// Each cipher is one constant record with its sizes and operation slots; a
// slot is NULL where the cipher lacks the operation. The slots work on a
// CryptoKey (cryptoKey.h) whose `priv` context the InitKey slot made. A
// key's context is used by one thread at a time.
#ifndef CRYPTO_CIPHER_H
#define CRYPTO_CIPHER_H

#include <cstddef>

#include "basicTypes.h"
#include "cryptoError.h"

struct CryptoHash;
struct CryptoKey;

enum CryptoCipher_Type : uint32 {
  CRYPTO_CIPHER_INVALID = 0,
  CRYPTO_CIPHER_SYMMETRIC = 1,
  CRYPTO_CIPHER_PUBLIC = 2,
};

// ivSize and keySize of public-key ciphers.
#define CRYPTO_CIPHER_SIZE_NONE 0xFFFFFFFFu

struct CryptoCipher {
  const char *name;  // the registry key ("AES-128", ...)
  CryptoCipher_Type type;
  uint32 ivSize;   // block size in bytes (one CBC IV)
  uint32 keySize;  // key length in bytes

  // Builds key->priv from the key bytes; sets hasPrivateKey where it
  // applies.
  CryptoError (*InitKey)(CryptoKey *key);
  // Fresh key bytes in a new buffer (*keyData, *keyDataSize) that the
  // caller zeroes and frees with Crypto_Free.
  CryptoError (*GenerateKey)(const CryptoCipher *cipher, uint8 **keyData, size_t *keyDataSize);
  // The key bytes of the public half, in a new buffer.
  CryptoError (*GetPublicKey)(const CryptoKey *key, uint8 **keyData, size_t *keyDataSize);
  // Zeroes and releases key->priv.
  void (*FreeKey)(CryptoKey *key);
  // One block from `in` to `out` (which may be the same buffer).
  CryptoError (*ECBEncrypt)(const CryptoKey *key, const uint8 *in, uint8 *out);
  CryptoError (*ECBDecrypt)(const CryptoKey *key, const uint8 *in, uint8 *out);
  // Public-key encryption of `size` bytes into a new buffer.
  CryptoError (*PKEncrypt)(const CryptoKey *key, const uint8 *in, size_t size, uint8 **out,
                           size_t *outSize);
  // *size carries the input length in and the bytes consumed out.
  CryptoError (*PKDecrypt)(const CryptoKey *key, const uint8 *in, size_t *size, uint8 **out,
                           size_t *outSize);
  CryptoError (*Sign)(const CryptoKey *key, const CryptoHash *hash, const uint8 *digest,
                      size_t digestSize, uint8 **signature, size_t *signatureSize);
  // CRYPTO_ERROR_SUCCESS only for a valid signature.
  CryptoError (*Verify)(const CryptoKey *key, const CryptoHash *hash, const uint8 *digest,
                        size_t digestSize, const uint8 *signature, size_t signatureSize);
  // A new key from a foreign text form.
  CryptoError (*ImportKey)(const char *text, size_t size, const char *password, CryptoKey **key);
  // The key's foreign text form, in a new buffer.
  CryptoError (*ExportKey)(const CryptoKey *key, const char *password, char **text, size_t *size);
  // Whole blocks; `iv` (ivSize bytes) holds the last ciphertext block
  // afterwards, so two calls in a row chain as one. In place is allowed.
  CryptoError (*CBCEncrypt)(const CryptoKey *key, const uint8 *in, uint8 *out, uint8 *iv,
                            size_t numBlocks);
  CryptoError (*CBCDecrypt)(const CryptoKey *key, const uint8 *in, uint8 *out, uint8 *iv,
                            size_t numBlocks);
  // Counter mode from the byte `offset` of the keystream, any length;
  // encryption and decryption alike. In place is allowed.
  CryptoError (*CTRCrypt)(const CryptoKey *key, uint64 offset, const uint8 *in, uint8 *out,
                          size_t size);
};

// The registry, ended by NULL: "AES-128", "AES-192", "AES-256", "RSA-512",
// "RSA-1024", "RSA-2048", "RSA-4096".
extern const CryptoCipher *const allCiphers[];

// Lookup by exact (case-sensitive) name: CRYPTO_ERROR_SUCCESS,
// CRYPTO_ERROR_UNKNOWN_ALGORITHM for an unknown name, CRYPTO_ERROR_NO_CRYPTO
// when the registry is empty; *cipher is NULL on failure.
[[nodiscard]] CryptoError CryptoCipher_FromString(const char *name, const CryptoCipher **cipher);
const char *CryptoCipher_ToString(const CryptoCipher *cipher);
CryptoCipher_Type CryptoCipher_GetType(const CryptoCipher *cipher);
uint32 CryptoCipher_GetIVSize(const CryptoCipher *cipher);

#endif
