// Writing to the log file: line prefixes, throttling, and rotation through
// the hook that the log file's init installs.

#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "logInt.h"
#include "logLevel.h"
#include "vthread.h"

namespace {

constexpr size_t kMessageSize = 4096;
constexpr uint64 kMicrosPerSecond = 1000000;
constexpr uint64 kSamplePeriod = 5 * kMicrosPerSecond;
constexpr uint64 kThrottledSamplePeriod = 60 * kMicrosPerSecond;
constexpr size_t kTimeStampMax = 59;
constexpr size_t kPrefixMax = 62;
constexpr const char *kThrottleMarker = "\n<<< Log Throttled >>>\n";

// The wall clock in microseconds. The log reads the host clock itself: the
// host services stand above the log and write to it.
uint64 HostClock() {
  struct timeval tv;
  if (gettimeofday(&tv, NULL) != 0) {
    Panic("gettimeofday failed!\n");
  }
  return (uint64)tv.tv_sec * kMicrosPerSecond + tv.tv_usec;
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
// marker. TRUE when the text is to be dropped, which never happens before
// the threshold is reached (even while `throttled` is left set by an
// earlier init with a lower threshold).
bool Throttle(LogState *state, const char **text) {
  bool drop = state->throttled;
  state->bytesLogged += strlen(*text);
  if (state->bytesLogged < state->throttleThreshold) {
    return false;
  }
  uint64 period = state->throttled ? kThrottledSamplePeriod : kSamplePeriod;
  uint64 now = logClock();
  if (state->lastSampleTime > now) {
    // The clock went back: start a new sample.
    state->lastSampleTime = now;
    state->lastBytesSample = state->bytesLogged;
  } else if (now - state->lastSampleTime > period) {
    uint64 rate = (state->bytesLogged - state->lastBytesSample) /
                  ((now - state->lastSampleTime) / kMicrosPerSecond);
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
    int64 now = (int64)HostClock();
    time_t seconds = now / (int64)kMicrosPerSecond;
    struct tm tm;
    localtime_r(&seconds, &tm);
    char stamp[kTimeStampMax + 1];
    size_t len = strftime(stamp, sizeof stamp, "%b %d %H:%M:%S: ", &tm);
    prefix.assign(stamp, len);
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
    if (!state->notBOL && !prefix.empty()) {
      iov[count++] = {const_cast<char *>(prefix.data()), prefix.size()};
    }
    iov[count++] = {const_cast<char *>(p), len};
    state->logSize += WriteAll(state->fd, iov, count);
    state->notBOL = p[len - 1] != '\n';
    p += len;
  }
}

}  // namespace

LogClockFunc logClock = HostClock;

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

void LogWriteLogFile(LogState *state, const char *text) {
  LogLockGuard guard(state);
  if (!state->enable || state->fd < 0) {
    return;
  }
  if (state->throttleBPS != 0 && Throttle(state, &text)) {
    return;
  }
  WriteLines(state, text);
  if (state->rotateSize != 0 && state->logSize > state->rotateSize && !state->rotating &&
      state->fileName != NULL && state->rotate != NULL) {
    state->rotate(state);
  }
}
