// Tokens and strict integer parsing.

#include "strutil.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "panic.h"

namespace {

// Runs a strto* conversion with base 0 and reports whether it used the whole
// text without a range error.
template <typename T, typename Parse>
Bool Convert(const char *text, T *out, Parse parse) {
  // A null text fails but still stores 0, whereas the two parsers further down leave the output
  // alone on every failure.
  if (text == NULL) {
    *out = 0;
    return FALSE;
  }
  char *end;
  // The strto* functions set errno on a range error and never clear it, so a stale ERANGE would
  // refuse a good number.
  errno = 0;
  *out = parse(text, &end);
  // The value is already stored when this is FALSE: "12ab" leaves 12, with `end` on the 'a'.
  // Without digits `end` stays at the start, so "x" fails but an empty text passes as 0.
  return *end == '\0' && errno != ERANGE;
}

// The next token converted by `toNumber`; the token is freed.
template <typename T>
Bool NextNumber(T *out, unsigned int *index, const char *text, const char *delimiters,
                Bool (*toNumber)(T *, const char *)) {
  char *token = StrUtil_GetNextToken(index, text, delimiters);
  if (token == NULL) {
    return FALSE;
  }
  // The index is past this token by now, so after a failed conversion the next call goes on with
  // the following token.
  Bool ok = toNumber(out, token);
  free(token);
  return ok;
}

}  // namespace

// Returns the next run of non-delimiters as a heap copy that the caller frees, or NULL when none
// is left. `index` is the offset to resume from. With ",,a,b" and "," the first call gives "a" and
// leaves 3, the second gives "b" and leaves 5.
char *StrUtil_GetNextToken(unsigned int *index, const char *text, const char *delimiters) {
  size_t len = strlen(text);
  // An index equal to the length is valid and finds no token; a larger one would point past the
  // terminator.
  if (*index > len) {
    return NULL;
  }
  const char *start = text + *index;
  start += strspn(start, delimiters);
  if (*start == '\0') {
    *index = (unsigned int)len;
    return NULL;
  }
  size_t tokenLen = strcspn(start, delimiters);
  char *token = static_cast<char *>(malloc(tokenLen + 1));
  VERIFY_MEM_ALLOC(token);
  memcpy(token, start, tokenLen);
  token[tokenLen] = '\0';
  *index = (unsigned int)(start + tokenLen - text);
  return token;
}

Bool StrUtil_StrToInt(int32 *out, const char *text) {
  return Convert(text, out, [](const char *s, char **end) -> int32 {
    long v = strtol(s, end, 0);
    // A 64-bit long: hold the result to the 32-bit range as strtol would.
    if (v > INT32_MAX) {
      // Convert reads errno after this returns, so this is what turns the clamped value into a
      // failure.
      errno = ERANGE;
      return INT32_MAX;
    }
    if (v < INT32_MIN) {
      errno = ERANGE;
      return INT32_MIN;
    }
    return (int32)v;
  });
}

Bool StrUtil_StrToUint(uint32 *out, const char *text) {
  return Convert(text, out, [](const char *s, char **end) -> uint32 {
    unsigned long v = strtoul(s, end, 0);
    if (errno == ERANGE) {
      return UINT32_MAX;
    }
    // strtoul negates a "-" text in its own width; redo that in 32 bits.
    const char *p = s;
    while (isspace((unsigned char)*p)) {
      p++;
    }
    bool negative = *p == '-';
    // With a 64-bit long "-2" arrives as 2^64 - 2; negating it gives the magnitude 2, which fits,
    // and the result is 4294967294.
    unsigned long magnitude = negative ? 0 - v : v;
    if (magnitude > UINT32_MAX) {
      errno = ERANGE;
      return UINT32_MAX;
    }
    return negative ? 0u - (uint32)magnitude : (uint32)magnitude;
  });
}

Bool StrUtil_StrToInt64(int64 *out, const char *text) {
  return Convert(text, out, [](const char *s, char **end) -> int64 { return strtoll(s, end, 0); });
}

namespace {

const char *SkipSpace(const char *p) {
  while (isspace((unsigned char)*p)) {
    p++;
  }
  return p;
}

}  // namespace

Bool StrUtil_DecimalToInt64(int64 *out, const char *text) {
  if (text == NULL) {
    return FALSE;
  }
  const char *p = SkipSpace(text);
  const char *digits = *p == '+' || *p == '-' ? p + 1 : p;
  if (!isdigit((unsigned char)*digits)) {
    return FALSE;  // strtoll would also take blanks or a base prefix here
  }
  char *end;
  errno = 0;
  // Parsing from the sign, not from `digits`, lets INT64_MIN through, whose magnitude alone would
  // overflow.
  long long v = strtoll(p, &end, 10);
  if (errno == ERANGE || *SkipSpace(end) != '\0') {
    return FALSE;
  }
  *out = v;
  return TRUE;
}

Bool StrUtil_HexToUint32(uint32 *out, const char *text) {
  if (text == NULL) {
    return FALSE;
  }
  const char *p = SkipSpace(text);
  uint32 v = 0;
  int n = 0;
  for (; isxdigit((unsigned char)*p); p++, n++) {
    // A ninth digit would push the top four bits out of `v`; leading zeros count as digits too.
    if (n == 8) {
      return FALSE;
    }
    int c = tolower((unsigned char)*p);
    v = v << 4 | (uint32)(isdigit(c) ? c - '0' : c - 'a' + 10);
  }
  // "-1" ends here with no digit read, and "0x12" with the 'x' left over after one.
  if (n == 0 || *SkipSpace(p) != '\0') {
    return FALSE;
  }
  *out = v;
  return TRUE;
}

Bool StrUtil_GetNextIntToken(int32 *out, unsigned int *index, const char *text,
                             const char *delimiters) {
  return NextNumber(out, index, text, delimiters, StrUtil_StrToInt);
}

Bool StrUtil_GetNextUintToken(uint32 *out, unsigned int *index, const char *text,
                              const char *delimiters) {
  return NextNumber(out, index, text, delimiters, StrUtil_StrToUint);
}

Bool StrUtil_GetNextInt64Token(int64 *out, unsigned int *index, const char *text,
                               const char *delimiters) {
  return NextNumber(out, index, text, delimiters, StrUtil_StrToInt64);
}
