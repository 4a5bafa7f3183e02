// Test hook: in-memory values that the configuration getters answer before
// any preference file, whether or not the preferences are loaded. A value
// is typed on first use as a file's value is. For unit tests only.
#ifndef CONFIG_TEST_HOOK_H
#define CONFIG_TEST_HOOK_H

#include "basicTypes.h"

// Sets `key` to the text `value` ("TRUE"/"FALSE", a number, a path); NULL
// removes it.
void ConfigTestHook_Set(const char *key, const char *value);
// Removes every value set with ConfigTestHook_Set.
void ConfigTestHook_Clear(void);
// Makes the preferences loaded, with no preference file in any layer (so
// that getters answer without the early-access log line); Preference_Exit
// undoes it.
void ConfigTestHook_LoadNoFiles(void);

#endif
