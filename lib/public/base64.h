// Base64 (the standard alphabet of RFC 4648 with "=" as fill character).
#ifndef BASE64_H
#define BASE64_H

#include "basicTypes.h"

// Encodes `srcLen` bytes into `dst` as NUL-terminated text. Needs
// (srcLen + 2) / 3 * 4 + 1 <= dstSize, else FALSE with *dstLen = 0.
// *dstLen (when given) receives the text length.
[[nodiscard]] Bool Base64_Encode(const uint8 *src, size_t srcLen, char *dst, size_t dstSize,
                                 size_t *dstLen);

// Decodes the NUL-terminated text `src` into `dst`: white space is skipped,
// "=" or the NUL ends the input, bits left over at the end are dropped. FALSE
// for any other byte outside the alphabet or when more than `dstSize` bytes
// would be written. *dstLen = bytes written (0 on failure).
[[nodiscard]] Bool Base64_Decode(const char *src, uint8 *dst, size_t dstSize, size_t *dstLen);

// TRUE when every byte of the `srcLen` bytes is a letter, a digit, "+", "="
// or "/".
Bool Base64_ValidEncoding(const char *src, size_t srcLen);
// (srcLen + 2) / 3 x 4 + 1: the text of `srcLen` bytes with its NUL.
size_t Base64_EncodedLength(const uint8 *src, size_t srcLen);
// srcLen / 4 x 3, less one for each of the last two bytes that is "=".
size_t Base64_DecodedLength(const char *src, size_t srcLen);
// A new NUL-terminated text in *target (the caller frees it); FALSE and
// NULL on failure.
[[nodiscard]] Bool Base64_EasyEncode(const uint8 *src, size_t srcLen, char **target);
// A new buffer with the decoded bytes and their number; FALSE, NULL and 0 on
// failure.
[[nodiscard]] Bool Base64_EasyDecode(const char *src, uint8 **target, size_t *targSize);

#endif
