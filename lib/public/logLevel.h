// Per-module log levels. The interface is present but inert: no extension
// is ever made, every name resolves to the first of the initial levels, and
// levels cannot be changed.
#ifndef LOG_LEVEL_H
#define LOG_LEVEL_H

#include "basicTypes.h"

struct LogLevelExtension;

struct LogLevelState {
  void *extensionsList;
  int8 initialLevels[256];
  int lastLogLevelOffset;
};

extern LogLevelState logLevelState;
// Points at logLevelState.initialLevels.
extern int8 *logLevelPtr;

void LogLevel_UserExtensionCreate(void);
void LogLevel_UserExtensionDestroy(void);
// NULL: no extension is made.
LogLevelExtension *LogLevel_ExtensionCreate(void);
void LogLevel_ExtensionDestroy(void);
// 0 for every module and name.
int LogLevel_LookUpOffset(const char *module, const char *name);
// The level variable of `name`: logLevelPtr plus its offset (NULL for a
// negative offset).
int8 *LogLevel_LookUpVar(const char *module, const char *name);
// -1: levels cannot be set; nothing changes.
int LogLevel_Set(const char *extension, const char *name, int level);

#endif
