// The user ring's records and the helpers that key safes and rings share.
#ifndef KEY_SAFE_INT_H
#define KEY_SAFE_INT_H

#include <string>

#include "cryptoHolders.h"
#include "keySafe.h"

struct KeySafeUserKey {
  KeySafeUserKey *next;  // ring order
  KeyLocator *locator;   // NULL locator (raw key), PASSPHRASE or ROLE server
  CryptoKey *key;
  uint8 *encPass;  // the passphrase with its terminator, sealed under encPassKey, or NULL
  size_t encPassSize;
  CryptoKey *encPassKey;
};

struct KeySafeUserRing {
  uint32 numKeys;
  KeySafeUserKey *first;  // userKeys, in the order they were added
  KeySafeUserKey *last;
};

typedef CryptoHolder<KeyLocator, KeyLocator_Destroy> KeySafeLocatorHolder;
typedef CryptoHolder<CryptoKey, CryptoKey_Free> KeySafeKeyHolder;
typedef CryptoHolder<KeySafeUserRing, KeySafeUserRing_Destroy> KeySafeRingHolder;

// The key safe error of a key locator error: memory stays memory, every
// other failure is a locator failure.
KeySafeError KeySafeLocatorError(KeyLocError err);

// An indirect-locator callback that hands out a copy of the bytes that
// `context` (a KeySafeCallbackBytes) holds.
struct KeySafeCallbackBytes {
  const char *data;
  size_t size;
};
Bool KeySafeBytesCallback(KeyLocatorState *state, void *context, const KeyLocatorIndirect *indirect,
                          uint8 **data, size_t *size);

// Opens a pair whose locker is a PASSPHRASE locator with a passphrase user
// key: its passphrase is taken from its blob and the key derived again with
// the pair's own salt. KEYSAFE_ERROR_NEED_KEY without a blob,
// KEYSAFE_ERROR_LOCATOR when anything else fails.
KeySafeError KeySafeUserRingUnlockPassphrasePair(const KeySafeUserKey *userKey,
                                                 const KeyLocator *pair, KeyLocatorState *state,
                                                 uint8 **data, size_t *size);

#endif
