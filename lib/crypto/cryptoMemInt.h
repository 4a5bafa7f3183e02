// The crypto library's allocation functions, as their tests see them.
#ifndef CRYPTO_MEM_INT_H
#define CRYPTO_MEM_INT_H

#include <cstddef>

// Called by Crypto_Free and Crypto_FreeString with each buffer after it is
// zeroed and before it is freed (for a string: its length and terminator).
typedef void (*CryptoMemReleaseHook)(const void *buf, size_t size);

// Installs `hook` (NULL: none) and returns the one it replaces. For tests.
CryptoMemReleaseHook CryptoMemSetReleaseHook(CryptoMemReleaseHook hook);

#endif
