// Bounded string functions. Where a result would not fit its buffer they stop
// the program with "Buffer too small" (naming the caller's code address)
// instead of overflowing.
#ifndef STR_H
#define STR_H

#include <cstdarg>
#include <string>

#include "basicTypes.h"

// Formats into `buffer`. Returns the length written when it is less than
// `size`, else -1; on -1 the buffer holds the text cut to `size` - 1 bytes and
// a NUL (an empty text when formatting itself failed). A `size` of 0 writes
// nothing and returns -1.
int Str_Vsnprintf(char *buffer, size_t size, const char *format, va_list args) PRINTF_DECL(3, 0);
int Str_Snprintf(char *buffer, size_t size, const char *format, ...) PRINTF_DECL(3, 4);

// As Str_Snprintf, but a text that does not fit panics. Returns its length.
size_t Str_Sprintf(char *buffer, size_t size, const char *format, ...) PRINTF_DECL(3, 4);

// Copies `source` with its NUL; panics when strlen(source) >= size.
// Returns `destination`.
char *Str_Strcpy(char *destination, const char *source, size_t size);

// Appends `source`; panics when the two lengths add up to `size` or more.
// Returns `destination`.
char *Str_Strcat(char *destination, const char *source, size_t size);

// Appends at most `n` bytes of `source` and a NUL; panics when the result with
// its NUL would not fit in `size` bytes. Returns `destination`.
char *Str_Strncat(char *destination, size_t size, const char *source, size_t n);

// The first occurrence of `pattern` lying wholly within the first `n` bytes of
// `text` (the search stops at the NUL of `text`). An empty pattern gives
// `text`; NULL when there is none.
char *Str_Strnstr(const char *text, const char *pattern, size_t n);

// The formatted text in a new allocation that the caller frees. Its length
// (without the NUL) goes to *lengthOut when lengthOut is not NULL. NULL when
// formatting or the allocation fails.
char *Str_Vasprintf(size_t *lengthOut, const char *format, va_list args) PRINTF_DECL(2, 0);
char *Str_Asprintf(size_t *lengthOut, const char *format, ...) PRINTF_DECL(2, 3);

// The formatted text as a std::string, for code inside the library; a
// format that fails gives the empty string.
std::string Str_FormatV(const char *format, va_list args) PRINTF_DECL(1, 0);
std::string Str_Format(const char *format, ...) PRINTF_DECL(1, 2);

// Fold the ASCII letters of `text` in place; other bytes are left alone.
// Return `text`.
char *_Str_ToLower(char *text);
char *_Str_ToUpper(char *text);

#endif
