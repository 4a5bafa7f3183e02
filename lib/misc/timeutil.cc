// Calendar utilities.

#include "timeutil.h"

#include <cstring>
#include <ctime>

#include "panic.h"
#include "util.h"

namespace {

// Gregorian rule: 2024 and 2000 are leap years, but 1900 is not, since it divides by 100 and not
// by 400.
bool IsLeapYear(uint32 year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

uint32 DaysInMonth(uint32 year, uint32 month) {
  static const uint32 kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeapYear(year)) {
    return 29;
  }
  // A month outside 1 to 12 counts as 31 days, which keeps the table index in range.
  return month >= 1 && month <= 12 ? kDays[month - 1] : 31;
}

}  // namespace

void TimeUtil_PopulateWithCurrent(Bool local, TimeUtil_Date *date) {
  time_t now = time(NULL);
  struct tm tm;
  if ((local ? localtime_r(&now, &tm) : gmtime_r(&now, &tm)) == NULL) {
    NOT_IMPLEMENTED();
  }
  // struct tm counts years from 1900 and months from 0, so both are shifted to calendar numbers.
  date->year = (uint32)(tm.tm_year + 1900);
  date->month = (uint32)(tm.tm_mon + 1);
  date->day = (uint32)tm.tm_mday;
  date->hour = (uint32)tm.tm_hour;
  date->minute = (uint32)tm.tm_min;
  date->second = (uint32)tm.tm_sec;
}

// Steps one day at a time, so the cost grows with nDays and the time of day is left alone.
// 2023-01-31 plus 29 reaches 02-01 on the first step, 02-28 on the 28th and 03-01 on the last.
void TimeUtil_DaysAdd(TimeUtil_Date *date, uint32 nDays) {
  for (uint32 i = 0; i < nDays; i++) {
    if (date->day < DaysInMonth(date->year, date->month)) {
      date->day++;
    } else {
      date->day = 1;
      if (date->month < 12) {
        date->month++;
      } else {
        date->month = 1;
        date->year++;
      }
    }
  }
}

Bool TimeUtil_DateLowerThan(const TimeUtil_Date *left, const TimeUtil_Date *right) {
  const uint32 l[] = {left->year, left->month, left->day, left->hour, left->minute, left->second};
  const uint32 r[] = {right->year, right->month,  right->day,
                      right->hour, right->minute, right->second};
  for (size_t i = 0; i < ARRAYSIZE(l); i++) {
    // The first differing field decides, from year down to second; equal dates fall through to
    // FALSE.
    if (l[i] != r[i]) {
      return l[i] < r[i];
    }
  }
  return FALSE;
}

char *TimeUtil_GetTimeFormat(int64 utcTime) {
  time_t t = (time_t)utcTime;
  char buf[64];
  if (ctime_r(&t, buf) == NULL) {
    return NULL;
  }
  // ctime_r ends its text with a newline, which is cut here; the caller frees the returned copy.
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
  // Seconds beyond a signed 32-bit value are clamped to 0x7FFFFFFF and reported as 1, while times
  // before 1970 gave -1 above.
  if (seconds >= 0x80000000ull) {
    *unixTime = {0x7FFFFFFF, 0};
    return 1;
  }
  *unixTime = {(time_t)seconds, (long)(since % 10000000) * 100};
  return 0;
}
