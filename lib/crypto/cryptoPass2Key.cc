// The password-to-key registry.

#include "cryptoHash.h"
#include "cryptoPassword.h"
#include "cryptoRegistry.h"

namespace {

// The name is what the lookup below matches, and it also appears as the pass2key field of wrapped
// key texts, so changing it would make existing texts unreadable.
const CryptoPass2Key kPBKDF2HmacSha1 = {
    .name = "PBKDF2-HMAC-SHA-1",
    .Compute = CryptoPBKDF2_HMAC_SHA1_Compute,
};

}  // namespace

const CryptoPass2Key *const CryptoPass2Key_PBKDF2_HMAC_SHA_1 = &kPBKDF2HmacSha1;
// New entries go before the NULL.
const CryptoPass2Key *const allPass2Keys[] = {&kPBKDF2HmacSha1, NULL};

CryptoError CryptoPass2Key_FromString(const char *name, const CryptoPass2Key **pass2key) {
  return CryptoRegistryFind(allPass2Keys, name, pass2key, CRYPTO_ERROR_UNKNOWN_ALGORITHM);
}

const char *CryptoPass2Key_ToString(const CryptoPass2Key *pass2key) {
  return pass2key->name;
}
