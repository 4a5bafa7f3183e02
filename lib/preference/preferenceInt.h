// The preference record, for the store and its tests.
#ifndef PREFERENCE_INT_H
#define PREFERENCE_INT_H

#include "dictionary.h"
#include "preference.h"

// The process-wide record, or NULL.
extern Preference *preference;

// For tests, between Preference_IDontWantPoll and Preference_Init: the file
// of one layer, in place of its usual path.
void PreferenceSetFileName(PreferenceDictionary index, const char *path);

#endif
