// Base64 encoding and decoding.

#include "base64.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// The position of a character is its 6-bit value; DecodeChar must stay the exact inverse.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  return c == '/' ? 63 : -1;
}

}  // namespace

// The size check counts the closing NUL, which dstLen leaves out: 3 bytes need 5 characters of
// room. Nothing is written to dst if it fails.
Bool Base64_Encode(const uint8 *src, size_t srcLen, char *dst, size_t dstSize, size_t *dstLen) {
  if (dstLen != NULL) {
    *dstLen = 0;
  }
  if (dst == NULL || (src == NULL && srcLen != 0) || (srcLen + 2) / 3 * 4 + 1 > dstSize) {
    return FALSE;
  }
  size_t out = 0;
  for (size_t i = 0; i < srcLen; i += 3) {
    size_t n = srcLen - i < 3 ? srcLen - i : 3;
    // Up to three bytes fill 24 bits from the top, missing ones being 0. "ab" is 0x616200, which
    // splits into 24, 22, 8 and 0; the last is written as "=", giving "YWI=".
    uint32 group = (uint32)src[i] << 16;
    if (n > 1) {
      group |= (uint32)src[i + 1] << 8;
    }
    if (n > 2) {
      group |= src[i + 2];
    }
    dst[out++] = kAlphabet[(group >> 18) & 0x3F];
    dst[out++] = kAlphabet[(group >> 12) & 0x3F];
    dst[out++] = n > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    dst[out++] = n > 2 ? kAlphabet[group & 0x3F] : '=';
  }
  dst[out] = '\0';
  if (dstLen != NULL) {
    *dstLen = out;
  }
  return TRUE;
}

// dst may be NULL if the text holds no data. On failure dstLen stays 0, though dst may already
// hold some bytes.
Bool Base64_Decode(const char *src, uint8 *dst, size_t dstSize, size_t *dstLen) {
  if (dstLen != NULL) {
    *dstLen = 0;
  }
  if (src == NULL) {
    return FALSE;
  }
  uint32 bits = 0;
  int nBits = 0;
  size_t out = 0;
  for (const char *p = src; *p != '\0' && *p != '='; p++) {
    if (isspace((unsigned char)*p)) {
      continue;
    }
    int v = DecodeChar(*p);
    if (v < 0) {
      return FALSE;
    }
    bits = (bits << 6) | (uint32)v;
    nBits += 6;
    // At most 6 bits wait between characters, so bits cannot overflow. For "YWI=", 24 and 22 make
    // 12 bits: 0x61 goes out and 4 bits wait for the next character.
    if (nBits >= 8) {
      nBits -= 8;
      if (out >= dstSize || dst == NULL) {
        return FALSE;
      }
      dst[out++] = (uint8)(bits >> nBits);
      bits &= (1u << nBits) - 1;
    }
  }
  if (dstLen != NULL) {
    *dstLen = out;
  }
  return TRUE;
}

// Checks characters only: "=" passes anywhere, and white space fails although Base64_Decode skips
// it.
Bool Base64_ValidEncoding(const char *src, size_t srcLen) {
  for (size_t i = 0; i < srcLen; i++) {
    char c = src[i];
    if (!isalnum((unsigned char)c) && c != '+' && c != '=' && c != '/') {
      return FALSE;
    }
  }
  return TRUE;
}

size_t Base64_EncodedLength(const uint8 *, size_t srcLen) {
  return (srcLen + 2) / 3 * 4 + 1;
}

size_t Base64_DecodedLength(const char *src, size_t srcLen) {
  size_t len = srcLen / 4 * 3;
  // Only the last two characters can be fill: "YQ==" is 3 - 2 = 1. The test of len keeps a text
  // such as "==" from wrapping below 0.
  for (size_t i = srcLen >= 2 ? srcLen - 2 : 0; i < srcLen; i++) {
    if (src[i] == '=' && len > 0) {
      len--;
    }
  }
  return len;
}

Bool Base64_EasyEncode(const uint8 *src, size_t srcLen, char **target) {
  size_t size = Base64_EncodedLength(src, srcLen);
  char *text = static_cast<char *>(malloc(size));
  if (text == NULL || !Base64_Encode(src, srcLen, text, size, NULL)) {
    free(text);
    *target = NULL;
    return FALSE;
  }
  *target = text;
  return TRUE;
}

Bool Base64_EasyDecode(const char *src, uint8 **target, size_t *targSize) {
  *target = NULL;
  *targSize = 0;
  if (src == NULL) {
    return FALSE;
  }
  // White space may make the text longer than its data: the whole length
  // bounds the output.
  size_t srcLen = strlen(src);
  // The extra 3 covers a last group without fill: "YWI" has a computed length of 0 but decodes to
  // 2 bytes.
  size_t size = Base64_DecodedLength(src, srcLen) + 3;
  uint8 *data = static_cast<uint8 *>(malloc(size));
  size_t len = 0;
  if (data == NULL || !Base64_Decode(src, data, size, &len)) {
    free(data);
    return FALSE;
  }
  *target = data;
  *targSize = len;
  return TRUE;
}
