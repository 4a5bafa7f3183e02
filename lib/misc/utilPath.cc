// Path and string utilities that need no file system layer (those that do
// are the file layer's: lib/file/utilFile.cc).

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "escape.h"
#include "log.h"
#include "str.h"
#include "util.h"

namespace {

constexpr char kCombineEscape = '#';

}  // namespace

void Util_ShortenPath(char *dst, const char *src, size_t maxLength) {
  size_t len = strlen(src);
  if (len + 4 < maxLength) {
    Str_Strcpy(dst, src, maxLength);
    return;
  }
  Str_Strcpy(dst, "...", maxLength);
  // Keeps the last maxLength - 4 characters, leaving room for three dots and the terminator. With
  // maxLength 20 and a path of 100, copying starts at offset 84.
  Str_Strcat(dst, src + len - (maxLength - 4), maxLength);
}

// Compares up to five numeric parts, so 1.10 is above 1.9. Missing parts count as 0, and text
// without a leading number counts as version 1.
int Util_CompareDotted(const char *s1, const char *s2) {
  int a[5] = {};
  int b[5] = {};
  if (sscanf(s1, "%d.%d.%d.%d.%d", &a[0], &a[1], &a[2], &a[3], &a[4]) < 1) {
    a[0] = 1;
  }
  if (sscanf(s2, "%d.%d.%d.%d.%d", &b[0], &b[1], &b[2], &b[3], &b[4]) < 1) {
    b[0] = 1;
  }
  for (int i = 0; i < 5; i++) {
    if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  return 0;
}

// Ends each string with a NUL, then escapes the NULs and the escape character itself, so the
// result is one C string. "one", "t#o" and "" become "one#00t#23o#00#00". The caller frees it.
char *Util_CombineStrings(char **sources, int count) {
  std::string joined;
  for (int i = 0; i < count; i++) {
    joined.append(sources[i]);
    joined.push_back('\0');
  }
  int table[256] = {};
  table[0] = table[(unsigned char)kCombineEscape] = 1;
  char *combined = Escape_Do(kCombineEscape, table, joined.data(), joined.size(), NULL);
  VERIFY_MEM_ALLOC(combined);
  return combined;
}

char **Util_SeparateStrings(char *source, int *count) {
  size_t len = 0;
  char *data = Escape_Undo(kCombineEscape, source, strlen(source), &len);
  VERIFY_MEM_ALLOC(data);
  std::vector<char *> pieces;
  // Each piece is skipped together with its terminator, which preserves empty strings. strnlen
  // stays within the data when the last piece has no terminator.
  for (size_t start = 0; start < len;) {
    size_t pieceLen = strnlen(data + start, len - start);
    std::string piece(data + start, pieceLen);
    pieces.push_back(Util_SafeStrdup(piece.c_str()));
    start += pieceLen + 1;
  }
  free(data);
  // The extra zeroed slot ends the list with NULL. The caller frees the strings and the list.
  char **list = static_cast<char **>(Util_SafeCalloc(pieces.size() + 1, sizeof *list));
  for (size_t i = 0; i < pieces.size(); i++) {
    list[i] = pieces[i];
  }
  *count = (int)pieces.size();
  return list;
}

Bool Util_Data2Buffer(char *buf, size_t bufSize, const void *data0, size_t dataSize) {
  const uint8 *data = static_cast<const uint8 *>(data0);
  if (bufSize == 0) {
    return dataSize == 0;
  }
  // Each byte takes three characters, a space and two hex digits, plus one terminator overall: a
  // buffer of 8 holds two bytes.
  size_t n = (bufSize - 1) / 3;
  if (n > dataSize) {
    n = dataSize;
  }
  char *p = buf;
  for (size_t i = 0; i < n; i++) {
    snprintf(p, 4, " %02X", data[i]);
    p += 3;
  }
  *p = '\0';
  return bufSize >= dataSize;
}

Bool Util_IsAbsolutePath(const char *path) {
  return path != NULL && path[0] == '/';
}

// The path must exist, as realpath fails otherwise and NULL is returned; the caller frees the
// result.
char *Util_GetCanonicalPath(const char *path) {
  char *resolved = realpath(path, NULL);
  if (resolved == NULL) {
    return NULL;
  }
  char *copy = Util_SafeStrdup(resolved);
  free(resolved);
  return copy;
}

Bool Util_CanonicalPathsIdentical(const char *, const char *) {
  NOT_IMPLEMENTED();
}

Bool Util_Throttle(uint32 count) {
  return count < 100 || (count < 10000 && count % 100 == 0) ||
         (count < 1000000 && count % 10000 == 0) || count % 1000000 == 0;
}

uint32 Util_GetPrime(uint32 n) {
  // 4294967291 is the largest prime below 2 to the 32nd, so a larger n would have no answer.
  if (n > 4294967291u) {
    NOT_IMPLEMENTED();
  }
  if (n < 3) {
    return 2;
  }
  // The largest divisor worth trying: 65521 squared still fits 32 bits.
  const uint32 kMaxSquare = 65521u * 65521u;
  // Setting the low bit skips even numbers: 4 starts at 5, and 90 tries 91, 93 and 95 before 97.
  for (uint32 candidate = n | 1;; candidate += 2) {
    bool prime = true;
    // The second bound stops d at 65523, before d * d could wrap around 32 bits and keep the loop
    // running.
    for (uint32 d = 3; d * d <= candidate && d * d <= kMaxSquare; d += 2) {
      if (candidate % d == 0) {
        prime = false;
        break;
      }
    }
    if (prime) {
      return candidate;
    }
  }
}
