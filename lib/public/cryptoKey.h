// Crypto keys: key bytes bound to a cipher of the registry, with the
// cipher's prepared context.
//
// Only the record stands so far, for the cipher slots that prepare and use
// it; creating, sharing and releasing keys come with the key layer.
#ifndef CRYPTO_KEY_H
#define CRYPTO_KEY_H

#include <cstddef>

#include "basicTypes.h"

struct CryptoCipher;

struct CryptoKey {
  uint32 refCount;             // 1 at creation
  const CryptoCipher *cipher;  // the key's cipher
  uint8 *keyData;              // private copy of the key bytes
  size_t keyDataSize;          // their count
  void *priv;                  // the cipher's context, made by its InitKey slot
  Bool hasPrivateKey;          // set by InitKey where it applies
};

#endif
