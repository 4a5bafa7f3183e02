// Configuration getters: printf-style keys over the preference lookup
// (Config_GetPathName, which expands file names, is the preference store's).

#include "config.h"

#include <cstdarg>
#include <cstdlib>
#include <string>

#include "configInt.h"
#include "preference.h"
#include "str.h"
#include "panic.h"
#include "util.h"

// The key is a printf format, so a literal percent sign in it has to be written as %%. The
// formatted key is a local string, and its c_str() is valid only until this function returns.
Bool Config_GetBool(Bool defaultValue, const char *fmt, ...) {
  CONFIG_FORMAT_KEY(key, fmt);
  return Preference_GetBool(defaultValue, key.c_str());
}

int32 Config_GetLong(int32 defaultValue, const char *fmt, ...) {
  CONFIG_FORMAT_KEY(key, fmt);
  return Preference_GetLong(defaultValue, key.c_str());
}

int Config_GetTriState(int defaultValue, const char *fmt, ...) {
  CONFIG_FORMAT_KEY(key, fmt);
  return Preference_GetTriState(defaultValue, key.c_str());
}

double Config_GetDouble(double defaultValue, const char *fmt, ...) {
  CONFIG_FORMAT_KEY(key, fmt);
  return Preference_GetDouble(defaultValue, key.c_str());
}

char *Config_GetString(const char *defaultValue, const char *fmt, ...) {
  CONFIG_FORMAT_KEY(key, fmt);
  return Preference_GetString(defaultValue, key.c_str());
}

Bool Config_NotSet(const char *fmt, ...) {
  CONFIG_FORMAT_KEY(key, fmt);
  return Preference_NotSet(key.c_str());
}

// None of the setters stores anything: calling one ends in NOT_IMPLEMENTED.
void Config_SetString(const char *, const char *, ...) {
  NOT_IMPLEMENTED();
}

void Config_SetBool(Bool, const char *, ...) {
  NOT_IMPLEMENTED();
}

void Config_SetLong(int32, const char *, ...) {
  NOT_IMPLEMENTED();
}

void Config_SetTriState(int, const char *, ...) {
  NOT_IMPLEMENTED();
}

void Config_SetDouble(double, const char *, ...) {
  NOT_IMPLEMENTED();
}

void Config_SetStringPlain(const char *, const char *, ...) {
  NOT_IMPLEMENTED();
}

void Config_SetBoolPlain(Bool, const char *, ...) {
  NOT_IMPLEMENTED();
}

void Config_SetLongPlain(int32, const char *, ...) {
  NOT_IMPLEMENTED();
}

// There is no return statement, so NOT_IMPLEMENTED must not come back; otherwise the function
// would run off its end without a value.
char *Config_GetStringPlain(const char *, const char *, ...) {
  NOT_IMPLEMENTED();
}

Bool Config_GetBoolPlain(Bool, const char *, ...) {
  NOT_IMPLEMENTED();
}

int32 Config_GetLongPlain(int32, const char *, ...) {
  NOT_IMPLEMENTED();
}

void Config_Set(void *, int, const char *, ...) {
  NOT_IMPLEMENTED();
}

void *Config_Get(const void *, int, const char *, ...) {
  NOT_IMPLEMENTED();
}

// Marked as a call that must not happen at all, and likewise has no value to return.
Bool Config_WriteNoMsg(void) {
  NOT_REACHED();
}

char *Config_GetDataFileKey(void) {
  NOT_REACHED();
}

// The buffer size, terminating zero included, limits how long a key can be. The return copies the
// characters into a std::string, so the local buffer may go away. args is used up by the
// formatting; the caller still has to call va_end and must not read further arguments from it.
std::string ConfigFormatKey(const char *fmt, va_list args) {
  char key[kConfigKeySize];
  Str_Vsnprintf(key, sizeof key, fmt, args);
  return key;
}
