// Bounded string functions.

#include "str.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "panic.h"

// Returns the text length, or -1 if the text was cut or could not be formatted. vsnprintf reports
// the length the whole text needs, so a result equal to size already means a cut: "abc" gives 3
// with size 4, but -1 and "ab" with size 3. Size 0 leaves the buffer untouched.
int Str_Vsnprintf(char *buffer, size_t size, const char *format, va_list args) {
  if (size == 0) {
    return -1;
  }
  int n = vsnprintf(buffer, size, format, args);
  if (n < 0) {
    buffer[0] = '\0';
    return -1;
  }
  return (size_t)n < size ? n : -1;
}

int Str_Snprintf(char *buffer, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = Str_Vsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

size_t Str_Sprintf(char *buffer, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = Str_Vsnprintf(buffer, size, format, args);
  va_end(args);
  if (n < 0) {
    // Taken here, the return address lies in the code that called Str_Sprintf; taken in a shared
    // helper it would point into this module.
    PANIC_BUFFER_TOO_SMALL(__builtin_return_address(0));
  }
  return (size_t)n;
}

char *Str_Strcpy(char *destination, const char *source, size_t size) {
  // Looks at no more than size bytes of the source. A length equal to size leaves no room for the
  // NUL, and size 0 always panics.
  size_t len = strnlen(source, size);
  if (len >= size) {
    PANIC_BUFFER_TOO_SMALL(__builtin_return_address(0));
  }
  memcpy(destination, source, len + 1);
  return destination;
}

char *Str_Strcat(char *destination, const char *source, size_t size) {
  // strnlen: a destination without a NUL within `size` is already too long,
  // and must not be read past its end.
  size_t dstLen = strnlen(destination, size);
  size_t srcLen = strlen(source);
  size_t total;
  // Without the overflow check a wrapped sum could look small enough and let memcpy run past the
  // buffer.
  if (__builtin_add_overflow(dstLen, srcLen, &total) || total >= size) {
    PANIC_BUFFER_TOO_SMALL(__builtin_return_address(0));
  }
  memcpy(destination + dstLen, source, srcLen + 1);
  return destination;
}

char *Str_Strncat(char *destination, size_t size, const char *source, size_t n) {
  size_t dstLen = strnlen(destination, size);
  // The source needs no NUL within its first n bytes, which is why the terminator is written
  // separately below.
  size_t srcLen = strnlen(source, n);
  size_t total;
  if (__builtin_add_overflow(dstLen, srcLen, &total) || total >= size) {
    PANIC_BUFFER_TOO_SMALL(__builtin_return_address(0));
  }
  memcpy(destination + dstLen, source, srcLen);
  destination[total] = '\0';
  return destination;
}

char *Str_Strnstr(const char *text, const char *pattern, size_t n) {
  size_t patLen = strlen(pattern);
  if (patLen == 0) {
    return const_cast<char *>(text);
  }
  size_t textLen = strnlen(text, n);
  // Adding on the left avoids an unsigned subtraction that would wrap when the pattern is longer
  // than the text.
  for (size_t i = 0; i + patLen <= textLen; i++) {
    if (text[i] == pattern[0] && memcmp(text + i, pattern, patLen) == 0) {
      return const_cast<char *>(text + i);
    }
  }
  return NULL;
}

char *Str_Vasprintf(size_t *lengthOut, const char *format, va_list args) {
  // Measuring consumes an argument list, so it works on a copy and leaves args for the real
  // formatting.
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(NULL, 0, format, copy);
  va_end(copy);
  if (n < 0) {
    return NULL;
  }
  char *text = static_cast<char *>(malloc((size_t)n + 1));
  if (text == NULL) {
    return NULL;
  }
  // The caller releases the result with free. On failure lengthOut keeps its old value.
  if (vsnprintf(text, (size_t)n + 1, format, args) != n) {
    free(text);
    return NULL;
  }
  if (lengthOut != NULL) {
    *lengthOut = (size_t)n;
  }
  return text;
}

char *Str_Asprintf(size_t *lengthOut, const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = Str_Vasprintf(lengthOut, format, args);
  va_end(args);
  return text;
}

// Plain ASCII ranges make the result independent of the locale and leave UTF-8 bytes alone.
char *_Str_ToLower(char *text) {
  for (char *p = text; *p != '\0'; p++) {
    if (*p >= 'A' && *p <= 'Z') {
      *p = (char)(*p - 'A' + 'a');
    }
  }
  return text;
}

char *_Str_ToUpper(char *text) {
  for (char *p = text; *p != '\0'; p++) {
    if (*p >= 'a' && *p <= 'z') {
      *p = (char)(*p - 'a' + 'A');
    }
  }
  return text;
}

std::string Str_FormatV(const char *format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(NULL, 0, format, copy);
  va_end(copy);
  std::string text;
  // A formatting failure gives an empty string. The extra byte in the size is the NUL, which lands
  // on the string's own terminator.
  if (n > 0) {
    text.resize((size_t)n);
    vsnprintf(text.data(), (size_t)n + 1, format, args);
  }
  return text;
}

std::string Str_Format(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = Str_FormatV(format, args);
  va_end(args);
  return text;
}
