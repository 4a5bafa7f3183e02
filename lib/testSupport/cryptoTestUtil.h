// Helpers of the tests of the crypto library and its users: hexadecimal
// text, byte strings, keys and what the library hands out.
#ifndef CRYPTO_TEST_UTIL_H
#define CRYPTO_TEST_UTIL_H

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "../crypto/cryptoHolders.h"
#include "basicTypes.h"
#include "testTools.h"
#include "crypto.h"
#include "cryptoCipher.h"
#include "cryptoKey.h"
#include "cryptoSector.h"
#include "util.h"

namespace cryptoTest {

typedef std::vector<uint8> Bytes;

// The bytes of hexadecimal text (pairs of digits, either case).
inline Bytes FromHex(const std::string &hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back((uint8)std::stoul(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Lowercase hexadecimal text of `size` bytes.
inline std::string ToHex(const void *data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  const uint8 *p = static_cast<const uint8 *>(data);
  for (size_t i = 0; i < size; i++) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 0xF];
  }
  return out;
}

inline std::string ToHex(const Bytes &b) {
  return ToHex(b.data(), b.size());
}

inline Bytes FromText(const std::string &s) {
  return Bytes(s.begin(), s.end());
}

using testSupport::Pattern;

// The hexadecimal digits of a tool's output (separators dropped),
// lowercase.
inline std::string HexDigitsOf(const std::string &text) {
  std::string hex;
  for (char c : text) {
    if (isxdigit((unsigned char)c)) {
      hex += (char)tolower((unsigned char)c);
    }
  }
  return hex;
}

// Bytes and texts that the crypto library hands out, released at scope
// end (the bytes zeroed first, as the library's own holder does).
struct OutBytes : CryptoSecret {
  Bytes bytes() const { return Bytes(data, data + size); }
  std::string str() const { return std::string(reinterpret_cast<char *>(data), size); }
};

struct OutText {
  char *text = NULL;
  size_t size = 0;
  OutText() = default;
  OutText(const OutText &) = delete;
  OutText &operator=(const OutText &) = delete;
  ~OutText() { Crypto_FreeString(text); }
};

inline const CryptoCipher *Cipher(const char *name) {
  const CryptoCipher *c = NULL;
  EXPECT_EQ(CryptoCipher_FromString(name, &c), (CryptoError)CRYPTO_ERROR_SUCCESS);
  return c;
}

typedef std::unique_ptr<CryptoKey, FreeWith<CryptoKey_Free>> KeyPtr;
typedef std::unique_ptr<CryptoSectorCipherCtx, FreeWith<CryptoSector_CipherCtxRelease>> CtxPtr;

// A key of the named cipher holding `bytes`; NULL when it cannot be made.
inline KeyPtr MakeKey(const char *cipherName, const Bytes &bytes) {
  const CryptoCipher *cipher = NULL;
  CryptoKey *key = NULL;
  if (CryptoCipher_FromString(cipherName, &cipher) != CRYPTO_ERROR_SUCCESS ||
      CryptoKey_Create(cipher, bytes.data(), bytes.size(), &key) != CRYPTO_ERROR_SUCCESS) {
    return KeyPtr();
  }
  return KeyPtr(key);
}

using testSupport::CommandResult;
using testSupport::HaveOpensslTool;
using testSupport::RunCommand;

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace cryptoTest

#endif
