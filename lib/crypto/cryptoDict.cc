// The crypto dictionary and its text form.

#include "cryptoDict.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base64.h"
#include "crypto.h"
#include "escape.h"
#include "log.h"

// Owns both strings. They are released with Crypto_FreeString, which wipes them, since a value may
// be key material.
struct Pair {
  Pair *next;
  char *name;
  char *value;
};

struct CryptoDict {
  Bool error;   // sticky: a set ran out of memory
  Pair *pairs;  // in insertion order
};

// Borrows the list, so the dictionary must outlive the iterator. next is the pair to be returned
// by the coming call, or NULL at the end.
struct CryptoDictIterator {
  const Pair *next;
};

// Recognized by its address, not its content: a stored empty value is also "", so callers compare
// the pointer to tell it from a missing name.
const char CryptoDict_NotFound[1] = "";

namespace {

const char kHexDigits[] = "0123456789abcdef";

// A new NUL-terminated copy of `size` bytes, or NULL.
char *CopyString(const char *s, size_t size) {
  char *copy = static_cast<char *>(malloc(size + 1));
  if (copy != NULL) {
    memcpy(copy, s, size);
    copy[size] = '\0';
  }
  return copy;
}

// A linear search by exact name. At most one pair can match, because CryptoDict_Set replaces a
// value instead of adding a second pair.
Pair *FindPair(const CryptoDict *dict, const char *name) {
  for (Pair *p = dict->pairs; p != NULL; p = p->next) {
    if (strcmp(p->name, name) == 0) {
      return p;
    }
  }
  return NULL;
}

// Covers the escape sign, both separators and whatever is not printable ASCII, line breaks
// included. The parameter is unsigned because bytes from 0x80 up could be negative as plain char.
bool NeedsEscape(unsigned char c) {
  return c < 0x20 || c > 0x7E || c == '%' || c == ':' || c == '=';
}

// Must count exactly what Escape writes, since CryptoDict_Export sizes its buffer from this and
// Escape does no bounds check.
size_t EscapedSize(const char *s) {
  size_t n = 0;
  for (; *s != '\0'; s++) {
    n += NeedsEscape((unsigned char)*s) ? 3 : 1;
  }
  return n;
}

// Returns the position behind the last byte written and adds no terminator, so calls can be strung
// together. A colon, 0x3A, becomes "%3a".
char *Escape(char *dst, const char *s) {
  for (; *s != '\0'; s++) {
    unsigned char c = (unsigned char)*s;
    if (NeedsEscape(c)) {
      *dst++ = '%';
      *dst++ = kHexDigits[c >> 4];
      *dst++ = kHexDigits[c & 0xF];
    } else {
      *dst++ = (char)c;
    }
  }
  return dst;
}

// The unescaped copy of `size` bytes as a new string (a decoded NUL ends
// it), or NULL. A '%' without two hexadecimal digits behind it inside the
// range stays as it is.
char *Unescape(const char *s, size_t size) {
  // Unescaping only shortens the text, so the input size plus a terminator is enough.
  char *out = static_cast<char *>(malloc(size + 1));
  if (out == NULL) {
    return NULL;
  }
  size_t n = 0;
  for (size_t i = 0; i < size; i++) {
    int hi, lo;
    // The bound is tested first, so no digit is read from beyond the range. In "a%3ab" the digits
    // 3 and a give 0x3A, a colon, and i skips both. In "a%3" the percent sign is kept.
    if (s[i] == '%' && i + 2 < size && (hi = Escape_HexDigitValue(s[i + 1])) >= 0 &&
        (lo = Escape_HexDigitValue(s[i + 2])) >= 0) {
      out[n++] = (char)(hi << 4 | lo);
      i += 2;
    } else {
      out[n++] = s[i];
    }
  }
  out[n] = '\0';
  return out;
}

bool IsSeparator(char c) {
  return c == '\n' || c == '\r' || c == ':';
}

}  // namespace

// The zeroed allocation is already a valid empty dictionary: no error and no pairs.
CryptoError CryptoDict_Create(CryptoDict **dict) {
  *dict = static_cast<CryptoDict *>(calloc(1, sizeof **dict));
  return *dict == NULL ? CRYPTO_ERROR_NOMEM : CRYPTO_ERROR_SUCCESS;
}

void CryptoDict_Free(CryptoDict *dict) {
  if (dict == NULL) {
    return;
  }
  Pair *p = dict->pairs;
  while (p != NULL) {
    // The link has to be read before free(p) makes it invalid.
    Pair *next = p->next;
    Crypto_FreeString(p->name);
    Crypto_FreeString(p->value);
    free(p);
    p = next;
  }
  free(dict);
}

CryptoError CryptoDict_Set(CryptoDict *dict, const char *name, const char *value) {
  if (dict == NULL || name == NULL || value == NULL) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  // The new value is copied before the old one is released, so value may point at the string
  // stored under this same name, for example one returned by CryptoDict_Get.
  char *newValue = CopyString(value, strlen(value));
  if (newValue == NULL) {
    dict->error = TRUE;
    return CRYPTO_ERROR_NOMEM;
  }
  Pair *pair = FindPair(dict, name);
  if (pair != NULL) {
    // Replacing keeps the pair's place in the list, so export order follows the first time a name
    // was set. Pointers to the old value become invalid here.
    Crypto_FreeString(pair->value);
    pair->value = newValue;
    return CRYPTO_ERROR_SUCCESS;
  }
  pair = static_cast<Pair *>(malloc(sizeof *pair));
  char *newName = CopyString(name, strlen(name));
  // Either allocation may have failed; free accepts NULL, so one branch cleans up both cases, and
  // the list has not been touched yet.
  if (pair == NULL || newName == NULL) {
    free(pair);
    free(newName);
    Crypto_FreeString(newValue);
    dict->error = TRUE;
    return CRYPTO_ERROR_NOMEM;
  }
  pair->next = NULL;
  pair->name = newName;
  pair->value = newValue;
  // Following the address of each link treats an empty list like a filled one: tail ends at the
  // link that holds NULL, be it dict->pairs or the last pair's next.
  Pair **tail = &dict->pairs;
  while (*tail != NULL) {
    tail = &(*tail)->next;
  }
  *tail = pair;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoDict_SetUint32(CryptoDict *dict, const char *name, uint32 value) {
  char text[16];
  // The longest value, 4294967295, has ten digits and fits easily.
  snprintf(text, sizeof text, "%lu", (unsigned long)value);
  return CryptoDict_Set(dict, name, text);
}

CryptoError CryptoDict_SetBase64(CryptoDict *dict, const char *name, const void *data,
                                 size_t size) {
  if (dict == NULL) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  // Rejects sizes for which the text length below would overflow size_t and give a buffer that is
  // too small.
  if (size > (SIZE_MAX - 8) / 4 * 3) {
    dict->error = TRUE;
    return CRYPTO_ERROR_NOMEM;
  }
  // Each started group of 3 bytes takes 4 characters, plus the terminator: 10 bytes give 12 / 3 *
  // 4 + 1 = 17.
  size_t textSize = (size + 2) / 3 * 4 + 1;
  char *text = static_cast<char *>(malloc(textSize));
  if (text == NULL) {
    dict->error = TRUE;
    return CRYPTO_ERROR_NOMEM;
  }
  CryptoError err;
  if (!Base64_Encode(static_cast<const uint8 *>(data), size, text, textSize, NULL)) {
    Log("base-64 encoding failed\n");
    err = CRYPTO_ERROR_OPERATION_FAILED;
  } else {
    err = CryptoDict_Set(dict, name, text);
  }
  // The text is the data in another form, so it is released through Crypto_Free, which wipes it,
  // on success and failure alike.
  Crypto_Free(text, textSize);
  return err;
}

// Lets a caller make a run of sets and check once at the end; a later successful set does not
// clear the flag.
Bool CryptoDict_HadSetError(const CryptoDict *dict) {
  return dict->error;
}

// Does not return NULL, even for a NULL dictionary or name. The string belongs to the dictionary
// and lasts until that name is set again or the dictionary is freed.
const char *CryptoDict_Get(const CryptoDict *dict, const char *name) {
  const Pair *pair = dict == NULL || name == NULL ? NULL : FindPair(dict, name);
  return pair == NULL ? CryptoDict_NotFound : pair->value;
}

CryptoError CryptoDict_GetUint32(const CryptoDict *dict, const char *name, uint32 *value) {
  *value = 0;
  const char *text = CryptoDict_Get(dict, name);
  if (text == CryptoDict_NotFound) {
    return CRYPTO_ERROR_NAME_NOT_FOUND;
  }
  // An empty value counts as 0 and succeeds, unlike a missing name.
  if (*text == '\0') {
    return CRYPTO_ERROR_SUCCESS;
  }
  char *end;
  // strtoul sets errno on overflow but does not clear it, so an old ERANGE would look like a
  // failure of this call.
  errno = 0;
  // Base 0 lets the prefix choose: "0x10" is 16, "010" is 8 and "10" is ten.
  unsigned long n = strtoul(text, &end, 0);
  // Numbers wider than 32 bits (negative ones included, which strtoul
  // wraps) are refused rather than cut.
  if (end == text || *end != '\0' || errno == ERANGE || n > 0xFFFFFFFFul) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  *value = (uint32)n;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoDict_GetBase64(const CryptoDict *dict, const char *name, uint8 **data,
                                 size_t *size) {
  *data = NULL;
  *size = 0;
  const char *text = CryptoDict_Get(dict, name);
  if (text == CryptoDict_NotFound) {
    return CRYPTO_ERROR_NAME_NOT_FOUND;
  }
  // Every 4 characters give at most 3 bytes.
  size_t capacity = strlen(text) / 4 * 3 + 3;
  // The extra 3 bytes in the capacity cover a last group shorter than 4 characters and keep the
  // request above zero for an empty value. Eight characters give 8 / 4 * 3 + 3 = 9.
  uint8 *buf = static_cast<uint8 *>(Crypto_Alloc(capacity));
  if (buf == NULL) {
    return CRYPTO_ERROR_NOMEM;
  }
  size_t n = 0;
  // n receives the decoded length, which may be below the capacity; the outputs stay NULL and 0
  // unless this succeeds.
  if (!Base64_Decode(text, buf, capacity, &n)) {
    Log("base-64 decoding failed\n");
    Crypto_Free(buf, capacity);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  *data = buf;
  *size = n;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoDict_Export(const CryptoDict *dict, Bool multiLine, char **text, size_t *size) {
  *text = NULL;
  *size = 0;
  size_t total = 0;
  for (const Pair *p = dict->pairs; p != NULL; p = p->next) {
    // The 2 stands for the equals sign and the separator or line break behind the pair.
    total += EscapedSize(p->name) + EscapedSize(p->value) + 2;
  }
  // On one line the separator stands between pairs only, so the last one is not counted. For a=1
  // and b=2 the total is 7, "a=1:b=2"; with line breaks it is 8. The test for pairs keeps an empty
  // dictionary from going below zero.
  if (!multiLine && dict->pairs != NULL) {
    total--;
  }
  char *buf = static_cast<char *>(malloc(total + 1));
  if (buf == NULL) {
    return CRYPTO_ERROR_NOMEM;
  }
  char *out = buf;
  for (const Pair *p = dict->pairs; p != NULL; p = p->next) {
    out = Escape(out, p->name);
    *out++ = '=';
    out = Escape(out, p->value);
    if (multiLine) {
      *out++ = '\n';
    } else if (p->next != NULL) {
      *out++ = ':';
    }
  }
  *out = '\0';
  *text = buf;
  *size = total;
  return CRYPTO_ERROR_SUCCESS;
}

// Reads both export forms, since colons and line breaks separate fields alike. Pairs are added to
// what the dictionary already holds, a repeated name takes the later value, and a failure keeps
// the pairs set before it. The text need not be terminated.
CryptoError CryptoDict_Import(CryptoDict *dict, const char *text, size_t size) {
  const char *p = text;
  const char *end = text + size;
  while (p < end) {
    if (IsSeparator(*p)) {
      p++;
      continue;
    }
    const char *field = p;
    while (p < end && !IsSeparator(*p)) {
      p++;
    }
    size_t fieldSize = (size_t)(p - field);
    // Only the first equals sign splits the field, so "k=YQ==" yields the value "YQ==" with its
    // padding intact. A field without one is a name with an empty value.
    const char *eq = static_cast<const char *>(memchr(field, '=', fieldSize));
    size_t nameSize = eq == NULL ? fieldSize : (size_t)(eq - field);
    const char *valueStart = eq == NULL ? p : eq + 1;
    char *name = Unescape(field, nameSize);
    char *value = Unescape(valueStart, (size_t)(p - valueStart));
    CryptoError err = CRYPTO_ERROR_NOMEM;
    if (name != NULL && value != NULL) {
      err = CryptoDict_Set(dict, name, value);
    } else {
      // CryptoDict_Set marks its own failures; this covers the case where it was not called.
      dict->error = TRUE;
    }
    Crypto_FreeString(name);
    Crypto_FreeString(value);
    if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
    }
  }
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoDict_CreateAndImport(const char *text, size_t size, CryptoDict **dict) {
  CryptoError err = CryptoDict_Create(dict);
  if (err == CRYPTO_ERROR_SUCCESS) {
    // After a failed import the partly filled dictionary is freed, so the caller receives either a
    // complete one or NULL.
    err = CryptoDict_Import(*dict, text, size);
    if (err != CRYPTO_ERROR_SUCCESS) {
      CryptoDict_Free(*dict);
      *dict = NULL;
    }
  }
  return err;
}

CryptoDictIterator *CryptoDictIterator_Create(const CryptoDict *dict) {
  CryptoDictIterator *iter = static_cast<CryptoDictIterator *>(malloc(sizeof *iter));
  if (iter != NULL) {
    iter->next = dict->pairs;
  }
  return iter;
}

Bool CryptoDictIterator_HasNext(const CryptoDictIterator *iter) {
  return iter->next != NULL;
}

// The strings handed out still belong to the dictionary. At the end both outputs are set to NULL,
// so no stale pair is left in them.
Bool CryptoDictIterator_Next(CryptoDictIterator *iter, const char **name, const char **value) {
  if (iter->next == NULL) {
    *name = NULL;
    *value = NULL;
    return FALSE;
  }
  *name = iter->next->name;
  *value = iter->next->value;
  iter->next = iter->next->next;
  return TRUE;
}

void CryptoDictIterator_Destroy(CryptoDictIterator *iter) {
  // Only the iterator itself is released; the pairs it walked are the dictionary's.
  free(iter);
}
