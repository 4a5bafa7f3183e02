// Fuzz target: an encrypted configuration dictionary text (a plain head,
// "encryption.keySafe" and "encryption.data"). What loads is unlocked with
// a ring of the fixed key or through the support's callback; an unlocked
// dictionary is written sealed and plain, and the sealed text must load
// and unlock again to the same entries.

#include <cstdlib>
#include <string>

#include "cryptoFuzzSupport.h"
#include "dictionary.h"
#include "fuzzSupport.h"
#include "msg.h"

namespace {

std::string Written(Dictionary *dict, Bool encrypt) {
  char *buf = NULL;
  size_t size = 0;
  if (!Dictionary_WriteToBuffer(dict, encrypt, &buf, &size)) {
    fuzz::Fail("an unlocked dictionary cannot be written");
  }
  std::string text(buf != NULL ? buf : "", size);
  free(buf);
  return text;
}

// Loads and unlocks `text`; NULL when either fails.
Dictionary *Open(const std::string &text, KeyLocatorState *state, KeySafeUserRing *ring) {
  Dictionary *dict = Dictionary_Create();
  if (!Dictionary_LoadFromBuffer(dict, text.c_str(), 0, FALSE) ||
      !Dictionary_Unlock(dict, state, ring, 0)) {
    Dictionary_Free(dict);
    return NULL;
  }
  return dict;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Setup();
  std::string input = fuzz::Text(data, size);
  KeyLocatorState *state = fuzz::NewState();
  KeySafeUserRing *ring = fuzz::NewRing();
  // Once through the ring's key, once through the callback alone.
  for (KeySafeUserRing *r : {ring, static_cast<KeySafeUserRing *>(NULL)}) {
    KeyLocatorState *through = r == NULL ? state : NULL;
    Dictionary *dict = Open(input, through, r);
    if (dict == NULL) {
      continue;
    }
    std::string entries = fuzz::DictionaryEntries(dict);
    (void)Written(dict, FALSE);
    if (Dictionary_IsEncrypted(dict)) {
      Dictionary *again = Open(Written(dict, TRUE), through, r);
      if (again == NULL || fuzz::DictionaryEntries(again) != entries) {
        fuzz::Fail("a sealed dictionary does not open to the same entries");
      }
      Dictionary_Free(again);
    }
    Dictionary_Free(dict);
  }
  KeySafeUserRing_Destroy(ring);
  KeyLocator_FreeState(state);
  Msg_Reset(FALSE);
  return 0;
}
