// Sector cipher contexts: the data cipher of an encrypted disk, shared by
// reference between the links and extents that use it.
#ifndef CRYPTO_SECTOR_H
#define CRYPTO_SECTOR_H

#include "basicTypes.h"

struct CryptoCipher;
struct CryptoSectorCipherCtx;

// One more reference on `ctx` (NULL gives NULL); returns `ctx`.
CryptoSectorCipherCtx *CryptoSector_CipherCtxGrab(CryptoSectorCipherCtx *ctx);
// Drops one reference; the last frees the context. NULL is ignored.
void CryptoSector_CipherCtxRelease(CryptoSectorCipherCtx *ctx);
// The context's cipher; NULL for NULL.
const CryptoCipher *CryptoSector_CipherCtxGetCipher(const CryptoSectorCipherCtx *ctx);

#endif
