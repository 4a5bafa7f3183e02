// Reading lines of any length from a stdio stream.
#ifndef STDIOLINE_H
#define STDIOLINE_H

#include <cstdio>

#include "basicTypes.h"

enum StdIO_Status {
  StdIO_Error = 0,
  StdIO_EOF = 1,
  StdIO_Success = 2,
};

// Reads the next line. "\n" and "\r\n" end a line and are not returned; a
// last line without a line end is returned as it is; NUL bytes inside a line
// are kept. On StdIO_Success *lineOut is a new NUL-terminated allocation that
// the caller frees, and *lengthOut (when not NULL) its length. StdIO_EOF when
// no byte was left. StdIO_Error with errno set: ENOMEM when an allocation
// fails, E2BIG when `maxLength` is not 0 and the line grows past it before
// its end is seen, or the stream's read error.
[[nodiscard]] StdIO_Status StdIO_ReadNextLine(FILE *stream, char **lineOut, size_t maxLength,
                                              size_t *lengthOut);

#endif
