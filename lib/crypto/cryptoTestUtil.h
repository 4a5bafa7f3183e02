// Helpers of the crypto library's tests: hexadecimal text and byte strings.
#ifndef CRYPTO_TEST_UTIL_H
#define CRYPTO_TEST_UTIL_H

#include <string>
#include <vector>

#include "basicTypes.h"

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

}  // namespace cryptoTest

#endif
