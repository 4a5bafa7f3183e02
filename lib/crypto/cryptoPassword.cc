// Password to key: refusing until password-derived keys are built.

#include "cryptoPassword.h"

#include <openssl/crypto.h>

CryptoError CryptoPBKDF2_HMAC_SHA1_Compute(const CryptoPass2Key *pass2key, int rounds,
                                           const uint8 *password, size_t passwordSize,
                                           const uint8 *salt, size_t saltSize, uint8 *out,
                                           size_t outSize) {
  (void)pass2key, (void)rounds, (void)password, (void)passwordSize, (void)salt, (void)saltSize;
  if (out != NULL) {
    OPENSSL_cleanse(out, outSize);
  }
  return CRYPTO_ERROR_NO_CRYPTO;
}
