// Test support of the encryption tests: sector cipher contexts the tests
// own.
#ifndef DISKLIB_ENCRYPTION_TEST_UTIL_H
#define DISKLIB_ENCRYPTION_TEST_UTIL_H

#include <gtest/gtest.h>

#include "cryptoCipher.h"
#include "cryptoSector.h"
#include "cryptoTestUtil.h"
#include "testTools.h"

namespace encryptionTest {

using cryptoTest::Bytes;
using cryptoTest::CtxPtr;
using testSupport::Pattern;

// A context of a fresh key of the named cipher.
inline CtxPtr NewCtx(const char *cipherName = "AES-128") {
  const CryptoCipher *cipher = NULL;
  EXPECT_EQ(CryptoCipher_FromString(cipherName, &cipher), 0u);
  CryptoSectorCipherCtx *ctx = NULL;
  EXPECT_EQ(CryptoSector_CipherCtxGenerate(cipher, &ctx), 0u);
  return CtxPtr(ctx);
}

}  // namespace encryptionTest

#endif
