// Key safes: one piece of secret data sealed for each key of a user key
// ring, and the rings themselves.
//
// Only what the disk library's descriptor reader calls stands so far: no
// key safe text can be read or written yet, and no ring holds keys.
#ifndef KEYSAFE_H
#define KEYSAFE_H

#include <cstddef>

#include "basicTypes.h"

typedef uint32 KeySafeError;

#define KEYSAFE_ERROR_SUCCESS 0
#define KEYSAFE_ERROR_MEM 1
#define KEYSAFE_ERROR_FAILED 2
#define KEYSAFE_ERROR_NEED_KEY 3
#define KEYSAFE_ERROR_BAD_FORMAT 4
#define KEYSAFE_ERROR_UNKNOWN 5
#define KEYSAFE_ERROR_LOCKED 6
#define KEYSAFE_ERROR_EMPTY 7
#define KEYSAFE_ERROR_IO 8
#define KEYSAFE_ERROR_LOCATOR 9
#define KEYSAFE_ERROR_PARAM 10

struct KeySafe;
struct KeySafeUserRing;

// A locked safe from `size` bytes of key safe text. Not readable yet:
// KEYSAFE_ERROR_LOCATOR, *ks NULL.
[[nodiscard]] KeySafeError KeySafe_Import(const char *text, size_t size, KeySafe **ks);
// The key safe text (the caller frees it). KEYSAFE_ERROR_LOCATOR, NULL.
[[nodiscard]] KeySafeError KeySafe_Export(const KeySafe *ks, char **text, size_t *size);
// Opens the safe with a key of the ring. KEYSAFE_ERROR_NEED_KEY.
[[nodiscard]] KeySafeError KeySafe_Unlock(void *state, KeySafe *ks, KeySafeUserRing *userRing);
// The unlocked data, owned by the safe. KEYSAFE_ERROR_LOCKED, NULL and 0.
[[nodiscard]] KeySafeError KeySafe_GetData(const KeySafe *ks, const uint8 **data, size_t *size);
// Zeroes and drops the unlocked data.
void KeySafe_Lock(KeySafe *ks);
// NULL is ignored.
void KeySafe_Destroy(KeySafe *ks);

// The ring's only key's passphrase (a new string, or NULL when it has
// none); the ring must hold exactly one key. KEYSAFE_ERROR_PARAM, NULL.
[[nodiscard]] KeySafeError KeySafeUserRing_GetOnePassphrase(const KeySafeUserRing *ring,
                                                            char **passphrase);

// The texts of the key safe error codes: the message-id form, and its
// English part. Codes above 10 share the text of an unknown error.
const char *KeySafeError_ToMsgString(KeySafeError err);
const char *KeySafeError_ToString(KeySafeError err);

struct CryptoKey;

// User key rings. A ring can be made, asked whether it is empty and
// destroyed; keys cannot be added yet, because no key locator can be made:
// the adding calls refuse with KEYSAFE_ERROR_LOCATOR and leave the ring as
// it was.
// A new empty ring in *ring; KEYSAFE_ERROR_MEM (and NULL) when there is no
// memory.
[[nodiscard]] KeySafeError KeySafeUserRing_Create(KeySafeUserRing **ring);
// NULL is ignored.
void KeySafeUserRing_Destroy(KeySafeUserRing *ring);
// TRUE for a ring without keys.
Bool KeySafeUserRing_IsEmpty(const KeySafeUserRing *ring);
uint32 KeySafeUserRing_GetNumKeys(const KeySafeUserRing *ring);
// Appends a raw key. KEYSAFE_ERROR_LOCATOR.
[[nodiscard]] KeySafeError KeySafeUserRing_AddKey(KeySafeUserRing *ring, CryptoKey *key);
// Appends a key derived from the passphrase. KEYSAFE_ERROR_LOCATOR.
[[nodiscard]] KeySafeError KeySafeUserRing_AddPassphrase(KeySafeUserRing *ring,
                                                         const char *passphrase);

#endif
