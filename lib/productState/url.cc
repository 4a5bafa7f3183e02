// Help addresses and the values appended to them.

#include "url.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "productState.h"
#include "str.h"
#include "util.h"

namespace {

// One more than the highest kind, so a kind indexes the arrays directly.
constexpr int kNumAppends = URLAPPEND_CORELOCATION + 1;
constexpr int kTableSize = 64;
constexpr size_t kEncodedSize = 1024;
constexpr const char *kAppendNames[kNumAppends] = {NULL, "logFile", "coreLocation"};
// The address of a topic; the product's version and the topic fill it in.
constexpr const char *kTemplate =
    "https://help.tarnex.invalid/redirect?product=%s&version=%s&id=%u";

struct UrlEntry {
  UrlId id;
  uint32 appendMask;  // bit k: append kind k
};

// Rows not listed are zeroed, so a new topic can take one without a size change.
constexpr UrlEntry kTable[kTableSize] = {
    {URL_ID_DISK_FULL, 0},
    {URL_ID_DISK_LOCKED, 0},
    {URL_ID_DISK_CORRUPT, 0},
    {URL_ID_DISK_NEEDS_REPAIR, 0},
    {URL_ID_ENCRYPTION, 0},
    {URL_ID_PASSWORD, 0},
    {URL_ID_DEVICE_ACCESS, 0},
    {URL_ID_SUPPORT_REQUEST, 1u << URLAPPEND_LOGFILE | 1u << URLAPPEND_CORELOCATION},
    {URL_ID_REMOTE_DISK, 0},
    {URL_ID_PREFERENCES, 0},
};

// Callers must pass a kind that ValidKind accepts, since the index is unchecked here. A value
// starts out absent, which differs from an empty string.
std::optional<std::string> &AppendValue(UrlAppend kind) {
  static std::optional<std::string> values[kNumAppends];
  return values[kind];
}

bool ValidKind(UrlAppend kind) {
  return kind >= URLAPPEND_LOGFILE && kind <= URLAPPEND_CORELOCATION;
}

const UrlEntry *Find(UrlId id) {
  // Rejected before the scan, so that the zeroed rows cannot answer for it.
  if (id == URL_ID_NONE) {
    return NULL;
  }
  for (const UrlEntry &entry : kTable) {
    if (entry.id == id) {
      return &entry;
    }
  }
  return NULL;
}

std::string Encode(const char *text) {
  char encoded[kEncodedSize];
  URL_EncodeURL(text, encoded, sizeof encoded);
  return encoded;
}

}  // namespace

void URL_SetAppend(UrlAppend kind, const char *value) {
  if (!ValidKind(kind)) {
    return;
  }
  // NULL removes the value, while "" is kept and gives "&logFile=" in the address.
  if (value == NULL) {
    AppendValue(kind).reset();
  } else {
    AppendValue(kind) = value;
  }
}

void URL_Destroy(void) {
  URL_SetAppend(URLAPPEND_LOGFILE, NULL);
  URL_SetAppend(URLAPPEND_CORELOCATION, NULL);
}

void URL_EncodeURL(const char *src, char *dst, size_t dstSize) {
  static const char kHex[] = "0123456789abcdef";
  size_t out = 0;
  // Keeps room for a three-byte escape and the terminator, so output is cut only between whole
  // encoded bytes. A dstSize from 1 to 4 yields an empty string, and 0 writes nothing.
  for (const unsigned char *p = (const unsigned char *)src; *p != '\0' && out + 4 < dstSize; p++) {
    unsigned char c = *p;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      dst[out++] = (char)c;
    } else {
      // Two lowercase hex digits follow, high half first: '.' is 0x2e and becomes "%2e".
      dst[out++] = '%';
      dst[out++] = kHex[c >> 4];
      dst[out++] = kHex[c & 0xF];
    }
  }
  if (dstSize > 0) {
    dst[out] = '\0';
  }
}

// The caller frees the result; an id without a table row gives NULL.
char *URL_Get(UrlId id, Bool withAppends) {
  const UrlEntry *entry = Find(id);
  if (entry == NULL) {
    return NULL;
  }
  std::string url = Str_Format(kTemplate, Encode(ProductState_GetName()).c_str(),
                               Encode(ProductState_GetVersion()).c_str(), id);
  if (withAppends) {
    for (int kind = URLAPPEND_LOGFILE; kind < kNumAppends; kind++) {
      const std::optional<std::string> &value = AppendValue((UrlAppend)kind);
      if ((entry->appendMask & (1u << kind)) != 0 && value.has_value()) {
        // The address built so far goes in as an argument, not as part of the format, because its
        // escapes contain '%'.
        url = Str_Format("%1$s&%2$s=%3$s", url.c_str(), Encode(kAppendNames[kind]).c_str(),
                         Encode(value->c_str()).c_str());
      }
    }
  }
  return Util_SafeStrdup(url.c_str());
}
