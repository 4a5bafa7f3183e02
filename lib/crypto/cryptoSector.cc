// Sector encryption contexts: reference counting.

#include "cryptoSector.h"

#include <cstdlib>

#include "panic.h"

struct CryptoSectorCipherCtx {
  uint32 refCount;
};

void CryptoSector_CipherCtxGrab(CryptoSectorCipherCtx *ctx) {
  VERIFY(ctx->refCount > 0);
  ctx->refCount++;
}

void CryptoSector_CipherCtxRelease(CryptoSectorCipherCtx *ctx) {
  if (ctx == NULL) {
    return;
  }
  VERIFY(ctx->refCount > 0);
  if (--ctx->refCount == 0) {
    free(ctx);
  }
}
