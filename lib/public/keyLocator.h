// Key locators: how a key is found again. A locator is the key itself, a
// passphrase the key is derived from, a link to an outside source (a
// directory server, a script, a role) that yields another locator, a list of
// alternatives, or a pair that seals data under the key of another locator.
// Locators are plain trees: a list owns its members, a pair its locker.
//
// Text form (one line): "tarnex:key/" then the locator, then a zero byte.
// A locator is its type name ("null", "rawkey", "phrase", "ldap", "script",
// "role", "list", "pair"), '/' and its body:
//   null    the escaped marker "<TARNEX-EMPTYSTRING>"
//   rawkey  the key exported with the raw-key password (setting below)
//   phrase  uniqueId / key generation text
//   ldap    uniqueId / server / domain / port ("%d") / TRUE|FALSE / path
//   script  uniqueId / relPath / signature
//   role    uniqueId / obfuscation|adminIdent|adminRecovery|server
//   list    '(' members separated by ',' ')'
//   pair    '(' locker ',' keyed hash name ',' Base64 of the locked data ')'
// Every field byte that is not an ASCII letter or digit is written as '%'
// and two lowercase hexadecimal digits; a NULL string is "<TARNEX-NULL>"
// and an empty one "<TARNEX-EMPTYSTRING>" (both unescaped). Reading takes
// the markers escaped or not, and names, markers and the scheme in any
// letter case.
//
// A KeyLocatorState keeps keys found through indirect locators in a cache
// of at most 50 entries, named by the locators' unique ids (any letter
// case), newest first.
#ifndef KEY_LOCATOR_H
#define KEY_LOCATOR_H

#include <cstddef>

#include "basicTypes.h"

struct CryptoKey;
struct KeyLocator;
struct KeyLocatorState;

typedef uint32 KeyLocError;

#define KEYLOC_ERROR_SUCCESS 0
#define KEYLOC_ERROR_NOMEM 1
#define KEYLOC_ERROR_CALLBACK 2         // the callback refused, or a list took no member
#define KEYLOC_ERROR_CACHE_DISABLED 3   // the key cache is disabled
#define KEYLOC_ERROR_CACHE_DUPLICATE 4  // the id is already in the cache
#define KEYLOC_ERROR_CACHE_ENTRIES 5    // a cache text has too many or missing entries
#define KEYLOC_ERROR_WRONG_TYPE 6       // wrong locator type for the operation
#define KEYLOC_ERROR_BAD_TEXT 7         // malformed locator text or callback data
#define KEYLOC_ERROR_CRYPTO 10          // a crypto operation failed
#define KEYLOC_ERROR_NO_CALLBACK 12     // no callback to follow an indirect locator

enum KeyLocatorType {
  KEYLOCATOR_TYPE_INVALID = 0,
  KEYLOCATOR_TYPE_NULL = 1,
  KEYLOCATOR_TYPE_KEY = 2,
  KEYLOCATOR_TYPE_PASSPHRASE = 3,
  KEYLOCATOR_TYPE_LDAP = 4,
  KEYLOCATOR_TYPE_SCRIPT = 5,
  KEYLOCATOR_TYPE_ROLE = 6,
  KEYLOCATOR_TYPE_LIST = 7,
  KEYLOCATOR_TYPE_PAIR = 8,
};

enum KeyLocatorClass {
  KEYLOCATOR_CLASS_INVALID = 0,
  KEYLOCATOR_CLASS_ATOMIC = 1,    // NULL, KEY
  KEYLOCATOR_CLASS_INDIRECT = 2,  // PASSPHRASE, LDAP, SCRIPT, ROLE
  KEYLOCATOR_CLASS_COMPOUND = 3,  // LIST, PAIR
};

enum KeyLocatorRole {
  KEYLOCATOR_ROLE_OBFUSCATION = 0,
  KEYLOCATOR_ROLE_ADMIN_IDENT = 1,
  KEYLOCATOR_ROLE_ADMIN_RECOVERY = 2,
  KEYLOCATOR_ROLE_SERVER = 3,
};

// The built-in password of rawkey bodies and of the key cache export: a
// setting, and its default (texts written with the default stay readable).
#define KEYLOCATOR_PASSWORD_SETTING "keyLocator.builtinPassword"
#define KEYLOCATOR_PASSWORD_DEFAULT "{2E8B40D6-1F7A-4c39-96D5-0A7C3E81F25B}"

// The largest number of entries of a key cache.
#define KEYLOCATOR_CACHE_MAX 50

struct KeyLocatorIndirect {
  KeyLocatorType type;
  char *uniqueId;  // Base64 of 8 random bytes; names the key in the cache
  union {
    struct {
      char *keyGenData;  // single-line crypto dictionary: pass2key, cipher, rounds, salt
      size_t keyGenDataSize;
    } phrase;
    struct {
      char *server;  // or NULL
      char *domain;  // or NULL
      int32 port;
      Bool useSSL;
      char *path;
    } ldap;
    struct {
      char *relPath;
      uint8 *signature;  // or NULL; held with a terminating zero byte
      uint32 signatureSize;
    } script;
    KeyLocatorRole role;
  };
};

struct KeyLocatorPair {
  KeyLocator *locker;  // the locator of the key that seals the data
  char *cryptoMAC;     // the keyed hash name, "HMAC-SHA-1" when created
  uint8 *lockedData;   // encrypt-with-MAC blob under the locker's key, plus a zero byte
  size_t lockedDataSize;
};

// TRUE hands over `*data` (malloc'ed; the library zeroes and frees it): for
// a PASSPHRASE locator the passphrase bytes (*size without terminator), for
// LDAP, SCRIPT and ROLE locators the text form of the locator they resolve
// to, terminated, *size its length without the terminator. FALSE refuses.
typedef Bool (*KeyLocatorIndirectCallback)(KeyLocatorState *state, void *context,
                                           const KeyLocatorIndirect *indirect, uint8 **data,
                                           size_t *size);

// ---- State and key cache ----
// A new state with the default callback (or NULL); the cache starts
// disabled. FALSE (and NULL) when memory or the mutex fails.
[[nodiscard]] Bool KeyLocator_AllocState(KeyLocatorIndirectCallback callback, void *callbackContext,
                                         KeyLocatorState **state);
// Clears the cache, frees the state. NULL is ignored.
void KeyLocator_FreeState(KeyLocatorState *state);
// Disabling keeps the entries but nothing is found, added, exported or
// imported while disabled.
void KeyLocator_EnableKeyCache(KeyLocatorState *state);
void KeyLocator_DisableKeyCache(KeyLocatorState *state);
// Drops every entry (an enabled cache only).
void KeyLocator_ClearKeyCache(KeyLocatorState *state);
// The number of entries.
uint32 KeyLocator_GetKeyCacheSize(KeyLocatorState *state);
// The cache as a single-line crypto dictionary: size=N, then uniqueIdI and
// expKeyI (Base64 of the key exported with the built-in password) from
// newest to oldest. The text holds keys: it is never logged, and whoever
// stores it writes it to a file of mode 0600 (CryptoFile). A new buffer
// (free with Crypto_FreeString); *size counts the terminator.
[[nodiscard]] KeyLocError KeyLocator_ExportKeyCache(KeyLocatorState *state, char **text,
                                                    size_t *size);
// Replaces the cache by the entries of an exported text; on failure the
// cache is left empty. Entries come out in the reverse of the text's order.
[[nodiscard]] KeyLocError KeyLocator_ImportKeyCache(KeyLocatorState *state, const char *text,
                                                    size_t size);

// ---- Creation, copy, destruction ----
// On failure *kl is NULL and nothing is left allocated.
[[nodiscard]] KeyLocError KeyLocator_CreateNull(KeyLocator **kl);
// Holds a new reference to `key`.
[[nodiscard]] KeyLocError KeyLocator_CreateLeaf(CryptoKey *key, KeyLocator **kl);
[[nodiscard]] KeyLocError KeyLocator_CreateList(KeyLocator **kl);
// A new id and key generation text (PBKDF2-HMAC-SHA-1, AES-128, 1000
// rounds, 16 random salt bytes).
[[nodiscard]] KeyLocError KeyLocator_CreateLinkToPassphrase(KeyLocator **kl);
[[nodiscard]] KeyLocError KeyLocator_CreateLinkToLDAP(const char *server, const char *domain,
                                                      int32 port, Bool useSSL, const char *path,
                                                      KeyLocator **kl);
[[nodiscard]] KeyLocError KeyLocator_CreateLinkToScript(const char *relPath, const uint8 *signature,
                                                        uint32 signatureSize, KeyLocator **kl);
[[nodiscard]] KeyLocError KeyLocator_CreateLinkToRole(KeyLocatorRole role, KeyLocator **kl);
// A copy of `locker`, "HMAC-SHA-1", and the encrypt-with-MAC blob of the
// data under `key`.
[[nodiscard]] KeyLocError KeyLocator_CreatePair(const KeyLocator *locker, CryptoKey *key,
                                                const uint8 *data, size_t size, KeyLocator **kl);
// A deep copy (keys shared by reference, ids kept).
[[nodiscard]] KeyLocError KeyLocator_Clone(const KeyLocator *kl, KeyLocator **copy);
// Releases the whole tree, zeroing secrets. NULL is ignored.
void KeyLocator_Destroy(KeyLocator *kl);

// ---- Access ----
Bool KeyLocatorIsTypeLegal(KeyLocatorType type);
// Panics (not reached) for an illegal type.
KeyLocatorClass KeyLocatorTypeToClass(KeyLocatorType type);
Bool KeyLocatorCanCacheType(KeyLocatorType type);
KeyLocatorType KeyLocator_GetType(const KeyLocator *kl);
KeyLocatorClass KeyLocator_GetClass(const KeyLocator *kl);
// NULL unless indirect / unless PAIR.
const KeyLocatorIndirect *KeyLocator_GetIndirect(const KeyLocator *kl);
const KeyLocatorPair *KeyLocator_GetPair(const KeyLocator *kl);
// A new reference to the key of a KEY locator; KEYLOC_ERROR_WRONG_TYPE.
[[nodiscard]] KeyLocError KeyLocator_Extract(const KeyLocator *kl, CryptoKey **key);

// List operations on a LIST locator (others: NULL or FALSE). An item
// belongs to the list that holds it.
Bool KeyLocator_ListIsEmpty(const KeyLocator *list);
KeyLocator *KeyLocator_ListFirst(const KeyLocator *list);
KeyLocator *KeyLocator_ListLast(const KeyLocator *list);
KeyLocator *KeyLocator_ListNext(const KeyLocator *list, const KeyLocator *item);
KeyLocator *KeyLocator_ListPrev(const KeyLocator *list, const KeyLocator *item);
Bool KeyLocator_ListAddFirst(KeyLocator *list, KeyLocator *item);
Bool KeyLocator_ListAddLast(KeyLocator *list, KeyLocator *item);
Bool KeyLocator_ListAddAfter(KeyLocator *list, KeyLocator *where, KeyLocator *item);
Bool KeyLocator_ListAddBefore(KeyLocator *list, KeyLocator *where, KeyLocator *item);
// Unlinks `item` (the caller owns it again).
Bool KeyLocator_ListRemove(KeyLocator *list, KeyLocator *item);

// ---- Following ----
// One step from an indirect locator to the locator it stands for, with
// `callback` or else the state's.
[[nodiscard]] KeyLocError KeyLocator_Follow(KeyLocatorState *state, const KeyLocator *kl,
                                            KeyLocatorIndirectCallback callback, void *context,
                                            KeyLocator **result);
// Every step down to a key (from the cache when `useCache` and the id is
// there; found keys of indirect locators are added to it).
[[nodiscard]] KeyLocError KeyLocator_FollowExtract(KeyLocatorState *state, const KeyLocator *kl,
                                                   Bool useCache,
                                                   KeyLocatorIndirectCallback callback,
                                                   void *context, CryptoKey **key);
// Opens a pair with `key`: the data in a new buffer with a zero byte after
// it (*size excludes it; free with Crypto_Free(data, size)).
[[nodiscard]] KeyLocError KeyLocator_UnlockPair(KeyLocatorState *state, const KeyLocator *pair,
                                                CryptoKey *key, Bool useCache, uint8 **data,
                                                size_t *size);

// ---- Text form ----
// A new terminated text (free with Crypto_FreeString).
[[nodiscard]] KeyLocError KeyLocator_Export(const KeyLocator *kl, char **text);
// Parses a terminated text; text after the top-level locator is ignored.
[[nodiscard]] KeyLocError KeyLocator_Import(const char *text, KeyLocator **kl);

#endif
