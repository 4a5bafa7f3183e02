// Reading lines of any length from a stdio stream.

#include "stdioLine.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "dynbuf.h"

namespace {

// Ends the gathered line with a NUL and hands it to the caller.
StdIO_Status Finish(DynBuf *b, char **lineOut, size_t *lengthOut) {
  uint32 length = DynBuf_GetSize(b);
  if (!DynBuf_Append(b, "", 1) || !DynBuf_Trim(b)) {
    DynBuf_Destroy(b);
    errno = ENOMEM;
    return StdIO_Error;
  }
  *lineOut = static_cast<char *>(DynBuf_Detach(b));
  if (lengthOut != NULL) {
    *lengthOut = length;
  }
  return StdIO_Success;
}

StdIO_Status Fail(DynBuf *b, int error) {
  DynBuf_Destroy(b);
  errno = error;
  return StdIO_Error;
}

}  // namespace

StdIO_Status StdIO_ReadNextLine(FILE *stream, char **lineOut, size_t maxLength, size_t *lengthOut) {
  DynBuf b;
  DynBuf_Init(&b);
  if (!DynBuf_Enlarge(&b, 0)) {
    return Fail(&b, ENOMEM);
  }

  for (;;) {
    if (maxLength != 0 && DynBuf_GetSize(&b) > maxLength) {
      return Fail(&b, E2BIG);
    }
    char *data = static_cast<char *>(DynBuf_Get(&b));
    char *space = data + DynBuf_GetSize(&b);
    size_t freeLen = std::min<size_t>(DynBuf_GetAllocatedSize(&b) - DynBuf_GetSize(&b), INT_MAX);
    // fgets reports no length: with the free part filled with 0xFF, the last
    // NUL in it is the one fgets wrote, whatever NUL bytes the line holds.
    memset(space, 0xFF, freeLen);
    errno = 0;
    if (fgets(space, (int)freeLen, stream) == NULL) {
      break;
    }
    char *end = space + freeLen - 1;
    while (*end != '\0') {
      end--;
    }
    DynBuf_SetSize(&b, (uint32)(end - data));

    uint32 size = DynBuf_GetSize(&b);
    if (size > 0 && data[size - 1] == '\n') {
      size--;
      if (size > 0 && data[size - 1] == '\r') {
        size--;
      }
      DynBuf_SetSize(&b, size);
      return Finish(&b, lineOut, lengthOut);
    }
    if (!DynBuf_Enlarge(&b, 0)) {
      return Fail(&b, ENOMEM);
    }
  }

  if (ferror(stream)) {
    return Fail(&b, errno != 0 ? errno : EIO);
  }
  if (DynBuf_GetSize(&b) == 0) {
    DynBuf_Destroy(&b);
    return StdIO_EOF;
  }
  return Finish(&b, lineOut, lengthOut);
}
