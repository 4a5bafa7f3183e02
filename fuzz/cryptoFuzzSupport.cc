// The shared part of the fuzz targets of the crypto texts
// (cryptoFuzzSupport.h).

#include "cryptoFuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto.h"
#include "cryptoCipher.h"
#include "cryptoDict.h"
#include "cryptoKey.h"

namespace fuzz {

// Answers the indirect locators of fuzzed texts from inside the process, using one fixed key and
// one passphrase. NewState installs FollowCallback in a locator state, and the callback hands back
// either the passphrase or the exported text of a leaf made from FixedKey. NewRing wraps the same
// key, so a text sealed for it can be opened through a ring or through the callback. Setup
// failures end in Fail.
const char kPassphrase[] = "fuzz passphrase";

namespace {

// Key generation texts asking for more rounds are not followed.
constexpr uint32 kMaxRounds = 4096;

// A malloc'ed copy of `text` with its terminator; *size excludes it.
Bool HandOver(const char *text, uint8 **data, size_t *size) {
  size_t length = strlen(text);
  *data = static_cast<uint8 *>(malloc(length + 1));
  if (*data == NULL) {
    return FALSE;
  }
  // Copies the terminator too: "abc" fills 4 bytes while *size becomes 3.
  memcpy(*data, text, length + 1);
  *size = length;
  return TRUE;
}

// True lets the callback answer. A count of 4096 passes and 4097 is refused; a text whose "rounds"
// cannot be read as a number passes as well.
bool FewRounds(const KeyLocatorIndirect *indirect) {
  CryptoDict *dict = NULL;
  if (indirect->phrase.keyGenData == NULL ||
      CryptoDict_CreateAndImport(indirect->phrase.keyGenData, indirect->phrase.keyGenDataSize,
                                 &dict) != CRYPTO_ERROR_SUCCESS) {
    return true;  // the library refuses it before deriving anything
  }
  uint32 rounds = 0;
  bool few =
      CryptoDict_GetUint32(dict, "rounds", &rounds) != CRYPTO_ERROR_SUCCESS || rounds <= kMaxRounds;
  CryptoDict_Free(dict);
  return few;
}

}  // namespace

CryptoKey *FixedKey() {
  // The lambda runs on the first call only; later calls return the same pointer.
  static CryptoKey *key = [] {
    uint8 bytes[16];
    for (size_t i = 0; i < sizeof bytes; i++) {
      bytes[i] = (uint8)(i + 1);
    }
    const CryptoCipher *cipher = NULL;
    CryptoKey *made = NULL;
    if (CryptoCipher_FromString("AES-128", &cipher) != CRYPTO_ERROR_SUCCESS ||
        CryptoKey_Create(cipher, bytes, sizeof bytes, &made) != CRYPTO_ERROR_SUCCESS) {
      Fail("the fixed key could not be made");
    }
    return made;
  }();
  return key;
}

Bool FollowCallback(KeyLocatorState *, void *, const KeyLocatorIndirect *indirect, uint8 **data,
                    size_t *size) {
  switch (indirect->type) {
    case KEYLOCATOR_TYPE_PASSPHRASE:
      return FewRounds(indirect) && HandOver(kPassphrase, data, size);
    case KEYLOCATOR_TYPE_ROLE: {
      KeyLocator *leaf = NULL;
      char *text = NULL;
      // HandOver makes its own copy, so the exported text and the leaf are released whatever the
      // outcome.
      Bool ok = KeyLocator_CreateLeaf(FixedKey(), &leaf) == KEYLOC_ERROR_SUCCESS &&
                KeyLocator_Export(leaf, &text) == KEYLOC_ERROR_SUCCESS &&
                HandOver(text, data, size);
      Crypto_FreeString(text);
      KeyLocator_Destroy(leaf);
      return ok;
    }
    default:
      return FALSE;
  }
}

KeyLocatorState *NewState() {
  KeyLocatorState *state = NULL;
  if (!KeyLocator_AllocState(FollowCallback, NULL, &state)) {
    Fail("no key locator state");
  }
  // KeyLocatorSeeds depends on this: it follows a role locator and then exports the state's cache.
  KeyLocator_EnableKeyCache(state);
  return state;
}

KeySafeUserRing *NewRing() {
  KeySafeUserRing *ring = NULL;
  if (KeySafeUserRing_Create(&ring) != KEYSAFE_ERROR_SUCCESS ||
      KeySafeUserRing_AddKey(ring, FixedKey()) != KEYSAFE_ERROR_SUCCESS) {
    Fail("no user ring");
  }
  return ring;
}

std::string Text(const uint8 *data, size_t size) {
  return std::string(reinterpret_cast<const char *>(data), size);
}

// Aborting makes the fuzzer record the current input as a crash.
void Fail(const char *what) {
  fprintf(stderr, "%s\n", what);
  abort();
}

}  // namespace fuzz
