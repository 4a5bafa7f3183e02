// The preference record and lookup, shared by the getters.
#ifndef PREFERENCE_INT_H
#define PREFERENCE_INT_H

#include "dictionary.h"
#include "preference.h"

// The process-wide record, or NULL.
extern Preference *preference;

// The address of the value of `key` for `type` (see Dictionary_Get); the
// default's own address before init. Valid until the next lookup.
const void *PreferenceGet(const void *defaultValue, int type, const char *key);
// TRUE when no layer (nor a test value) defines `key`.
Bool PreferenceNotSet(const char *key);

// For tests, between Preference_IDontWantPoll and Preference_Init: the file
// of one layer, in place of its usual path.
void PreferenceSetFileName(PreferenceDictionary index, const char *path);

#endif
