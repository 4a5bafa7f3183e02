// Byte escaping. Each function returns a new NUL-terminated allocation that
// the caller frees, NULL when an allocation fails; `sizeOut` (when not NULL)
// receives the length without the NUL.
#ifndef ESCAPE_H
#define ESCAPE_H

#include "basicTypes.h"

// The value of a hexadecimal digit (either case), or -1 for any other
// character.
int Escape_HexDigitValue(char c);
// Every byte b of `bufIn` with bytesToEsc[b] non-zero becomes `escByte` and
// two uppercase hexadecimal digits.
char *Escape_Do(char escByte, const int *bytesToEsc, const void *bufIn, size_t sizeIn,
                size_t *sizeOut);
// `escByte` and two hexadecimal digits (either case) become that byte; an
// `escByte` followed by anything else stays as it is, and the byte after it
// does not start another escape.
char *Escape_Undo(char escByte, const void *bufIn, size_t sizeIn, size_t *sizeOut);
// Drops every "\r" that stands right before "\n".
char *Escape_AnsiToUnix(const void *bufIn, size_t sizeIn, size_t *sizeOut);
// The text inside single quotes, for a POSIX shell: each single quote in it
// becomes '"'"' (close, a quoted single quote, reopen).
char *Escape_Sh(const void *bufIn, size_t sizeIn, size_t *sizeOut);
// In place: backslash n becomes a line end, two backslashes one backslash,
// a backslash and three octal digits up to 377 the byte of that value; any
// other backslash (fewer than three octal digits among them) stays with
// what follows it. Returns the new length.
size_t Escape_UnescapeCString(char *buf);

#endif
