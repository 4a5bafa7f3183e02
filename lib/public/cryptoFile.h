// Key files, the console password prompt and the release of keys.
//
// Keys cannot be read from text yet, and the console prompt is not built:
// the calls below refuse without touching the console or the file.
#ifndef CRYPTO_FILE_H
#define CRYPTO_FILE_H

#include "basicTypes.h"
#include "crypto.h"
#include "cryptoError.h"

struct CryptoKey;

// Reads the key stored in the file `path`, unwrapping it with `password`
// (NULL for none); on success *key holds a new reference. Not built yet:
// CRYPTO_ERROR_NO_CRYPTO and *key NULL.
[[nodiscard]] CryptoError CryptoFile_ImportFromFile(const char *path, const char *password,
                                                    CryptoKey **key);
// A password typed on the console after `prompt` (asked twice when
// `verify`), as a new string the caller frees with Crypto_FreeString, or
// NULL. Not built yet: NULL, without prompting.
[[nodiscard]] char *Crypto_GetPassword(const char *prompt, Bool verify);
// Drops one reference to a key. No key can be made yet, so there is never
// one to release; NULL is ignored.
void CryptoKey_Free(CryptoKey *key);

#endif
