// Key safes: the calls the descriptor reader makes. Reading and writing the
// key safe text, and rings with keys, come with the key locators.

#include "keySafe.h"

#include <cstdlib>

KeySafeError KeySafe_Import(const char *text, size_t size, KeySafe **ks) {
  (void)text;
  (void)size;
  *ks = NULL;
  return KEYSAFE_ERROR_LOCATOR;
}

KeySafeError KeySafe_Export(const KeySafe *ks, char **text, size_t *size) {
  (void)ks;
  *text = NULL;
  if (size != NULL) {
    *size = 0;
  }
  return KEYSAFE_ERROR_LOCATOR;
}

KeySafeError KeySafe_Unlock(void *state, KeySafe *ks, KeySafeUserRing *userRing) {
  (void)state;
  (void)ks;
  (void)userRing;
  return KEYSAFE_ERROR_NEED_KEY;
}

KeySafeError KeySafe_GetData(const KeySafe *ks, const uint8 **data, size_t *size) {
  (void)ks;
  *data = NULL;
  *size = 0;
  return KEYSAFE_ERROR_LOCKED;
}

void KeySafe_Lock(KeySafe *ks) {
  (void)ks;
}

void KeySafe_Destroy(KeySafe *ks) {
  // No safe can be made yet, so there is nothing to release.
  (void)ks;
}

KeySafeError KeySafeUserRing_GetOnePassphrase(const KeySafeUserRing *ring, char **passphrase) {
  (void)ring;
  *passphrase = NULL;
  return KEYSAFE_ERROR_PARAM;
}
