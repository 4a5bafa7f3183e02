// The encrypted form of a dictionary: the entry points, which hand the
// crypto work to the operations that the crypto library installs (see
// DictionaryCryptoOps).

#include <atomic>

#include "dictionaryInt.h"
#include "log.h"

namespace {

// Sealing, unlocking, rekeying and copying go through one shared table pointer, null until
// DictionarySetCryptoOps stores it. A function that needs it loads it once into a local, so its
// null check and its call see the same table. Without a table, calls that need no keys can still
// succeed.
std::atomic<const DictionaryCryptoOps *> cryptoOps{nullptr};

}  // namespace

void DictionarySetCryptoOps(const DictionaryCryptoOps *ops) {
  // Only the pointer is kept, so the table must outlive its use. Release pairs with the acquire
  // loads: whoever sees the pointer sees the filled table.
  cryptoOps.store(ops, std::memory_order_release);
}

void DictionaryDropCrypto(Dictionary *dict) {
  const DictionaryCryptoOps *ops = cryptoOps.load(std::memory_order_acquire);
  if (ops != NULL) {
    // Runs before the fields are cleared, while they still lead to the old state.
    ops->DropCrypto(dict);
  }
  // Without the operations nothing can have set them.
  dict->keySafe = NULL;
  dict->key = NULL;
}

Bool DictionarySealBody(Dictionary *dict, const std::string &body, std::string *out) {
  const DictionaryCryptoOps *ops = cryptoOps.load(std::memory_order_acquire);
  if (ops == NULL) {
    Warning("DictionaryEncryptData: error exporting key safe: %s.\n", "no key safe support");
    return FALSE;
  }
  return ops->SealBody(dict, body, out);
}

Bool Dictionary_Unlock(Dictionary *dict, KeyLocatorState *keyLocator, KeySafeUserRing *userRing,
                       int defaultLevel) {
  // TRUE here means nothing is left to unlock, not that keys were set.
  if (dict->keySafe != NULL || !Dictionary_IsDefined(dict, "encryption.keySafe")) {
    return TRUE;
  }
  const DictionaryCryptoOps *ops = cryptoOps.load(std::memory_order_acquire);
  if ((keyLocator == NULL && userRing == NULL) || ops == NULL) {
    return FALSE;
  }
  return ops->Unlock(dict, keyLocator, userRing, defaultLevel);
}

Bool Dictionary_LoadAndUnlock(Dictionary *dict, const char *pathName, KeyLocatorState *keyLocator,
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
  // With keySafe now null, the next write produces plain text.
  if (keyLocators == NULL) {
    return TRUE;
  }
  const DictionaryCryptoOps *ops = cryptoOps.load(std::memory_order_acquire);
  return ops != NULL && ops->Seal(dict, keyLocators);
}

Bool Dictionary_CopyCryptoState(Dictionary *dst, const Dictionary *src) {
  // Dropped first, so copying from a source without keys leaves dst without them too.
  DictionaryDropCrypto(dst);
  if (src->keySafe == NULL && src->key == NULL) {
    return TRUE;
  }
  const DictionaryCryptoOps *ops = cryptoOps.load(std::memory_order_acquire);
  return ops != NULL && ops->CopyCryptoState(dst, src);
}

Bool Dictionary_VerifyExistsAndIsEnc(const char *pathName) {
  Dictionary *scratch = Dictionary_Create();
  // FALSE also covers a file that fails to load, for instance through a duplicate name.
  Bool result = Dictionary_Load(scratch, pathName, 0) && Dictionary_IsEncrypted(scratch);
  Dictionary_Free(scratch);
  return result;
}
