// Tokens and strict integer parsing.
#ifndef STRUTIL_H
#define STRUTIL_H

#include "basicTypes.h"

// Skips the delimiter bytes at text[*index], then returns the token that runs
// up to the next delimiter or the end, as a new allocation that the caller
// frees; *index is left on the byte that ended it. NULL when only delimiters
// remain (or *index lies past the end of `text`).
char *StrUtil_GetNextToken(unsigned int *index, const char *text, const char *delimiters);

// Convert `text` as strtol, strtoul and strtoll do with base 0 (decimal, "0x"
// hexadecimal, leading "0" octal, leading blanks and a sign allowed). TRUE
// only when the whole text was used and the value is in range; *out is set in
// any case (to the nearest limit when out of range). An empty text is 0.
// StrUtil_StrToInt and StrUtil_StrToUint keep 32-bit ranges; a negative text
// wraps for StrUtil_StrToUint as strtoul does ("-1" is 4294967295).
[[nodiscard]] Bool StrUtil_StrToInt(int32 *out, const char *text);
[[nodiscard]] Bool StrUtil_StrToUint(uint32 *out, const char *text);
[[nodiscard]] Bool StrUtil_StrToInt64(int64 *out, const char *text);

// For numbers that a text must hold wholly: `text` is one decimal number
// as sscanf's "%lld" reads it (leading white space, an optional sign,
// decimal digits only), followed by nothing but white space. TRUE, with
// *out set, only then and when the value is in range; "12ab", "0x10" and
// "1 2" are no numbers.
[[nodiscard]] Bool StrUtil_DecimalToInt64(int64 *out, const char *text);
// The same for one hexadecimal number of 1 to 8 digits (either case; no
// sign, no "0x"), white space around it allowed.
[[nodiscard]] Bool StrUtil_HexToUint32(uint32 *out, const char *text);

// The next token (as StrUtil_GetNextToken) converted by the matching function
// above; FALSE when there is no token or it does not convert.
[[nodiscard]] Bool StrUtil_GetNextIntToken(int32 *out, unsigned int *index, const char *text,
                                           const char *delimiters);
[[nodiscard]] Bool StrUtil_GetNextUintToken(uint32 *out, unsigned int *index, const char *text,
                                            const char *delimiters);
[[nodiscard]] Bool StrUtil_GetNextInt64Token(int64 *out, unsigned int *index, const char *text,
                                             const char *delimiters);

#endif
