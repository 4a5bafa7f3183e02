// The crypto library's memory functions and its FIPS-mode switch.
#ifndef CRYPTO_H
#define CRYPTO_H

#include <cstddef>

#include "basicTypes.h"

// A plain allocation of `size` bytes (NULL when memory runs out), to be
// released with Crypto_Free.
[[nodiscard]] void *Crypto_Alloc(size_t size);
// Zeroes `size` bytes of `buf`, then frees it. NULL is ignored.
void Crypto_Free(void *buf, size_t size);
// Zeroes the string up to its terminator, then frees it. NULL is ignored.
void Crypto_FreeString(char *str);

// FIPS mode is never on here: FALSE.
Bool CryptoFips_FipsModeEnabled(void);
// The mode cannot be switched on: FALSE.
Bool CryptoFips_EnableFipsMode(void);
// Takes the library callbacks a FIPS build would use; there is nothing to
// register, so this does nothing.
void CryptoFips_RegisterLibraryCallbacks(const void *callbacks);

#endif
