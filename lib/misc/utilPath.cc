// Path and string utilities.

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "escape.h"
#include "file.h"
#include "fileIO.h"
#include "log.h"
#include "msg.h"
#include "str.h"
#include "util.h"

namespace {

constexpr char kCombineEscape = '#';

bool IsCurrentDir(const char *dir) {
  return dir[0] == '\0' || strcmp(dir, ".") == 0;
}

}  // namespace

Bool Util_MakeSureDirExistsAndAccessible(const char *path, unsigned int mode) {
  char *expanded = Util_ExpandString(path);
  if (expanded == NULL) {
    return FALSE;
  }
  std::string dir = expanded;
  free(expanded);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    if (mkdir(dir.c_str(), mode) != 0) {
      Msg_Append(MSG_MAGIC "(msg.util.msde.mkdir)Cannot create directory \"%s\": %s.\n",
                 dir.c_str(), strerror(errno));
      return FALSE;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    Msg_Append(MSG_MAGIC "(msg.util.msde.notDir)The path \"%s\" exists, but it is not a "
                         "directory.\n",
               dir.c_str());
    return FALSE;
  }
  if (FileIO_Access(dir.c_str(), FILEIO_CHECK_READ | FILEIO_CHECK_WRITE | FILEIO_CHECK_EXECUTE |
                                     FILEIO_CHECK_EXISTS) != FILEIO_SUCCESS) {
    Msg_Append(MSG_MAGIC "(msg.util.msde.noAccess)Directory \"%s\" is not accessible: %s.\n",
               dir.c_str(), strerror(errno));
    return FALSE;
  }
  return TRUE;
}

void Util_ShortenPath(char *dst, const char *src, size_t maxLength) {
  size_t len = strlen(src);
  if (len + 4 < maxLength) {
    Str_Strcpy(dst, src, maxLength);
    return;
  }
  Str_Strcpy(dst, "...", maxLength);
  Str_Strcat(dst, src + len - (maxLength - 4), maxLength);
}

char *Util_DeriveFileName(const char *source, const char *name, const char *ext) {
  if (source == NULL || (name == NULL && ext == NULL)) {
    Warning("invalid use of function\n");
    return NULL;
  }
  char *dir = NULL;
  char *base = NULL;
  File_GetPathName(source, &dir, &base);
  if (dir == NULL || base == NULL) {
    Warning("Util_DeriveFileName couldn't get path/base\n");
    free(dir);
    free(base);
    return NULL;
  }
  char *result;
  if (name != NULL) {
    if (name[0] != '/' && !IsCurrentDir(dir)) {
      result = ext == NULL ? Str_Asprintf(NULL, "%s%s%s", dir, "/", name)
                           : Str_Asprintf(NULL, "%s%s%s.%s", dir, "/", name, ext);
    } else {
      result =
          ext == NULL ? Str_Asprintf(NULL, "%s", name) : Str_Asprintf(NULL, "%s.%s", name, ext);
    }
  } else {
    char *dot = strrchr(base, '.');
    if (dot != NULL) {
      *dot = '\0';
    }
    result = IsCurrentDir(dir) ? Str_Asprintf(NULL, "%s.%s", base, ext)
                               : Str_Asprintf(NULL, "%s%s%s.%s", dir, "/", base, ext);
  }
  free(dir);
  free(base);
  VERIFY_MEM_ALLOC(result);
  return result;
}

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
  for (size_t start = 0; start < len;) {
    size_t pieceLen = strnlen(data + start, len - start);
    std::string piece(data + start, pieceLen);
    pieces.push_back(Util_SafeStrdup(piece.c_str()));
    start += pieceLen + 1;
  }
  free(data);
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
  if (n > 4294967291u) {
    NOT_IMPLEMENTED();
  }
  if (n < 3) {
    return 2;
  }
  // The largest divisor worth trying: 65521 squared still fits 32 bits.
  const uint32 kMaxSquare = 65521u * 65521u;
  for (uint32 candidate = n | 1;; candidate += 2) {
    bool prime = true;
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

int Util_MakeSafeTemp(const char *tag, char **presult) {
  *presult = NULL;
  if (tag != NULL && File_IsFullPath(tag)) {
    return File_MakeTemp(tag, presult);
  }
  char *dir = Util_GetSafeTmpDir(TRUE);
  if (dir == NULL) {
    return -1;
  }
  int fd = File_MakeTempEx(dir, tag == NULL ? "tarnex" : tag, presult);
  free(dir);
  return fd;
}
