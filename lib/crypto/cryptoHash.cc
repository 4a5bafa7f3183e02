// SHA-1 and SHA-256 on the host library's digests, their registry and the
// hash states.

#include "cryptoHash.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "crypto.h"
#include "cryptoRegistry.h"
#include "cryptoState.h"

namespace {

// Each digest is fetched once and kept for the life of the process, so
// starting a state costs no lookup.
const EVP_MD *Sha1Digest() {
  // The static is initialized on the first call, once even with several threads. A failed fetch is
  // kept as well, and DigestStart then reports it for each new state.
  static EVP_MD *const md = EVP_MD_fetch(NULL, "SHA1", NULL);
  return md;
}

const EVP_MD *Sha256Digest() {
  static EVP_MD *const md = EVP_MD_fetch(NULL, "SHA2-256", NULL);
  return md;
}

// Leaves a context in priv only on success. On each failure priv is NULL, so the state never
// points at a freed context.
CryptoError DigestStart(CryptoHashState *state, const EVP_MD *md) {
  state->priv = NULL;
  if (md == NULL) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  if (ctx == NULL) {
    return CRYPTO_ERROR_NOMEM;
  }
  if (EVP_DigestInit_ex2(ctx, md, NULL) != 1) {
    EVP_MD_CTX_free(ctx);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  state->priv = ctx;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError Sha1Start(CryptoHashState *state) {
  return DigestStart(state, Sha1Digest());
}

CryptoError Sha256Start(CryptoHashState *state) {
  return DigestStart(state, Sha256Digest());
}

// A context whose update failed is dropped at once: the state then only
// waits for Finish, which reports the failure.
void DigestProcess(CryptoHashState *state, const uint8 *data, size_t size) {
  EVP_MD_CTX *ctx = static_cast<EVP_MD_CTX *>(state->priv);
  // Returning on size 0 before data is touched lets callers pass NULL for an empty piece.
  if (size == 0 || ctx == NULL) {
    return;
  }
  if (EVP_DigestUpdate(ctx, data, size) != 1) {
    EVP_MD_CTX_free(ctx);
    state->priv = NULL;
  }
}

// EVP_MD_CTX_free zeroes the digest context before freeing it.
CryptoError DigestFinish(CryptoHashState *state, uint8 *out) {
  // Takes the context out of the state, so it is freed exactly once here whatever the outcome. A
  // NULL out abandons the hash: no digest is computed.
  EVP_MD_CTX *ctx = static_cast<EVP_MD_CTX *>(state->priv);
  state->priv = NULL;
  CryptoError err = ctx == NULL ? CRYPTO_ERROR_OPERATION_FAILED : CRYPTO_ERROR_SUCCESS;
  // The written length is not asked for, so out must have room for the hash's full outputSize.
  if (out != NULL && err == CRYPTO_ERROR_SUCCESS && EVP_DigestFinal_ex(ctx, out, NULL) != 1) {
    err = CRYPTO_ERROR_OPERATION_FAILED;
  }
  if (out != NULL && err != CRYPTO_ERROR_SUCCESS) {
    // On failure the output is cleared, so no partial digest or old content can be taken for a
    // result.
    OPENSSL_cleanse(out, state->hash->outputSize);
  }
  EVP_MD_CTX_free(ctx);
  return err;
}

// The two hashes differ in name, output size and Start. Process and Finish are shared because the
// context already knows its digest.
const CryptoHash kSha1 = {
    .name = "SHA-1",
    .blockSize = 64,
    .outputSize = 20,
    .Start = Sha1Start,
    .Process = DigestProcess,
    .Finish = DigestFinish,
};

const CryptoHash kSha256 = {
    .name = "SHA-256",
    .blockSize = 64,
    .outputSize = 32,
    .Start = Sha256Start,
    .Process = DigestProcess,
    .Finish = DigestFinish,
};

}  // namespace

const CryptoHash *const CryptoHash_SHA_1 = &kSha1;
const CryptoHash *const CryptoHash_SHA_256 = &kSha256;
// Ends with NULL, which marks the end of the list for code that walks it.
const CryptoHash *const allHashes[] = {&kSha1, &kSha256, NULL};

CryptoError CryptoHash_FromString(const char *name, const CryptoHash **hash) {
  return CryptoRegistryFind(allHashes, name, hash, CRYPTO_ERROR_UNKNOWN_ALGORITHM);
}

const char *CryptoHash_ToString(const CryptoHash *hash) {
  return hash->name;
}

uint32 CryptoHash_GetBlockSize(const CryptoHash *hash) {
  return hash->blockSize;
}

uint32 CryptoHash_GetOutputSize(const CryptoHash *hash) {
  return hash->outputSize;
}

CryptoHashState *CryptoHashState_Create(const CryptoHash *hash) {
  if (hash == NULL) {
    return NULL;
  }
  return CryptoStateCreate<CryptoHashState>([hash](CryptoHashState *state) {
    state->hash = hash;
    return hash->Start(state);
  });
}

void CryptoHashState_Process(CryptoHashState *state, const void *data, size_t size) {
  state->hash->Process(state, static_cast<const uint8 *>(data), size);
}

CryptoError CryptoHashState_Finish(CryptoHashState *state, void *out, size_t outSize) {
  // The word "hash" is the noun in the log line about a wrong output size.
  return CryptoStateFinish(state, state->hash, "hash", out, outSize);
}

const CryptoHash *CryptoHashState_GetHash(const CryptoHashState *state) {
  return state->hash;
}

// Creation reports failure only as NULL, so a NULL hash also comes back as CRYPTO_ERROR_NOMEM.
// Process returns nothing; a failed update shows up in the result of Finish, which also ends the
// state, so nothing is released here.
CryptoError CryptoHash_Compute(const CryptoHash *hash, const void *data, size_t size, void *out,
                               size_t outSize) {
  CryptoHashState *state = CryptoHashState_Create(hash);
  if (state == NULL) {
    return CRYPTO_ERROR_NOMEM;
  }
  CryptoHashState_Process(state, data, size);
  return CryptoHashState_Finish(state, out, outSize);
}
