// The encrypt-with-MAC blob: data sealed under a key with CBC and a keyed
// hash of the plaintext.

#include <openssl/crypto.h>

#include <cstring>

#include "crypto.h"
#include "cryptoCipher.h"
#include "cryptoHash.h"
#include "cryptoKey.h"
#include "cryptoRandom.h"
#include "log.h"

namespace {

// The name of the cipher whose fresh key seals the data of a public-key
// blob, and its key size.
const char kSessionCipher[] = "AES-128";

// A buffer released with Crypto_Free unless handed out.
struct SecretBuffer {
  uint8 *data = NULL;
  size_t size = 0;
  SecretBuffer() = default;
  SecretBuffer(const SecretBuffer &) = delete;
  SecretBuffer &operator=(const SecretBuffer &) = delete;
  ~SecretBuffer() { Crypto_Free(data, size); }
  bool Allocate(size_t n) {
    data = static_cast<uint8 *>(Crypto_Alloc(n == 0 ? 1 : n));
    size = n;
    return data != NULL;
  }
  void Release(uint8 **out, size_t *outSize) {
    *out = data;
    *outSize = size;
    data = NULL;
    size = 0;
  }
};

CryptoError SymmetricEncryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                    const uint8 *plain, size_t size, uint8 **blob,
                                    size_t *blobSize) {
  size_t bs = key->cipher->ivSize;
  size_t mac = keyedHash->outputSize;
  size_t pad = bs - size % bs;
  size_t whole = size - size % bs;
  SecretBuffer out;
  if (!out.Allocate(bs + size + pad + mac)) {
    return CRYPTO_ERROR_NOMEM;
  }
  SecretBuffer chain;
  SecretBuffer last;
  if (!chain.Allocate(bs) || !last.Allocate(bs)) {
    return CRYPTO_ERROR_NOMEM;
  }
  CryptoError err = CryptoRandom_GetBytes(out.data, bs);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  memcpy(chain.data, out.data, bs);
  err = CryptoKey_CBCEncrypt(key, chain.data, bs, plain, out.data + bs, whole);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  if (size > whole) {
    memcpy(last.data, plain + whole, size - whole);
  }
  memset(last.data + (size - whole), (int)pad, pad);
  err = CryptoKey_CBCEncrypt(key, chain.data, bs, last.data, out.data + bs + whole, bs);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  err = CryptoKeyedHash_Compute(keyedHash, key->keyData, key->keyDataSize, plain, size,
                                out.data + bs + whole + bs, mac);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  out.Release(blob, blobSize);
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError SymmetricDecryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                    const uint8 *blob, size_t blobSize, uint8 **plain,
                                    size_t *plainSize) {
  size_t bs = key->cipher->ivSize;
  size_t mac = keyedHash->outputSize;
  if (blobSize < mac + 2 * bs) {
    Log("SymmetricDecryptWithMAC: inputSize (%u bytes) less than minimum (%u bytes)\n",
        (unsigned)blobSize, (unsigned)(mac + 2 * bs));
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  size_t cipherSize = blobSize - bs - mac;
  if (cipherSize % bs != 0) {
    Log("DecryptWithPadding: ciphertext (%u bytes) not a multiple of block size (%u bytes)\n",
        (unsigned)cipherSize, (unsigned)bs);
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  SecretBuffer iv;
  SecretBuffer out;
  if (!iv.Allocate(bs) || !out.Allocate(cipherSize)) {
    return CRYPTO_ERROR_NOMEM;
  }
  memcpy(iv.data, blob, bs);
  CryptoError err = CryptoKey_CBCDecrypt(key, iv.data, bs, blob + bs, out.data, cipherSize);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  uint8 p = out.data[cipherSize - 1];
  if (p == 0 || p > bs) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  for (size_t i = cipherSize - p; i < cipherSize; i++) {
    if (out.data[i] != p) {
      return CRYPTO_ERROR_OPERATION_FAILED;
    }
  }
  size_t size = cipherSize - p;
  // The pad bytes become the plaintext's terminator.
  memset(out.data + size, 0, p);
  uint8 computed[64];
  if (mac > sizeof computed) {
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  err = CryptoKeyedHash_Compute(keyedHash, key->keyData, key->keyDataSize, out.data, size, computed,
                                mac);
  if (err == CRYPTO_ERROR_SUCCESS && CRYPTO_memcmp(computed, blob + bs + cipherSize, mac) != 0) {
    Log("SymmetricDecryptWithMAC: MAC verification failed\n");
    err = CRYPTO_ERROR_OPERATION_FAILED;
  }
  OPENSSL_cleanse(computed, sizeof computed);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  out.Release(plain, plainSize);
  *plainSize = size;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError PublicEncryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                 const uint8 *plain, size_t size, uint8 **blob, size_t *blobSize) {
  const CryptoCipher *aes;
  CryptoError err = CryptoCipher_FromString(kSessionCipher, &aes);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  CryptoKey *session;
  err = CryptoKey_Generate(aes, &session);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  SecretBuffer sealedKey;
  SecretBuffer body;
  err = CryptoKey_PKEncrypt(key, session->keyData, session->keyDataSize, &sealedKey.data,
                            &sealedKey.size);
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = SymmetricEncryptWithMAC(session, keyedHash, plain, size, &body.data, &body.size);
  }
  CryptoKey_Free(session);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  SecretBuffer out;
  if (!out.Allocate(sealedKey.size + body.size)) {
    return CRYPTO_ERROR_NOMEM;
  }
  memcpy(out.data, sealedKey.data, sealedKey.size);
  memcpy(out.data + sealedKey.size, body.data, body.size);
  out.Release(blob, blobSize);
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError PublicDecryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                 const uint8 *blob, size_t blobSize, uint8 **plain,
                                 size_t *plainSize) {
  if (!key->hasPrivateKey) {
    Log("CryptoKey_DecryptWithMAC: can't decrypt without private key\n");
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  const CryptoCipher *aes;
  CryptoError err = CryptoCipher_FromString(kSessionCipher, &aes);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  size_t consumed = blobSize;
  SecretBuffer sessionBytes;
  err = key->cipher->PKDecrypt(key, blob, &consumed, &sessionBytes.data, &sessionBytes.size);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  if (consumed > blobSize) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  CryptoKey *session;
  err = CryptoKey_Create(aes, sessionBytes.data, sessionBytes.size, &session);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  err = SymmetricDecryptWithMAC(session, keyedHash, blob + consumed, blobSize - consumed, plain,
                                plainSize);
  CryptoKey_Free(session);
  return err;
}

}  // namespace

CryptoError CryptoKey_EncryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                     const uint8 *plain, size_t size, uint8 **blob,
                                     size_t *blobSize) {
  *blob = NULL;
  *blobSize = 0;
  switch (key->cipher->type) {
    case CRYPTO_CIPHER_SYMMETRIC:
      return SymmetricEncryptWithMAC(key, keyedHash, plain, size, blob, blobSize);
    case CRYPTO_CIPHER_PUBLIC:
      if (key->cipher->PKEncrypt == NULL) {
        return CRYPTO_ERROR_INVALID_OPERATION;
      }
      return PublicEncryptWithMAC(key, keyedHash, plain, size, blob, blobSize);
    default:
      return CRYPTO_ERROR_INVALID_OPERATION;
  }
}

CryptoError CryptoKey_DecryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                     const uint8 *blob, size_t blobSize, uint8 **plain,
                                     size_t *plainSize) {
  *plain = NULL;
  *plainSize = 0;
  switch (key->cipher->type) {
    case CRYPTO_CIPHER_SYMMETRIC:
      return SymmetricDecryptWithMAC(key, keyedHash, blob, blobSize, plain, plainSize);
    case CRYPTO_CIPHER_PUBLIC:
      if (key->cipher->PKDecrypt == NULL) {
        return CRYPTO_ERROR_INVALID_OPERATION;
      }
      return PublicDecryptWithMAC(key, keyedHash, blob, blobSize, plain, plainSize);
    default:
      return CRYPTO_ERROR_INVALID_OPERATION;
  }
}
