// Lookup by name in the crypto library's NULL-terminated registries.
#ifndef CRYPTO_REGISTRY_H
#define CRYPTO_REGISTRY_H

#include <cstring>

#include "cryptoError.h"

// Finds the entry of `registry` named exactly `name` (case-sensitive).
// CRYPTO_ERROR_SUCCESS; CRYPTO_ERROR_UNKNOWN_ALGORITHM when no entry has the
// name (and for a NULL name); `emptyError` when the registry has no entries.
// *entry is NULL on failure.
template <typename Entry>
CryptoError CryptoRegistryFind(const Entry *const *registry, const char *name, const Entry **entry,
                               CryptoError emptyError) {
  *entry = NULL;
  if (registry[0] == NULL) {
    return emptyError;
  }
  if (name == NULL) {
    return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
  }
  for (const Entry *const *e = registry; *e != NULL; e++) {
    if (strcmp((*e)->name, name) == 0) {
      *entry = *e;
      return CRYPTO_ERROR_SUCCESS;
    }
  }
  return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

#endif
