// Conversions between UTF-8, UTF-16 and the host's current code set (UTF-8
// on this host). Each result is a new allocation followed by four NUL bytes,
// with its length (without them) in *outLen; FALSE on a conversion or
// allocation failure (then *out is NULL).
#ifndef CODESET_H
#define CODESET_H

#include "basicTypes.h"
#include "dynbuf.h"

// Copies: the current code set is UTF-8.
[[nodiscard]] Bool CodeSet_Utf8ToCurrent(const char *buf, size_t len, char **out, size_t *outLen);
[[nodiscard]] Bool CodeSet_Utf8ToCurrentTranslit(const char *buf, size_t len, char **out,
                                                 size_t *outLen);
[[nodiscard]] Bool CodeSet_CurrentToUtf8(const char *buf, size_t len, char **out, size_t *outLen);
// Strict UTF-8 to UTF-16LE: invalid, overlong and surrogate sequences and
// values above U+10FFFF fail.
[[nodiscard]] Bool CodeSet_Utf8ToUtf16le(const char *buf, size_t len, char **out, size_t *outLen);
[[nodiscard]] Bool CodeSet_CurrentToUtf16le(const char *buf, size_t len, char **out,
                                            size_t *outLen);
// UTF-16 (little- or big-endian) to UTF-8 through the host's iconv.
[[nodiscard]] Bool CodeSet_Utf16leToUtf8(const char *buf, size_t len, char **out, size_t *outLen);
[[nodiscard]] Bool CodeSet_Utf16leToCurrent(const char *buf, size_t len, char **out,
                                            size_t *outLen);
[[nodiscard]] Bool CodeSet_Utf16beToCurrent(const char *buf, size_t len, char **out,
                                            size_t *outLen);
// As CodeSet_Utf16leToUtf8, appending to `db` (no NULs added).
[[nodiscard]] Bool CodeSet_Utf16leToUtf8_Db(const char *buf, size_t len, DynBuf *db);

#endif
