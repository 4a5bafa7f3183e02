// The cipher registry.

#include "cryptoCipher.h"

#include <cstddef>

#include "cryptoAES.h"
#include "cryptoRSA.h"
#include "cryptoRegistry.h"

// Fifteen operation slots follow the four fields, CTRCrypt last.
static_assert(sizeof(CryptoCipher) == offsetof(CryptoCipher, InitKey) + 15 * sizeof(void (*)()));
// CTRCrypt must end exactly where the struct ends, so a slot added behind it, or padding there,
// stops the build.
static_assert(offsetof(CryptoCipher, CTRCrypt) + sizeof(void (*)()) == sizeof(CryptoCipher));

namespace {

// keySize is in bytes. The three AES entries share their functions and differ only in name and key
// size. A NULL slot marks an operation the cipher lacks, so generic code must test a slot before
// calling it.
constexpr CryptoCipher AESCipher(const char *name, uint32 keySize) {
  return CryptoCipher{
      .name = name,
      .type = CRYPTO_CIPHER_SYMMETRIC,
      .ivSize = AES_BLOCK_BYTES,
      .keySize = keySize,
      .InitKey = CryptoAES_InitKey,
      .GenerateKey = CryptoAES_GenerateKey,
      .GetPublicKey = NULL,
      .FreeKey = CryptoAES_FreeKey,
      .ECBEncrypt = CryptoAES_ECBEncrypt,
      .ECBDecrypt = CryptoAES_ECBDecrypt,
      .PKEncrypt = NULL,
      .PKDecrypt = NULL,
      .Sign = NULL,
      .Verify = NULL,
      .ImportKey = NULL,
      .ExportKey = NULL,
      .CBCEncrypt = CryptoAES_CBCEncrypt,
      .CBCDecrypt = CryptoAES_CBCDecrypt,
      .CTRCrypt = CryptoAES_CTRCrypt,
  };
}

// The RSA entries differ in nothing but their name, and both sizes are the NONE marker, so keySize
// cannot tell a caller how long such a key is.
constexpr CryptoCipher RSACipher(const char *name) {
  return CryptoCipher{
      .name = name,
      .type = CRYPTO_CIPHER_PUBLIC,
      .ivSize = CRYPTO_CIPHER_SIZE_NONE,
      .keySize = CRYPTO_CIPHER_SIZE_NONE,
      .InitKey = CryptoRSA_InitKey,
      .GenerateKey = CryptoRSA_GenerateKey,
      .GetPublicKey = CryptoRSA_GetPublicKey,
      .FreeKey = CryptoRSA_FreeKey,
      .ECBEncrypt = NULL,
      .ECBDecrypt = NULL,
      .PKEncrypt = CryptoRSA_PKEncrypt,
      .PKDecrypt = CryptoRSA_PKDecrypt,
      .Sign = CryptoRSA_Sign,
      .Verify = CryptoRSA_Verify,
      .ImportKey = CryptoRSA_Import,
      .ExportKey = CryptoRSA_Export,
      .CBCEncrypt = NULL,
      .CBCDecrypt = NULL,
      .CTRCrypt = NULL,
  };
}

constexpr CryptoCipher kAES128 = AESCipher("AES-128", 16);
constexpr CryptoCipher kAES192 = AESCipher("AES-192", 24);
constexpr CryptoCipher kAES256 = AESCipher("AES-256", 32);
constexpr CryptoCipher kRSA512 = RSACipher("RSA-512");
constexpr CryptoCipher kRSA1024 = RSACipher("RSA-1024");
constexpr CryptoCipher kRSA2048 = RSACipher("RSA-2048");
constexpr CryptoCipher kRSA4096 = RSACipher("RSA-4096");

}  // namespace

// The closing NULL ends the search, so new entries go before it. Lookups hand out these addresses,
// which stay valid for the whole program and can be compared to identify a cipher.
const CryptoCipher *const allCiphers[] = {&kAES128,  &kAES192,  &kAES256,  &kRSA512,
                                          &kRSA1024, &kRSA2048, &kRSA4096, NULL};

// The last argument is the error for an empty table. A name missing from a filled table gives
// CRYPTO_ERROR_UNKNOWN_ALGORITHM instead, with *cipher set to NULL.
CryptoError CryptoCipher_FromString(const char *name, const CryptoCipher **cipher) {
  return CryptoRegistryFind(allCiphers, name, cipher, CRYPTO_ERROR_NO_CRYPTO);
}

const char *CryptoCipher_ToString(const CryptoCipher *cipher) {
  return cipher->name;
}

CryptoCipher_Type CryptoCipher_GetType(const CryptoCipher *cipher) {
  return cipher->type;
}

// Returns 16 for AES but CRYPTO_CIPHER_SIZE_NONE for RSA, so check for that marker before using
// the result as a buffer length.
uint32 CryptoCipher_GetIVSize(const CryptoCipher *cipher) {
  return cipher->ivSize;
}
