// Allocation for key material: everything is zeroed before it is freed.

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "crypto.h"

void *Crypto_Alloc(size_t size) {
  return malloc(size);
}

void Crypto_Free(void *buf, size_t size) {
  if (buf != NULL) {
    OPENSSL_cleanse(buf, size);
    free(buf);
  }
}

void Crypto_FreeString(char *str) {
  if (str != NULL) {
    OPENSSL_cleanse(str, strlen(str));
    free(str);
  }
}
