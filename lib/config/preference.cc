// Preference getters.
//
// No preference file is read yet: every key has its default.

#include "preference.h"

#include "util.h"

char *Preference_GetString(const char *defaultValue, const char *) {
  return Util_SafeStrdup(defaultValue);
}

// Nothing polls for changed preference files yet.
void Preference_IDontWantPoll(void) {}

Bool Preference_Init(void) {
  return TRUE;
}
