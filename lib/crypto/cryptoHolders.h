// Scope holders for the crypto library's own objects: each releases what it
// holds with the object's free function when it goes out of scope.
#ifndef CRYPTO_HOLDERS_H
#define CRYPTO_HOLDERS_H

#include <cstddef>

#include "basicTypes.h"
#include "crypto.h"

// A pointer released with `Free` (which must ignore NULL).
template <typename T, void (*Free)(T *)>
struct CryptoHolder {
  T *p = NULL;
  CryptoHolder() = default;
  CryptoHolder(const CryptoHolder &) = delete;
  CryptoHolder &operator=(const CryptoHolder &) = delete;
  ~CryptoHolder() { Free(p); }
};

// Secret bytes, zeroed and freed with Crypto_Free unless handed out.
struct CryptoSecret {
  uint8 *data = NULL;
  size_t size = 0;
  CryptoSecret() = default;
  CryptoSecret(const CryptoSecret &) = delete;
  CryptoSecret &operator=(const CryptoSecret &) = delete;
  ~CryptoSecret() { Crypto_Free(data, size); }

  // A new buffer of `n` bytes (at least one is allocated); FALSE when
  // memory runs out.
  bool Allocate(size_t n) {
    data = static_cast<uint8 *>(Crypto_Alloc(n == 0 ? 1 : n));
    size = data == NULL ? 0 : n;
    return data != NULL;
  }
  // Hands the buffer to the caller, who frees it.
  void Release(uint8 **out, size_t *outSize) {
    *out = data;
    *outSize = size;
    data = NULL;
    size = 0;
  }
};

#endif
