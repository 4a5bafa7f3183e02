// The log file: init, name, safe open, switch, header and writing.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "config.h"
#include "errText.h"
#include "hostinfo.h"
#include "logInt.h"
#include "logLevel.h"
#include "msg.h"
#include "url.h"
#include "util.h"
#include "vthread.h"

namespace {

constexpr size_t kMessageSize = 4096;
constexpr size_t kPathBufferSize = 1025;
constexpr size_t kCopyChunk = 16384;
constexpr uint64 kMicrosPerSecond = 1000000;
constexpr uint64 kSamplePeriod = 5 * kMicrosPerSecond;
// While throttled, the rate is judged over more than 60 seconds instead of 5, so a short lull does
// not switch output back on.
constexpr uint64 kThrottledSamplePeriod = 60 * kMicrosPerSecond;
constexpr size_t kTimeStampMax = 59;
// Long thread names are cut so that stamp and name together stay within this length; the closing
// "| " is not counted.
constexpr size_t kPrefixMax = 62;
constexpr const char *kThrottleMarker = "\n<<< Log Throttled >>>\n";

uint64 HostClock() {
  VmTimeType now;
  Hostinfo_GetTimeOfDay(&now);
  return (uint64)now;
}

// A log file is in use: named and open.
bool HasOpenFile(const LogState *state) {
  return state->fd >= 0 && state->fileName != NULL;
}

void AppendSwitchFailed(const LogState *state, const char *path) {
  Msg_Append(MSG_MAGIC "(msg.log.switchFailed)Unable to open log file \"%s\". Check your "
                       "configuration to make sure that the path specified for the log file is "
                       "valid, and that you have write privileges in this directory.\n",
             path);
  if (state->fileName != NULL) {
    Msg_Append(MSG_MAGIC "(msg.log.switchFailedHasOldFile)The current log file is still '%s'.\n",
               state->fileName);
  }
}

// Builds a path by `fmt` in a bounded buffer and expands its variables.
char *ExpandLogPath(const char *fmt, const char *dir, const char *suffix) {
  char path[kPathBufferSize];
  // The dash appears only with a suffix: directory "/logs" and suffix "0" give
  // "/logs/tarnex-0.log", an empty suffix gives "/logs/tarnex.log".
  const char *sep = suffix[0] != '\0' ? "-" : "";
  int n = snprintf(path, sizeof path, fmt, dir, "/tarnex", sep, suffix);
  // snprintf returns the length it needed, so 1025 or more means the path was cut, and a cut path
  // would name a different file.
  if (n < 0 || (size_t)n >= sizeof path) {
    PANIC_BUFFER_TOO_SMALL(__builtin_return_address(0));
  }
  char *expanded = Util_ExpandString(path);
  if (expanded == NULL) {
    Msg_Reset(TRUE);
    Panic("Cannot get log file name.\n");
  }
  return expanded;
}

// Writes every byte of `iov`, resuming after short and interrupted writes.
// Returns the bytes written.
uint64 WriteAll(int fd, struct iovec *iov, int count) {
  uint64 total = 0;
  while (count > 0) {
    ssize_t n = writev(fd, iov, count);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    size_t left = static_cast<size_t>(n);
    total += left;
    // Skips the pieces written in full, then moves into the partly written one. With pieces of 20
    // and 10 bytes and 25 bytes written, the first is dropped and the second goes on at byte 5
    // with 5 bytes left. The caller's array is changed.
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      iov++;
      count--;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char *>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return total;
}

// Accounts `text` against the throttle; may replace it by the throttle
// marker. TRUE when the text is to be dropped.
bool Throttle(LogState *state, const char **text) {
  bool drop = state->throttled;
  state->bytesLogged += strlen(*text);
  if (state->bytesLogged < state->throttleThreshold) {
    return drop;
  }
  uint64 period = state->throttled ? kThrottledSamplePeriod : kSamplePeriod;
  uint64 now = logClock();
  if (state->lastSampleTime > now) {
    // The clock went back: start a new sample.
    state->lastSampleTime = now;
    state->lastBytesSample = state->bytesLogged;
  } else if (now - state->lastSampleTime > period) {
    // The period test has already ensured more than 5 seconds, so the divisor is at least 5. For
    // example, 1010 bytes in 6 seconds give 168 in whole numbers, above a limit of 100.
    uint64 rate = (state->bytesLogged - state->lastBytesSample) /
                  ((now - state->lastSampleTime) / kMicrosPerSecond);
    // drop was read on entry, so the text that first finds the rate too high is replaced by the
    // marker, and the marker is written. If the log was throttled already, the marker is dropped
    // with the text, which leaves one marker per throttled stretch.
    if (rate > state->throttleBPS) {
      state->throttled = TRUE;
      *text = kThrottleMarker;
    } else if (state->throttled) {
      state->throttled = FALSE;
      drop = false;
    }
    state->lastSampleTime = now;
    state->lastBytesSample = state->bytesLogged;
  }
  return drop;
}

// The time stamp and thread name that open each line.
std::string LinePrefix(const LogState *state) {
  std::string prefix;
  if (state->timeStamp) {
    VmTimeType now;
    Hostinfo_GetTimeOfDay(&now);
    time_t seconds = now / (VmTimeType)kMicrosPerSecond;
    struct tm tm;
    localtime_r(&seconds, &tm);
    char stamp[kTimeStampMax + 1];
    size_t len = strftime(stamp, sizeof stamp, "%b %d %H:%M:%S: ", &tm);
    prefix.assign(stamp, len);
    // The stamp ends in ": ", and those two characters make way for the milliseconds: "12:00:05: "
    // becomes "12:00:05.042: ". A len of 0 means strftime left no usable stamp.
    if (state->millisec && len >= 2) {
      char millis[16];
      snprintf(millis, sizeof millis, ".%03d: ", (int)(now % kMicrosPerSecond / 1000));
      prefix.replace(len - 2, 2, millis);
    }
  }
  if (state->threadName) {
    size_t room = prefix.size() < kPrefixMax ? kPrefixMax - prefix.size() : 0;
    prefix.append(VThread_CurName(), 0, room);
    prefix += "| ";
  }
  return prefix;
}

// Writes `text` line by line; each line that starts in this call gets the
// prefix.
void WriteLines(LogState *state, const char *text) {
  const std::string prefix = LinePrefix(state);
  const char *p = text;
  while (*p != '\0') {
    const char *lineEnd = strchr(p, '\n');
    size_t len = lineEnd != NULL ? (size_t)(lineEnd - p + 1) : strlen(p);
    struct iovec iov[2];
    int count = 0;
    // notBOL carries over between calls: after "a\nb" the next text "c\n" continues the line "b"
    // and must not get a prefix in its middle.
    if (!state->notBOL && !prefix.empty()) {
      iov[count++] = {const_cast<char *>(prefix.data()), prefix.size()};
    }
    iov[count++] = {const_cast<char *>(p), len};
    state->logSize += WriteAll(state->fd, iov, count);
    state->notBOL = p[len - 1] != '\n';
    p += len;
  }
}

void Rotate(LogState *state) {
  // The header written below goes through LogWriteLogFile, which would start another rotation if
  // the header alone exceeded rotateSize; this flag prevents that.
  state->rotating = TRUE;
  if (state->keepOld > 0) {
    LogBackupOldLogs(state->fileName, state->keepOld, state->fastRotation);
  }
  int fd = LogOpenNoSymlinkAttack(state->fileName);
  if (fd < 0) {
    AppendSwitchFailed(state, state->fileName);
    close(state->fd);
    state->fd = -1;
  } else {
    // Without backups this reopens the same file and goes on at its end.
    state->logSize = 0;
    if (fd != state->fd) {
      // dup2 puts the new file behind the old descriptor number and closes the old file, so
      // state->fd stays the same.
      dup2(fd, state->fd);
      close(fd);
    }
    LogWriteTagString(state);
  }
  state->rotating = FALSE;
}

// Two paths can name one file, for example through hard links, so device and inode are compared
// instead of names. A failed fstat counts as different.
bool SameFile(int fd1, int fd2) {
  struct stat st1, st2;
  return fstat(fd1, &st1) == 0 && fstat(fd2, &st2) == 0 && st1.st_dev == st2.st_dev &&
         st1.st_ino == st2.st_ino;
}

// Copies the current file into `newFd` (which names `newPath`).
bool CopyOldLog(const LogState *state, int newFd, const char *newPath) {
  if (!state->append && ftruncate(newFd, 0) < 0) {
    Msg_Append(MSG_MAGIC "(msg.log.copyFtruncateFailed)Cannot truncate log file '%s': %s\n",
               newPath, Err_ErrString());
    return false;
  }
  // Moving the offset does not disturb later logging to this file: it was opened with O_APPEND, so
  // writes still go to the end.
  if (lseek(state->fd, 0, SEEK_SET) < 0) {
    Msg_Append(MSG_MAGIC "(msg.log.copyLseekFailed)Cannot seek to start of file '%s': %s\n",
               state->fileName, Err_ErrString());
    return false;
  }
  char buf[kCopyChunk];
  for (;;) {
    ssize_t n = read(state->fd, buf, sizeof buf);
    if (n == 0) {
      return true;
    }
    if (n < 0) {
      Msg_Append(MSG_MAGIC "(msg.log.copyReadFailed)Read error copying data from '%s': %s\n",
                 state->fileName, Err_ErrString());
      return false;
    }
    ssize_t written = write(newFd, buf, n);
    if (written != n) {
      int err = written < 0 ? errno : ENOSPC;
      Msg_Append(MSG_MAGIC "(msg.log.copyWriteFailed)Write error copying data to '%s': %s\n",
                 newPath, Err_Errno2String(err));
      return false;
    }
  }
}

// Steps of a switch to a different file. FALSE after appending the reason.
bool SwitchToNewFile(LogState *state, const char *newPath, Bool isTemp, Bool switchMode) {
  if (state->fd >= 0 && state->fileName == NULL) {
    // Left open by an exit: a new init starts a new file.
    close(state->fd);
    state->fd = -1;
  }
  bool replace = switchMode && !state->append;
  if (state->keepOld >= 1 && !isTemp && replace) {
    LogBackupOldLogs(newPath, state->keepOld, state->fastRotation);
  }
  // A rename needs no copy and leaves the open descriptor valid. It can fail, for example across
  // file systems, and then the open and copy below do the work.
  if (replace && HasOpenFile(state) && rename(state->fileName, newPath) == 0) {
    return true;
  }
  int newFd = LogOpenNoSymlinkAttack(newPath);
  if (newFd < 0) {
    return false;
  }
  if (state->fd < 0) {
    state->fd = newFd;
    if (replace && ftruncate(state->fd, 0) < 0) {
      Log("LOG failed to truncate %s: %s\n", newPath, Err_ErrString());
    }
    // Only this path writes the header: a switch from an open file either carries the old header
    // over or starts without one.
    LogWriteTagString(state);
    return true;
  }
  bool removeOld = false;
  if (switchMode) {
    // Copying a file into itself would truncate it or double its text, and the later unlink would
    // remove a name of the live log.
    if (SameFile(state->fd, newFd)) {
      close(newFd);
      return true;
    }
    if (!CopyOldLog(state, newFd, newPath)) {
      close(newFd);
      if (unlink(newPath) < 0) {
        Msg_Append(MSG_MAGIC "(msg.log.switchUnlinkFailed)Failed to remove log file '%s': %s\n",
                   newPath, Err_ErrString());
      }
      return false;
    }
    removeOld = true;
  }
  dup2(newFd, state->fd);
  close(newFd);
  // The old name goes last, after its text has been copied; without switchMode the old file stays
  // on disk.
  if (removeOld && unlink(state->fileName) < 0) {
    Warning("Failed to unlink log file '%s': %s\n", state->fileName, Err_ErrString());
  }
  return true;
}

}  // namespace

LogClockFunc logClock = HostClock;

// Sets up a log and opens its file. An explicit fileName wins over configKey, and with both NULL
// the log is initialized without a file. A repeated call frees the old names and lets
// LogSwitchFile move on from the file still open. On failure LogExit clears the state.
Bool LogInitEx(LogState *state, const char *fileName, const char *configKey, const char *suffix,
               const char *appName, const char *appVersion, Bool enable, Bool append, int keepOld,
               uint32 throttleThreshold, uint32 throttleBPS, Bool switchMode, uint32 rotateSize) {
  if (state == &logState) {
    LogLevel_UserExtensionCreate();
  }
  free(state->appName);
  free(state->appVersion);
  state->appName = Util_SafeStrdup(appName);
  state->appVersion = Util_SafeStrdup(appVersion);
  state->keep = Config_GetTriState(-1, "log.keep");
  {
    LogLockGuard guard(state);
    state->enable = enable;
    state->append = append;
    state->timeStamp = Config_GetBool(TRUE, "log.timeStamp");
    state->millisec = Config_GetBool(TRUE, "log.millisec");
    state->threadName = Config_GetBool(TRUE, "log.threadName");
    state->fastRotation = FALSE;
  }
  state->keepOld = keepOld;
  state->throttleThreshold = throttleThreshold;
  state->throttleBPS = throttleBPS;
  state->rotateSize = rotateSize;
  state->rotating = FALSE;

  if (fileName == NULL && configKey == NULL) {
    state->initialized = TRUE;
    return TRUE;
  }
  Bool isTemp = FALSE;
  char *path = fileName != NULL ? Util_SafeStrdup(fileName)
                                : LogComputeFileName(state, configKey, suffix, &isTemp);
  if (!LogSwitchFile(state, path, isTemp, switchMode)) {
    LogExit(state);
    return FALSE;
  }
  state->initialized = TRUE;
  return TRUE;
}

// Leaves fd open. An open fd with a NULL fileName tells SwitchToNewFile to close it at the next
// init; until then, text can still reach the file.
void LogExit(LogState *state) {
  LogLockGuard guard(state);
  state->initialized = FALSE;
  state->rotateSize = 0;
  state->lockFunc = NULL;
  for (char **name : {&state->fileName, &state->configDir, &state->appName, &state->appVersion}) {
    free(*name);
    *name = NULL;
  }
  if (state == &logState) {
    LogLevel_UserExtensionDestroy();
  }
}

// Tries the configured path, then configDir, then the temporary directory. Only the last sets
// isTemp, which lets Log_RemoveFile delete the file when keep is unset; its name carries user and
// process id so that processes sharing the directory do not collide. The caller owns the result.
char *LogComputeFileName(const LogState *state, const char *configKey, const char *suffix,
                         Bool *isTemp) {
  if (suffix == NULL) {
    suffix = "";
  }
  *isTemp = FALSE;
  if (configKey != NULL) {
    char *configured = Config_GetPathName(NULL, "%s", configKey);
    if (configured != NULL) {
      return configured;
    }
  }
  if (state->configDir != NULL) {
    return ExpandLogPath("%s%s%s%s.log", state->configDir, suffix);
  }
  char *tmpDir = Util_GetSafeTmpDir(TRUE);
  if (tmpDir == NULL) {
    Panic("Cannot get temporary directory for log file.\n");
  }
  char *path = ExpandLogPath("%s%s%s%s-$USER-$PID.log", tmpDir, suffix);
  free(tmpDir);
  *isTemp = TRUE;
  return path;
}

int LogOpenNoSymlinkAttack(const char *path) {
  // O_NOFOLLOW: a link planted at the path must not make us create or
  // write its target.
  int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  struct stat fileStat, pathStat;
  if (fd < 0) {
    int err = errno;
    // ELOOP can also come from too many links in the directory part, so lstat checks the last
    // component before the message names it.
    if (err == ELOOP && lstat(path, &pathStat) == 0 && S_ISLNK(pathStat.st_mode)) {
      Msg_Append(MSG_MAGIC "(msg.log.openIsLink)Log file '%s' is a symbolic link.\n", path);
    } else {
      Msg_Append(MSG_MAGIC "(msg.log.openFailed)Cannot open/create log file '%s': %s\n", path,
                 Err_Errno2String(err));
    }
    return -1;
  }
  // The path may have changed since the open, so the descriptor is compared with what the path
  // names now. Any failed check or mismatch falls through to the close below.
  if (fstat(fd, &fileStat) < 0) {
    Msg_Append(MSG_MAGIC "(msg.log.openFstatFailed)Cannot fstat file %s: '%s'\n", path,
               Err_ErrString());
  } else if (lstat(path, &pathStat) < 0) {
    Msg_Append(MSG_MAGIC "(msg.log.openLstatFailed)Cannot stat file %s: '%s'\n", path,
               Err_ErrString());
  } else if (S_ISLNK(pathStat.st_mode)) {
    Msg_Append(MSG_MAGIC "(msg.log.openIsLink)Log file '%s' is a symbolic link.\n", path);
  } else if (fileStat.st_dev != pathStat.st_dev || fileStat.st_ino != pathStat.st_ino) {
    Msg_Append(MSG_MAGIC "(msg.log.openChanged)Log file '%s' has changed.\n", path);
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

// Takes ownership of newPath: it becomes fileName on success and is freed on failure. It is also
// freed when logging is disabled, which counts as success.
Bool LogSwitchFile(LogState *state, char *newPath, Bool isTemp, Bool switchMode) {
  LogLockGuard guard(state);
  if (!state->enable) {
    free(newPath);
    return TRUE;
  }
  bool samePath = HasOpenFile(state) && strcmp(state->fileName, newPath) == 0;
  if (!samePath && !SwitchToNewFile(state, newPath, isTemp, switchMode)) {
    AppendSwitchFailed(state, newPath);
    free(newPath);
    return FALSE;
  }
  // Freed only now, because SwitchToNewFile and the failure message still need the old name.
  free(state->fileName);
  state->fileName = newPath;
  URL_SetAppend(URLAPPEND_LOGFILE, newPath);
  state->isTemp = isTemp;
  struct stat st;
  if (fstat(state->fd, &st) < 0) {
    Log("LOG fstat failed: %s\n", Err_ErrString());
    state->logSize = 0;
  } else {
    state->logSize = st.st_size;
  }
  return TRUE;
}

void LogWriteTagString(LogState *state) {
  LogPrintf(state, "Log for %s pid=%d version=%s build=%s option=%s\n",
            state->appName != NULL ? state->appName : "", (int)getpid(),
            state->appVersion != NULL ? state->appVersion : "", "build-51348", "Release");
  const char *host = Hostinfo_NameGet();
  LogPrintf(state, "Hostname=%s\n", host != NULL ? host : "(Unknown)");
}

void LogVPrintf(LogState *state, const char *fmt, va_list args) {
  char text[kMessageSize];
  vsnprintf(text, sizeof text, fmt, args);
  LogWriteLogFile(state, text);
}

void LogPrintf(LogState *state, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  LogVPrintf(state, fmt, args);
  va_end(args);
}

// Throttles, writes and rotates under one guard. Rotate writes its header through this same method
// while the guard is held, so the guard must allow nesting.
void LogWriteLogFile(LogState *state, const char *text) {
  LogLockGuard guard(state);
  if (!state->enable || state->fd < 0) {
    return;
  }
  if (state->throttleBPS != 0 && Throttle(state, &text)) {
    return;
  }
  WriteLines(state, text);
  // Tested after the write, so the file can pass the limit by the last text: at limit 300, size
  // 295 and 10 more bytes give 305, and then it rotates. fileName is NULL after LogExit, when
  // there is no name to rotate under.
  if (state->rotateSize != 0 && state->logSize > state->rotateSize && !state->rotating &&
      state->fileName != NULL) {
    Rotate(state);
  }
}
