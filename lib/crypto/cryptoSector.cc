// Sector cipher contexts.
//
// Only the reference counting and the size arithmetic are here so far; the
// ciphers behind sealing are not, so sealing and opening a grain fail with
// CRYPTO_ERROR_NO_CRYPTO instead of handing out unprotected data.

#include "cryptoSector.h"

#include <cstdlib>
#include <cstring>

#include "panic.h"

namespace {

constexpr uint32 kTagSize = 20;  // HMAC-SHA-1

}  // namespace

CryptoSectorCipherCtx *CryptoSector_CipherCtxGrab(CryptoSectorCipherCtx *ctx) {
  if (ctx != NULL) {
    VERIFY(ctx->refCount > 0);
    ctx->refCount++;
  }
  return ctx;
}

void CryptoSector_CipherCtxRelease(CryptoSectorCipherCtx *ctx) {
  if (ctx == NULL) {
    return;
  }
  VERIFY(ctx->refCount > 0);
  if (--ctx->refCount > 0) {
    return;
  }
  if (ctx->iv != NULL) {
    memset(ctx->iv, 0, ctx->ivSize);
    free(ctx->iv);
  }
  free(ctx);
}

const CryptoCipher *CryptoSector_CipherCtxGetCipher(const CryptoSectorCipherCtx *ctx) {
  // Keys carry no cipher yet (the key layer is not built), so no context
  // names one.
  (void)ctx;
  return NULL;
}

uint32 CryptoSector_CipherCtxExpansion(const CryptoSectorCipherCtx *ctx, uint32 plainTextSize) {
  uint32 bs = ctx->ivSize;
  uint32 pad = bs == 0 ? 0 : (bs - plainTextSize % bs) % bs;
  return pad + bs + kTagSize;
}

uint32 CryptoSector_CipherCtxMaxExpansion(const CryptoSectorCipherCtx *ctx) {
  return CryptoSector_CipherCtxExpansion(ctx, 1);
}

CryptoError CryptoSector_HMACEncrypt(const CryptoSectorCipherCtx *ctx, uint64 logicalStart,
                                     uint8 *text, uint32 textSize, uint32 textExpansion,
                                     const uint8 *extraAuthText, uint32 extraAuthTextSize) {
  (void)ctx, (void)logicalStart, (void)text, (void)textSize, (void)textExpansion;
  (void)extraAuthText, (void)extraAuthTextSize;
  return CRYPTO_ERROR_NO_CRYPTO;
}

CryptoError CryptoSector_HMACDecrypt(const CryptoSectorCipherCtx *ctx, uint64 logicalStart,
                                     uint8 *text, uint32 textSize, uint32 textShrinkage,
                                     const uint8 *extraAuthText, uint32 extraAuthTextSize) {
  (void)ctx, (void)logicalStart, (void)text, (void)textSize, (void)textShrinkage;
  (void)extraAuthText, (void)extraAuthTextSize;
  return CRYPTO_ERROR_NO_CRYPTO;
}
