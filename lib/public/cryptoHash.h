// Hashes, keyed hashes and password-to-key functions, each found by name in
// its registry.
//
// A hash or keyed-hash state belongs to one caller; Finish is the only way
// to release it.
#ifndef CRYPTO_HASH_H
#define CRYPTO_HASH_H

#include <sys/uio.h>

#include <cstddef>

#include "basicTypes.h"
#include "cryptoError.h"

struct CryptoHashState;
struct CryptoKeyedHashState;

struct CryptoHash {
  const char *name;   // the registry key ("SHA-1", "SHA-256")
  uint32 blockSize;   // bytes per compression block
  uint32 outputSize;  // bytes of the digest
  // Makes the algorithm's context in state->priv.
  CryptoError (*Start)(CryptoHashState *state);
  // Feeds bytes; size 0 does nothing.
  void (*Process)(CryptoHashState *state, const uint8 *data, size_t size);
  // Writes the digest to `out` (outputSize bytes) unless it is NULL; always
  // zeroes and frees the context. CRYPTO_ERROR_OPERATION_FAILED (and `out`
  // zeroed) when the host library failed on the way.
  CryptoError (*Finish)(CryptoHashState *state, uint8 *out);
};

struct CryptoHashState {
  const CryptoHash *hash;
  void *priv;  // the algorithm's context
};

struct CryptoKeyedHash {
  const char *name;   // the registry key ("HMAC-SHA-1", ...)
  uint32 outputSize;  // bytes of the result
  // Makes the context in state->priv, keyed with `keySize` bytes of `key`.
  CryptoError (*Start)(CryptoKeyedHashState *state, const uint8 *key, size_t keySize);
  // Feeds bytes; size 0 does nothing.
  void (*Process)(CryptoKeyedHashState *state, const uint8 *data, size_t size);
  // Writes the result to `out` (outputSize bytes), or with NULL abandons
  // it; always zeroes and frees the context.
  CryptoError (*Finish)(CryptoKeyedHashState *state, uint8 *out);
};

struct CryptoKeyedHashState {
  const CryptoKeyedHash *keyedHash;
  void *priv;  // the algorithm's context
};

struct CryptoPass2Key {
  const char *name;  // the registry key ("PBKDF2-HMAC-SHA-1")
  // Derives `outSize` bytes from the password and salt in `rounds` rounds.
  CryptoError (*Compute)(const CryptoPass2Key *pass2key, int rounds, const uint8 *password,
                         size_t passwordSize, const uint8 *salt, size_t saltSize, uint8 *out,
                         size_t outSize);
};

// The registries, each ended by NULL, and their entries.
extern const CryptoHash *const allHashes[];
extern const CryptoKeyedHash *const allKeyedHashes[];
extern const CryptoPass2Key *const allPass2Keys[];
extern const CryptoHash *const CryptoHash_SHA_1;
extern const CryptoHash *const CryptoHash_SHA_256;
extern const CryptoKeyedHash *const CryptoKeyedHash_HMAC_SHA_1;
extern const CryptoKeyedHash *const CryptoKeyedHash_HMAC_SHA_1_128;
extern const CryptoKeyedHash *const CryptoKeyedHash_HMAC_SHA_256;
extern const CryptoPass2Key *const CryptoPass2Key_PBKDF2_HMAC_SHA_1;

// Lookups by exact (case-sensitive) name: CRYPTO_ERROR_SUCCESS, or
// CRYPTO_ERROR_UNKNOWN_ALGORITHM with the out pointer NULL.
[[nodiscard]] CryptoError CryptoHash_FromString(const char *name, const CryptoHash **hash);
[[nodiscard]] CryptoError CryptoKeyedHash_FromString(const char *name,
                                                     const CryptoKeyedHash **keyedHash);
[[nodiscard]] CryptoError CryptoPass2Key_FromString(const char *name,
                                                    const CryptoPass2Key **pass2key);
const char *CryptoHash_ToString(const CryptoHash *hash);
uint32 CryptoHash_GetBlockSize(const CryptoHash *hash);
uint32 CryptoHash_GetOutputSize(const CryptoHash *hash);
const char *CryptoKeyedHash_ToString(const CryptoKeyedHash *keyedHash);
uint32 CryptoKeyedHash_GetOutputSize(const CryptoKeyedHash *keyedHash);
const char *CryptoPass2Key_ToString(const CryptoPass2Key *pass2key);

// A new state of `hash`, started; NULL when memory runs out or the start
// fails.
[[nodiscard]] CryptoHashState *CryptoHashState_Create(const CryptoHash *hash);
void CryptoHashState_Process(CryptoHashState *state, const void *data, size_t size);
// Writes the digest when `outSize` is the hash's output size (result
// CRYPTO_ERROR_SUCCESS unless the host library failed). Any other size
// gives CRYPTO_ERROR_BAD_BUFFER_SIZE, after a log line when `out` is not
// NULL (a NULL `out` with size 0 is the silent way to abandon a state). The
// state is freed in every case.
CryptoError CryptoHashState_Finish(CryptoHashState *state, void *out, size_t outSize);
const CryptoHash *CryptoHashState_GetHash(const CryptoHashState *state);
// Create, Process and Finish in one call; CRYPTO_ERROR_NOMEM when the
// state cannot be made.
[[nodiscard]] CryptoError CryptoHash_Compute(const CryptoHash *hash, const void *data, size_t size,
                                             void *out, size_t outSize);

// The same for keyed hashes.
[[nodiscard]] CryptoKeyedHashState *CryptoKeyedHashState_Create(const CryptoKeyedHash *keyedHash,
                                                                const void *key, size_t keySize);
void CryptoKeyedHashState_Process(CryptoKeyedHashState *state, const void *data, size_t size);
CryptoError CryptoKeyedHashState_Finish(CryptoKeyedHashState *state, void *out, size_t outSize);
const CryptoKeyedHash *CryptoKeyedHashState_GetKeyedHash(const CryptoKeyedHashState *state);
[[nodiscard]] CryptoError CryptoKeyedHash_Compute(const CryptoKeyedHash *keyedHash, const void *key,
                                                  size_t keySize, const void *data, size_t size,
                                                  void *out, size_t outSize);
// Over the `iovCount` ranges of `iov`, in order.
[[nodiscard]] CryptoError CryptoKeyedHash_ComputeIov(const CryptoKeyedHash *keyedHash,
                                                     const void *key, size_t keySize,
                                                     const struct iovec *iov, int iovCount,
                                                     void *out, size_t outSize);

#endif
