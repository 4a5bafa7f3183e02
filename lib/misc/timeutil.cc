// Time utilities.

#include "timeutil.h"

#include <cstring>
#include <ctime>

#include "util.h"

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
