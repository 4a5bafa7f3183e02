// Preferences: layered dictionaries read through typed getters.
#ifndef PREFERENCE_H
#define PREFERENCE_H

#include "basicTypes.h"

// The string value of `key` as a new allocation, or a copy of the default.
char *Preference_GetString(const char *defaultValue, const char *key);

#endif
