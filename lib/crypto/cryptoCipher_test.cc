#include "cryptoCipher.h"

#include <gtest/gtest.h>

#include "crypto.h"
#include "cryptoKey.h"
#include "cryptoRegistry.h"

namespace {

TEST(CryptoCipherTest, RegistryEntriesInOrderWithTheirSizesAndSlots) {
  const struct {
    const char *name;
    CryptoCipher_Type type;
    uint32 ivSize;
    uint32 keySize;
  } kEntries[] = {
      {"AES-128", CRYPTO_CIPHER_SYMMETRIC, 16, 16},
      {"AES-192", CRYPTO_CIPHER_SYMMETRIC, 16, 24},
      {"AES-256", CRYPTO_CIPHER_SYMMETRIC, 16, 32},
      {"RSA-512", CRYPTO_CIPHER_PUBLIC, 0xFFFFFFFF, 0xFFFFFFFF},
      {"RSA-1024", CRYPTO_CIPHER_PUBLIC, 0xFFFFFFFF, 0xFFFFFFFF},
      {"RSA-2048", CRYPTO_CIPHER_PUBLIC, 0xFFFFFFFF, 0xFFFFFFFF},
      {"RSA-4096", CRYPTO_CIPHER_PUBLIC, 0xFFFFFFFF, 0xFFFFFFFF},
  };
  size_t i = 0;
  for (const auto &e : kEntries) {
    SCOPED_TRACE(e.name);
    const CryptoCipher *c = allCiphers[i++];
    ASSERT_NE(c, nullptr);
    const CryptoCipher *found = NULL;
    ASSERT_EQ(CryptoCipher_FromString(e.name, &found), (CryptoError)CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(found, c);
    EXPECT_STREQ(CryptoCipher_ToString(c), e.name);
    EXPECT_EQ(CryptoCipher_GetType(c), e.type);
    EXPECT_EQ(CryptoCipher_GetIVSize(c), e.ivSize);
    EXPECT_EQ(c->keySize, e.keySize);

    bool symmetric = e.type == CRYPTO_CIPHER_SYMMETRIC;
    EXPECT_NE(c->InitKey, nullptr);
    EXPECT_NE(c->GenerateKey, nullptr);
    EXPECT_NE(c->FreeKey, nullptr);
    EXPECT_EQ(c->GetPublicKey != NULL, !symmetric);
    EXPECT_EQ(c->ECBEncrypt != NULL, symmetric);
    EXPECT_EQ(c->ECBDecrypt != NULL, symmetric);
    EXPECT_EQ(c->PKEncrypt != NULL, !symmetric);
    EXPECT_EQ(c->PKDecrypt != NULL, !symmetric);
    EXPECT_EQ(c->Sign != NULL, !symmetric);
    EXPECT_EQ(c->Verify != NULL, !symmetric);
    EXPECT_EQ(c->ImportKey != NULL, !symmetric);
    EXPECT_EQ(c->ExportKey != NULL, !symmetric);
    EXPECT_EQ(c->CBCEncrypt != NULL, symmetric);
    EXPECT_EQ(c->CBCDecrypt != NULL, symmetric);
    EXPECT_EQ(c->CTRCrypt != NULL, symmetric);
  }
  EXPECT_EQ(allCiphers[i], nullptr);
}

TEST(CryptoCipherTest, NamesAreCaseSensitiveAndUnknownNamesFail) {
  for (const char *name : {"aes-128", "AES128", "AES-128 ", "", "DES", "RSA-1536"}) {
    SCOPED_TRACE(name);
    const CryptoCipher *c = allCiphers[0];
    EXPECT_EQ(CryptoCipher_FromString(name, &c), (CryptoError)CRYPTO_ERROR_UNKNOWN_ALGORITHM);
    EXPECT_EQ(c, nullptr);
  }
  const CryptoCipher *c = allCiphers[0];
  EXPECT_EQ(CryptoCipher_FromString(NULL, &c), (CryptoError)CRYPTO_ERROR_UNKNOWN_ALGORITHM);
  EXPECT_EQ(c, nullptr);
}

TEST(CryptoCipherTest, EmptyRegistryMeansNoCryptography) {
  const CryptoCipher *const empty[] = {NULL};
  const CryptoCipher *c = allCiphers[0];
  EXPECT_EQ(CryptoRegistryFind(empty, "AES-128", &c, CRYPTO_ERROR_NO_CRYPTO),
            (CryptoError)CRYPTO_ERROR_NO_CRYPTO);
  EXPECT_EQ(c, nullptr);
}

// RSA keys are not built yet: every slot refuses and hands nothing out.
TEST(CryptoMemTest, FreeFunctionsIgnoreNullAndFipsModeStaysOff) {
  Crypto_Free(NULL, 10);
  Crypto_FreeString(NULL);
  void *p = Crypto_Alloc(32);
  ASSERT_NE(p, nullptr);
  Crypto_Free(p, 32);
  char *s = strdup("secret");
  Crypto_FreeString(s);
  EXPECT_FALSE(CryptoFips_FipsModeEnabled());
  EXPECT_FALSE(CryptoFips_EnableFipsMode());
  CryptoFips_RegisterLibraryCallbacks(NULL);
  EXPECT_FALSE(CryptoFips_FipsModeEnabled());
}

}  // namespace
