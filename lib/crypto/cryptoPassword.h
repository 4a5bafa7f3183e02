// Passwords turned into keys.
//
// Not built yet: PBKDF2 refuses with CRYPTO_ERROR_NO_CRYPTO and zeroes its
// output, so no key can be derived from a password.
#ifndef CRYPTO_PASSWORD_H
#define CRYPTO_PASSWORD_H

#include <cstddef>

#include "basicTypes.h"
#include "cryptoError.h"

struct CryptoPass2Key;

// The Compute slot of "PBKDF2-HMAC-SHA-1".
CryptoError CryptoPBKDF2_HMAC_SHA1_Compute(const CryptoPass2Key *pass2key, int rounds,
                                           const uint8 *password, size_t passwordSize,
                                           const uint8 *salt, size_t saltSize, uint8 *out,
                                           size_t outSize);

#endif
