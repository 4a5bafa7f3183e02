// Helpers of the crypto library's tests: hexadecimal text and byte strings.
#ifndef CRYPTO_TEST_UTIL_H
#define CRYPTO_TEST_UTIL_H

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "basicTypes.h"
#include "crypto.h"
#include "cryptoCipher.h"
#include "cryptoKey.h"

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

// `size` bytes of a fixed pseudo-random pattern.
inline Bytes Pattern(size_t size, uint32 seed) {
  std::mt19937 gen(seed);
  Bytes b(size);
  for (uint8 &x : b) {
    x = (uint8)gen();
  }
  return b;
}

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
// end.
struct OutBytes {
  uint8 *data = NULL;
  size_t size = 0;
  OutBytes() = default;
  OutBytes(const OutBytes &) = delete;
  OutBytes &operator=(const OutBytes &) = delete;
  ~OutBytes() { Crypto_Free(data, size); }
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

struct KeyDeleter {
  void operator()(CryptoKey *key) const { CryptoKey_Free(key); }
};
typedef std::unique_ptr<CryptoKey, KeyDeleter> KeyPtr;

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

// What a shell command printed on standard output, and its exit status.
struct CommandResult {
  std::string out;
  int status;
};

inline CommandResult RunCommand(const std::string &command) {
  CommandResult r{"", -1};
  FILE *p = popen(command.c_str(), "r");
  if (p == NULL) {
    return r;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    r.out.append(buf, n);
  }
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// TRUE when the openssl command line tool can be run.
inline bool HaveOpensslTool() {
  return RunCommand("openssl version >/dev/null 2>&1").status == 0;
}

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
