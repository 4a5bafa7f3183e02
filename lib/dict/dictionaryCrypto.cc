// The encrypted form of a dictionary.
//
// Sealing and opening the envelope needs key safes, data keys and the
// encrypt-with-MAC operation of the crypto library, which sits above this
// library: none can be reached from here yet. A dictionary therefore never
// holds a key safe: an encrypted file loads with its envelope settings as
// plain entries and cannot be opened, and a dictionary cannot be sealed.

#include "dictionaryInt.h"
#include "log.h"

void DictionaryDropCrypto(Dictionary *dict) {
  // Nothing can have set them (see above).
  dict->keySafe = NULL;
  dict->key = NULL;
}

Bool DictionarySealBody(Dictionary *, const std::string &, std::string *) {
  Warning("DictionaryEncryptData: error exporting key safe: %s.\n", "no key safe support");
  return FALSE;
}

Bool Dictionary_Unlock(Dictionary *dict, KeyLocator *keyLocator, KeySafeUserRing *userRing, int) {
  if (dict->keySafe != NULL || !Dictionary_IsDefined(dict, "encryption.keySafe")) {
    return TRUE;
  }
  if (keyLocator == NULL && userRing == NULL) {
    return FALSE;
  }
  // The key safe cannot be unsealed here.
  return FALSE;
}

Bool Dictionary_LoadAndUnlock(Dictionary *dict, const char *pathName, KeyLocator *keyLocator,
                              KeySafeUserRing *userRing, int defaultLevel) {
  return Dictionary_Load(dict, pathName, defaultLevel) &&
         Dictionary_Unlock(dict, keyLocator, userRing, defaultLevel);
}

Bool Dictionary_Rekey(Dictionary *dict, KeyLocator *keyLocators) {
  if (Dictionary_IsDefined(dict, "encryption.keySafe")) {
    Warning("Dictionary_Rekey called on a locked, encrypted dictionary.");
    Dictionary_Unset(dict, "encryption.keySafe");
    Dictionary_Unset(dict, "encryption.data");
  }
  DictionaryDropCrypto(dict);
  // Without new key locators the dictionary is now unencrypted; new ones
  // cannot be sealed here.
  return keyLocators == NULL;
}

Bool Dictionary_CopyCryptoState(Dictionary *dst, const Dictionary *src) {
  DictionaryDropCrypto(dst);
  return src->keySafe == NULL && src->key == NULL;
}

Bool Dictionary_VerifyExistsAndIsEnc(const char *pathName) {
  Dictionary *scratch = Dictionary_Create();
  Bool result = Dictionary_Load(scratch, pathName, 0) && Dictionary_IsEncrypted(scratch);
  Dictionary_Free(scratch);
  return result;
}
