// Byte escaping.

#include "escape.h"

#include <cstdlib>
#include <cstring>
#include <string>

// Gives 0 to 15 for a hex digit of either case and -1 for any other character, so callers test the
// sign before using the value.
int Escape_HexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

namespace {

const char kUpperHex[] = "0123456789ABCDEF";

bool IsOctal(char c) {
  return c >= '0' && c <= '7';
}

// A malloc'd NUL-terminated copy of `text`; NULL when allocation fails.
char *Finish(const std::string &text, size_t *sizeOut) {
  char *out = static_cast<char *>(malloc(text.size() + 1));
  if (out == NULL) {
    return NULL;
  }
  memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  if (sizeOut != NULL) {
    *sizeOut = text.size();
  }
  return out;
}

// Runs `build` into a string; an exhausted heap gives NULL.
template <typename Build>
char *Escape(size_t *sizeOut, Build build) {
  try {
    std::string out;
    build(&out);
    return Finish(out, sizeOut);
  } catch (const std::bad_alloc &) {
    return NULL;
  }
}

}  // namespace

// `bytesToEsc` needs 256 entries, one for each byte value. A marked byte becomes three: '#' (0x23)
// with escape byte '#' turns into "#23". For Escape_Undo to restore any input, the table must mark
// `escByte` itself; otherwise a literal "#41" in the input would come back as "A".
char *Escape_Do(char escByte, const int *bytesToEsc, const void *bufIn, size_t sizeIn,
                size_t *sizeOut) {
  const uint8 *in = static_cast<const uint8 *>(bufIn);
  return Escape(sizeOut, [&](std::string *out) {
    out->reserve(sizeIn);
    for (size_t i = 0; i < sizeIn; i++) {
      // Unsigned, so that bytes from 0x80 up index the table and the digits without going
      // negative.
      uint8 b = in[i];
      if (bytesToEsc[b] != 0) {
        out->push_back(escByte);
        out->push_back(kUpperHex[b >> 4]);
        out->push_back(kUpperHex[b & 0xF]);
      } else {
        out->push_back((char)b);
      }
    }
  });
}

char *Escape_Undo(char escByte, const void *bufIn, size_t sizeIn, size_t *sizeOut) {
  const char *in = static_cast<const char *>(bufIn);
  return Escape(sizeOut, [&](std::string *out) {
    out->reserve(sizeIn);
    for (size_t i = 0; i < sizeIn; i++) {
      // Both digits must lie inside the input: "%4" ends too early and is kept as it is.
      if (in[i] == escByte && i + 2 < sizeIn && Escape_HexDigitValue(in[i + 1]) >= 0 &&
          Escape_HexDigitValue(in[i + 2]) >= 0) {
        out->push_back(
            (char)(Escape_HexDigitValue(in[i + 1]) << 4 | Escape_HexDigitValue(in[i + 2])));
        i += 2;
      } else if (in[i] == escByte && i + 1 < sizeIn) {
        // Not an escape: it and the byte after it stay as they are.
        out->push_back(in[i]);
        out->push_back(in[i + 1]);
        // Skipping the second byte keeps it from starting an escape of its own: "%%41" stays
        // "%%41" and does not become "%A".
        i++;
      } else {
        out->push_back(in[i]);
      }
    }
  });
}

char *Escape_AnsiToUnix(const void *bufIn, size_t sizeIn, size_t *sizeOut) {
  const char *in = static_cast<const char *>(bufIn);
  return Escape(sizeOut, [&](std::string *out) {
    out->reserve(sizeIn);
    for (size_t i = 0; i < sizeIn; i++) {
      // Drops a carriage return just when a line feed follows; a lone one, or one at the very end,
      // is kept.
      if (!(in[i] == '\r' && i + 1 < sizeIn && in[i + 1] == '\n')) {
        out->push_back(in[i]);
      }
    }
  });
}

// Wraps the input in single quotes for a shell, so empty input gives ''.
char *Escape_Sh(const void *bufIn, size_t sizeIn, size_t *sizeOut) {
  const char *in = static_cast<const char *>(bufIn);
  return Escape(sizeOut, [&](std::string *out) {
    out->push_back('\'');
    for (size_t i = 0; i < sizeIn; i++) {
      if (in[i] == '\'') {
        // Nothing can be escaped inside single quotes, so this closes them, adds the quote in
        // double quotes and opens them again.
        out->append("'\"'\"'");
      } else {
        out->push_back(in[i]);
      }
    }
    out->push_back('\'');
  });
}

// Rewrites the string in place, which works because no escape grows: `out` never passes `i`. The
// returned length can exceed strlen of the result, since \000 stores a zero byte.
size_t Escape_UnescapeCString(char *buf) {
  size_t out = 0;
  size_t i = 0;
  while (buf[i] != '\0') {
    if (buf[i] == '\\') {
      char next = buf[i + 1];
      if (next == 'n') {
        buf[out++] = '\n';
        i += 2;
        continue;
      }
      if (next == '\\') {
        buf[out++] = '\\';
        i += 2;
        continue;
      }
      // The tests run left to right and stop at the terminator, so a short escape such as "\12" is
      // not read past its end.
      if (IsOctal(next) && IsOctal(buf[i + 2]) && IsOctal(buf[i + 3])) {
        int value = (next - '0') * 64 + (buf[i + 2] - '0') * 8 + (buf[i + 3] - '0');
        // Three octal digits reach 511 but a byte holds 255: \101 is 65, 'A', while \400 is 256
        // and stays as text.
        if (value <= 0377) {
          buf[out++] = (char)value;
          i += 4;
          continue;
        }
      }
    }
    buf[out++] = buf[i++];
  }
  buf[out] = '\0';
  return out;
}
