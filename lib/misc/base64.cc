// Base64 encoding and decoding.

#include "base64.h"

#include <cctype>

namespace {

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
