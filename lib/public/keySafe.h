// Key safes: one piece of secret data sealed once for each key of a user
// key ring, so that any one of those keys opens it; and the rings.
//
// A safe's pairs form a LIST key locator (keyLocator.h) whose members are
// PAIR locators: each seals the data under one user key with "HMAC-SHA-1".
// Its text is that list's locator text; sizes of it count the terminator.
//
// A ring's user keys: a raw key (its locator in a safe is a NULL locator;
// the raw key itself is never written into a safe), a passphrase key (a
// PASSPHRASE locator, the passphrase kept as an encrypt-with-MAC blob under
// a random AES-128 key), or a server key (a ROLE locator, role server).
//
// User ring export: a single-line crypto dictionary of "userkey0",
// "userkey1", ... then "numkeys"; each value is Base64 of an inner
// dictionary of "locator" (Base64 of the locator text with its terminator),
// "key" (Base64 of the key exported with the ring password setting below)
// and, when passphrases are exported, "passdata" and "passkey". The export
// holds keys: it is never logged, and whoever stores it writes it to a file
// of mode 0600 (CryptoFile).
//
// All data, passphrases and derived keys are zeroed before release. On
// failure outputs are NULL and partial objects destroyed.
#ifndef KEYSAFE_H
#define KEYSAFE_H

#include <cstddef>

#include "basicTypes.h"
#include "keyLocator.h"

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

// The password that wraps keys in user ring exports: a setting, and its
// default (rings exported with the default stay readable).
#define KEYSAFE_RING_PASSWORD_SETTING "keySafe.userRingPassword"
#define KEYSAFE_RING_PASSWORD_DEFAULT "{9C61A7E2-5B0D-4e17-8C2F-D63E05A9B1C4}"

struct CryptoKey;
struct KeySafe;
struct KeySafeUserRing;

// ---- Key safes ----
// An unlocked safe holding a copy of the data, with one pair per key of the
// ring (none without a ring), in the reverse of the ring's order.
[[nodiscard]] KeySafeError KeySafe_Create(KeySafeUserRing *userRing, const uint8 *data, size_t size,
                                          KeySafe **ks);
// Adds a pair for every key of the ring; KEYSAFE_ERROR_LOCKED while locked.
[[nodiscard]] KeySafeError KeySafe_AddLocators(KeySafe *ks, KeySafeUserRing *userRing);
// Seals a key for the ring: with *key NULL a new AES-128 key is made and
// handed back there. Then, as asked for (NULL skips), the safe's text and
// the safe itself.
[[nodiscard]] KeySafeError KeySafe_Seal(KeySafeUserRing *userRing, CryptoKey **key, char **text,
                                        size_t *size, KeySafe **ks);
// The key safe text (free with Crypto_FreeString); *size counts the
// terminator.
[[nodiscard]] KeySafeError KeySafe_Export(const KeySafe *ks, char **text, size_t *size);
// A locked safe from `size` bytes of key safe text.
[[nodiscard]] KeySafeError KeySafe_Import(const char *text, size_t size, KeySafe **ks);
// Opens the safe with a key of the ring, or else by following its lockers
// with the state (roles, scripts, directory servers, passphrases in that
// order). KEYSAFE_ERROR_EMPTY for a safe without pairs,
// KEYSAFE_ERROR_NEED_KEY when nothing opens it (it stays locked).
[[nodiscard]] KeySafeError KeySafe_Unlock(KeyLocatorState *state, KeySafe *ks,
                                          KeySafeUserRing *userRing);
// Import and unlock; with `key`, the data imported as a key text. The safe
// is handed back when `ks` is given, else destroyed.
[[nodiscard]] KeySafeError KeySafe_Unseal(KeyLocatorState *state, const char *text, size_t size,
                                          KeySafeUserRing *userRing, KeySafe **ks, CryptoKey **key);
// The unlocked data, owned by the safe. KEYSAFE_ERROR_LOCKED, NULL and 0.
[[nodiscard]] KeySafeError KeySafe_GetData(const KeySafe *ks, const uint8 **data, size_t *size);
// Zeroes and drops the unlocked data.
void KeySafe_Lock(KeySafe *ks);
// The LIST locator of the pairs (owned by the safe).
KeyLocator *KeySafe_GetLocators(const KeySafe *ks);
// A deep copy, unlocked data included.
[[nodiscard]] KeySafeError KeySafe_Clone(const KeySafe *ks, KeySafe **copy);
// NULL is ignored.
void KeySafe_Destroy(KeySafe *ks);
// A new ring with one key per pair whose locker the state follows to a key;
// pairs that cannot be followed are skipped.
[[nodiscard]] KeySafeError KeySafe_RegenerateUserRing(const KeySafe *ks, KeyLocatorState *state,
                                                      KeySafeUserRing **ring);

// The texts of the key safe error codes: the message-id form, and its
// English part. Codes above 10 share the text of an unknown error.
const char *KeySafeError_ToMsgString(KeySafeError err);
const char *KeySafeError_ToString(KeySafeError err);

// ---- User key rings ----
// A new empty ring; KEYSAFE_ERROR_MEM (and NULL).
[[nodiscard]] KeySafeError KeySafeUserRing_Create(KeySafeUserRing **ring);
// Releases every key, locator and passphrase blob. NULL is ignored.
void KeySafeUserRing_Destroy(KeySafeUserRing *ring);
Bool KeySafeUserRing_IsEmpty(const KeySafeUserRing *ring);
uint32 KeySafeUserRing_GetNumKeys(const KeySafeUserRing *ring);
// A new reference to the key at `index`; KEYSAFE_ERROR_PARAM outside
// 0 .. count - 1.
[[nodiscard]] KeySafeError KeySafeUserRing_GetKey(const KeySafeUserRing *ring, uint32 index,
                                                  CryptoKey **key);
// Appends the key with a copy of the locator (a NULL locator for a KEY
// locator).
[[nodiscard]] KeySafeError KeySafeUserRing_AddLocator(KeySafeUserRing *ring,
                                                      const KeyLocator *locator, CryptoKey *key);
// Appends a raw key.
[[nodiscard]] KeySafeError KeySafeUserRing_AddKey(KeySafeUserRing *ring, CryptoKey *key);
// Appends a key derived from the passphrase under a new PASSPHRASE
// locator (new salt); with a state the derivation goes through its cache.
[[nodiscard]] KeySafeError KeySafeUserRing_AddPassphrase(KeySafeUserRing *ring,
                                                         const char *passphrase);
[[nodiscard]] KeySafeError KeySafeUserRing_AddPassphraseWithCaching(KeySafeUserRing *ring,
                                                                    const char *passphrase,
                                                                    KeyLocatorState *state);
// Appends the key under a new ROLE locator of role server; with a state the
// key is put into its cache under that locator's id.
[[nodiscard]] KeySafeError KeySafeUserRing_AddServerKeyWithCaching(KeySafeUserRing *ring,
                                                                   CryptoKey *key,
                                                                   KeyLocatorState *state);
// Appends copies of the other ring's keys (without passphrase blobs).
[[nodiscard]] KeySafeError KeySafeUserRing_AddRing(KeySafeUserRing *ring,
                                                   const KeySafeUserRing *other);
// A new ring holding copies of the ring's keys, as KeySafeUserRing_AddRing
// makes them.
[[nodiscard]] KeySafeError KeySafeUserRing_Clone(const KeySafeUserRing *ring,
                                                 KeySafeUserRing **copy);
// The ring's only key's passphrase (a new string the caller frees with
// Crypto_FreeString, or NULL when it has none); the ring must hold exactly
// one key (else KEYSAFE_ERROR_PARAM).
[[nodiscard]] KeySafeError KeySafeUserRing_GetOnePassphrase(const KeySafeUserRing *ring,
                                                            char **passphrase);
// The user ring export, terminated; *size excludes the terminator (free
// with Crypto_FreeString).
[[nodiscard]] KeySafeError KeySafeUserRing_Export(const KeySafeUserRing *ring,
                                                  Bool includePassphrases, char **text,
                                                  size_t *size);
[[nodiscard]] KeySafeError KeySafeUserRing_Import(const char *text, size_t size,
                                                  KeySafeUserRing **ring);

#endif
