// Fuzz target: a key locator text, and the same bytes as a key cache text.
// A locator that imports must export, import again to a tree of the same
// shape, and copy to one; its pairs are opened with the fixed key and its
// indirect locators followed through the support's callback. A cache text
// that imports must export and import again to as many entries.

#include <string>

#include "crypto.h"
#include "cryptoFuzzSupport.h"
#include "cryptoKey.h"
#include "fuzzSupport.h"
#include "keyLocator.h"

namespace {

// The tree's types and fields (keys and sealed data by their size only:
// a raw key is wrapped anew at each export).
void Shape(const KeyLocator *kl, std::string *out) {
  out->append(std::to_string(KeyLocator_GetType(kl))).push_back('(');
  auto field = [out](const char *s) { out->append(s == NULL ? "<null>" : s).push_back('/'); };
  if (const KeyLocatorIndirect *ind = KeyLocator_GetIndirect(kl)) {
    field(ind->uniqueId);
    switch (ind->type) {
      case KEYLOCATOR_TYPE_PASSPHRASE:
        out->append(ind->phrase.keyGenData, ind->phrase.keyGenDataSize);
        break;
      case KEYLOCATOR_TYPE_LDAP:
        field(ind->ldap.server);
        field(ind->ldap.domain);
        field(ind->ldap.path);
        out->append(std::to_string(ind->ldap.port) + (ind->ldap.useSSL ? "s" : "p"));
        break;
      case KEYLOCATOR_TYPE_SCRIPT:
        field(ind->script.relPath);
        out->append(std::to_string(ind->script.signatureSize));
        break;
      default:
        out->append(std::to_string(ind->role));
    }
  }
  if (const KeyLocatorPair *pair = KeyLocator_GetPair(kl)) {
    Shape(pair->locker, out);
    field(pair->cryptoMAC);
    out->append(reinterpret_cast<const char *>(pair->lockedData), pair->lockedDataSize);
  }
  for (const KeyLocator *m = KeyLocator_ListFirst(kl); m != NULL; m = KeyLocator_ListNext(kl, m)) {
    Shape(m, out);
  }
  out->push_back(')');
}

std::string Shape(const KeyLocator *kl) {
  std::string s;
  Shape(kl, &s);
  return s;
}

// Opens every pair with the fixed key and follows every indirect locator
// down to a key.
void Use(KeyLocatorState *state, const KeyLocator *kl) {
  if (KeyLocator_GetPair(kl) != NULL) {
    uint8 *data = NULL;
    size_t size = 0;
    if (KeyLocator_UnlockPair(state, kl, fuzz::FixedKey(), TRUE, &data, &size) ==
        KEYLOC_ERROR_SUCCESS) {
      Crypto_Free(data, size);
    }
    Use(state, KeyLocator_GetPair(kl)->locker);
  }
  if (KeyLocator_GetClass(kl) == KEYLOCATOR_CLASS_INDIRECT) {
    CryptoKey *key = NULL;
    if (KeyLocator_FollowExtract(state, kl, TRUE, NULL, NULL, &key) == KEYLOC_ERROR_SUCCESS) {
      CryptoKey_Free(key);
    }
  }
  for (const KeyLocator *m = KeyLocator_ListFirst(kl); m != NULL; m = KeyLocator_ListNext(kl, m)) {
    Use(state, m);
  }
}

void ReadLocator(const std::string &input, KeyLocatorState *state) {
  KeyLocator *kl = NULL;
  if (KeyLocator_Import(input.c_str(), &kl) != KEYLOC_ERROR_SUCCESS) {
    return;
  }
  std::string shape = Shape(kl);
  char *text = NULL;
  KeyLocator *again = NULL;
  if (KeyLocator_Export(kl, &text) != KEYLOC_ERROR_SUCCESS ||
      KeyLocator_Import(text, &again) != KEYLOC_ERROR_SUCCESS || Shape(again) != shape) {
    fuzz::Fail("an imported locator does not export and import to the same tree");
  }
  KeyLocator *copy = NULL;
  if (KeyLocator_Clone(kl, &copy) != KEYLOC_ERROR_SUCCESS || Shape(copy) != shape) {
    fuzz::Fail("a locator's copy differs");
  }
  Use(state, kl);
  KeyLocator_Destroy(copy);
  KeyLocator_Destroy(again);
  Crypto_FreeString(text);
  KeyLocator_Destroy(kl);
}

void ReadCache(const std::string &input, KeyLocatorState *state) {
  KeyLocator_ClearKeyCache(state);
  if (KeyLocator_ImportKeyCache(state, input.data(), input.size()) != KEYLOC_ERROR_SUCCESS) {
    return;
  }
  uint32 entries = KeyLocator_GetKeyCacheSize(state);
  char *text = NULL;
  size_t size = 0;
  if (KeyLocator_ExportKeyCache(state, &text, &size) != KEYLOC_ERROR_SUCCESS ||
      KeyLocator_ImportKeyCache(state, text, size - 1) != KEYLOC_ERROR_SUCCESS ||
      KeyLocator_GetKeyCacheSize(state) != entries) {
    fuzz::Fail("an imported key cache does not export and import again");
  }
  Crypto_FreeString(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Setup();
  std::string input = fuzz::Text(data, size);
  KeyLocatorState *state = fuzz::NewState();
  ReadLocator(input, state);
  ReadCache(input, state);
  KeyLocator_FreeState(state);
  return 0;
}
