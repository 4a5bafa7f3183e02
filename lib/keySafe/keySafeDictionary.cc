// The encrypted configuration dictionary's crypto operations: unsealing the
// envelope, sealing the secret part, and the dictionary's key safe and data
// key.

#include <cstdlib>
#include <cstring>
#include <string>

#include "../dict/dictionaryInt.h"
#include "base64.h"
#include "crypto.h"
#include "cryptoHash.h"
#include "cryptoKey.h"
#include "keyLocatorInt.h"
#include "keySafeInt.h"
#include "log.h"
#include "panic.h"

namespace {

// Unlock and SealBody both look the keyed hash up by this name. The two sides must agree, or text
// sealed by one fails the MAC check of the other.
constexpr const char kKeyedHash[] = "HMAC-SHA-1";

// Both pointers are cleared after the release, so a dictionary without an open safe is recognized
// by its NULL keySafe.
void DropCrypto(Dictionary *dict) {
  KeySafe_Destroy(dict->keySafe);
  CryptoKey_Free(dict->key);
  dict->keySafe = NULL;
  dict->key = NULL;
}

// Works in two stages: the user ring or locator state unseals the key safe, which yields the data
// key, and that key then decrypts the body into ordinary entries. Failures return before the two
// encryption entries are removed, so the caller can try again with another ring.
Bool Unlock(Dictionary *dict, KeyLocatorState *klState, KeySafeUserRing *userRing,
            int defaultLevel) {
  const char *safeText = Dictionary_GetAsString(dict, "encryption.keySafe");
  if (safeText == NULL || KeySafe_Unseal(klState, safeText, strlen(safeText), userRing,
                                         &dict->keySafe, &dict->key) != KEYSAFE_ERROR_SUCCESS) {
    dict->keySafe = NULL;
    dict->key = NULL;
    return FALSE;
  }
  // A safe without sealed data is valid. The safe and key stay on the dictionary, and existing
  // entries are not marked plain, so a later encrypted write seals them.
  if (!Dictionary_IsDefined(dict, "encryption.data")) {
    Dictionary_Unset(dict, "encryption.keySafe");
    return TRUE;
  }
  std::string encoded = Dictionary_GetAsString(dict, "encryption.data");
  uint8 *blob = NULL;
  size_t blobSize = 0;
  if (!Base64_EasyDecode(encoded.c_str(), &blob, &blobSize)) {
    Warning("Dictionary_Unlock: base-64 decoding failed");
    DropCrypto(dict);
    return FALSE;
  }
  const CryptoKeyedHash *kh;
  CryptoError err = CryptoKeyedHash_FromString(kKeyedHash, &kh);
  if (err != CRYPTO_ERROR_SUCCESS) {
    Warning("Dictionary_Unlock: CryptoKeyedHash_FromString failed: %s.\n",
            CryptoError_ToString(err));
    free(blob);
    DropCrypto(dict);
    return FALSE;
  }
  CryptoSecret plain;
  err = CryptoKey_DecryptWithMAC(dict->key, kh, blob, blobSize, &plain.data, &plain.size);
  // The decoded blob is released before the result is checked, which covers both outcomes.
  free(blob);
  if (err != CRYPTO_ERROR_SUCCESS) {
    Warning("Dictionary_Unlock: CryptoKey_DecryptWithMAC failed: %s.\n", CryptoError_ToString(err));
    DropCrypto(dict);
    return FALSE;
  }
  Dictionary_Unset(dict, "encryption.keySafe");
  Dictionary_Unset(dict, "encryption.data");
  // This must run before the decrypted text is loaded. Entries present now came from the readable
  // part and are to stay plain; marking after the load would also mark the secrets, and the next
  // write would put them out in the clear.
  for (Entry *e = dict->firstEntry; e != NULL; e = e->next) {
    if (!e->versionSpec) {
      e->dontEncrypt = TRUE;
    }
  }
  // The decrypted text ends with a zero byte; problems in its lines do not
  // fail the unlock.
  (void)Dictionary_LoadFromBuffer(dict, reinterpret_cast<const char *>(plain.data), defaultLevel,
                                  TRUE);
  return TRUE;
}

// Encrypts the body under the dictionary's data key and appends two lines to the output, the
// exported safe and then the Base64 data. The output is touched only at the end, so a FALSE return
// leaves it as it was.
Bool SealBody(Dictionary *dict, const std::string &body, std::string *out) {
  const CryptoKeyedHash *kh;
  CryptoError err = CryptoKeyedHash_FromString(kKeyedHash, &kh);
  if (err != CRYPTO_ERROR_SUCCESS) {
    Warning("DictionaryEncryptData: CryptoKeyedHash_FromString failed: %s.\n",
            CryptoError_ToString(err));
    return FALSE;
  }
  CryptoSecret blob;
  err = CryptoKey_EncryptWithMAC(dict->key, kh, reinterpret_cast<const uint8 *>(body.data()),
                                 body.size(), &blob.data, &blob.size);
  if (err != CRYPTO_ERROR_SUCCESS) {
    Warning("DictionaryEncryptData: error encrypting data: %s.\n", CryptoError_ToString(err));
    return FALSE;
  }
  char *encoded = NULL;
  if (!Base64_EasyEncode(blob.data, blob.size, &encoded)) {
    NOT_REACHED();
  }
  char *safeText = NULL;
  size_t safeSize = 0;
  // The existing safe is exported again, not sealed anew, so whoever could open the dictionary
  // before can open the new text.
  KeySafeError kerr = KeySafe_Export(dict->keySafe, &safeText, &safeSize);
  if (kerr != KEYSAFE_ERROR_SUCCESS) {
    Warning("DictionaryEncryptData: error exporting key safe: %s.\n", KeySafeError_ToString(kerr));
    free(encoded);
    return FALSE;
  }
  DynBuf buf;
  DynBuf_Init(&buf);
  bool ok = DictLL_MarshalLine(&buf, "encryption.keySafe", safeText) &&
            DictLL_MarshalLine(&buf, "encryption.data", encoded);
  Crypto_FreeString(safeText);
  free(encoded);
  // A line that could not be marshaled is handled as an allocation failure, not reported to the
  // caller.
  VERIFY_MEM_ALLOC(ok ? &buf : NULL);
  out->append(static_cast<char *>(DynBuf_Get(&buf)), DynBuf_GetSize(&buf));
  DynBuf_Destroy(&buf);
  return TRUE;
}

// A ring of the keys of a KEY locator or of the KEY members of a list.
KeySafeError RingOfLocators(const KeyLocator *keyLocators, KeySafeUserRing **ring) {
  KeySafeRingHolder made;
  KeySafeError err = KeySafeUserRing_Create(&made.p);
  // One loop serves both shapes: a list is walked member by member, while a single locator runs
  // once because the step then gives NULL.
  bool isList = KeyLocator_GetType(keyLocators) == KEYLOCATOR_TYPE_LIST;
  for (const KeyLocator *kl = isList ? KeyLocator_ListFirst(keyLocators) : keyLocators;
       kl != NULL && err == KEYSAFE_ERROR_SUCCESS;
       kl = isList ? KeyLocator_ListNext(keyLocators, kl) : NULL) {
    KeySafeKeyHolder key;
    // Locators that yield no key are skipped without an error; only a ring that ends up empty is
    // refused, with KEYSAFE_ERROR_NEED_KEY.
    if (KeyLocator_Extract(kl, &key.p) == KEYLOC_ERROR_SUCCESS) {
      err = KeySafeUserRing_AddLocator(made.p, kl, key.p);
    }
  }
  if (err == KEYSAFE_ERROR_SUCCESS && KeySafeUserRing_IsEmpty(made.p)) {
    err = KEYSAFE_ERROR_NEED_KEY;
  }
  if (err == KEYSAFE_ERROR_SUCCESS) {
    *ring = made.p;
    // Clearing the holder passes the ring to the caller; otherwise the holder would destroy it on
    // return.
    made.p = NULL;
  }
  return err;
}

// The dictionary's fields are set only after both the ring and the safe have been made, so a
// failure leaves them unchanged. The safe is requested as an object, not as text, since SealBody
// exports it at write time.
Bool Seal(Dictionary *dict, KeyLocator *keyLocators) {
  KeySafeRingHolder ring;
  if (RingOfLocators(keyLocators, &ring.p) != KEYSAFE_ERROR_SUCCESS) {
    return FALSE;
  }
  CryptoKey *key = NULL;
  KeySafe *ks = NULL;
  if (KeySafe_Seal(ring.p, &key, NULL, NULL, &ks) != KEYSAFE_ERROR_SUCCESS) {
    return FALSE;
  }
  dict->keySafe = ks;
  dict->key = key;
  return TRUE;
}

// Clones the safe and key so that each dictionary can drop its own. A source without crypto state
// gives two NULL fields and still succeeds.
Bool CopyCryptoState(Dictionary *dst, const Dictionary *src) {
  KeySafe *ks = NULL;
  if (src->keySafe != NULL && KeySafe_Clone(src->keySafe, &ks) != KEYSAFE_ERROR_SUCCESS) {
    return FALSE;
  }
  dst->keySafe = ks;
  dst->key = src->key != NULL ? CryptoKey_Clone(src->key) : NULL;
  return TRUE;
}

const DictionaryCryptoOps kOps = {
    .Unlock = Unlock,
    .SealBody = SealBody,
    .DropCrypto = DropCrypto,
    .Seal = Seal,
    .CopyCryptoState = CopyCryptoState,
};

}  // namespace

// The table has static storage, so the registered pointer stays valid for the life of the program.
void KeySafeInstallDictionaryOps(void) {
  DictionarySetCryptoOps(&kOps);
}
