// Helpers of the tests that use key locators, key safes and user key rings:
// owners of the objects the key safe module hands out, and rings the tests
// make.
#ifndef KEY_SAFE_TEST_UTIL_H
#define KEY_SAFE_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "keyLocator.h"
#include "keySafe.h"
#include "util.h"

namespace keySafeTest {

typedef std::unique_ptr<KeyLocator, FreeWith<KeyLocator_Destroy>> LocatorPtr;
typedef std::unique_ptr<KeyLocatorState, FreeWith<KeyLocator_FreeState>> StatePtr;
typedef std::unique_ptr<KeySafeUserRing, FreeWith<KeySafeUserRing_Destroy>> RingPtr;
typedef std::unique_ptr<KeySafe, FreeWith<KeySafe_Destroy>> SafePtr;

// A new, empty ring.
inline RingPtr NewRing() {
  KeySafeUserRing *r = NULL;
  EXPECT_EQ(KeySafeUserRing_Create(&r), (KeySafeError)KEYSAFE_ERROR_SUCCESS);
  return RingPtr(r);
}

// A ring holding the key of one passphrase.
inline RingPtr PassRing(const char *passphrase) {
  RingPtr r = NewRing();
  EXPECT_EQ(KeySafeUserRing_AddPassphrase(r.get(), passphrase),
            (KeySafeError)KEYSAFE_ERROR_SUCCESS);
  return r;
}

// A state callback that answers a passphrase locator with the passphrase
// `context` (a C string) and refuses other locators.
inline Bool PassphraseCallback(KeyLocatorState *, void *context, const KeyLocatorIndirect *indirect,
                               uint8 **data, size_t *size) {
  if (indirect->type != KEYLOCATOR_TYPE_PASSPHRASE) {
    return FALSE;
  }
  const char *pass = static_cast<const char *>(context);
  *size = strlen(pass);
  *data = reinterpret_cast<uint8 *>(strdup(pass));
  return TRUE;
}

// A new state with the given callback and its cache enabled.
inline StatePtr CachingState(KeyLocatorIndirectCallback callback = NULL, void *context = NULL) {
  KeyLocatorState *s = NULL;
  if (!KeyLocator_AllocState(callback, context, &s)) {
    return StatePtr();
  }
  KeyLocator_EnableKeyCache(s);
  return StatePtr(s);
}

}  // namespace keySafeTest

#endif
