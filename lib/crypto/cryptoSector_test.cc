#include "cryptoSector.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

CryptoSectorCipherCtx *NewCtx() {
  auto *ctx = static_cast<CryptoSectorCipherCtx *>(calloc(1, sizeof(CryptoSectorCipherCtx)));
  ctx->refCount = 1;
  ctx->ivSize = 16;
  ctx->iv = static_cast<uint8 *>(calloc(1, 16));
  return ctx;
}

TEST(CryptoSectorTest, ExpansionPadsToTheBlockAndAddsIVAndTag) {
  CryptoSectorCipherCtx *ctx = NewCtx();
  EXPECT_EQ(CryptoSector_CipherCtxExpansion(ctx, 4096), 36u);
  EXPECT_EQ(CryptoSector_CipherCtxExpansion(ctx, 4095), 37u);
  EXPECT_EQ(CryptoSector_CipherCtxExpansion(ctx, 1), 51u);
  EXPECT_EQ(CryptoSector_CipherCtxMaxExpansion(ctx), 51u);
  CryptoSector_CipherCtxRelease(ctx);
}

TEST(CryptoSectorTest, TwoReleasesAfterOneGrabFreeOnce) {
  CryptoSectorCipherCtx *ctx = NewCtx();
  EXPECT_EQ(CryptoSector_CipherCtxGrab(ctx), ctx);
  EXPECT_EQ(ctx->refCount, 2);
  CryptoSector_CipherCtxRelease(ctx);
  EXPECT_EQ(ctx->refCount, 1);
  CryptoSector_CipherCtxRelease(ctx);  // frees; the sanitizer catches a second free
  EXPECT_EQ(CryptoSector_CipherCtxGrab(NULL), nullptr);
  CryptoSector_CipherCtxRelease(NULL);
}

TEST(CryptoSectorTest, SealingWithoutCiphersFailsInsteadOfPassingDataThrough) {
  CryptoSectorCipherCtx *ctx = NewCtx();
  uint8 text[64] = {1, 2, 3};
  EXPECT_NE(CryptoSector_HMACEncrypt(ctx, 0, text, 3, 45, NULL, 0), CRYPTO_ERROR_SUCCESS);
  EXPECT_NE(CryptoSector_HMACDecrypt(ctx, 0, text, 3, 45, NULL, 0), CRYPTO_ERROR_SUCCESS);
  CryptoSector_CipherCtxRelease(ctx);
}

}  // namespace
