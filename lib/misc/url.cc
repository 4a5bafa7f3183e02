// Help addresses: the values appended to them.

#include "url.h"

#include <optional>
#include <string>

namespace {

constexpr int kNumAppends = URLAPPEND_CORELOCATION + 1;

// Hands out a reference into process-wide storage without a range check, so callers test the kind
// with ValidKind first.
std::optional<std::string> &AppendValue(UrlAppend kind) {
  static std::optional<std::string> values[kNumAppends];
  return values[kind];
}

bool ValidKind(UrlAppend kind) {
  return kind >= URLAPPEND_LOGFILE && kind <= URLAPPEND_CORELOCATION;
}

}  // namespace

void URL_SetAppend(UrlAppend kind, const char *value) {
  if (!ValidKind(kind)) {
    return;
  }
  // NULL removes the value, whereas an empty string is stored as a value that is present.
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
