// Configuration getters over the layered preference files (preference.h).
// Each takes the default first and the key as a printf-style format (the
// key is cut to 1023 bytes). The first preference file that defines the key
// answers; without one, or before Preference_Init, the default does.
//
// This build is read-only: the setters and the other accessors below stop
// the program.
#ifndef CONFIG_H
#define CONFIG_H

#include "basicTypes.h"

Bool Config_GetBool(Bool defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);
// 32-bit values, as the files hold them.
int32 Config_GetLong(int32 defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);
// 1, 0 or -1.
int Config_GetTriState(int defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);
double Config_GetDouble(double defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);
// A new copy of the value that the caller frees, or NULL when the value
// (default included) is NULL.
char *Config_GetString(const char *defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);
// The value with "~", "$PID", "$USER" and other variables expanded, as a new
// allocation the caller frees; NULL when the value (default included) is
// NULL or cannot be expanded.
char *Config_GetPathName(const char *defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);
// TRUE when no file defines the key (or before Preference_Init).
Bool Config_NotSet(const char *fmt, ...) PRINTF_DECL(1, 2);

// Read-only build: each of these panics in the not-implemented form.
void Config_SetString(const char *value, const char *fmt, ...) PRINTF_DECL(2, 3);
void Config_SetBool(Bool value, const char *fmt, ...) PRINTF_DECL(2, 3);
void Config_SetLong(int32 value, const char *fmt, ...) PRINTF_DECL(2, 3);
void Config_SetTriState(int value, const char *fmt, ...) PRINTF_DECL(2, 3);
void Config_SetDouble(double value, const char *fmt, ...) PRINTF_DECL(2, 3);
void Config_SetStringPlain(const char *value, const char *fmt, ...) PRINTF_DECL(2, 3);
void Config_SetBoolPlain(Bool value, const char *fmt, ...) PRINTF_DECL(2, 3);
void Config_SetLongPlain(int32 value, const char *fmt, ...) PRINTF_DECL(2, 3);
char *Config_GetStringPlain(const char *defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);
Bool Config_GetBoolPlain(Bool defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);
int32 Config_GetLongPlain(int32 defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);
void Config_Set(void *value, int type, const char *fmt, ...) PRINTF_DECL(3, 4);
void *Config_Get(const void *defaultValue, int type, const char *fmt, ...) PRINTF_DECL(3, 4);
// Each of these panics in the not-reached form.
Bool Config_WriteNoMsg(void);
char *Config_GetDataFileKey(void);

#endif
