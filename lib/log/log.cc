// Log and Warning.

#include "log.h"

#include <cstdio>

namespace {

constexpr size_t kMessageSize = 4096;

struct LogState {
  Bool quietWarning = TRUE;
  LogBasicFunc basicFuncLog = NULL;
  LogBasicFunc basicFuncWarning = NULL;
};

LogState logState;

}  // namespace

void Log(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  if (logState.basicFuncLog != NULL) {
    logState.basicFuncLog(fmt, args);
  }
  va_end(args);
}

void Warning(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  if (logState.basicFuncWarning != NULL) {
    logState.basicFuncWarning(fmt, args);
  } else if (!logState.quietWarning) {
    char buf[kMessageSize];
    vsnprintf(buf, sizeof buf, fmt, args);
    fputs(buf, stderr);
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
