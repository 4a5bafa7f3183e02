// Key safes: sealing data for the keys of a ring, the safe's text, and
// opening it again.

#include <cstdlib>
#include <cstring>

#include "crypto.h"
#include "cryptoCipher.h"
#include "cryptoKey.h"
#include "keySafeInt.h"

// Non-NULL data is what marks a safe as unlocked. The pair list stays through locking and
// unlocking, while data comes and goes; dataSize leaves out the zero byte.
struct KeySafe {
  KeyLocator *klPairs;  // LIST of PAIR locators
  uint8 *data;          // the unlocked data and a zero byte, or NULL while locked
  size_t dataSize;
};

namespace {

// Destroys the safe in p when it goes out of scope, so an early return needs no cleanup; Hand
// clears p to pass the safe on.
typedef CryptoHolder<KeySafe, KeySafe_Destroy> SafeHolder;

// The locator types tried, in order, when the state follows the lockers.
constexpr KeyLocatorType keyLocTypePriorityList[] = {
    KEYLOCATOR_TYPE_ROLE,
    KEYLOCATOR_TYPE_SCRIPT,
    KEYLOCATOR_TYPE_LDAP,
    KEYLOCATOR_TYPE_PASSPHRASE,
};

// Zeroed fields let a half-built safe go through KeySafe_Lock and KeySafe_Destroy. The memory
// comes from calloc, so it is released with free.
KeySafe *NewSafe() {
  return static_cast<KeySafe *>(calloc(1, sizeof(KeySafe)));
}

// Keeps a copy of the data (with a zero byte after it) as the unlocked data.
bool SetData(KeySafe *ks, const uint8 *data, size_t size) {
  // The extra byte also gives empty input a real buffer, so a safe holding 0 bytes still counts as
  // unlocked.
  uint8 *copy = static_cast<uint8 *>(Crypto_Alloc(size + 1));
  if (copy == NULL) {
    return false;
  }
  // Calling memcpy with a NULL source is undefined even for zero bytes, and empty data may come
  // with NULL.
  if (size > 0) {
    memcpy(copy, data, size);
  }
  copy[size] = 0;
  // The old data goes only once the copy is complete, so a failed allocation leaves the safe as it
  // was.
  KeySafe_Lock(ks);
  ks->data = copy;
  ks->dataSize = size;
  return true;
}

// Adds one pair per key of the ring at the front of the pair list.
KeySafeError AddRing(KeySafe *ks, const KeySafeUserRing *ring) {
  if (ring == NULL) {
    return KEYSAFE_ERROR_SUCCESS;
  }
  for (const KeySafeUserKey *uk = ring->first; uk != NULL; uk = uk->next) {
    KeyLocator *pair;
    // Each pair seals the plain data again for one key, so the safe must be unlocked. A failure
    // ends the walk, and pairs added before it stay in the list.
    KeyLocError err = KeyLocator_CreatePair(uk->locator, uk->key, ks->data, ks->dataSize, &pair);
    if (err != KEYLOC_ERROR_SUCCESS) {
      return KeySafeLocatorError(err);
    }
    // Adding at the front turns the order round: ring keys k1, k2 give the pairs k2, k1.
    KeyLocator_ListAddFirst(ks->klPairs, pair);
  }
  return KEYSAFE_ERROR_SUCCESS;
}

// Opens `pair` with the key of one user key; FALSE when it does not.
bool OpenWithUserKey(KeySafe *ks, const KeySafeUserKey *uk, const KeyLocator *pair,
                     KeyLocatorState *state) {
  const KeyLocatorPair *p = KeyLocator_GetPair(pair);
  uint8 *data = NULL;
  size_t size = 0;
  bool opened;
  // Two passphrase locators can carry different salts, and then the same words derive different
  // keys. Such a pair goes through the ring's passphrase unlock instead of being tried with
  // uk->key directly.
  if (KeyLocator_GetType(p->locker) == KEYLOCATOR_TYPE_PASSPHRASE &&
      KeyLocator_GetType(uk->locator) == KEYLOCATOR_TYPE_PASSPHRASE) {
    opened =
        KeySafeUserRingUnlockPassphrasePair(uk, pair, state, &data, &size) == KEYSAFE_ERROR_SUCCESS;
  } else {
    opened =
        KeyLocator_UnlockPair(state, pair, uk->key, TRUE, &data, &size) == KEYLOC_ERROR_SUCCESS;
  }
  // SetData makes its own copy, so the opened buffer is released whether or not the data was kept.
  bool kept = opened && SetData(ks, data, size);
  Crypto_Free(data, size);
  return kept;
}

// Opens a pair by following its locker with the state.
bool OpenByFollowing(KeySafe *ks, const KeyLocator *pair, KeyLocatorState *state) {
  KeySafeKeyHolder key;
  // With no callback passed, the state's own one answers for the links on the way.
  if (KeyLocator_FollowExtract(state, KeyLocator_GetPair(pair)->locker, TRUE, NULL, NULL, &key.p) !=
      KEYLOC_ERROR_SUCCESS) {
    return false;
  }
  uint8 *data = NULL;
  size_t size = 0;
  bool opened =
      KeyLocator_UnlockPair(state, pair, key.p, TRUE, &data, &size) == KEYLOC_ERROR_SUCCESS &&
      SetData(ks, data, size);
  Crypto_Free(data, size);
  return opened;
}

// Moves the safe to the caller on success and sets *ks to NULL on failure. Whatever is not moved
// stays with the holder and is destroyed there, also when the caller passed NULL for ks and wants
// only the error.
KeySafeError Hand(SafeHolder *made, KeySafeError err, KeySafe **ks) {
  if (ks == NULL) {
    return err;
  }
  *ks = NULL;
  if (err == KEYSAFE_ERROR_SUCCESS) {
    *ks = made->p;
    made->p = NULL;
  }
  return err;
}

}  // namespace

// Only running out of memory keeps its own code; other failures, such as KEYLOC_ERROR_CRYPTO,
// become KEYSAFE_ERROR_LOCATOR.
KeySafeError KeySafeLocatorError(KeyLocError err) {
  return err == KEYLOC_ERROR_SUCCESS ? KEYSAFE_ERROR_SUCCESS
         : err == KEYLOC_ERROR_NOMEM ? KEYSAFE_ERROR_MEM
                                     : KEYSAFE_ERROR_LOCATOR;
}

// Data and list must both be in place before AddRing, which reads one and fills the other. The new
// safe is left unlocked, and a NULL ring gives one without pairs.
KeySafeError KeySafe_Create(KeySafeUserRing *userRing, const uint8 *data, size_t size,
                            KeySafe **ks) {
  SafeHolder made;
  made.p = NewSafe();
  if (made.p == NULL || !SetData(made.p, data, size)) {
    return Hand(&made, KEYSAFE_ERROR_MEM, ks);
  }
  KeyLocError lerr = KeyLocator_CreateList(&made.p->klPairs);
  if (lerr != KEYLOC_ERROR_SUCCESS) {
    return Hand(&made, KeySafeLocatorError(lerr), ks);
  }
  return Hand(&made, AddRing(made.p, userRing), ks);
}

KeySafeError KeySafe_AddLocators(KeySafe *ks, KeySafeUserRing *userRing) {
  // New pairs are sealed from the plain data, which a locked safe does not have.
  if (ks->data == NULL) {
    return KEYSAFE_ERROR_LOCKED;
  }
  return AddRing(ks, userRing);
}

// key is both input and output and must not be NULL itself: *key set means seal that key, *key
// NULL means make one and hand it out. The other outputs may be NULL.
KeySafeError KeySafe_Seal(KeySafeUserRing *userRing, CryptoKey **key, char **text, size_t *size,
                          KeySafe **ks) {
  if (text != NULL) {
    *text = NULL;
  }
  if (size != NULL) {
    *size = 0;
  }
  if (ks != NULL) {
    *ks = NULL;
  }
  KeySafeKeyHolder generated;
  if (*key == NULL) {
    const CryptoCipher *cipher;
    if (CryptoCipher_FromString("AES-128", &cipher) != CRYPTO_ERROR_SUCCESS ||
        CryptoKey_Generate(cipher, &generated.p) != CRYPTO_ERROR_SUCCESS) {
      return KEYSAFE_ERROR_FAILED;
    }
  }
  CryptoKey *sealed = *key != NULL ? *key : generated.p;
  char *keyText = NULL;
  size_t keyTextSize = 0;
  // What gets sealed is the key's export text, the form KeySafe_Unseal imports again.
  if (CryptoKey_Export(sealed, NULL, &keyText, &keyTextSize) != CRYPTO_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_FAILED;
  }
  SafeHolder safe;
  KeySafeError err =
      KeySafe_Create(userRing, reinterpret_cast<const uint8 *>(keyText), keyTextSize, &safe.p);
  // The safe holds its own copy by now, so the plain key text is released before the error is
  // looked at.
  Crypto_Free(keyText, keyTextSize);
  if (err == KEYSAFE_ERROR_SUCCESS && text != NULL) {
    // KeySafe_Export writes the size unconditionally, so a local takes it when the caller asked
    // only for the text.
    size_t ignored;
    err = KeySafe_Export(safe.p, text, size != NULL ? size : &ignored);
  }
  if (err != KEYSAFE_ERROR_SUCCESS) {
    return err;
  }
  Hand(&safe, KEYSAFE_ERROR_SUCCESS, ks);
  // A generated key leaves only after everything else has worked; until then the holder frees it
  // and the caller's *key stays NULL.
  if (*key == NULL) {
    *key = generated.p;
    generated.p = NULL;
  }
  return KEYSAFE_ERROR_SUCCESS;
}

KeySafeError KeySafe_Export(const KeySafe *ks, char **text, size_t *size) {
  *text = NULL;
  *size = 0;
  // Only the pairs are written, so a locked and an unlocked safe give text the same way. The size
  // counts the terminator.
  KeyLocError err = KeyLocator_Export(ks->klPairs, text);
  if (err != KEYLOC_ERROR_SUCCESS) {
    return KeySafeLocatorError(err);
  }
  *size = strlen(*text) + 1;
  return KEYSAFE_ERROR_SUCCESS;
}

// The text needs no terminator, since the copy adds one for KeyLocator_Import, which takes no
// length. A size from KeySafe_Export, with the terminator counted, works as well.
KeySafeError KeySafe_Import(const char *text, size_t size, KeySafe **ks) {
  *ks = NULL;
  SafeHolder made;
  made.p = NewSafe();
  char *copy = static_cast<char *>(malloc(size + 1));
  if (made.p == NULL || copy == NULL) {
    free(copy);
    return Hand(&made, KEYSAFE_ERROR_MEM, ks);
  }
  memcpy(copy, text, size);
  copy[size] = '\0';
  KeyLocError lerr = KeyLocator_Import(copy, &made.p->klPairs);
  free(copy);
  if (lerr != KEYLOC_ERROR_SUCCESS) {
    return Hand(&made, KeySafeLocatorError(lerr), ks);
  }
  // Only a list of pairs is a key safe.
  const KeyLocator *list = made.p->klPairs;
  if (KeyLocator_GetType(list) != KEYLOCATOR_TYPE_LIST) {
    return Hand(&made, KEYSAFE_ERROR_LOCATOR, ks);
  }
  for (const KeyLocator *m = KeyLocator_ListFirst(list); m != NULL;
       m = KeyLocator_ListNext(list, m)) {
    // Later code reads the locker of each member without asking for its type and relies on this
    // check. An empty list passes and is reported by KeySafe_Unlock.
    if (KeyLocator_GetType(m) != KEYLOCATOR_TYPE_PAIR) {
      return Hand(&made, KEYSAFE_ERROR_LOCATOR, ks);
    }
  }
  return Hand(&made, KEYSAFE_ERROR_SUCCESS, ks);
}

KeySafeError KeySafe_Unlock(KeyLocatorState *state, KeySafe *ks, KeySafeUserRing *userRing) {
  // An open safe succeeds at once, without trying the ring or the state.
  if (ks->data != NULL) {
    return KEYSAFE_ERROR_SUCCESS;
  }
  const KeyLocator *list = ks->klPairs;
  if (KeyLocator_ListIsEmpty(list)) {
    return KEYSAFE_ERROR_EMPTY;
  }
  if (userRing != NULL) {
    // Ring keys come first and each is tried on the whole list; a pair that does not open just
    // leads to the next try.
    for (const KeySafeUserKey *uk = userRing->first; uk != NULL; uk = uk->next) {
      for (const KeyLocator *pair = KeyLocator_ListFirst(list); pair != NULL;
           pair = KeyLocator_ListNext(list, pair)) {
        if (OpenWithUserKey(ks, uk, pair, state)) {
          return KEYSAFE_ERROR_SUCCESS;
        }
      }
    }
  }
  if (state == NULL) {
    return KEYSAFE_ERROR_NEED_KEY;
  }
  // The type decides before the position: a role pair at the end of the list is tried before a
  // passphrase pair at its front. Lockers of types outside the priority list are not followed.
  for (KeyLocatorType type : keyLocTypePriorityList) {
    for (const KeyLocator *pair = KeyLocator_ListFirst(list); pair != NULL;
         pair = KeyLocator_ListNext(list, pair)) {
      if (KeyLocator_GetType(KeyLocator_GetPair(pair)->locker) == type &&
          OpenByFollowing(ks, pair, state)) {
        return KEYSAFE_ERROR_SUCCESS;
      }
    }
  }
  return KEYSAFE_ERROR_NEED_KEY;
}

KeySafeError KeySafe_Unseal(KeyLocatorState *state, const char *text, size_t size,
                            KeySafeUserRing *userRing, KeySafe **ks, CryptoKey **key) {
  if (ks != NULL) {
    *ks = NULL;
  }
  if (key != NULL) {
    *key = NULL;
  }
  SafeHolder safe;
  KeySafeError err = KeySafe_Import(text, size, &safe.p);
  if (err == KEYSAFE_ERROR_SUCCESS) {
    err = KeySafe_Unlock(state, safe.p, userRing);
  }
  if (err != KEYSAFE_ERROR_SUCCESS) {
    return err;
  }
  // The key is imported before the safe is handed over, so data that is not a key yields neither.
  // Passing NULL for key skips this and allows other sealed data.
  if (key != NULL && CryptoKey_Import(reinterpret_cast<const char *>(safe.p->data),
                                      safe.p->dataSize, NULL, key) != CRYPTO_ERROR_SUCCESS) {
    *key = NULL;
    return KEYSAFE_ERROR_FAILED;
  }
  return Hand(&safe, KEYSAFE_ERROR_SUCCESS, ks);
}

// The pointer given out still belongs to the safe and is valid until it is locked or destroyed.
KeySafeError KeySafe_GetData(const KeySafe *ks, const uint8 **data, size_t *size) {
  *data = NULL;
  *size = 0;
  if (ks == NULL || ks->data == NULL) {
    return KEYSAFE_ERROR_LOCKED;
  }
  *data = ks->data;
  *size = ks->dataSize;
  return KEYSAFE_ERROR_SUCCESS;
}

void KeySafe_Lock(KeySafe *ks) {
  if (ks == NULL) {
    return;
  }
  // The size has to match what SetData allocated, which is one byte more than dataSize.
  Crypto_Free(ks->data, ks->dataSize + 1);
  ks->data = NULL;
  ks->dataSize = 0;
}

KeyLocator *KeySafe_GetLocators(const KeySafe *ks) {
  return ks->klPairs;
}

KeySafeError KeySafe_Clone(const KeySafe *ks, KeySafe **copy) {
  *copy = NULL;
  SafeHolder made;
  made.p = NewSafe();
  // The clone keeps the lock state: an unlocked safe gives an unlocked copy with its own data, a
  // locked one a locked copy.
  if (made.p == NULL || (ks->data != NULL && !SetData(made.p, ks->data, ks->dataSize))) {
    return Hand(&made, KEYSAFE_ERROR_MEM, copy);
  }
  // The argument is evaluated first, so the pairs are already in the new safe when Hand moves it.
  return Hand(&made, KeySafeLocatorError(KeyLocator_Clone(ks->klPairs, &made.p->klPairs)), copy);
}

void KeySafe_Destroy(KeySafe *ks) {
  if (ks == NULL) {
    return;
  }
  KeySafe_Lock(ks);
  // The list can still be NULL when creation stopped early.
  KeyLocator_Destroy(ks->klPairs);
  free(ks);
}

// Builds a ring from the lockers the state can follow, without opening the safe. The others are
// skipped without an error, so a successful result may hold fewer keys than there are pairs, or
// none.
KeySafeError KeySafe_RegenerateUserRing(const KeySafe *ks, KeyLocatorState *state,
                                        KeySafeUserRing **ring) {
  *ring = NULL;
  KeySafeRingHolder made;
  KeySafeError err = KeySafeUserRing_Create(&made.p);
  const KeyLocator *list = ks->klPairs;
  for (const KeyLocator *pair = KeyLocator_ListFirst(list);
       pair != NULL && err == KEYSAFE_ERROR_SUCCESS; pair = KeyLocator_ListNext(list, pair)) {
    const KeyLocator *locker = KeyLocator_GetPair(pair)->locker;
    // Declared inside the loop, so each key is released before the next locker is followed.
    KeySafeKeyHolder key;
    if (KeyLocator_FollowExtract(state, locker, TRUE, NULL, NULL, &key.p) == KEYLOC_ERROR_SUCCESS) {
      err = KeySafeUserRing_AddLocator(made.p, locker, key.p);
    }
  }
  if (err == KEYSAFE_ERROR_SUCCESS) {
    *ring = made.p;
    made.p = NULL;
  }
  return err;
}
