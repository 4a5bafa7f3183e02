// The log records and the log file machinery shared by the log's sources
// and its tests.
#ifndef LOG_INT_H
#define LOG_INT_H

#include "log.h"

// Called with TRUE before and FALSE after each operation on a record.
typedef void (*LogLockFunc)(Bool lock);

struct LogState;
// Starts a new file when the current one outgrew its rotation size: backups,
// reopening, the header. Installed by the log file's init, which stands above
// the writing code (the log itself stands below everything that logs).
typedef void (*LogRotateFunc)(LogState *state);

// One log: its file, its settings and its throttling and rotation state.
struct LogState {
  int fd = -1;                           // open log file, -1 when none
  Bool quietWarning = TRUE;              // Warning does not echo to stderr
  LogBasicFunc basicFuncLog = NULL;      // takes over Log entirely
  LogBasicFunc basicFuncWarning = NULL;  // takes over Warning entirely
  char *fileName = NULL;                 // current log file path
  char *appName = NULL;                  // for the header
  char *appVersion = NULL;               // for the header
  Bool initialized = FALSE;
  Bool enable = FALSE;      // "logging"
  Bool append = FALSE;      // "log.append"
  Bool timeStamp = FALSE;   // prefix lines with the time
  Bool millisec = FALSE;    // ... including milliseconds
  int keep = 0;             // 1 keep, 0 remove, -1 keep unless temporary
  Bool alwaysKeep = FALSE;  // never remove the file
  Bool isTemp = FALSE;      // file in the per-user temporary directory
  Bool notBOL = FALSE;      // the last byte written was not a line end
  Bool threadName = FALSE;  // prefix lines with the thread name
  int keepOld = 0;          // numbered backups to keep
  int fastRotation = 0;     // backups by renumbering, not shifting
  char *configDir = NULL;   // directory when no name is configured
  LogLockFunc lockFunc = NULL;
  Bool throttled = FALSE;        // output suppressed by throttling
  uint32 throttleThreshold = 0;  // bytes logged before throttling is considered
  uint32 throttleBPS = 0;        // allowed bytes per second; 0: no throttling
  uint64 bytesLogged = 0;        // message bytes offered since init
  uint64 lastSampleTime = 0;     // microseconds of the last throttle sample
  uint64 lastBytesSample = 0;    // bytesLogged at that sample
  uint64 logSize = 0;            // bytes in the current file
  uint64 rotateSize = 0;         // rotate above this size; 0 never
  Bool rotating = FALSE;         // guards rotation against re-entry
  LogRotateFunc rotate = NULL;   // set by LogInitEx
};

// The log of every public operation, and a second one for statistics.
extern LogState logState;
extern LogState statsLogState;

// The clock of throttling, in microseconds; tests replace it.
typedef uint64 (*LogClockFunc)(void);
extern LogClockFunc logClock;

// Holds a record's lock hook for a scope.
class LogLockGuard {
 public:
  explicit LogLockGuard(const LogState *state) : unlock_(state->lockFunc) {
    if (unlock_ != NULL) {
      unlock_(TRUE);
    }
  }
  ~LogLockGuard() {
    if (unlock_ != NULL) {
      unlock_(FALSE);
    }
  }
  LogLockGuard(const LogLockGuard &) = delete;
  LogLockGuard &operator=(const LogLockGuard &) = delete;

 private:
  LogLockFunc unlock_;
};

// The full init of `state` (see Log_InitEx).
Bool LogInitEx(LogState *state, const char *fileName, const char *configKey, const char *suffix,
               const char *appName, const char *appVersion, Bool enable, Bool append, int keepOld,
               uint32 throttleThreshold, uint32 throttleBPS, Bool switchMode, uint32 rotateSize);
// Forgets names and the initialized mark of `state` (see Log_Exit).
void LogExit(LogState *state);
// The configured, configuration-directory or temporary log path (a new
// allocation); *isTemp tells which. Panics when no name can be made.
char *LogComputeFileName(const LogState *state, const char *configKey, const char *suffix,
                         Bool *isTemp);
// Opens `path` for appending, refusing a symbolic link or a path that
// changed under it. -1 after appending a user message.
int LogOpenNoSymlinkAttack(const char *path);
// Makes `newPath` (adopted on success, freed on failure) the log file.
Bool LogSwitchFile(LogState *state, char *newPath, Bool isTemp, Bool switchMode);
// Writes `text` to the file of `state` with line prefixes, throttling and
// rotation.
void LogWriteLogFile(LogState *state, const char *text);
// Formats a message (cut to 4095 bytes) and writes it to the file of `state`.
void LogVPrintf(LogState *state, const char *fmt, va_list args);
void LogPrintf(LogState *state, const char *fmt, ...) PRINTF_DECL(2, 3);
// The "Log for ..." and "Hostname=..." header lines.
void LogWriteTagString(LogState *state);
// Numbered backups of `path`: shifting "-0" ... "-<keepOld-1>", or with
// `fastRotation` the next number after the largest existing one.
void LogBackupOldLogs(const char *path, int keepOld, Bool fastRotation);

#endif
