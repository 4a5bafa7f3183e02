// The text form of keys: the key text, wrapped key texts, and the foreign
// forms of the ciphers' own import and export slots.

#include <cstring>

#include "crypto.h"
#include "cryptoCipher.h"
#include "cryptoDict.h"
#include "cryptoHolders.h"
#include "cryptoKey.h"
#include "cryptoPassword.h"
#include "cryptoRSA.h"
#include "log.h"

namespace {

const char kTypeKey[] = "key";
const char kTypeWrapped[] = "wrappedData";

typedef CryptoHolder<CryptoDict, CryptoDict_Free> DictHolder;

// The key text of `key`, single-line.
CryptoError ExportKeyText(const CryptoKey *key, char **text, size_t *size) {
  DictHolder d;
  CryptoError err = CryptoDict_Create(&d.p);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  (void)CryptoDict_Set(d.p, "type", kTypeKey);
  (void)CryptoDict_Set(d.p, "cipher", key->cipher->name);
  err = CryptoDict_SetBase64(d.p, "key", key->keyData, key->keyDataSize);
  if (CryptoDict_HadSetError(d.p)) {
    return CRYPTO_ERROR_NOMEM;
  }
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  return CryptoDict_Export(d.p, FALSE, text, size);
}

CryptoError ImportWrapped(const char *text, size_t size, const char *password, CryptoKey **key) {
  if (password == NULL) {
    Log("ImportEncryptedKey: cannot import encrypted key without password\n");
    return CRYPTO_ERROR_NEED_PASSWORD;
  }
  uint8 *inner = NULL;
  size_t innerSize = 0;
  CryptoError err =
      Crypto_PasswordUnwrapData(password, strlen(password), text, size, &inner, &innerSize);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  err = CryptoKey_Import(reinterpret_cast<const char *>(inner), innerSize, NULL, key);
  Crypto_Free(inner, innerSize);
  return err;
}

// Whether the text is a key text of this library's own: a dictionary of
// type "key" or "wrappedData".
bool IsKeyDictionary(const char *text, size_t size) {
  DictHolder d;
  if (CryptoDict_CreateAndImport(text, size, &d.p) != CRYPTO_ERROR_SUCCESS) {
    return false;
  }
  const char *type = CryptoDict_Get(d.p, "type");
  return strcmp(type, kTypeKey) == 0 || strcmp(type, kTypeWrapped) == 0;
}

CryptoError ImportKeyText(const CryptoDict *dict, CryptoKey **key) {
  const CryptoCipher *cipher;
  CryptoError err = CryptoCipher_FromString(CryptoDict_Get(dict, "cipher"), &cipher);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
  }
  uint8 *bytes = NULL;
  size_t size = 0;
  err = CryptoDict_GetBase64(dict, "key", &bytes, &size);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  err = CryptoKey_Create(cipher, bytes, size, key);
  Crypto_Free(bytes, size);
  return err;
}

}  // namespace

CryptoError CryptoKey_DefaultExport(const CryptoKey *key, const char *password, char **text,
                                    size_t *size) {
  *text = NULL;
  *size = 0;
  char *keyText = NULL;
  size_t keyTextSize = 0;
  CryptoError err = ExportKeyText(key, &keyText, &keyTextSize);
  if (err != CRYPTO_ERROR_SUCCESS || password == NULL) {
    *text = keyText;
    *size = keyTextSize;
    return err;
  }
  err = Crypto_PasswordWrapData(password, strlen(password), reinterpret_cast<uint8 *>(keyText),
                                keyTextSize, text, size);
  Crypto_Free(keyText, keyTextSize);
  return err;
}

CryptoError CryptoKey_Export(const CryptoKey *key, const char *password, char **text,
                             size_t *size) {
  *text = NULL;
  *size = 0;
  if (key->cipher->ExportKey != NULL) {
    return key->cipher->ExportKey(key, password, text, size);
  }
  return CryptoKey_DefaultExport(key, password, text, size);
}

CryptoError CryptoKey_DefaultImport(const char *text, size_t size, const char *password,
                                    CryptoKey **key) {
  *key = NULL;
  DictHolder d;
  CryptoError err = CryptoDict_CreateAndImport(text, size, &d.p);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  const char *type = CryptoDict_Get(d.p, "type");
  if (strcmp(type, kTypeWrapped) == 0) {
    return ImportWrapped(text, size, password, key);
  }
  if (strcmp(type, kTypeKey) == 0) {
    return ImportKeyText(d.p, key);
  }
  return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

CryptoError CryptoKey_Import(const char *text, size_t size, const char *password, CryptoKey **key) {
  *key = NULL;
  CryptoError err = CryptoKey_DefaultImport(text, size, password, key);
  if (err == CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  // The ciphers' own forms, in registry order; a slot that several ciphers
  // share is tried once. When none reads the text, the default import's
  // error stands (CRYPTO_ERROR_NEED_PASSWORD and CRYPTO_ERROR_BAD_PASSWORD
  // of wrapped data among them).
  for (size_t i = 0; allCiphers[i] != NULL; i++) {
    auto slot = allCiphers[i]->ImportKey;
    bool tried = false;
    for (size_t j = 0; j < i && !tried; j++) {
      tried = allCiphers[j]->ImportKey == slot;
    }
    if (slot != NULL && !tried && slot(text, size, password, key) == CRYPTO_ERROR_SUCCESS) {
      return CRYPTO_ERROR_SUCCESS;
    }
  }
  // A text of another form than the key text, which a form recognises but
  // does not read: its reason (a password wanted or wrong, a public key
  // form that is not read) tells the user more than a text of no known
  // kind.
  if (!IsKeyDictionary(text, size)) {
    CryptoError why = CryptoRSA_WhyNotRead(text, size, password);
    if (why != CRYPTO_ERROR_SUCCESS) {
      return why;
    }
  }
  return err;
}

Bool CryptoKey_NeedsPassword(const char *text, size_t size) {
  DictHolder d;
  if (CryptoDict_CreateAndImport(text, size, &d.p) == CRYPTO_ERROR_SUCCESS &&
      strcmp(CryptoDict_Get(d.p, "type"), kTypeWrapped) == 0) {
    return TRUE;
  }
  return CryptoRSA_IsEncryptedPEM(text, size);
}
