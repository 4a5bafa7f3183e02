// The settings front end and the hook through which the preference store
// answers it. The getters stand low, so that the log, the message buffer
// and the file layer can read settings; the store that loads the preference
// files stands above the dictionary and the file layer and installs its
// lookup when it makes its record or a test value.
#ifndef CONFIG_INT_H
#define CONFIG_INT_H

#include <cstdarg>
#include <string>

#include "basicTypes.h"

// The store's answers (see PreferenceGet and PreferenceNotSet).
struct PreferenceLookup {
  const void *(*get)(const void *defaultValue, int type, const char *key);
  Bool (*notSet)(const char *key);
};

// Installs the store's lookup (NULL removes it).
void PreferenceSetLookup(const PreferenceLookup *lookup);

// The address of the value of `key` for `type` (see Dictionary_Get); the
// default's own address before the store has a record. Valid until the next
// lookup.
const void *PreferenceGet(const void *defaultValue, int type, const char *key);
// TRUE when no layer (nor a test value) defines `key`.
Bool PreferenceNotSet(const char *key);

// Keys longer than this are cut.
constexpr size_t kConfigKeySize = 1024;
// The key of a printf-style getter.
std::string ConfigFormatKey(const char *fmt, va_list args);

#define CONFIG_FORMAT_KEY(key, fmt)      \
  std::string key;                       \
  do {                                   \
    va_list args_;                       \
    va_start(args_, fmt);                \
    (key) = ConfigFormatKey(fmt, args_); \
    va_end(args_);                       \
  } while (0)

#endif
