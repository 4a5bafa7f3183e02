// Key files and the console prompt: refusing until keys can be read from
// their text form.

#include "cryptoFile.h"

#include <cstdlib>

CryptoError CryptoFile_ImportFromFile(const char *path, const char *password, CryptoKey **key) {
  (void)path;
  (void)password;
  *key = NULL;
  return CRYPTO_ERROR_NO_CRYPTO;
}

char *Crypto_GetPassword(const char *prompt, Bool verify) {
  (void)prompt;
  (void)verify;
  return NULL;
}

void CryptoKey_Free(CryptoKey *key) {
  (void)key;
}
