// Fuzz target: a crypto dictionary text. What imports is exported in both
// forms, and each export must import to the same pairs in the same order;
// every value is read as a number and as Base64. The same bytes are read
// as a key text (key texts are crypto dictionaries), with and without a
// password, and a key that imports must export and import again.

#include <string>

#include "crypto.h"
#include "cryptoDict.h"
#include "cryptoFuzzSupport.h"
#include "cryptoKey.h"
#include "fuzzSupport.h"

namespace {

// Calls `fn` with each pair in order.
template <typename Fn>
void ForEachPair(const CryptoDict *dict, Fn fn) {
  CryptoDictIterator *iter = CryptoDictIterator_Create(dict);
  if (iter == NULL) {
    fuzz::Fail("no iterator");
  }
  const char *name;
  const char *value;
  while (CryptoDictIterator_Next(iter, &name, &value)) {
    fn(name, value);
  }
  CryptoDictIterator_Destroy(iter);
}

// The pairs in order, each name and value followed by a zero byte.
std::string Pairs(const CryptoDict *dict) {
  std::string out;
  ForEachPair(dict, [&out](const char *name, const char *value) {
    out.append(name).push_back('\0');
    out.append(value).push_back('\0');
  });
  return out;
}

void ReadEveryValue(const CryptoDict *dict) {
  ForEachPair(dict, [dict](const char *name, const char *) {
    uint32 number;
    (void)CryptoDict_GetUint32(dict, name, &number);
    uint8 *bytes = NULL;
    size_t size = 0;
    if (CryptoDict_GetBase64(dict, name, &bytes, &size) == CRYPTO_ERROR_SUCCESS) {
      Crypto_Free(bytes, size);
    }
  });
}

void RoundTrip(const CryptoDict *dict) {
  std::string pairs = Pairs(dict);
  for (Bool multiLine : {FALSE, TRUE}) {
    char *text = NULL;
    size_t size = 0;
    if (CryptoDict_Export(dict, multiLine, &text, &size) != CRYPTO_ERROR_SUCCESS) {
      fuzz::Fail("an imported dictionary does not export");
    }
    CryptoDict *again = NULL;
    if (CryptoDict_CreateAndImport(text, size, &again) != CRYPTO_ERROR_SUCCESS ||
        Pairs(again) != pairs) {
      fuzz::Fail("an exported dictionary does not import to the same pairs");
    }
    CryptoDict_Free(again);
    Crypto_FreeString(text);
  }
}

void ReadAsKey(const std::string &input, const char *password) {
  CryptoKey *key = NULL;
  if (CryptoKey_Import(input.data(), input.size(), password, &key) != CRYPTO_ERROR_SUCCESS) {
    return;
  }
  char *text = NULL;
  size_t size = 0;
  CryptoKey *again = NULL;
  if (CryptoKey_Export(key, password, &text, &size) != CRYPTO_ERROR_SUCCESS ||
      CryptoKey_Import(text, size, password, &again) != CRYPTO_ERROR_SUCCESS) {
    fuzz::Fail("an imported key does not export and import again");
  }
  CryptoKey_Free(again);
  Crypto_FreeString(text);
  CryptoKey_Free(key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Setup();
  std::string input = fuzz::Text(data, size);
  CryptoDict *dict = NULL;
  if (CryptoDict_CreateAndImport(input.data(), input.size(), &dict) == CRYPTO_ERROR_SUCCESS) {
    ReadEveryValue(dict);
    RoundTrip(dict);
    CryptoDict_Free(dict);
  }
  ReadAsKey(input, NULL);
  ReadAsKey(input, fuzz::kPassphrase);
  return 0;
}
