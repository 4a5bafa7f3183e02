// RSA: the cipher slots of the four RSA registry entries.
//
// Not built yet: every slot refuses with CRYPTO_ERROR_NO_CRYPTO and leaves
// its outputs NULL and 0, so no RSA key can be made, imported or used.
#ifndef CRYPTO_RSA_H
#define CRYPTO_RSA_H

#include <cstddef>

#include "basicTypes.h"
#include "cryptoError.h"

struct CryptoCipher;
struct CryptoHash;
struct CryptoKey;

CryptoError CryptoRSA_InitKey(CryptoKey *key);
CryptoError CryptoRSA_GenerateKey(const CryptoCipher *cipher, uint8 **keyData, size_t *keyDataSize);
CryptoError CryptoRSA_GetPublicKey(const CryptoKey *key, uint8 **keyData, size_t *keyDataSize);
void CryptoRSA_FreeKey(CryptoKey *key);
CryptoError CryptoRSA_PKEncrypt(const CryptoKey *key, const uint8 *in, size_t size, uint8 **out,
                                size_t *outSize);
CryptoError CryptoRSA_PKDecrypt(const CryptoKey *key, const uint8 *in, size_t *size, uint8 **out,
                                size_t *outSize);
CryptoError CryptoRSA_Sign(const CryptoKey *key, const CryptoHash *hash, const uint8 *digest,
                           size_t digestSize, uint8 **signature, size_t *signatureSize);
CryptoError CryptoRSA_Verify(const CryptoKey *key, const CryptoHash *hash, const uint8 *digest,
                             size_t digestSize, const uint8 *signature, size_t signatureSize);
CryptoError CryptoRSA_Import(const char *text, size_t size, const char *password, CryptoKey **key);
CryptoError CryptoRSA_Export(const CryptoKey *key, const char *password, char **text, size_t *size);

#endif
