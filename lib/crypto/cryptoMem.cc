// Allocation for key material: everything is zeroed before it is freed.

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "crypto.h"
#include "cryptoMemInt.h"

namespace {

std::atomic<CryptoMemReleaseHook> releaseHook{NULL};

void Release(void *buf, size_t size) {
  CryptoMemReleaseHook hook = releaseHook.load(std::memory_order_relaxed);
  if (hook != NULL) {
    hook(buf, size);
  }
  free(buf);
}

}  // namespace

CryptoMemReleaseHook CryptoMemSetReleaseHook(CryptoMemReleaseHook hook) {
  return releaseHook.exchange(hook);
}

void *Crypto_Alloc(size_t size) {
  return malloc(size);
}

void Crypto_Free(void *buf, size_t size) {
  if (buf != NULL) {
    // Unlike a plain memset before free, this wipe is not optimized away. It covers size bytes, so
    // callers must pass the full allocated size.
    OPENSSL_cleanse(buf, size);
    Release(buf, size);
  }
}

void Crypto_FreeString(char *str) {
  if (str != NULL) {
    // Measured before the wipe, after which strlen would return 0. The terminator is added for the
    // hook.
    size_t len = strlen(str);
    OPENSSL_cleanse(str, len);
    Release(str, len + 1);
  }
}
