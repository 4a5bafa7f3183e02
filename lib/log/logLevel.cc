// The inert log-level interface.

#include "logLevel.h"

LogLevelState logLevelState;
int8 *logLevelPtr = logLevelState.initialLevels;

void LogLevel_UserExtensionCreate(void) {}

void LogLevel_UserExtensionDestroy(void) {}

LogLevelExtension *LogLevel_ExtensionCreate(void) {
  return NULL;
}

void LogLevel_ExtensionDestroy(void) {}

int LogLevel_LookUpOffset(const char *, const char *) {
  return 0;
}

// Each module and name pair resolves to offset 0, so the result is the address of the first level
// behind logLevelPtr; a negative offset would give NULL.
int8 *LogLevel_LookUpVar(const char *module, const char *name) {
  int offset = LogLevel_LookUpOffset(module, name);
  if (offset < 0) {
    return NULL;
  }
  return logLevelPtr + offset;
}

int LogLevel_Set(const char *, const char *, int) {
  return -1;
}
