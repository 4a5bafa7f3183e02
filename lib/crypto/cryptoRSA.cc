// RSA slots: refusing until RSA keys are built.

#include "cryptoRSA.h"

#include <cstdlib>

CryptoError CryptoRSA_InitKey(CryptoKey *key) {
  (void)key;
  return CRYPTO_ERROR_NO_CRYPTO;
}

CryptoError CryptoRSA_GenerateKey(const CryptoCipher *cipher, uint8 **keyData,
                                  size_t *keyDataSize) {
  (void)cipher;
  *keyData = NULL;
  *keyDataSize = 0;
  return CRYPTO_ERROR_NO_CRYPTO;
}

CryptoError CryptoRSA_GetPublicKey(const CryptoKey *key, uint8 **keyData, size_t *keyDataSize) {
  (void)key;
  *keyData = NULL;
  *keyDataSize = 0;
  return CRYPTO_ERROR_NO_CRYPTO;
}

void CryptoRSA_FreeKey(CryptoKey *key) {
  // InitKey never succeeds, so no RSA key holds a context.
  (void)key;
}

CryptoError CryptoRSA_PKEncrypt(const CryptoKey *key, const uint8 *in, size_t size, uint8 **out,
                                size_t *outSize) {
  (void)key, (void)in, (void)size;
  *out = NULL;
  *outSize = 0;
  return CRYPTO_ERROR_NO_CRYPTO;
}

CryptoError CryptoRSA_PKDecrypt(const CryptoKey *key, const uint8 *in, size_t *size, uint8 **out,
                                size_t *outSize) {
  (void)key, (void)in, (void)size;
  *out = NULL;
  *outSize = 0;
  return CRYPTO_ERROR_NO_CRYPTO;
}

CryptoError CryptoRSA_Sign(const CryptoKey *key, const CryptoHash *hash, const uint8 *digest,
                           size_t digestSize, uint8 **signature, size_t *signatureSize) {
  (void)key, (void)hash, (void)digest, (void)digestSize;
  *signature = NULL;
  *signatureSize = 0;
  return CRYPTO_ERROR_NO_CRYPTO;
}

CryptoError CryptoRSA_Verify(const CryptoKey *key, const CryptoHash *hash, const uint8 *digest,
                             size_t digestSize, const uint8 *signature, size_t signatureSize) {
  (void)key, (void)hash, (void)digest, (void)digestSize, (void)signature, (void)signatureSize;
  return CRYPTO_ERROR_NO_CRYPTO;
}

CryptoError CryptoRSA_Import(const char *text, size_t size, const char *password, CryptoKey **key) {
  (void)text, (void)size, (void)password;
  *key = NULL;
  return CRYPTO_ERROR_NO_CRYPTO;
}

CryptoError CryptoRSA_Export(const CryptoKey *key, const char *password, char **text,
                             size_t *size) {
  (void)key, (void)password;
  *text = NULL;
  *size = 0;
  return CRYPTO_ERROR_NO_CRYPTO;
}
