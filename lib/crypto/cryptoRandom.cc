// The default random generator: the FIPS 186-2 generator with b = 160
// (xkey a 160-bit number, each chunk one SHA-1 compression of it), seeded
// from the host before the first chunk and again every 1,000,000 chunks.

#include "cryptoRandom.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "byteOrder.h"
#include "crypto.h"
#include "cryptoRandomInt.h"
#include "log.h"
#include "panic.h"
#include "sha1Transform.h"
#include "syncMutex.h"

const char *cryptoRandomHostPath = "/dev/urandom";

namespace {

constexpr size_t kChunkSize = 20;  // one SHA-1 output: b = 160 bits
constexpr size_t kSeedSize = kChunkSize;
constexpr int32 kChunksPerReseed = 1000000;

// The one generator of the process, guarded by its mutex.
struct DefaultPRNGState {
  uint8 xkey[kChunkSize];      // big-endian 160-bit number
  int32 m;                     // chunks since the last host reseed
  uint8 newSeed[kSeedSize];    // host entropy of the last reseed
  uint8 oldSeed[kSeedSize];    // and of the one before
  uint8 chunk[kChunkSize];     // output being handed out
  uint8 newChunk[kChunkSize];  // the chunk just generated
  size_t randOfs;              // next unread byte of chunk
  SyncMutex *mutexStorage;     // created on first use, never destroyed
};

DefaultPRNGState prngState = {
    .xkey = {0},
    .m = kChunksPerReseed,  // the first chunk reseeds
    .newSeed = {0},
    .oldSeed = {0},
    .chunk = {0},
    .newChunk = {0},
    .randOfs = kChunkSize,  // nothing left to hand out
    .mutexStorage = NULL,
};

// Writes the next 20 bytes of the stream into `out`. Called with the mutex
// held.
CryptoError DefaultGeneratePseudoRandomChunk(uint8 out[kChunkSize]) {
  DefaultPRNGState *s = &prngState;
  if (s->m > kChunksPerReseed - 1) {
    memcpy(s->oldSeed, s->newSeed, kSeedSize);
    if (!RandomBytesHost(s->newSeed, kSeedSize)) {
      return CRYPTO_ERROR_OPERATION_FAILED;
    }
    if (CryptoFips_FipsModeEnabled() && memcmp(s->newSeed, s->oldSeed, kSeedSize) == 0) {
      Log("DefaultGeneratePseudoRandomChunk: FIPS continuous RNG test failed - non-approved "
          "CRNGT failure\n");
      return CRYPTO_ERROR_FIPS_CRNGT_FAILURE;
    }
    for (size_t i = 0; i < kSeedSize; i++) {
      s->xkey[i] ^= s->newSeed[i];
    }
    s->m = 0;
  }
  s->m++;

  uint8 block[64] = {0};
  memcpy(block, s->xkey, kChunkSize);
  SHA1_CTX sha;
  SHA1Init(&sha);
  SHA1_FIPS_Transform(sha.state, block);
  for (int i = 0; i < 5; i++) {
    ByteOrder_PutBE32(out + 4 * (size_t)i, sha.state[i]);
  }

  // xkey = (1 + xkey + out) mod 2^160, the carry running from the last byte.
  uint32 carry = 1;
  for (int i = kChunkSize - 1; i >= 0; i--) {
    uint32 sum = (uint32)s->xkey[i] + out[i] + carry;
    s->xkey[i] = (uint8)sum;
    carry = sum >> 8;
  }
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(&sha, sizeof sha);
  return CRYPTO_ERROR_SUCCESS;
}

// Locks the generator: its mutex, or NULL when it cannot be made or locked.
SyncMutex *DefaultLock() {
  SyncMutex *mutex = SyncMutex_CreateSingleton(&prngState.mutexStorage);
  if (mutex == NULL || !SyncMutex_Lock(mutex)) {
    return NULL;
  }
  return mutex;
}

CryptoError DefaultUnlock(SyncMutex *mutex, CryptoError err) {
  if (!SyncMutex_Unlock(mutex)) {
    return CRYPTO_ERROR_LOCK_FAILURE;
  }
  return err;
}

// Hands out the stream without waste: unread bytes of a chunk serve the
// next call.
CryptoError Default_GetBytes(CryptoPRNG *prng, void *buf, size_t size) {
  (void)prng;
  DefaultPRNGState *s = &prngState;
  SyncMutex *mutex = DefaultLock();
  if (mutex == NULL) {
    return CRYPTO_ERROR_LOCK_FAILURE;
  }
  uint8 *out = static_cast<uint8 *>(buf);
  while (size > 0) {
    if (s->randOfs > kChunkSize - 1) {
      CryptoError err = DefaultGeneratePseudoRandomChunk(s->newChunk);
      if (err == CRYPTO_ERROR_SUCCESS && CryptoFips_FipsModeEnabled() &&
          memcmp(s->newChunk, s->chunk, kChunkSize) == 0) {
        Log("DefaultExtractPseudoRandomBytes: FIPS continuous RNG test failed - approved CRNGT "
            "failure\n");
        err = CRYPTO_ERROR_FIPS_CRNGT_FAILURE;
      }
      if (err != CRYPTO_ERROR_SUCCESS) {
        return DefaultUnlock(mutex, err);
      }
      memcpy(s->chunk, s->newChunk, kChunkSize);
      OPENSSL_cleanse(s->newChunk, kChunkSize);
      s->randOfs = 0;
    }
    size_t n = kChunkSize - s->randOfs;
    if (n > size) {
      n = size;
    }
    memcpy(out, s->chunk + s->randOfs, n);
    s->randOfs += n;
    out += n;
    size -= n;
  }
  return DefaultUnlock(mutex, CRYPTO_ERROR_SUCCESS);
}

void Default_DestroyPRNG(CryptoPRNG *prng) {
  (void)prng;
  NOT_REACHED();
}

CryptoError Default_Seed(CryptoPRNG *prng, const void *seed, size_t seedSize) {
  (void)prng;
  DefaultPRNGState *s = &prngState;
  SyncMutex *mutex = DefaultLock();
  if (mutex == NULL) {
    return CRYPTO_ERROR_LOCK_FAILURE;
  }
  CryptoError err = CRYPTO_ERROR_SUCCESS;
  if (seed == NULL) {
    s->m = kChunksPerReseed;
  } else if (seedSize >= kSeedSize) {
    memcpy(s->xkey, seed, kSeedSize);
    s->m = 1;
    s->randOfs = kChunkSize;
    OPENSSL_cleanse(s->chunk, kChunkSize);
  } else {
    err = CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  return DefaultUnlock(mutex, err);
}

size_t Default_GetSeedSize(CryptoPRNG *prng) {
  (void)prng;
  return kSeedSize;
}

}  // namespace

CryptoPRNG CryptoDefaultPRNG = {
    .ReadBytes = Default_GetBytes,
    .DestroyPRNG = Default_DestroyPRNG,
    .Seed = Default_Seed,
    .GetSeedSize = Default_GetSeedSize,
};

CryptoPRNG *currentPRNG = &CryptoDefaultPRNG;

CryptoError CryptoRandom_GetBytes(void *buf, size_t size) {
  CryptoError err = currentPRNG->ReadBytes(currentPRNG, buf, size);
  if (err != CRYPTO_ERROR_SUCCESS) {
    // No caller ever sees half-filled random data.
    OPENSSL_cleanse(buf, size);
  }
  return err;
}

CryptoError CryptoRandom_Seed(const void *seed, size_t seedSize) {
  return currentPRNG->Seed(currentPRNG, seed, seedSize);
}

size_t CryptoRandom_GetSeedSize(void) {
  return currentPRNG->GetSeedSize(currentPRNG);
}

Bool RandomBytesHost(void *buf, size_t size) {
  int fd = open(cryptoRandomHostPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Log("RandomBytesHost: Failed to open: %d\n", errno);
    return FALSE;
  }
  uint8 *p = static_cast<uint8 *>(buf);
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, p + got, size - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      int readErrno = errno;
      close(fd);
      Log("RandomBytesHost: Read error: %d\n", readErrno);
      return FALSE;
    }
    got += (size_t)n;
  }
  if (close(fd) != 0) {
    Log("RandomBytesHost: Failed to close: %d\n", errno);
    return FALSE;
  }
  return TRUE;
}
