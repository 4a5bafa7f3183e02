// The random method table handed to the host library. Replacing the host
// library's generator is a deprecated interface there, still honoured by
// its key generation, padding and TLS code; this file alone uses it.

#define OPENSSL_SUPPRESS_DEPRECATED

#include "cryptoRSARand.h"

#include <openssl/rand.h>

#include <climits>

#include "cryptoRandom.h"
#include "log.h"

namespace {

int OurRandSeed(const void *buf, int num) {
  (void)buf, (void)num;
  Warning("seeding not supported\n");
  return 1;
}

int OurRandBytes(unsigned char *buf, int num) {
  if (num < 0) {
    return 0;
  }
  return CryptoRandom_GetBytes(buf, (size_t)num) == CRYPTO_ERROR_SUCCESS ? 1 : 0;
}

void OurRandCleanup(void) {}

int OurRandAdd(const void *buf, int num, double randomness) {
  (void)buf, (void)num, (void)randomness;
  return 1;
}

int OurRandPseudoRand(unsigned char *buf, int num) {
  return OurRandBytes(buf, num);
}

int OurRandStatus(void) {
  return 1;
}

const RAND_METHOD ourRandMethod = {
    .seed = OurRandSeed,
    .bytes = OurRandBytes,
    .cleanup = OurRandCleanup,
    .add = OurRandAdd,
    .pseudorand = OurRandPseudoRand,
    .status = OurRandStatus,
};

}  // namespace

void CryptoRSAInstallRandMethod(void) {
  if (RAND_get_rand_method() != &ourRandMethod) {
    (void)RAND_set_rand_method(&ourRandMethod);
  }
}
