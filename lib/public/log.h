// Diagnostic and warning lines, and the optional log file behind them.
//
// Until a log is initialized (the state of the three programs), Log writes
// nothing unless a log handler is registered, and Warning writes nothing
// unless a warning handler is registered or warnings were made audible.
// Log file problems never stop the caller: they become user messages or Log
// lines, and the log keeps its previous file.
#ifndef LOG_H
#define LOG_H

#include "basicTypes.h"
#include "panic.h"

// A diagnostic line: handed to the registered log handler, else formatted
// (longer text is cut to 4095 bytes) and written to the log file when
// logging is enabled and open; otherwise nothing happens.
void Log(const char *fmt, ...) PRINTF_DECL(1, 2);
// A warning line: handed to the registered warning handler, else written to
// the log file as Log does, and to standard error unless warnings are quiet
// (their starting state).
void Warning(const char *fmt, ...) PRINTF_DECL(1, 2);

// Handlers that take over Log and Warning entirely (NULL clears one).
void Log_RegisterBasicFunctions(LogBasicFunc logFunc, LogBasicFunc warningFunc);
void Log_SetQuietWarning(Bool quiet);
Bool Log_GetQuietWarning(void);
// With TRUE the log file is never removed by Log_RemoveFile.
void Log_SetAlwaysKeep(Bool alwaysKeep);
void Log_DisableThrottling(void);
// The current log file path (owned by the log), or NULL.
const char *Log_GetFileName(void);
// Writes reach the file at once; there is nothing to flush.
void Log_Flush(void);
// Writes an already formatted text to the log file (prefixes, throttling
// and rotation apply as for Log).
void Log_WriteLogFile(const char *text);

// Opens the log for the product of this build (name and version of the
// product record). See Log_InitForApp.
[[nodiscard]] Bool Log_Init(const char *fileName, const char *configKey, const char *suffix);
// Opens the log with the settings "logging", "log.append", "log.keepold",
// "log.throttleThreshold", "log.throttleBytesPerSec" and "log.rotateSize";
// an explicit `fileName` is appended to, a computed one replaces the
// previous file (after numbered backups). See Log_InitEx.
[[nodiscard]] Bool Log_InitForApp(const char *fileName, const char *configKey, const char *suffix,
                                  const char *appName, const char *appVersion);
// The full init. The file is `fileName`, else the path setting `configKey`,
// else "<configDir>/tarnex[-suffix].log" when a configuration directory is
// set, else "tarnex[-suffix]-<user>-<pid>.log" in the per-user temporary
// directory. With neither `fileName` nor `configKey` no file is opened and
// nothing will be written. FALSE (after posting user messages) when the file
// cannot be opened; the log is then left uninitialized.
[[nodiscard]] Bool Log_InitEx(const char *fileName, const char *configKey, const char *suffix,
                              const char *appName, const char *appVersion, Bool enable, Bool append,
                              int keepOld, uint32 throttleThreshold, uint32 throttleBPS,
                              Bool switchMode, uint32 rotateSize);
// Directory for the log file when no name is configured (copied; NULL
// clears it).
void Log_SetConfigDir(const char *dir);
// Forgets the file name, configuration directory and application name and
// version, and the initialized mark. The descriptor stays open.
void Log_Exit(void);
// Removes the log file unless it is to be kept (always-keep, "log.keep" set,
// or "log.keep" unset and the file not temporary); `force` removes it
// anyway. TRUE when the file was kept or removed, FALSE when removal failed.
Bool Log_RemoveFile(Bool force);
// Makes numbered backups of `fileName` as the settings "log.keepold" and
// "log.fastRotation" ask.
void Log_BackupOldFiles(const char *fileName);

#endif
