// The user ring export: writing and reading a ring with its keys wrapped
// under the ring password setting.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"
#include "crypto.h"
#include "cryptoDict.h"
#include "cryptoKey.h"
#include "keySafeInt.h"

namespace {

// These holders release their contents on every return path, which is why the functions below can
// return early without cleanup.
typedef CryptoHolder<CryptoDict, CryptoDict_Free> DictHolder;
typedef CryptoHolder<char, Crypto_FreeString> SecretStringHolder;

// Gives "userkey0" for 0. The longest result is 7 letters, 10 digits and a terminator, 18 bytes,
// so the buffer cannot truncate it. Export and import share this function and so agree on the
// names.
std::string UserKeyName(uint32 i) {
  char buf[32];
  snprintf(buf, sizeof buf, "userkey%u", (unsigned)i);
  return buf;
}

// `name` = Base64 of the key exported with the password.
KeySafeError SetExportedKey(CryptoDict *dict, const char *name, const CryptoKey *key,
                            const char *password) {
  // Starting from NULL and 0 gives the common release below defined arguments when the export
  // fails.
  char *text = NULL;
  size_t size = 0;
  KeySafeError err = KEYSAFE_ERROR_FAILED;
  if (CryptoKey_Export(key, password, &text, &size) == CRYPTO_ERROR_SUCCESS &&
      CryptoDict_SetBase64(dict, name, text, size) == CRYPTO_ERROR_SUCCESS) {
    err = KEYSAFE_ERROR_SUCCESS;
  }
  Crypto_Free(text, size);
  return err;
}

// The inner dictionary of one user key, as text.
KeySafeError ExportUserKey(const KeySafeUserKey *uk, bool includePassphrases, const char *password,
                           SecretStringHolder *out, size_t *outSize) {
  DictHolder dict;
  if (CryptoDict_Create(&dict.p) != CRYPTO_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_FAILED;
  }
  char *locatorText = NULL;
  if (KeyLocator_Export(uk->locator, &locatorText) != KEYLOC_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_LOCATOR;
  }
  // The terminator is stored with the text because ImportUserKey rejects a locator that does not
  // end in a zero byte.
  CryptoError cerr = CryptoDict_SetBase64(dict.p, "locator", locatorText, strlen(locatorText) + 1);
  Crypto_FreeString(locatorText);
  if (cerr != CRYPTO_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_FAILED;
  }
  KeySafeError err = SetExportedKey(dict.p, "key", uk->key, password);
  // The passphrase blob is already sealed under its own key, so it is stored as it is and only
  // that key is wrapped with the password. The two entries go together: the import requires
  // "passkey" whenever "passdata" is present.
  if (err == KEYSAFE_ERROR_SUCCESS && includePassphrases && uk->encPass != NULL) {
    err = CryptoDict_SetBase64(dict.p, "passdata", uk->encPass, uk->encPassSize) ==
                  CRYPTO_ERROR_SUCCESS
              ? SetExportedKey(dict.p, "passkey", uk->encPassKey, password)
              : KEYSAFE_ERROR_FAILED;
  }
  // Set errors are checked before the export, so a dictionary with a failed entry is never turned
  // into text.
  if (err == KEYSAFE_ERROR_SUCCESS &&
      (CryptoDict_HadSetError(dict.p) ||
       CryptoDict_Export(dict.p, FALSE, &out->p, outSize) != CRYPTO_ERROR_SUCCESS)) {
    err = KEYSAFE_ERROR_FAILED;
  }
  return err;
}

// A key imported from the Base64 value of `name` with the password.
KeySafeError ImportKey(const CryptoDict *dict, const char *name, const char *password,
                       CryptoKey **key) {
  *key = NULL;
  CryptoSecret text;
  if (CryptoDict_GetBase64(dict, name, &text.data, &text.size) != CRYPTO_ERROR_SUCCESS ||
      CryptoKey_Import(reinterpret_cast<const char *>(text.data), text.size, password, key) !=
          CRYPTO_ERROR_SUCCESS) {
    *key = NULL;
    return KEYSAFE_ERROR_FAILED;
  }
  return KEYSAFE_ERROR_SUCCESS;
}

// Reverses ExportUserKey. All parts are decoded before the ring is touched, so a malformed record
// adds nothing to it.
KeySafeError ImportUserKey(const CryptoDict *outer, uint32 i, const char *password,
                           KeySafeUserRing *ring) {
  CryptoSecret innerText;
  DictHolder inner;
  if (CryptoDict_GetBase64(outer, UserKeyName(i).c_str(), &innerText.data, &innerText.size) !=
          CRYPTO_ERROR_SUCCESS ||
      CryptoDict_CreateAndImport(reinterpret_cast<const char *>(innerText.data), innerText.size,
                                 &inner.p) != CRYPTO_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_FAILED;
  }
  CryptoSecret locatorText;
  // The import below takes a pointer without a length, so the text must carry its own terminator.
  // The size is tested first because an empty value has no last byte to look at.
  if (CryptoDict_GetBase64(inner.p, "locator", &locatorText.data, &locatorText.size) !=
          CRYPTO_ERROR_SUCCESS ||
      locatorText.size == 0 || locatorText.data[locatorText.size - 1] != 0) {
    return KEYSAFE_ERROR_BAD_FORMAT;
  }
  KeySafeLocatorHolder locator;
  if (KeyLocator_Import(reinterpret_cast<const char *>(locatorText.data), &locator.p) !=
      KEYLOC_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_LOCATOR;
  }
  KeySafeKeyHolder key;
  KeySafeError err = ImportKey(inner.p, "key", password, &key.p);
  if (err != KEYSAFE_ERROR_SUCCESS) {
    return err;
  }
  CryptoSecret passData;
  KeySafeKeyHolder passKey;
  // A missing passphrase is normal, for raw keys or an export made without passphrases. One that
  // is present but unreadable fails the whole record.
  if (CryptoDict_Get(inner.p, "passdata") != CryptoDict_NotFound) {
    if (CryptoDict_GetBase64(inner.p, "passdata", &passData.data, &passData.size) !=
            CRYPTO_ERROR_SUCCESS ||
        ImportKey(inner.p, "passkey", password, &passKey.p) != KEYSAFE_ERROR_SUCCESS) {
      return KEYSAFE_ERROR_FAILED;
    }
  }
  err = KeySafeUserRing_AddLocator(ring, locator.p, key.p);
  if (err == KEYSAFE_ERROR_SUCCESS && passData.data != NULL) {
    // The blob belongs to the key just added, so this relies on the add having put it at the tail
    // of the ring.
    KeySafeUserKey *uk = ring->last;
    // Ownership of the blob and its key moves to the ring entry; the holders must be left empty,
    // or both would be released twice.
    passData.Release(&uk->encPass, &uk->encPassSize);
    uk->encPassKey = passKey.p;
    passKey.p = NULL;
  }
  return err;
}

// Reads the password from the configuration, with a built-in default. The caller owns the string
// and frees it through SecretStringHolder.
char *RingPassword() {
  return Config_GetString(KEYSAFE_RING_PASSWORD_DEFAULT, "%s", KEYSAFE_RING_PASSWORD_SETTING);
}

}  // namespace

// Nests two levels: each user key becomes its own dictionary text, stored as Base64 under a
// numbered name in an outer dictionary. The outputs are cleared first, so a failure on any key
// leaves them NULL and 0.
KeySafeError KeySafeUserRing_Export(const KeySafeUserRing *ring, Bool includePassphrases,
                                    char **text, size_t *size) {
  *text = NULL;
  *size = 0;
  DictHolder dict;
  if (CryptoDict_Create(&dict.p) != CRYPTO_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_MEM;
  }
  SecretStringHolder password;
  password.p = RingPassword();
  if (password.p == NULL) {
    return KEYSAFE_ERROR_FAILED;
  }
  // The index advances with the list, so three keys are written as userkey0 to userkey2 with a
  // "numkeys" of 3.
  uint32 i = 0;
  for (const KeySafeUserKey *uk = ring->first; uk != NULL; uk = uk->next, i++) {
    SecretStringHolder inner;
    size_t innerSize = 0;
    KeySafeError err = ExportUserKey(uk, includePassphrases, password.p, &inner, &innerSize);
    if (err != KEYSAFE_ERROR_SUCCESS) {
      return err;
    }
    if (CryptoDict_SetBase64(dict.p, UserKeyName(i).c_str(), inner.p, innerSize) !=
        CRYPTO_ERROR_SUCCESS) {
      return KEYSAFE_ERROR_FAILED;
    }
  }
  // The import loops on this count, so it must equal the length of the list: a larger value makes
  // the import fail on a missing name, a smaller one drops the last keys.
  if (CryptoDict_SetUint32(dict.p, "numkeys", ring->numKeys) != CRYPTO_ERROR_SUCCESS ||
      CryptoDict_HadSetError(dict.p)) {
    return KEYSAFE_ERROR_FAILED;
  }
  return CryptoDict_Export(dict.p, FALSE, text, size) == CRYPTO_ERROR_SUCCESS
             ? KEYSAFE_ERROR_SUCCESS
             : KEYSAFE_ERROR_MEM;
}

// Rebuilds the ring in stored order. The password comes from the same setting as in the export, so
// both sides need the same value. The result is all or nothing: one bad key leaves the caller with
// NULL.
KeySafeError KeySafeUserRing_Import(const char *text, size_t size, KeySafeUserRing **ring) {
  *ring = NULL;
  DictHolder dict;
  uint32 numKeys;
  if (CryptoDict_CreateAndImport(text, size, &dict.p) != CRYPTO_ERROR_SUCCESS ||
      CryptoDict_GetUint32(dict.p, "numkeys", &numKeys) != CRYPTO_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_FAILED;
  }
  // Holds the partly filled ring, so an error in a later key destroys the ones already added.
  KeySafeRingHolder made;
  KeySafeError err = KeySafeUserRing_Create(&made.p);
  SecretStringHolder password;
  password.p = RingPassword();
  if (err == KEYSAFE_ERROR_SUCCESS && password.p == NULL) {
    err = KEYSAFE_ERROR_FAILED;
  }
  // The first error ends the loop and becomes the result. A count of 0 skips it and gives a valid,
  // empty ring.
  for (uint32 i = 0; i < numKeys && err == KEYSAFE_ERROR_SUCCESS; i++) {
    err = ImportUserKey(dict.p, i, password.p, made.p);
  }
  if (err == KEYSAFE_ERROR_SUCCESS) {
    *ring = made.p;
    // The caller owns the ring from here, so the holder must let go of it.
    made.p = NULL;
  }
  return err;
}
