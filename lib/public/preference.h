// Preferences: layered dictionaries read through typed getters.
#ifndef PREFERENCE_H
#define PREFERENCE_H

#include "basicTypes.h"

// The string value of `key` as a new allocation, or a copy of the default.
char *Preference_GetString(const char *defaultValue, const char *key);

// Switches reload polling off; call before Preference_Init.
void Preference_IDontWantPoll(void);
// Loads the preference files; TRUE. (No file is read yet: every getter
// returns its default.)
Bool Preference_Init(void);

#endif
