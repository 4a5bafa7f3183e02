// User key rings: raw keys, passphrase keys and server keys, and opening
// passphrase pairs with a passphrase key.

#include <cstdlib>
#include <cstring>

#include "crypto.h"
#include "cryptoCipher.h"
#include "cryptoHash.h"
#include "cryptoKey.h"
#include "keyLocatorInt.h"
#include "keySafeInt.h"

namespace {

// Names the keyed hash for both writing and opening a passphrase blob. The two calls must agree,
// or blobs already held by a ring stop opening.
constexpr const char kKeyedHash[] = "HMAC-SHA-1";

// Releases one entry and leaves `next` alone, so a caller walking a list has to read `next` before
// calling this.
void FreeUserKey(KeySafeUserKey *uk) {
  if (uk == NULL) {
    return;
  }
  KeyLocator_Destroy(uk->locator);
  CryptoKey_Free(uk->key);
  Crypto_Free(uk->encPass, uk->encPassSize);
  CryptoKey_Free(uk->encPassKey);
  free(uk);
}

// Owns an entry while it is being built. Until Append clears `p`, an early return releases the
// half-filled entry.
typedef CryptoHolder<KeySafeUserKey, FreeUserKey> UserKeyHolder;

// Moves the entry from the holder to the tail of the list. With `last` NULL the entry becomes
// `first`; otherwise it is linked behind the old tail. The entry's `next` must already be NULL,
// because it ends the list from here on.
void Append(KeySafeUserRing *ring, UserKeyHolder *uk) {
  (ring->last != NULL ? ring->last->next : ring->first) = uk->p;
  ring->last = uk->p;
  // The ring owns the entry now; left set, the holder would free a linked node.
  uk->p = NULL;
  ring->numKeys++;
}

// A new user key holding a copy of `locator` (or `locator` itself when
// `take`) and a reference to `key`.
KeySafeError NewUserKey(KeyLocator *locator, bool take, CryptoKey *key, UserKeyHolder *out) {
  // The zero fill matters: a NULL `next` ends the list, and a NULL `encPass` marks an entry
  // without a passphrase.
  out->p = static_cast<KeySafeUserKey *>(calloc(1, sizeof(KeySafeUserKey)));
  if (out->p == NULL) {
    // With `take` the locator is consumed on failure too, so callers must not destroy it after
    // this call, whatever it returns.
    if (take) {
      KeyLocator_Destroy(locator);
    }
    return KEYSAFE_ERROR_MEM;
  }
  out->p->key = CryptoKey_Clone(key);
  if (take) {
    out->p->locator = locator;
    return KEYSAFE_ERROR_SUCCESS;
  }
  // If the clone fails, `out` still holds the entry with its key reference. The caller's holder
  // releases it, and the entry must not be appended.
  return KeySafeLocatorError(KeyLocator_Clone(locator, &out->p->locator));
}

// A copy of a user key: its locator and its key. The passphrase blob stays
// with the ring that asked for the passphrase: a copy opens the pairs that
// its key opens directly, not passphrase pairs (which only a re-derivation
// from the passphrase opens).
KeySafeError CopyUserKey(const KeySafeUserKey *src, UserKeyHolder *out) {
  return NewUserKey(src->locator, false, src->key, out);
}

// Behind both passphrase operations.
KeySafeError KeySafeUserRingAddPassphrase(KeySafeUserRing *ring, const char *passphrase,
                                          KeyLocatorState *state) {
  // Makes a passphrase locator, derives the key by following it with the passphrase as the
  // callback's answer, then keeps the passphrase itself encrypted beside that key. The entry joins
  // the ring last, so a failure at an earlier step leaves the ring unchanged.
  KeySafeLocatorHolder locator;
  if (KeyLocator_CreateLinkToPassphrase(&locator.p) != KEYLOC_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_LOCATOR;
  }
  KeySafeCallbackBytes bytes{passphrase, strlen(passphrase)};
  KeySafeKeyHolder key;
  if (KeyLocator_FollowExtract(state, locator.p, state != NULL, KeySafeBytesCallback, &bytes,
                               &key.p) != KEYLOC_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_LOCATOR;
  }
  UserKeyHolder uk;
  KeySafeError err = NewUserKey(locator.p, true, key.p, &uk);
  // Cleared before the error check because NewUserKey has taken the locator either way; otherwise
  // it would be destroyed twice.
  locator.p = NULL;
  if (err != KEYSAFE_ERROR_SUCCESS) {
    return err;
  }
  const CryptoCipher *cipher;
  const CryptoKeyedHash *kh;
  // The blob is encrypted under a freshly generated key, not the derived one, and includes the
  // terminator: "pw one" is stored as 7 bytes. The chain stops at the first failure, since later
  // calls use what earlier ones produced.
  if (CryptoCipher_FromString("AES-128", &cipher) != CRYPTO_ERROR_SUCCESS ||
      CryptoKeyedHash_FromString(kKeyedHash, &kh) != CRYPTO_ERROR_SUCCESS ||
      CryptoKey_Generate(cipher, &uk.p->encPassKey) != CRYPTO_ERROR_SUCCESS ||
      CryptoKey_EncryptWithMAC(uk.p->encPassKey, kh, reinterpret_cast<const uint8 *>(passphrase),
                               strlen(passphrase) + 1, &uk.p->encPass,
                               &uk.p->encPassSize) != CRYPTO_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_FAILED;
  }
  Append(ring, &uk);
  return KEYSAFE_ERROR_SUCCESS;
}

// The passphrase of a user key (with its terminator counted in *size);
// KEYSAFE_ERROR_FAILED when the blob does not open.
KeySafeError OpenPassphrase(const KeySafeUserKey *uk, CryptoSecret *pass) {
  const CryptoKeyedHash *kh;
  // The size test has to precede the index, since `size - 1` would wrap on an empty result. The
  // final zero byte is what lets callers treat the data as a C string and subtract one for its
  // length.
  if (CryptoKeyedHash_FromString(kKeyedHash, &kh) != CRYPTO_ERROR_SUCCESS ||
      CryptoKey_DecryptWithMAC(uk->encPassKey, kh, uk->encPass, uk->encPassSize, &pass->data,
                               &pass->size) != CRYPTO_ERROR_SUCCESS ||
      pass->size == 0 || pass->data[pass->size - 1] != 0) {
    return KEYSAFE_ERROR_FAILED;
  }
  return KEYSAFE_ERROR_SUCCESS;
}

}  // namespace

// Answers a locator's question with the bytes in `context`, which must be a KeySafeCallbackBytes.
// The answer is a malloc'ed copy the receiver has to free. It is terminated, but the terminator is
// not counted: 6 bytes allocate 7 and report 6.
Bool KeySafeBytesCallback(KeyLocatorState *, void *context, const KeyLocatorIndirect *,
                          uint8 **data, size_t *size) {
  const KeySafeCallbackBytes *bytes = static_cast<const KeySafeCallbackBytes *>(context);
  *data = static_cast<uint8 *>(malloc(bytes->size + 1));
  if (*data == NULL) {
    return FALSE;
  }
  memcpy(*data, bytes->data, bytes->size);
  (*data)[bytes->size] = 0;
  *size = bytes->size;
  return TRUE;
}

// Recovers the passphrase from the entry's blob, derives a new key through the pair's own locker
// and opens the pair with that. An entry without a blob gives KEYSAFE_ERROR_NEED_KEY, later
// failures KEYSAFE_ERROR_LOCATOR. `uk->key` is not tried, as it was derived with the salt of the
// entry's own locator.
KeySafeError KeySafeUserRingUnlockPassphrasePair(const KeySafeUserKey *uk, const KeyLocator *pair,
                                                 KeyLocatorState *state, uint8 **data,
                                                 size_t *size) {
  *data = NULL;
  *size = 0;
  if (uk->encPass == NULL || uk->encPassKey == NULL) {
    return KEYSAFE_ERROR_NEED_KEY;
  }
  CryptoSecret pass;
  if (OpenPassphrase(uk, &pass) != KEYSAFE_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_LOCATOR;
  }
  // The pair's own locator derives the key with its own salt and rounds.
  KeySafeCallbackBytes bytes{reinterpret_cast<const char *>(pass.data), pass.size - 1};
  // The length above drops the terminator, matching the strlen used when the entry was made.
  // Counting it would derive a different key.
  KeySafeKeyHolder key;
  // No state is passed for the derivation, so the answer comes from this entry's passphrase and
  // not from the state's callback or cache. `pair` must be a pair locator.
  if (KeyLocator_FollowExtract(NULL, KeyLocator_GetPair(pair)->locker, FALSE, KeySafeBytesCallback,
                               &bytes, &key.p) != KEYLOC_ERROR_SUCCESS ||
      KeyLocator_UnlockPair(state, pair, key.p, TRUE, data, size) != KEYLOC_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_LOCATOR;
  }
  return KEYSAFE_ERROR_SUCCESS;
}

KeySafeError KeySafeUserRing_Create(KeySafeUserRing **ring) {
  KeySafeInstallDictionaryOps();
  *ring = static_cast<KeySafeUserRing *>(calloc(1, sizeof **ring));
  return *ring == NULL ? KEYSAFE_ERROR_MEM : KEYSAFE_ERROR_SUCCESS;
}

// Frees the entries and then the ring. NULL is accepted, and so is a ring whose list was moved
// away by setting `first` to NULL.
void KeySafeUserRing_Destroy(KeySafeUserRing *ring) {
  if (ring == NULL) {
    return;
  }
  for (KeySafeUserKey *uk = ring->first; uk != NULL;) {
    KeySafeUserKey *next = uk->next;
    FreeUserKey(uk);
    uk = next;
  }
  free(ring);
}

Bool KeySafeUserRing_IsEmpty(const KeySafeUserRing *ring) {
  return KeySafeUserRing_GetNumKeys(ring) == 0;
}

uint32 KeySafeUserRing_GetNumKeys(const KeySafeUserRing *ring) {
  return ring == NULL ? 0 : ring->numKeys;
}

// Returns the key at a zero-based position in insertion order, as a reference the caller must
// free. The walk trusts `numKeys` to match the list length, so code that links entries must keep
// the count in step.
KeySafeError KeySafeUserRing_GetKey(const KeySafeUserRing *ring, uint32 index, CryptoKey **key) {
  *key = NULL;
  if (ring == NULL || index >= ring->numKeys) {
    return KEYSAFE_ERROR_PARAM;
  }
  const KeySafeUserKey *uk = ring->first;
  for (uint32 i = 0; i < index; i++) {
    uk = uk->next;
  }
  *key = CryptoKey_Clone(uk->key);
  return KEYSAFE_ERROR_SUCCESS;
}

KeySafeError KeySafeUserRing_AddLocator(KeySafeUserRing *ring, const KeyLocator *locator,
                                        CryptoKey *key) {
  UserKeyHolder uk;
  KeySafeError err;
  // A key locator would carry the raw key, so a null locator takes its place; other types are
  // cloned.
  if (KeyLocator_GetType(locator) == KEYLOCATOR_TYPE_KEY) {
    // The raw key itself is never written into a safe.
    KeyLocator *null;
    KeyLocError lerr = KeyLocator_CreateNull(&null);
    err =
        lerr != KEYLOC_ERROR_SUCCESS ? KeySafeLocatorError(lerr) : NewUserKey(null, true, key, &uk);
  } else {
    // The cast is sound because `take` is false: the locator is cloned, not adopted.
    err = NewUserKey(const_cast<KeyLocator *>(locator), false, key, &uk);
  }
  if (err == KEYSAFE_ERROR_SUCCESS) {
    Append(ring, &uk);
  }
  return err;
}

// Adds a key with a null locator, which gives no hint where the key comes from. Whoever opens a
// safe made with it has to supply the key again.
KeySafeError KeySafeUserRing_AddKey(KeySafeUserRing *ring, CryptoKey *key) {
  KeyLocator *null;
  KeyLocError lerr = KeyLocator_CreateNull(&null);
  if (lerr != KEYLOC_ERROR_SUCCESS) {
    return KeySafeLocatorError(lerr);
  }
  UserKeyHolder uk;
  KeySafeError err = NewUserKey(null, true, key, &uk);
  if (err == KEYSAFE_ERROR_SUCCESS) {
    Append(ring, &uk);
  }
  return err;
}

KeySafeError KeySafeUserRing_AddPassphrase(KeySafeUserRing *ring, const char *passphrase) {
  return KeySafeUserRingAddPassphrase(ring, passphrase, NULL);
}

KeySafeError KeySafeUserRing_AddPassphraseWithCaching(KeySafeUserRing *ring, const char *passphrase,
                                                      KeyLocatorState *state) {
  return KeySafeUserRingAddPassphrase(ring, passphrase, state);
}

KeySafeError KeySafeUserRing_AddServerKeyWithCaching(KeySafeUserRing *ring, CryptoKey *key,
                                                     KeyLocatorState *state) {
  KeySafeLocatorHolder role;
  if (KeyLocator_CreateLinkToRole(KEYLOCATOR_ROLE_SERVER, &role.p) != KEYLOC_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_LOCATOR;
  }
  if (state != NULL) {
    // Following the role once with the key's own leaf text puts the key into
    // the state's cache under the role's id.
    KeySafeLocatorHolder leaf;
    char *text = NULL;
    KeySafeKeyHolder found;
    // Only the caching is wanted here: `found` is dropped and the entry below uses `key` itself.
    bool ok = KeyLocator_CreateLeaf(key, &leaf.p) == KEYLOC_ERROR_SUCCESS &&
              KeyLocator_Export(leaf.p, &text) == KEYLOC_ERROR_SUCCESS;
    if (ok) {
      KeySafeCallbackBytes bytes{text, strlen(text)};
      ok = KeyLocator_FollowExtract(state, role.p, TRUE, KeySafeBytesCallback, &bytes, &found.p) ==
           KEYLOC_ERROR_SUCCESS;
    }
    // Freed before the return below, so that both outcomes release the text.
    Crypto_FreeString(text);
    if (!ok) {
      return KEYSAFE_ERROR_LOCATOR;
    }
  }
  UserKeyHolder uk;
  KeySafeError err = NewUserKey(role.p, true, key, &uk);
  // NewUserKey owns the role locator even when it failed.
  role.p = NULL;
  if (err == KEYSAFE_ERROR_SUCCESS) {
    Append(ring, &uk);
  }
  return err;
}

// Appends copies of the other ring's entries, without their passphrase blobs. A NULL `other` adds
// nothing and succeeds.
KeySafeError KeySafeUserRing_AddRing(KeySafeUserRing *ring, const KeySafeUserRing *other) {
  if (other == NULL) {
    return KEYSAFE_ERROR_SUCCESS;
  }
  // Copied first, then appended, so that a failure leaves `ring` as it was
  // (and a ring added to itself copies each key once).
  KeySafeRingHolder copies;
  KeySafeError err = KeySafeUserRing_Create(&copies.p);
  for (const KeySafeUserKey *uk = other->first; uk != NULL && err == KEYSAFE_ERROR_SUCCESS;
       uk = uk->next) {
    UserKeyHolder copy;
    err = CopyUserKey(uk, &copy);
    if (err == KEYSAFE_ERROR_SUCCESS) {
      Append(copies.p, &copy);
    }
  }
  // An empty source also leaves here, with success. The error is tested first because `copies.p`
  // is NULL if its creation failed.
  if (err != KEYSAFE_ERROR_SUCCESS || copies.p->first == NULL) {
    return err;
  }
  (ring->last != NULL ? ring->last->next : ring->first) = copies.p->first;
  ring->last = copies.p->last;
  ring->numKeys += copies.p->numKeys;
  // The nodes now belong to `ring`; detaching them keeps the holder's Destroy from freeing them.
  copies.p->first = copies.p->last = NULL;
  return KEYSAFE_ERROR_SUCCESS;
}

// Builds the copy through AddRing, so a NULL ring yields an empty one and passphrases are not
// carried over. `*copy` stays NULL on failure.
KeySafeError KeySafeUserRing_Clone(const KeySafeUserRing *ring, KeySafeUserRing **copy) {
  *copy = NULL;
  KeySafeRingHolder made;
  KeySafeError err = KeySafeUserRing_Create(&made.p);
  if (err == KEYSAFE_ERROR_SUCCESS) {
    err = KeySafeUserRing_AddRing(made.p, ring);
  }
  if (err == KEYSAFE_ERROR_SUCCESS) {
    *copy = made.p;
    made.p = NULL;
  }
  return err;
}

// Success does not imply a passphrase: a single entry without a blob returns success with NULL.
// Zero keys, several keys or a NULL ring give KEYSAFE_ERROR_PARAM. The caller frees the returned
// string.
KeySafeError KeySafeUserRing_GetOnePassphrase(const KeySafeUserRing *ring, char **passphrase) {
  *passphrase = NULL;
  if (ring == NULL || ring->numKeys != 1) {
    return KEYSAFE_ERROR_PARAM;
  }
  const KeySafeUserKey *uk = ring->first;
  if (uk->encPass == NULL) {
    return KEYSAFE_ERROR_SUCCESS;
  }
  CryptoSecret pass;
  KeySafeError err = OpenPassphrase(uk, &pass);
  if (err != KEYSAFE_ERROR_SUCCESS) {
    return err;
  }
  // The blob holds the terminator.
  *passphrase = static_cast<char *>(malloc(pass.size));
  if (*passphrase == NULL) {
    return KEYSAFE_ERROR_MEM;
  }
  memcpy(*passphrase, pass.data, pass.size);
  return KEYSAFE_ERROR_SUCCESS;
}
