// HMAC (RFC 2104) over the registered hashes, on the host library's MAC
// interface; the keyed-hash registry and states.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>

#include "crypto.h"
#include "cryptoHash.h"
#include "cryptoRegistry.h"
#include "cryptoState.h"
#include "log.h"

namespace {

constexpr uint32 kSha1Size = 20;
constexpr uint32 kTruncatedSize = 16;

// An empty key is still passed as a pointer: given none, the host library
// keeps the key it had.
const unsigned char kEmptyKey[1] = {0};

// An HMAC context bound to one digest and keyed with the empty key, made
// once; each state starts from a copy of it, so a start costs no digest
// lookup. (A copy needs a keyed source.)
EVP_MAC_CTX *MakeTemplate(const char *digestName) {
  EVP_MAC *mac = EVP_MAC_fetch(NULL, "HMAC", NULL);
  if (mac == NULL) {
    return NULL;
  }
  EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
  // The context holds its own reference to the algorithm, so this one can be dropped at once, on
  // the failure path too.
  EVP_MAC_free(mac);
  if (ctx == NULL) {
    return NULL;
  }
  // A size of 0 makes the library measure the string itself, and the end marker closes the list.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(digestName), 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx, kEmptyKey, 0, params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return NULL;
  }
  return ctx;
}

const EVP_MAC_CTX *HmacTemplate(const CryptoHash *hash) {
  // Both templates are made on the first call, under the language's guarantee that one thread
  // initializes a static, and are kept for the life of the process. A template that could not be
  // made stays NULL, and later starts with that hash fail too. Whatever is not SHA-1 gets the
  // SHA-256 template, so a third hash needs a branch of its own here.
  static EVP_MAC_CTX *const sha1 = MakeTemplate("SHA1");
  static EVP_MAC_CTX *const sha256 = MakeTemplate("SHA2-256");
  return hash == CryptoHash_SHA_1 ? sha1 : sha256;
}

CryptoError HmacStart(CryptoKeyedHashState *state, const CryptoHash *hash, const uint8 *key,
                      size_t keySize) {
  // Cleared first, so that a start that fails below leaves no context behind for Process or Finish
  // to find.
  state->priv = NULL;
  // HMAC replaces a key longer than a block by its hash, which must then fit into one block; SHA-1
  // has 20 bytes against 64.
  if (hash->outputSize > hash->blockSize) {
    Log("output size (%u bytes) greater than block size (%u bytes)\n", hash->outputSize,
        hash->blockSize);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  const EVP_MAC_CTX *tmpl = HmacTemplate(hash);
  if (tmpl == NULL) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  // The shared template is only copied, never keyed again, so states can be started from it side
  // by side.
  EVP_MAC_CTX *ctx = EVP_MAC_CTX_dup(tmpl);
  if (ctx == NULL) {
    return CRYPTO_ERROR_NOMEM;
  }
  if (EVP_MAC_init(ctx, keySize == 0 ? kEmptyKey : key, keySize, NULL) != 1) {
    EVP_MAC_CTX_free(ctx);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  state->priv = ctx;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError HmacSha1Start(CryptoKeyedHashState *state, const uint8 *key, size_t keySize) {
  return HmacStart(state, CryptoHash_SHA_1, key, keySize);
}

CryptoError HmacSha256Start(CryptoKeyedHashState *state, const uint8 *key, size_t keySize) {
  return HmacStart(state, CryptoHash_SHA_256, key, keySize);
}

// As for hashes, a context whose update failed is dropped and the failure
// reported by Finish.
void HmacProcess(CryptoKeyedHashState *state, const uint8 *data, size_t size) {
  EVP_MAC_CTX *ctx = static_cast<EVP_MAC_CTX *>(state->priv);
  // Returning early on size 0 means that data may be NULL then. A NULL context is one that an
  // earlier update dropped, and later data is ignored.
  if (size == 0 || ctx == NULL) {
    return;
  }
  if (EVP_MAC_update(ctx, data, size) != 1) {
    EVP_MAC_CTX_free(ctx);
    state->priv = NULL;
  }
}

// EVP_MAC_CTX_free zeroes the keyed context before freeing it.
CryptoError HmacFinishInto(CryptoKeyedHashState *state, uint8 *out, size_t outSize) {
  // Ownership moves from the state to this function, which frees the context on each path. With
  // out NULL the MAC is not computed and the call just releases the context; it still reports
  // failure if an update had dropped it.
  EVP_MAC_CTX *ctx = static_cast<EVP_MAC_CTX *>(state->priv);
  state->priv = NULL;
  CryptoError err = ctx == NULL ? CRYPTO_ERROR_OPERATION_FAILED : CRYPTO_ERROR_SUCCESS;
  if (out != NULL && err == CRYPTO_ERROR_SUCCESS && EVP_MAC_final(ctx, out, NULL, outSize) != 1) {
    err = CRYPTO_ERROR_OPERATION_FAILED;
  }
  if (out != NULL && err != CRYPTO_ERROR_SUCCESS) {
    // A failed call leaves zeroes, so that leftover bytes cannot be taken for a MAC.
    OPENSSL_cleanse(out, outSize);
  }
  // ctx may be NULL here, which the library accepts.
  EVP_MAC_CTX_free(ctx);
  return err;
}

CryptoError HmacFinish(CryptoKeyedHashState *state, uint8 *out) {
  // Suits the hashes whose outputSize is the full digest, 20 or 32 bytes, as the library wants
  // room for all of it.
  return HmacFinishInto(state, out, state->keyedHash->outputSize);
}

// The first 16 bytes of HMAC-SHA-1.
CryptoError HmacSha1TruncatedFinish(CryptoKeyedHashState *state, uint8 *out) {
  if (out == NULL) {
    return HmacFinishInto(state, NULL, 0);
  }
  // The library writes the whole MAC, so all 20 bytes go to a local buffer first, and 16 of them
  // are passed on.
  uint8 full[kSha1Size];
  CryptoError err = HmacFinishInto(state, full, sizeof full);
  // Runs after a failure as well: full has been zeroed by then, so out receives zeroes and no
  // stale stack bytes.
  memcpy(out, full, kTruncatedSize);
  OPENSSL_cleanse(full, sizeof full);
  return err;
}

const CryptoKeyedHash kHmacSha1 = {
    .name = "HMAC-SHA-1",
    .outputSize = kSha1Size,
    .Start = HmacSha1Start,
    .Process = HmacProcess,
    .Finish = HmacFinish,
};

// Differs from HMAC-SHA-1 in its size and Finish alone; the computation up to there is the same.
const CryptoKeyedHash kHmacSha1Truncated = {
    .name = "HMAC-SHA-1-128",
    .outputSize = kTruncatedSize,
    .Start = HmacSha1Start,
    .Process = HmacProcess,
    .Finish = HmacSha1TruncatedFinish,
};

const CryptoKeyedHash kHmacSha256 = {
    .name = "HMAC-SHA-256",
    .outputSize = 32,
    .Start = HmacSha256Start,
    .Process = HmacProcess,
    .Finish = HmacFinish,
};

}  // namespace

const CryptoKeyedHash *const CryptoKeyedHash_HMAC_SHA_1 = &kHmacSha1;
const CryptoKeyedHash *const CryptoKeyedHash_HMAC_SHA_1_128 = &kHmacSha1Truncated;
const CryptoKeyedHash *const CryptoKeyedHash_HMAC_SHA_256 = &kHmacSha256;
// The NULL ends the list for loops that walk it. An entry left out here cannot be found by name.
const CryptoKeyedHash *const allKeyedHashes[] = {&kHmacSha1, &kHmacSha1Truncated, &kHmacSha256,
                                                 NULL};

CryptoError CryptoKeyedHash_FromString(const char *name, const CryptoKeyedHash **keyedHash) {
  return CryptoRegistryFind(allKeyedHashes, name, keyedHash, CRYPTO_ERROR_UNKNOWN_ALGORITHM);
}

const char *CryptoKeyedHash_ToString(const CryptoKeyedHash *keyedHash) {
  return keyedHash->name;
}

uint32 CryptoKeyedHash_GetOutputSize(const CryptoKeyedHash *keyedHash) {
  return keyedHash->outputSize;
}

CryptoKeyedHashState *CryptoKeyedHashState_Create(const CryptoKeyedHash *keyedHash, const void *key,
                                                  size_t keySize) {
  // A NULL key is allowed with size 0 only, where it means the empty key.
  if (keyedHash == NULL || (key == NULL && keySize != 0)) {
    return NULL;
  }
  return CryptoStateCreate<CryptoKeyedHashState>([=](CryptoKeyedHashState *state) {
    // Set before Start, because Process and Finish are reached through this pointer and HmacFinish
    // reads its output size from it.
    state->keyedHash = keyedHash;
    return keyedHash->Start(state, static_cast<const uint8 *>(key), keySize);
  });
}

void CryptoKeyedHashState_Process(CryptoKeyedHashState *state, const void *data, size_t size) {
  state->keyedHash->Process(state, static_cast<const uint8 *>(data), size);
}

CryptoError CryptoKeyedHashState_Finish(CryptoKeyedHashState *state, void *out, size_t outSize) {
  return CryptoStateFinish(state, state->keyedHash, "keyedHash", out, outSize);
}

const CryptoKeyedHash *CryptoKeyedHashState_GetKeyedHash(const CryptoKeyedHashState *state) {
  return state->keyedHash;
}

CryptoError CryptoKeyedHash_Compute(const CryptoKeyedHash *keyedHash, const void *key,
                                    size_t keySize, const void *data, size_t size, void *out,
                                    size_t outSize) {
  // The cast is there because iov_base is not const; the data is only read.
  const struct iovec iov = {.iov_base = const_cast<void *>(data), .iov_len = size};
  return CryptoKeyedHash_ComputeIov(keyedHash, key, keySize, &iov, 1, out, outSize);
}

CryptoError CryptoKeyedHash_ComputeIov(const CryptoKeyedHash *keyedHash, const void *key,
                                       size_t keySize, const struct iovec *iov, int iovCount,
                                       void *out, size_t outSize) {
  CryptoKeyedHashState *state = CryptoKeyedHashState_Create(keyedHash, key, keySize);
  if (state == NULL) {
    // This code stands for all the ways Create can return NULL, including a NULL keyedHash or a
    // NULL key with a size.
    return CRYPTO_ERROR_NOMEM;
  }
  // The pieces are fed in order, so the MAC is that of their concatenation, and a count of 0 gives
  // the MAC of the empty message. An update that fails shows up in the result of Finish.
  for (int i = 0; i < iovCount; i++) {
    CryptoKeyedHashState_Process(state, iov[i].iov_base, iov[i].iov_len);
  }
  return CryptoKeyedHashState_Finish(state, out, outSize);
}
