// The process-wide random generator and the host's entropy source.
//
// The generator is a FIPS 186-2 generator (b = 160) over the SHA-1
// compression function, seeded from the host before its first chunk and
// again after every 1,000,000 chunks (20,000,000 bytes). Every call on it
// runs under one process-wide mutex.
#ifndef CRYPTO_RANDOM_H
#define CRYPTO_RANDOM_H

#include <cstddef>

#include "basicTypes.h"
#include "cryptoError.h"

struct CryptoPRNG {
  // Fills `buf` with `size` bytes.
  CryptoError (*ReadBytes)(CryptoPRNG *prng, void *buf, size_t size);
  void (*DestroyPRNG)(CryptoPRNG *prng);
  CryptoError (*Seed)(CryptoPRNG *prng, const void *seed, size_t seedSize);
  size_t (*GetSeedSize)(CryptoPRNG *prng);
};

// The generator behind CryptoRandom_*: the default one.
extern CryptoPRNG *currentPRNG;
extern CryptoPRNG CryptoDefaultPRNG;

// `size` random bytes. On failure the buffer is zeroed and the error
// returned: CRYPTO_ERROR_OPERATION_FAILED when the host's entropy cannot be
// read, CRYPTO_ERROR_LOCK_FAILURE when the generator's mutex fails.
[[nodiscard]] CryptoError CryptoRandom_GetBytes(void *buf, size_t size);
// With `seed` NULL the next chunk mixes in fresh host entropy. With at
// least CryptoRandom_GetSeedSize() bytes the output becomes a deterministic
// function of the seed's first 20 bytes (until the next host reseed, 999,999
// chunks later). Fewer bytes change nothing: CRYPTO_ERROR_BAD_BUFFER_SIZE.
[[nodiscard]] CryptoError CryptoRandom_Seed(const void *seed, size_t seedSize);
// 20.
size_t CryptoRandom_GetSeedSize(void);

// `size` bytes of host entropy read from "/dev/urandom". FALSE (after a log
// line) when they cannot all be read.
[[nodiscard]] Bool RandomBytesHost(void *buf, size_t size);

#endif
