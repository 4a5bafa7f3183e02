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

#endif
