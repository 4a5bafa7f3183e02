// Test support of the encryption tests: sector cipher contexts the tests
// own.
#ifndef DISKLIB_ENCRYPTION_TEST_UTIL_H
#define DISKLIB_ENCRYPTION_TEST_UTIL_H

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "cryptoCipher.h"
#include "cryptoSector.h"
#include "testTools.h"

namespace encryptionTest {

typedef std::vector<uint8> Bytes;

using testSupport::Pattern;

struct CtxDeleter {
  void operator()(CryptoSectorCipherCtx *ctx) const { CryptoSector_CipherCtxRelease(ctx); }
};
typedef std::unique_ptr<CryptoSectorCipherCtx, CtxDeleter> CtxPtr;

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
