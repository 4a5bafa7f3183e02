// Diagnostic and warning lines, and the optional log file behind them.
#ifndef LOG_H
#define LOG_H

#include "basicTypes.h"
#include "panic.h"

// A diagnostic line: handed to the registered log handler, else written to
// the log file when logging is enabled and open; otherwise nothing happens.
void Log(const char *fmt, ...) PRINTF_DECL(1, 2);
// A warning line: as Log, and also on standard error unless warnings are
// quiet (their starting state).
void Warning(const char *fmt, ...) PRINTF_DECL(1, 2);

void Log_RegisterBasicFunctions(LogBasicFunc logFunc, LogBasicFunc warningFunc);
void Log_SetQuietWarning(Bool quiet);
Bool Log_GetQuietWarning(void);

#endif
