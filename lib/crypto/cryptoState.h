// The life of hash and keyed-hash states, shared by both kinds.
#ifndef CRYPTO_STATE_H
#define CRYPTO_STATE_H

#include <cstddef>

#include "crypto.h"
#include "cryptoError.h"
#include "log.h"

// A new zeroed state on which `start` (which fills in the algorithm and
// runs its Start slot) succeeded; NULL when memory runs out or the start
// fails.
template <typename State, typename Start>
State *CryptoStateCreate(Start start) {
  State *state = static_cast<State *>(Crypto_Alloc(sizeof(State)));
  if (state == NULL) {
    return NULL;
  }
  *state = State{};
  if (start(state) != CRYPTO_ERROR_SUCCESS) {
    Crypto_Free(state, sizeof(State));
    return NULL;
  }
  return state;
}

// Finishes `state` of `algorithm` into `out` when `outSize` is the
// algorithm's output size (the Finish slot's result). Any other size gives
// CRYPTO_ERROR_BAD_BUFFER_SIZE, after a log line naming the `kind` of
// algorithm when `out` is not NULL. The state is freed in every case.
template <typename State, typename Algorithm>
CryptoError CryptoStateFinish(State *state, const Algorithm *algorithm, const char *kind, void *out,
                              size_t outSize) {
  CryptoError err;
  if (outSize == algorithm->outputSize) {
    err = algorithm->Finish(state, static_cast<uint8 *>(out));
  } else {
    if (out != NULL) {
      Log("%s outputs %u bytes but buffer is %u bytes\n", kind, algorithm->outputSize,
          (unsigned)outSize);
    }
    (void)algorithm->Finish(state, NULL);
    err = CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  Crypto_Free(state, sizeof(State));
  return err;
}

#endif
