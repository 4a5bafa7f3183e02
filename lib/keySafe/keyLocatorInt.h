// The key locator record and helpers shared by the locator, cache and text
// files.
#ifndef KEY_LOCATOR_INT_H
#define KEY_LOCATOR_INT_H

#include <string>

#include "keyLocator.h"
#include "syncMutex.h"

struct KeyLocator {
  KeyLocator *prev;  // links in the list that holds it
  KeyLocator *next;
  KeyLocatorType type;
  CryptoKey *key;                // KEY
  KeyLocatorIndirect *indirect;  // PASSPHRASE, LDAP, SCRIPT, ROLE
  KeyLocatorPair *pair;          // PAIR
  KeyLocator *first;             // LIST members
  KeyLocator *last;
};

struct KeyLocatorCacheEntry {
  KeyLocatorCacheEntry *next;  // newer to older
  char *uniqueId;
  CryptoKey *key;
};

struct KeyLocatorState {
  SyncMutex lock;
  Bool isLockHeld;
  KeyLocatorIndirectCallback callback;
  void *callbackContext;
  Bool keyCacheEnabled;
  uint32 keyCacheSize;
  KeyLocatorCacheEntry *keyCache;  // newest first
};

// A new empty locator of `type`; NULL when memory runs out.
KeyLocator *KeyLocatorAlloc(KeyLocatorType type);
// A new indirect record of `type` without fields; NULL for memory.
KeyLocatorIndirect *KeyLocatorAllocIndirect(KeyLocatorType type);
// Base64 of 8 random bytes into *id (malloc'ed). KEYLOC_ERROR_CRYPTO or
// KEYLOC_ERROR_NOMEM.
KeyLocError KeyLocatorNewUniqueId(char **id);

// The cache, with `lockHeld` saying whether the caller holds the state's
// lock. Find gives a new reference (or NULL).
CryptoKey *KeyLocatorFindCacheEntry(KeyLocatorState *state, const char *id, Bool lockHeld);
KeyLocError KeyLocatorAddCacheEntry(KeyLocatorState *state, const char *id, CryptoKey *key,
                                    Bool lockHeld);

// Installs the encrypted dictionary's operations into the dictionary (see
// DictionaryCryptoOps); called wherever a locator, a state or a ring is
// made.
void KeySafeInstallDictionaryOps(void);

// Whether the key generation text of a passphrase locator asks for more
// key-derivation rounds than a stored text may (logged): such a locator
// text is damaged. Other faults of the text are left to the derivation.
bool KeyLocatorKeyGenAsksTooManyRounds(const char *keyGenData, size_t size);

// The built-in password of rawkey bodies and the cache export (the
// setting's value; the caller frees it with Crypto_FreeString).
char *KeyLocatorBuiltinPassword(void);

// A growable text whose storage is zeroed whenever it is given up (on
// growth and at the end of its scope), for texts that hold key material.
class KeyLocatorSecretText {
 public:
  KeyLocatorSecretText() = default;
  KeyLocatorSecretText(const KeyLocatorSecretText &) = delete;
  KeyLocatorSecretText &operator=(const KeyLocatorSecretText &) = delete;
  ~KeyLocatorSecretText() { Wipe(); }

  void Append(const char *p, size_t n);
  void Append(char c) { Append(&c, 1); }
  const char *data() const { return s_.data(); }
  size_t size() const { return s_.size(); }
  const std::string &str() const { return s_; }
  void Wipe();

 private:
  std::string s_;
};

#endif
