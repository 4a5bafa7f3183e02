// Character-set conversions.

#include "codeset.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t kTrailingNuls = 4;

// Hands `bytes` out as a new allocation with four NULs after them.
Bool Emit(const std::string &bytes, char **out, size_t *outLen) {
  // calloc supplies the NULs, and the extra bytes keep the request above zero, so NULL means
  // failure even for empty input. outLen does not count the NULs. The caller frees the block.
  char *p = static_cast<char *>(calloc(bytes.size() + kTrailingNuls, 1));
  if (p == NULL) {
    *out = NULL;
    return FALSE;
  }
  std::copy(bytes.begin(), bytes.end(), p);
  *out = p;
  if (outLen != NULL) {
    *outLen = bytes.size();
  }
  return TRUE;
}

// Clears the caller's pointer so that a failed conversion leaves nothing to free; outLen is not
// written.
Bool Fail(char **out) {
  *out = NULL;
  return FALSE;
}

// Converts with iconv, growing the output while iconv reports it full.
bool GenericToGeneric(const char *from, const char *to, const char *buf, size_t len,
                      std::string *result) {
  iconv_t cd = iconv_open(to, from);
  if (cd == (iconv_t)-1) {
    return false;
  }
  std::string out(len * 2 + kTrailingNuls, '\0');
  char *in = const_cast<char *>(buf);
  size_t inLeft = len;
  size_t used = 0;
  bool ok = true;
  for (;;) {
    // Recomputed on each round because growing the string may move its storage; used records how
    // far the output has got.
    char *dst = out.data() + used;
    size_t dstLeft = out.size() - used;
    size_t r = iconv(cd, inLeft == 0 ? NULL : &in, inLeft == 0 ? NULL : &inLeft, &dst, &dstLeft);
    used = dst - out.data();
    if (r != (size_t)-1) {
      if (inLeft == 0) {
        break;  // the final flush (NULL input) has run too
      }
      continue;
    }
    // iconv has moved in and inLeft past what it converted, so after E2BIG the next round resumes
    // there. Other errors, such as an invalid or incomplete sequence, end the conversion.
    if (errno != E2BIG) {
      ok = false;
      break;
    }
    out.resize(out.size() * 2 + kTrailingNuls);
  }
  iconv_close(cd);
  if (ok) {
    out.resize(used);
    *result = std::move(out);
  }
  return ok;
}

Bool ConvertToUtf8(const char *from, const char *buf, size_t len, char **out, size_t *outLen) {
  std::string result;
  if (!GenericToGeneric(from, "UTF-8", buf, len, &result)) {
    return Fail(out);
  }
  return Emit(result, out, outLen);
}

// Decodes one UTF-8 sequence at buf[*i]; -1 when it is invalid.
long DecodeUtf8(const uint8 *buf, size_t len, size_t *i) {
  // The caller must ensure *i < len. On success *i moves past the sequence; on failure it stays
  // put.
  uint8 b = buf[*i];
  if (b < 0x80) {
    (*i)++;
    return b;
  }
  int n;
  long value;
  long minimum;
  // C0 and C1 could only start overlong forms of values below 0x80, so two-byte leads begin at C2.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2, value = b & 0x1F, minimum = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, value = b & 0x0F, minimum = 0x800;
  } else if (b >= 0xF0 && b <= 0xF7) {
    n = 4, value = b & 0x07, minimum = 0x10000;
  } else if (b >= 0xF8 && b <= 0xFB) {
    n = 5, value = b & 0x03, minimum = 0x200000;
  } else if (b >= 0xFC && b <= 0xFD) {
    n = 6, value = b & 0x01, minimum = 0x4000000;
  } else {
    return -1;  // 0x80-0xC1, 0xFE, 0xFF
  }
  // Checked before the loop so that a sequence cut short does not read past len.
  if ((size_t)n > len - *i) {
    return -1;
  }
  for (int k = 1; k < n; k++) {
    uint8 c = buf[*i + k];
    if (c < 0x80 || c > 0xBF) {
      return -1;
    }
    // Each continuation byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
    value = value << 6 | (c & 0x3F);
  }
  // The minimum refuses overlong forms: E0 80 AF decodes to 0x2F, below 0x800. Five- and six-byte
  // forms that reach their minimum still exceed 0x10FFFF, so they are refused as well.
  if (value < minimum || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
    return -1;
  }
  *i += n;
  return value;
}

void PutUnit(std::string *out, uint32 unit) {
  // Low byte first, which makes the output little-endian whatever the host's byte order.
  out->push_back((char)(unit & 0xFF));
  out->push_back((char)(unit >> 8));
}

}  // namespace

Bool CodeSet_Utf8ToCurrent(const char *buf, size_t len, char **out, size_t *outLen) {
  // The bytes are copied unchecked, so invalid UTF-8 passes through here, unlike in
  // CodeSet_Utf8ToUtf16le.
  return Emit(std::string(buf, len), out, outLen);
}

Bool CodeSet_Utf8ToCurrentTranslit(const char *buf, size_t len, char **out, size_t *outLen) {
  return CodeSet_Utf8ToCurrent(buf, len, out, outLen);
}

Bool CodeSet_CurrentToUtf8(const char *buf, size_t len, char **out, size_t *outLen) {
  return CodeSet_Utf8ToCurrent(buf, len, out, outLen);
}

Bool CodeSet_Utf8ToUtf16le(const char *buf, size_t len, char **out, size_t *outLen) {
  const uint8 *in = reinterpret_cast<const uint8 *>(buf);
  std::string result;
  result.reserve(len * 2);
  for (size_t i = 0; i < len;) {
    long c = DecodeUtf8(in, len, &i);
    if (c < 0) {
      return Fail(out);
    }
    if (c < 0x10000) {
      PutUnit(&result, (uint32)c);
    } else {
      // For U+1F600, subtracting 0x10000 leaves 0xF600, whose top ten bits, 0x3D, give D83D; the
      // low ten, 0x200, give DE00. The subtraction does not change the low ten bits, so the second
      // unit uses c directly.
      PutUnit(&result, 0xD800 + ((uint32)(c - 0x10000) >> 10));
      PutUnit(&result, 0xDC00 + ((uint32)c & 0x3FF));
    }
  }
  return Emit(result, out, outLen);
}

Bool CodeSet_CurrentToUtf16le(const char *buf, size_t len, char **out, size_t *outLen) {
  return CodeSet_Utf8ToUtf16le(buf, len, out, outLen);
}

Bool CodeSet_Utf16leToUtf8(const char *buf, size_t len, char **out, size_t *outLen) {
  return ConvertToUtf8("UTF-16LE", buf, len, out, outLen);
}

Bool CodeSet_Utf16leToCurrent(const char *buf, size_t len, char **out, size_t *outLen) {
  return CodeSet_Utf16leToUtf8(buf, len, out, outLen);
}

Bool CodeSet_Utf16beToCurrent(const char *buf, size_t len, char **out, size_t *outLen) {
  return ConvertToUtf8("UTF-16BE", buf, len, out, outLen);
}

Bool CodeSet_Utf16leToUtf8_Db(const char *buf, size_t len, DynBuf *db) {
  std::string result;
  // A failed conversion stops here, so db receives either the whole converted text or nothing.
  return GenericToGeneric("UTF-16LE", "UTF-8", buf, len, &result) &&
         DynBuf_Append(db, result.data(), result.size());
}
