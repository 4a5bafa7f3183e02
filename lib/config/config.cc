// Configuration getters.
//
// Preference files are not read yet: values come from the test hook's
// in-memory table, else the getter's default.

#include "config.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "configTestHook.h"
#include "util.h"

namespace {

constexpr size_t kKeySize = 1024;

std::map<std::string, std::string> &Overrides() {
  static std::map<std::string, std::string> overrides;
  return overrides;
}

// The text set for the key that `fmt` and `args` format, or NULL.
const char *Lookup(const char *fmt, va_list args) {
  char key[kKeySize];
  vsnprintf(key, sizeof key, fmt, args);
  auto it = Overrides().find(key);
  return it == Overrides().end() ? NULL : it->second.c_str();
}

// 1 for a true word, 0 for a false one, -1 otherwise.
int ParseBool(const char *text) {
  static const char *const kTrue[] = {"TRUE", "yes", "1"};
  static const char *const kFalse[] = {"FALSE", "no", "0"};
  for (const char *word : kTrue) {
    if (strcasecmp(text, word) == 0) {
      return 1;
    }
  }
  for (const char *word : kFalse) {
    if (strcasecmp(text, word) == 0) {
      return 0;
    }
  }
  return -1;
}

}  // namespace

void ConfigTestHook_Set(const char *key, const char *value) {
  if (value == NULL) {
    Overrides().erase(key);
  } else {
    Overrides()[key] = value;
  }
}

void ConfigTestHook_Clear(void) {
  Overrides().clear();
}

Bool Config_GetBool(Bool defaultValue, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const char *text = Lookup(fmt, args);
  va_end(args);
  int value = text == NULL ? -1 : ParseBool(text);
  return value < 0 ? defaultValue : (Bool)value;
}

int32 Config_GetLong(int32 defaultValue, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const char *text = Lookup(fmt, args);
  va_end(args);
  if (text == NULL) {
    return defaultValue;
  }
  char *end;
  long value = strtol(text, &end, 0);
  return end == text || *end != '\0' ? defaultValue : (int32)value;
}

int Config_GetTriState(int defaultValue, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const char *text = Lookup(fmt, args);
  va_end(args);
  if (text == NULL) {
    return defaultValue;
  }
  int value = ParseBool(text);
  return value < 0 ? -1 : value;
}

char *Config_GetPathName(const char *defaultValue, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const char *text = Lookup(fmt, args);
  va_end(args);
  if (text == NULL) {
    text = defaultValue;
  }
  return text == NULL ? NULL : Util_ExpandString(text);
}
