// User key rings. Keys enter a ring through key locators, which are not
// built yet: a ring stays empty, and the adding calls refuse.

#include <cstdlib>

#include "keySafe.h"

struct KeySafeUserRing {
  uint32 numKeys;
};

KeySafeError KeySafeUserRing_Create(KeySafeUserRing **ring) {
  *ring = static_cast<KeySafeUserRing *>(calloc(1, sizeof **ring));
  return *ring == NULL ? KEYSAFE_ERROR_MEM : KEYSAFE_ERROR_SUCCESS;
}

void KeySafeUserRing_Destroy(KeySafeUserRing *ring) {
  free(ring);
}

Bool KeySafeUserRing_IsEmpty(const KeySafeUserRing *ring) {
  return KeySafeUserRing_GetNumKeys(ring) == 0;
}

uint32 KeySafeUserRing_GetNumKeys(const KeySafeUserRing *ring) {
  return ring == NULL ? 0 : ring->numKeys;
}

KeySafeError KeySafeUserRing_AddKey(KeySafeUserRing *ring, CryptoKey *key) {
  (void)ring;
  (void)key;
  return KEYSAFE_ERROR_LOCATOR;
}

KeySafeError KeySafeUserRing_AddPassphrase(KeySafeUserRing *ring, const char *passphrase) {
  (void)ring;
  (void)passphrase;
  return KEYSAFE_ERROR_LOCATOR;
}
