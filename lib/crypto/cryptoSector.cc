// Sector cipher contexts. Only the reference counting is here so far: no
// context can be generated yet, so none exists.

#include "cryptoSector.h"

#include <cstdlib>

struct CryptoSectorCipherCtx {
  int refCount;
  const CryptoCipher *cipher;
};

CryptoSectorCipherCtx *CryptoSector_CipherCtxGrab(CryptoSectorCipherCtx *ctx) {
  if (ctx != NULL) {
    ctx->refCount++;
  }
  return ctx;
}

void CryptoSector_CipherCtxRelease(CryptoSectorCipherCtx *ctx) {
  if (ctx != NULL && --ctx->refCount == 0) {
    free(ctx);
  }
}

const CryptoCipher *CryptoSector_CipherCtxGetCipher(const CryptoSectorCipherCtx *ctx) {
  return ctx == NULL ? NULL : ctx->cipher;
}
