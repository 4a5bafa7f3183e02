// The log file: init, name, safe open, switch, header and rotation.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"
#include "errText.h"
#include "hostinfo.h"
#include "logInt.h"
#include "logLevel.h"
#include "msg.h"
#include "productState.h"
#include "url.h"
#include "util.h"

namespace {

constexpr size_t kPathBufferSize = 1025;
constexpr size_t kCopyChunk = 16384;

// A log file is in use: named and open.
bool HasOpenFile(const LogState *state) {
  // Either half can be missing: a failed rotation keeps the name but has no descriptor, and
  // SwitchToNewFile also handles a descriptor without a name.
  return state->fd >= 0 && state->fileName != NULL;
}

// The message of a file that could not be opened in place of the current
// one (or, at a rotation, again).
void AppendOpenFailed(const char *path) {
  Msg_Append(MSG_MAGIC "(msg.log.switchFailed)Unable to open log file \"%s\". Check your "
                       "configuration to make sure that the path specified for the log file is "
                       "valid, and that you have write privileges in this directory.\n",
             path);
}

// A failed switch: the record keeps its current file, if it has one.
void AppendSwitchFailed(const LogState *state, const char *path) {
  AppendOpenFailed(path);
  if (state->fileName != NULL) {
    Msg_Append(MSG_MAGIC "(msg.log.switchFailedHasOldFile)The current log file is still '%s'.\n",
               state->fileName);
  }
}

// Builds a path by `fmt` in a bounded buffer and expands its variables.
char *ExpandLogPath(const char *fmt, const char *dir, const char *suffix) {
  // The pieces are dir, the fixed name, a "-" only if there is a suffix, and the suffix: "/cfg"
  // and "ui" give "/cfg/tarnex-ui.log", an empty suffix "/cfg/tarnex.log". A path that does not
  // fit panics instead of being cut. The caller frees the result.
  char path[kPathBufferSize];
  const char *sep = suffix[0] != '\0' ? "-" : "";
  int n = snprintf(path, sizeof path, fmt, dir, "/tarnex", sep, suffix);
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

// Moves the current file away as a backup, then opens the same path again and writes a fresh
// header. The rotating flag stays set throughout, because the backup and the header log messages
// of their own.
void Rotate(LogState *state) {
  state->rotating = TRUE;
  if (state->keepOld > 0) {
    LogBackupOldLogs(state->fileName, state->keepOld, state->fastRotation);
  }
  int fd = LogOpenNoSymlinkAttack(state->fileName);
  if (fd < 0) {
    // Logging stops here: there is no current file to name.
    AppendOpenFailed(state->fileName);
    close(state->fd);
    // The name is kept, but HasOpenFile is now false, so a later LogSwitchFile to the same path
    // opens it again instead of taking it as already current.
    state->fd = -1;
  } else {
    // Without backups this reopens the same file and goes on at its end.
    state->logSize = 0;
    if (fd != state->fd) {
      // dup2 puts the new file behind the old descriptor number, so state->fd keeps its value and
      // the old file is closed in the same step.
      dup2(fd, state->fd);
      close(fd);
    }
    LogWriteTagString(state);
  }
  state->rotating = FALSE;
}

// Compares device and inode, so two spellings of one path or two hard links count as the same
// file. A failed fstat counts as different.
bool SameFile(int fd1, int fd2) {
  struct stat st1, st2;
  return fstat(fd1, &st1) == 0 && fstat(fd2, &st2) == 0 && st1.st_dev == st2.st_dev &&
         st1.st_ino == st2.st_ino;
}

// Copies the current file into `newFd` (which names `newPath`).
bool CopyOldLog(const LogState *state, int newFd, const char *newPath) {
  // Without append the old contents of the target are dropped first; with append the copy goes
  // after them.
  if (!state->append && ftruncate(newFd, 0) < 0) {
    Msg_Append(MSG_MAGIC "(msg.log.copyFtruncateFailed)Cannot truncate log file '%s': %s\n",
               newPath, Err_ErrString());
    return false;
  }
  // Reading must begin at the first byte. Moving the offset does not disturb logging, since the
  // descriptor was opened with O_APPEND and writes go to the end anyway.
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
      // A short write does not set errno, so it is reported as a full disk.
      int err = written < 0 ? errno : ENOSPC;
      Msg_Append(MSG_MAGIC "(msg.log.copyWriteFailed)Write error copying data to '%s': %s\n",
                 newPath, Err_Errno2String(err));
      return false;
    }
  }
}

// Steps of a switch to a different file. FALSE after appending the reason.
bool SwitchToNewFile(LogState *state, const char *newPath, Bool isTemp, Bool switchMode) {
  // Past this block an open fd implies a fileName, which the copy and the unlink further down rely
  // on.
  if (state->fd >= 0 && state->fileName == NULL) {
    // Left open by an exit: a new init starts a new file.
    close(state->fd);
    state->fd = -1;
  }
  // Only a switch without append replaces what is at newPath. The backup has to come before the
  // rename, which would overwrite an existing file there.
  bool replace = switchMode && !state->append;
  if (state->keepOld >= 1 && !isTemp && replace) {
    LogBackupOldLogs(newPath, state->keepOld, state->fastRotation);
  }
  // An open descriptor follows its file through a rename, so state->fd stays valid and nothing
  // needs to be copied. If the rename fails, for example across file systems, the code goes on to
  // open and copy.
  if (replace && HasOpenFile(state) && rename(state->fileName, newPath) == 0) {
    return true;
  }
  int newFd = LogOpenNoSymlinkAttack(newPath);
  if (newFd < 0) {
    return false;
  }
  // No file was open, so the new descriptor is adopted as it is. The truncation matters when an
  // old file is still at newPath, as with a temporary log or keepOld 0; its failure is only
  // logged.
  if (state->fd < 0) {
    state->fd = newFd;
    if (replace && ftruncate(state->fd, 0) < 0) {
      Log("LOG failed to truncate %s: %s\n", newPath, Err_ErrString());
    }
    LogWriteTagString(state);
    return true;
  }
  bool removeOld = false;
  if (switchMode) {
    // newPath may be another name of the current file. Copying would then truncate or duplicate
    // the log, and the unlink afterwards would remove one of its names.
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
  // The old file is unlinked only after the copy has succeeded and state->fd refers to the new
  // one. Outside switch mode nothing is copied and the old file stays on disk.
  dup2(newFd, state->fd);
  close(newFd);
  if (removeOld && unlink(state->fileName) < 0) {
    Warning("Failed to unlink log file '%s': %s\n", state->fileName, Err_ErrString());
  }
  return true;
}

}  // namespace

// Stores the settings, then picks and opens the file. A given fileName wins over configKey; with
// neither, the log is initialized without a file. If the file cannot be opened, LogExit undoes the
// init and the result is FALSE.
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
    // The guard has its own block so that the lock is released before LogSwitchFile takes it.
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
  state->rotate = Rotate;

  if (fileName == NULL && configKey == NULL) {
    state->initialized = TRUE;
    return TRUE;
  }
  Bool isTemp = FALSE;
  // Either way path is an allocated string, and LogSwitchFile takes it over: it stores or frees
  // it, so it is not freed here even on failure.
  char *path = fileName != NULL ? Util_SafeStrdup(fileName)
                                : LogComputeFileName(state, configKey, suffix, &isTemp);
  if (!LogSwitchFile(state, path, isTemp, switchMode)) {
    LogExit(state);
    return FALSE;
  }
  state->initialized = TRUE;
  return TRUE;
}

// Tries the configured path, then configDir, then a temporary directory; isTemp becomes TRUE only
// for the last. A configured path is returned without the suffix. The caller owns the result.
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
  // The user and process variables keep logs of different processes in a shared directory apart.
  char *path = ExpandLogPath("%s%s%s%s-$USER-$PID.log", tmpDir, suffix);
  free(tmpDir);
  *isTemp = TRUE;
  return path;
}

// Returns a descriptor open for reading and appending, or -1 after appending one message that
// tells why. The file is created if it does not exist.
int LogOpenNoSymlinkAttack(const char *path) {
  // O_NOFOLLOW: a link planted at the path must not make us create or
  // write its target.
  int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  struct stat fileStat, pathStat;
  if (fd < 0) {
    // errno is saved because the lstat may change it. ELOOP can also come from too many links
    // among the directories, so lstat confirms that the last component itself is a link.
    int err = errno;
    if (err == ELOOP && lstat(path, &pathStat) == 0 && S_ISLNK(pathStat.st_mode)) {
      Msg_Append(MSG_MAGIC "(msg.log.openIsLink)Log file '%s' is a symbolic link.\n", path);
    } else {
      Msg_Append(MSG_MAGIC "(msg.log.openFailed)Cannot open/create log file '%s': %s\n", path,
                 Err_Errno2String(err));
    }
    return -1;
  }
  // The path can be replaced between open and this check. The descriptor is kept only if the path
  // still leads, without a link, to the same device and inode.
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

// Takes ownership of newPath on every return. It must be a separate allocation: state->fileName is
// freed before newPath is stored, so passing that same pointer would leave a dangling name.
Bool LogSwitchFile(LogState *state, char *newPath, Bool isTemp, Bool switchMode) {
  LogLockGuard guard(state);
  // With logging disabled no file is touched, yet the result is TRUE, so an init succeeds.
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
  free(state->fileName);
  state->fileName = newPath;
  URL_SetAppend(URLAPPEND_LOGFILE, newPath);
  state->isTemp = isTemp;
  struct stat st;
  // The size on disk includes text copied, appended to or written as a header, so the count starts
  // from what the file already holds.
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

Bool Log_Init(const char *fileName, const char *configKey, const char *suffix) {
  return Log_InitForApp(fileName, configKey, suffix, ProductState_GetName(),
                        ProductState_GetVersion());
}

Bool Log_InitForApp(const char *fileName, const char *configKey, const char *suffix,
                    const char *appName, const char *appVersion) {
  // With no explicit file name switchMode is on, so a log that is already open moves to the new
  // place. With a name given, the old file is left where it is.
  return Log_InitEx(fileName, configKey, suffix, appName, appVersion,
                    Config_GetBool(TRUE, "logging"), Config_GetBool(FALSE, "log.append"),
                    Config_GetLong(3, "log.keepold"),
                    (uint32)Config_GetLong(1000000, "log.throttleThreshold"),
                    (uint32)Config_GetLong(1000, "log.throttleBytesPerSec"), fileName == NULL,
                    (uint32)Config_GetLong(0, "log.rotateSize"));
}

Bool Log_InitEx(const char *fileName, const char *configKey, const char *suffix,
                const char *appName, const char *appVersion, Bool enable, Bool append, int keepOld,
                uint32 throttleThreshold, uint32 throttleBPS, Bool switchMode, uint32 rotateSize) {
  return LogInitEx(&logState, fileName, configKey, suffix, appName, appVersion, enable, append,
                   keepOld, throttleThreshold, throttleBPS, switchMode, rotateSize);
}

void Log_BackupOldFiles(const char *fileName) {
  // Uses the same key and default as Log_InitForApp, but can be called without an open log, since
  // only the name matters.
  int keepOld = Config_GetLong(3, "log.keepold");
  if (keepOld < 1) {
    return;
  }
  LogBackupOldLogs(fileName, keepOld, Config_GetBool(FALSE, "log.fastRotation"));
}
