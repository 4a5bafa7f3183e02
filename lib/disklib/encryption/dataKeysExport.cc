// Data keys in their dictionary form: sealing them into a key safe, and
// reading them back from a key safe's data.
//
// For the i-th key of the list, counted from 1:
//   "dataKey<i>.keyID"  the key id as eight hexadecimal digits
//   "dataKey<i>.key"    the key's text, without password
//   "dataKey<i>.iv"     the base IV in Base64

#include <cstdio>
#include <cstring>
#include <memory>

#include "crypto.h"
#include "cryptoCipher.h"
#include "cryptoDict.h"
#include "cryptoKey.h"
#include "cryptoSector.h"
#include "dataKeys.h"
#include "diskLibResult.h"
#include "keySafe.h"
#include "log.h"

namespace {

constexpr size_t kNameSize = 64;

struct DictDeleter {
  void operator()(CryptoDict *dict) const { CryptoDict_Free(dict); }
};
typedef std::unique_ptr<CryptoDict, DictDeleter> DictPtr;

// The name of field `field` of key `i`, in a buffer zeroed when it goes.
class KeyName {
 public:
  KeyName(int i, const char *field) { snprintf(name_, sizeof name_, "dataKey%d.%s", i, field); }
  KeyName(const KeyName &) = delete;
  KeyName &operator=(const KeyName &) = delete;
  ~KeyName() { memset(name_, 0, sizeof name_); }
  const char *get() const { return name_; }

 private:
  char name_[kNameSize];
};

// The three fields of one key. A failure of any set leaves the
// dictionary's set-error flag raised as well.
CryptoError AddKey(CryptoDict *dict, int i, const DataKey *key) {
  char id[16];
  snprintf(id, sizeof id, "%08x", key->keyID);
  CryptoError err = CryptoDict_Set(dict, KeyName(i, "keyID").get(), id);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  char *text = NULL;
  size_t size = 0;
  err = CryptoKey_Export(CryptoSector_CipherCtxGetKey(key->cipherCtx), NULL, &text, &size);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  err = CryptoDict_Set(dict, KeyName(i, "key").get(), text);
  Crypto_FreeString(text);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  return CryptoDict_SetBase64(dict, KeyName(i, "iv").get(),
                              CryptoSector_CipherCtxGetIV(key->cipherCtx),
                              CryptoSector_CipherCtxGetIVSize(key->cipherCtx));
}

// A key id written as "%08x": one to eight hexadecimal digits.
bool ParseKeyID(const char *text, DiskKeyID *id) {
  size_t n = strlen(text);
  if (n == 0 || n > 8 || strspn(text, "0123456789abcdefABCDEF") != n) {
    return false;
  }
  *id = (DiskKeyID)strtoul(text, NULL, 16);
  return true;
}

// The sector cipher context of key `i`, or NULL when it cannot be read.
CryptoSectorCipherCtx *ImportKey(const CryptoDict *dict, int i) {
  const char *text = CryptoDict_Get(dict, KeyName(i, "key").get());
  CryptoKey *key = NULL;
  if (CryptoKey_Import(text, strlen(text), NULL, &key) != CRYPTO_ERROR_SUCCESS) {
    return NULL;
  }
  std::unique_ptr<CryptoKey, void (*)(CryptoKey *)> holdKey(key, CryptoKey_Free);
  const CryptoCipher *cipher = CryptoKey_GetCipher(key);
  if (CryptoCipher_GetType(cipher) != CRYPTO_CIPHER_SYMMETRIC) {
    return NULL;
  }
  uint8 *iv = NULL;
  size_t ivSize = 0;
  if (CryptoDict_GetBase64(dict, KeyName(i, "iv").get(), &iv, &ivSize) != CRYPTO_ERROR_SUCCESS) {
    return NULL;
  }
  CryptoSectorCipherCtx *ctx = NULL;
  if (ivSize == CryptoCipher_GetIVSize(cipher)) {
    ctx = CryptoSector_CipherCtxCreate(key, iv, (uint32)ivSize);
    VERIFY(ctx != NULL);
  }
  Crypto_Free(iv, ivSize);
  return ctx;
}

}  // namespace

DiskLibError DiskLibExportEncryptionKeys(KeySafeUserRing *userRing, DiskLibDataKeys *dataKeys,
                                         KeySafe **keySafe) {
  *keySafe = NULL;
  if (KeySafeUserRing_IsEmpty(userRing)) {
    return Fail(DISKLIBERR_NOKEY);
  }
  CryptoDict *raw = NULL;
  CryptoError cerr = CryptoDict_Create(&raw);
  if (cerr != CRYPTO_ERROR_SUCCESS) {
    return DiskLib_MakeError(DISKLIBERR_CRYPTO, cerr);
  }
  DictPtr dict(raw);
  int i = 1;
  for (const DataKey *key = dataKeys->keyList; key != NULL; key = key->next, i++) {
    cerr = AddKey(dict.get(), i, key);
    if (cerr != CRYPTO_ERROR_SUCCESS) {
      break;
    }
  }
  // A set that ran out of memory would seal an incomplete key set: the
  // disk could not be opened again with the missing keys.
  if (cerr == CRYPTO_ERROR_SUCCESS && CryptoDict_HadSetError(dict.get())) {
    cerr = CRYPTO_ERROR_NOMEM;
  }
  if (cerr != CRYPTO_ERROR_SUCCESS) {
    Log("DISKLIB-LIB   : Could not write data key %d: %s.\n", i, CryptoError_ToString(cerr));
    return DiskLib_MakeError(DISKLIBERR_CRYPTO, cerr);
  }
  char *text = NULL;
  size_t size = 0;
  cerr = CryptoDict_Export(dict.get(), TRUE, &text, &size);
  if (cerr != CRYPTO_ERROR_SUCCESS) {
    return DiskLib_MakeError(DISKLIBERR_CRYPTO, cerr);
  }
  KeySafeError kse = KeySafe_Create(userRing, reinterpret_cast<const uint8 *>(text), size, keySafe);
  Crypto_Free(text, size + 1);
  if (kse != KEYSAFE_ERROR_SUCCESS) {
    KeySafe_Destroy(*keySafe);
    *keySafe = NULL;
    return DiskLib_MakeError(DISKLIBERR_KEYSAFE, kse);
  }
  return Success();
}

int DiskLibDataKeysImport(DiskLibDataKeys *dataKeys, const uint8 *text, size_t size) {
  CryptoDict *raw = NULL;
  if (CryptoDict_CreateAndImport(reinterpret_cast<const char *>(text), size, &raw) !=
      CRYPTO_ERROR_SUCCESS) {
    return 0;
  }
  DictPtr dict(raw);
  int added = 0;
  for (int i = 1;; i++) {
    DiskKeyID keyID = 0;
    if (!ParseKeyID(CryptoDict_Get(dict.get(), KeyName(i, "keyID").get()), &keyID)) {
      break;
    }
    CryptoSectorCipherCtx *ctx = ImportKey(dict.get(), i);
    if (ctx != NULL) {
      DiskLibDataKeysAdd(dataKeys, keyID, ctx);
      CryptoSector_CipherCtxRelease(ctx);
      added++;
    }
  }
  return added;
}
