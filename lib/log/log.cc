// Log, Warning and the public operations on the log that need no file
// set-up (opening the file is the log file module's: lib/logFile).

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "logInt.h"
#include "logLevel.h"

LogState logState;
LogState statsLogState;

// A registered log function takes over completely, even while logging is disabled; otherwise the
// text goes to the main log's file.
void Log(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  if (logState.basicFuncLog != NULL) {
    logState.basicFuncLog(fmt, args);
  } else if (logState.enable) {
    LogVPrintf(&logState, fmt, args);
  }
  va_end(args);
}

void Warning(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  if (logState.basicFuncWarning != NULL) {
    logState.basicFuncWarning(fmt, args);
  } else {
    char text[4096];
    vsnprintf(text, sizeof text, fmt, args);
    // Without an open file this call does nothing, but stderr still shows the warning unless
    // quietWarning is set.
    LogWriteLogFile(&logState, text);
    if (!logState.quietWarning) {
      fputs(text, stderr);
    }
  }
  va_end(args);
}

void Log_RegisterBasicFunctions(LogBasicFunc logFunc, LogBasicFunc warningFunc) {
  logState.basicFuncLog = logFunc;
  logState.basicFuncWarning = warningFunc;
}

void Log_SetQuietWarning(Bool quiet) {
  logState.quietWarning = quiet;
}

Bool Log_GetQuietWarning(void) {
  return logState.quietWarning;
}

void Log_SetAlwaysKeep(Bool alwaysKeep) {
  logState.alwaysKeep = alwaysKeep;
}

// Zero makes LogWriteLogFile skip the rate check; the next LogInitEx stores a limit again.
void Log_DisableThrottling(void) {
  logState.throttleBPS = 0;
}

// The pointer is the log's own string. A switch, Log_RemoveFile or LogExit frees it, so callers
// must not hold on to it.
const char *Log_GetFileName(void) {
  return logState.fileName;
}

void Log_Flush(void) {}

void Log_WriteLogFile(const char *text) {
  LogWriteLogFile(&logState, text);
}

void Log_SetConfigDir(const char *dir) {
  LogLockGuard guard(&logState);
  free(logState.configDir);
  logState.configDir = NULL;
  if (dir != NULL) {
    logState.configDir = strdup(dir);
    VERIFY_MEM_ALLOC(logState.configDir);
  }
}

void Log_Exit(void) {
  LogExit(&logState);
}

Bool Log_RemoveFile(Bool force) {
  LogLockGuard guard(&logState);
  if (!logState.initialized) {
    Log("LOG trying to remove log file when not initialized.\n");
    return TRUE;
  }
  if (logState.fileName == NULL) {
    return TRUE;  // initialized without a file: nothing to remove
  }
  // Without force the file stays if alwaysKeep is set, if keep is 1 or more, or if keep is unset
  // (-1) and the file is not temporary. Keeping it counts as success.
  if (!force &&
      (logState.alwaysKeep || logState.keep >= 1 || (logState.keep < 0 && !logState.isTemp))) {
    return TRUE;
  }
  // Must come before the close, because LogWriteLogFile drops the text once fd is -1.
  Log("LOG removing %s.\n", logState.fileName);
  if (logState.fd >= 0) {
    close(logState.fd);
    logState.fd = -1;
  }
  Bool removed = unlink(logState.fileName) == 0;
  free(logState.fileName);
  logState.fileName = NULL;
  return removed;
}
