// The encrypt-with-MAC blob: data sealed under a key with CBC and a keyed
// hash of the plaintext.

#include <openssl/crypto.h>

#include <cstring>

#include "crypto.h"
#include "cryptoCipher.h"
#include "cryptoHash.h"
#include "cryptoHolders.h"
#include "cryptoKey.h"
#include "cryptoRandom.h"
#include "log.h"

namespace {

// The cipher whose fresh key seals the data of a public-key blob.
const char kSessionCipher[] = "AES-128";

// Builds the blob as IV, ciphertext, then keyed hash. Padding is always added: with 16-byte
// blocks, 20 bytes of plaintext give whole 16 and pad 12, while 16 bytes give whole 16 and pad 16,
// a full block of padding. With a 20-byte hash the first case makes a blob of 16 + 32 + 20 = 68
// bytes.
CryptoError SymmetricEncryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                    const uint8 *plain, size_t size, uint8 **blob,
                                    size_t *blobSize) {
  size_t bs = key->cipher->ivSize;
  size_t mac = keyedHash->outputSize;
  size_t pad = bs - size % bs;
  size_t whole = size - size % bs;
  CryptoSecret out;
  if (!out.Allocate(bs + size + pad + mac)) {
    return CRYPTO_ERROR_NOMEM;
  }
  CryptoSecret chain;
  CryptoSecret last;
  if (!chain.Allocate(bs) || !last.Allocate(bs)) {
    return CRYPTO_ERROR_NOMEM;
  }
  CryptoError err = CryptoRandom_GetBytes(out.data, bs);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  // CBC encryption overwrites its IV argument, so it works on a copy and the IV at the front of
  // the blob survives.
  memcpy(chain.data, out.data, bs);
  // Encrypts the whole blocks straight from plain, which is const and has no room for padding. For
  // less than one block this does nothing, and chain still holds the IV for the final block.
  err = CryptoKey_CBCEncrypt(key, chain.data, bs, plain, out.data + bs, whole);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  if (size > whole) {
    memcpy(last.data, plain + whole, size - whole);
  }
  // Each padding byte holds the padding length, which is how decryption finds the end of the
  // plaintext.
  memset(last.data + (size - whole), (int)pad, pad);
  err = CryptoKey_CBCEncrypt(key, chain.data, bs, last.data, out.data + bs + whole, bs);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  // The hash covers the plaintext without its padding and is keyed with the same bytes as the
  // cipher.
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
  // The shortest blob is an IV, one padded block and the hash. This check keeps the subtraction
  // below from wrapping and guarantees a last byte to read the padding length from.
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
  CryptoSecret iv;
  CryptoSecret out;
  if (!iv.Allocate(bs) || !out.Allocate(cipherSize)) {
    return CRYPTO_ERROR_NOMEM;
  }
  memcpy(iv.data, blob, bs);
  CryptoError err = CryptoKey_CBCDecrypt(key, iv.data, bs, blob + bs, out.data, cipherSize);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  // The last byte gives the padding length, from 1 to one block. Since cipherSize is at least one
  // block, cipherSize - p cannot wrap.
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
  // CRYPTO_memcmp takes the same time wherever the bytes differ. The plaintext is handed out only
  // after this match; until then out still owns it and wipes it on return.
  if (err == CRYPTO_ERROR_SUCCESS && CRYPTO_memcmp(computed, blob + bs + cipherSize, mac) != 0) {
    Log("SymmetricDecryptWithMAC: MAC verification failed\n");
    err = CRYPTO_ERROR_OPERATION_FAILED;
  }
  OPENSSL_cleanse(computed, sizeof computed);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  // Release reports the full buffer size, padding included, so the plaintext length has to be
  // stored after it.
  out.Release(plain, plainSize);
  *plainSize = size;
  return CRYPTO_ERROR_SUCCESS;
}

// A public-key cipher with both public-key slots.
bool IsPublicKey(const CryptoKey *key) {
  // Both slots are required in either direction, so a cipher that could seal a blob but not open
  // it is refused when sealing.
  return key->cipher->type == CRYPTO_CIPHER_PUBLIC && key->cipher->PKEncrypt != NULL &&
         key->cipher->PKDecrypt != NULL;
}

// Seals the data under a fresh session key and puts that key, encrypted with the public key, in
// front. No length is stored between the two parts; decryption learns the boundary from PKDecrypt.
CryptoError PublicEncryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                 const uint8 *plain, size_t size, uint8 **blob, size_t *blobSize) {
  const CryptoCipher *aes;
  CryptoError err = CryptoCipher_FromString(kSessionCipher, &aes);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  CryptoHolder<CryptoKey, CryptoKey_Free> session;
  err = CryptoKey_Generate(aes, &session.p);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  CryptoSecret sealedKey;
  CryptoSecret body;
  // The results go directly into the holders' fields, so every later return frees them.
  err = CryptoKey_PKEncrypt(key, session.p->keyData, session.p->keyDataSize, &sealedKey.data,
                            &sealedKey.size);
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = SymmetricEncryptWithMAC(session.p, keyedHash, plain, size, &body.data, &body.size);
  }
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  CryptoSecret out;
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
  // Goes in as the bytes available and comes back as the length of the sealed key, where the
  // symmetric part begins.
  size_t consumed = blobSize;
  CryptoSecret sessionBytes;
  err = key->cipher->PKDecrypt(key, blob, &consumed, &sessionBytes.data, &sessionBytes.size);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  // Keeps blobSize - consumed from wrapping to a huge size.
  if (consumed > blobSize) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  CryptoHolder<CryptoKey, CryptoKey_Free> session;
  err = CryptoKey_Create(aes, sessionBytes.data, sessionBytes.size, &session.p);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  return SymmetricDecryptWithMAC(session.p, keyedHash, blob + consumed, blobSize - consumed, plain,
                                 plainSize);
}

}  // namespace

// The cipher type alone picks the blob form, and CryptoKey_DecryptWithMAC chooses by the same
// test, so the two must change together. The outputs are cleared first, so a refused key leaves
// NULL and 0.
CryptoError CryptoKey_EncryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                     const uint8 *plain, size_t size, uint8 **blob,
                                     size_t *blobSize) {
  *blob = NULL;
  *blobSize = 0;
  if (key->cipher->type == CRYPTO_CIPHER_SYMMETRIC) {
    return SymmetricEncryptWithMAC(key, keyedHash, plain, size, blob, blobSize);
  }
  return IsPublicKey(key) ? PublicEncryptWithMAC(key, keyedHash, plain, size, blob, blobSize)
                          : CRYPTO_ERROR_INVALID_OPERATION;
}

CryptoError CryptoKey_DecryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                     const uint8 *blob, size_t blobSize, uint8 **plain,
                                     size_t *plainSize) {
  *plain = NULL;
  *plainSize = 0;
  if (key->cipher->type == CRYPTO_CIPHER_SYMMETRIC) {
    return SymmetricDecryptWithMAC(key, keyedHash, blob, blobSize, plain, plainSize);
  }
  return IsPublicKey(key) ? PublicDecryptWithMAC(key, keyedHash, blob, blobSize, plain, plainSize)
                          : CRYPTO_ERROR_INVALID_OPERATION;
}
