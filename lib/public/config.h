// Configuration getters. Each takes the default first and the key as a
// printf-style format (the key is cut to 1023 bytes).
//
// No preference file is read yet: every getter answers its default (or a
// value set through configTestHook.h).
#ifndef CONFIG_H
#define CONFIG_H

#include "basicTypes.h"

Bool Config_GetBool(Bool defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);
int32 Config_GetLong(int32 defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);
// 1, 0 or -1.
int Config_GetTriState(int defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);
// The value with "~", "$PID", "$USER" and other variables expanded, as a new
// allocation the caller frees; NULL when the value (default included) is
// NULL or cannot be expanded.
char *Config_GetPathName(const char *defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);

#endif
