// Stand-ins for host services, preferences, questions and time functions
// that the file utilities call, until their own modules provide them. They
// do the simple thing only.

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "basicTypes.h"
#include "msg.h"
#include "util.h"

char *Util_ExpandString(const char *fileName);
char *Preference_GetString(const char *defaultValue, const char *key);
int Msg_Question(const char *const buttons[], int defaultAnswer, const char *idFmt, ...)
    PRINTF_DECL(3, 4);
char *TimeUtil_GetTimeFormat(int64 utcTime);
int TimeUtil_NtTimeToUnixTime(struct timespec *unixTime, uint64 ntTime);

namespace {

std::string ExpandVariable(const std::string &name) {
  const char *value = getenv(name.c_str());
  if (value != NULL) {
    return value;
  }
  if (strcasecmp(name.c_str(), "PID") == 0) {
    return std::to_string(getpid());
  }
  if (strcasecmp(name.c_str(), "USER") == 0) {
    struct passwd *pw = getpwuid(getuid());
    return pw != NULL ? pw->pw_name : "unknown";
  }
  return "";
}

}  // namespace

// "~", "~/x", "~user/x" and "$NAME" (with $PID and $USER when unset).
char *Util_ExpandString(const char *fileName) {
  if (fileName == NULL) {
    return NULL;
  }
  std::string in(fileName);
  std::string out;
  size_t i = 0;
  if (!in.empty() && in[0] == '~') {
    size_t slash = in.find('/');
    std::string user = in.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const char *home = NULL;
    if (user.empty()) {
      home = getenv("HOME");
    } else {
      struct passwd *pw = getpwnam(user.c_str());
      home = pw != NULL ? pw->pw_dir : NULL;
    }
    if (home != NULL) {
      out = home;
      i = slash == std::string::npos ? in.size() : slash;
    }
  }
  while (i < in.size()) {
    if (in[i] != '$') {
      out += in[i++];
      continue;
    }
    size_t end = i + 1;
    while (end < in.size() && (isalnum((unsigned char)in[end]) || in[end] == '_')) {
      end++;
    }
    if (end == i + 1) {
      out += '$';
    } else {
      out += ExpandVariable(in.substr(i + 1, end - i - 1));
    }
    i = end;
  }
  return Util_SafeStrdup(out.c_str());
}

// No preference files are read yet: every key has its default.
char *Preference_GetString(const char *defaultValue, const char *) {
  return Util_SafeStrdup(defaultValue);
}

// No one is asked yet: the message is kept and the default answer given.
int Msg_Question(const char *const[], int defaultAnswer, const char *idFmt, ...) {
  va_list args;
  va_start(args, idFmt);
  char text[4096];
  vsnprintf(text, sizeof text, idFmt, args);
  va_end(args);
  // Keep the message's ID with its text in the pending messages.
  std::string id;
  const char *body = text;
  if (strncmp(text, MSG_MAGIC "(", MSG_MAGIC_LEN + 1) == 0 && strchr(text, ')') != NULL) {
    const char *close = strchr(text, ')');
    id.assign(text + MSG_MAGIC_LEN + 1, close - text - MSG_MAGIC_LEN - 1);
    body = close + 1;
  }
  Msg_Append((MSG_MAGIC "(" + id + ")%s").c_str(), body);
  return defaultAnswer;
}

char *TimeUtil_GetTimeFormat(int64 utcTime) {
  time_t t = (time_t)utcTime;
  char buf[64];
  if (ctime_r(&t, buf) == NULL) {
    return NULL;
  }
  buf[strcspn(buf, "\n")] = '\0';
  return Util_SafeStrdup(buf);
}

int TimeUtil_NtTimeToUnixTime(struct timespec *unixTime, uint64 ntTime) {
  const uint64 kEpoch = 116444736000000000ull;  // 1970-01-01 in 100-ns units since 1601
  if (ntTime < kEpoch) {
    *unixTime = {0, 0};
    return -1;
  }
  uint64 since = ntTime - kEpoch;
  uint64 seconds = since / 10000000;
  if (seconds >= 0x80000000ull) {
    *unixTime = {0x7FFFFFFF, 0};
    return 1;
  }
  *unixTime = {(time_t)seconds, (long)(since % 10000000) * 100};
  return 0;
}
