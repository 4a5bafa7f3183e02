// Sector encryption contexts: a key and a base IV that encrypt the sectors
// of a disk, shared by reference.
//
// Only the reference counting stands so far; contexts are made with the
// ciphers.
#ifndef CRYPTO_SECTOR_H
#define CRYPTO_SECTOR_H

#include "basicTypes.h"

struct CryptoSectorCipherCtx;

// Takes one more reference.
void CryptoSector_CipherCtxGrab(CryptoSectorCipherCtx *ctx);
// Drops one reference; the last one frees the context. NULL is ignored.
void CryptoSector_CipherCtxRelease(CryptoSectorCipherCtx *ctx);

#endif
