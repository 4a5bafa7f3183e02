// Fuzz target: a key safe text, and the same bytes as a user ring export.
// A safe that imports must export and import again; it is unlocked with a
// ring of the fixed key and the support's callback (which opens the seeds'
// passphrase and role lockers), copied, and a ring regenerated from it. A
// ring that imports must export (with its passphrases) and import again to
// as many keys.

#include <string>

#include "crypto.h"
#include "cryptoFuzzSupport.h"
#include "fuzzSupport.h"
#include "keySafe.h"

namespace {

void ReadSafe(const std::string &input) {
  KeySafe *ks = NULL;
  if (KeySafe_Import(input.data(), input.size(), &ks) != KEYSAFE_ERROR_SUCCESS) {
    return;
  }
  char *text = NULL;
  size_t size = 0;
  KeySafe *again = NULL;
  if (KeySafe_Export(ks, &text, &size) != KEYSAFE_ERROR_SUCCESS ||
      KeySafe_Import(text, size, &again) != KEYSAFE_ERROR_SUCCESS) {
    fuzz::Fail("an imported key safe does not export and import again");
  }
  KeySafe_Destroy(again);
  Crypto_FreeString(text);

  KeyLocatorState *state = fuzz::NewState();
  KeySafeUserRing *ring = fuzz::NewRing();
  if (KeySafe_Unlock(state, ks, ring) == KEYSAFE_ERROR_SUCCESS) {
    const uint8 *data;
    if (KeySafe_GetData(ks, &data, &size) != KEYSAFE_ERROR_SUCCESS) {
      fuzz::Fail("an unlocked safe holds no data");
    }
  }
  KeySafe *copy = NULL;
  if (KeySafe_Clone(ks, &copy) == KEYSAFE_ERROR_SUCCESS) {
    KeySafe_Destroy(copy);
  }
  KeySafeUserRing *regenerated = NULL;
  if (KeySafe_RegenerateUserRing(ks, state, &regenerated) == KEYSAFE_ERROR_SUCCESS) {
    KeySafeUserRing_Destroy(regenerated);
  }
  KeySafeUserRing_Destroy(ring);
  KeyLocator_FreeState(state);
  KeySafe_Destroy(ks);
}

void ReadRing(const std::string &input) {
  KeySafeUserRing *ring = NULL;
  if (KeySafeUserRing_Import(input.data(), input.size(), &ring) != KEYSAFE_ERROR_SUCCESS) {
    return;
  }
  char *text = NULL;
  size_t size = 0;
  KeySafeUserRing *again = NULL;
  if (KeySafeUserRing_Export(ring, TRUE, &text, &size) != KEYSAFE_ERROR_SUCCESS ||
      KeySafeUserRing_Import(text, size, &again) != KEYSAFE_ERROR_SUCCESS ||
      KeySafeUserRing_GetNumKeys(again) != KeySafeUserRing_GetNumKeys(ring)) {
    fuzz::Fail("an imported ring does not export and import again");
  }
  if (KeySafeUserRing_GetNumKeys(ring) == 1) {
    char *passphrase = NULL;
    if (KeySafeUserRing_GetOnePassphrase(ring, &passphrase) == KEYSAFE_ERROR_SUCCESS) {
      Crypto_FreeString(passphrase);
    }
  }
  KeySafeUserRing_Destroy(again);
  Crypto_FreeString(text);
  KeySafeUserRing_Destroy(ring);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Setup();
  std::string input = fuzz::Text(data, size);
  ReadSafe(input);
  ReadRing(input);
  return 0;
}
