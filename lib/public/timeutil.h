// Calendar utilities.
#ifndef TIMEUTIL_H
#define TIMEUTIL_H

#include <ctime>

#include "basicTypes.h"

struct TimeUtil_Date {
  uint32 year;
  uint32 month;  // 1-12
  uint32 day;
  uint32 hour;
  uint32 minute;
  uint32 second;
};

// The current time, local or UTC.
void TimeUtil_PopulateWithCurrent(Bool local, TimeUtil_Date *date);
// Adds `nDays` days (Gregorian calendar).
void TimeUtil_DaysAdd(TimeUtil_Date *date, uint32 nDays);
// TRUE when `left` is earlier than `right`.
Bool TimeUtil_DateLowerThan(const TimeUtil_Date *left, const TimeUtil_Date *right);
// The local time of `utcTime` (seconds since 1970) in the host's usual text
// form, as a new allocation; NULL on failure.
char *TimeUtil_GetTimeFormat(int64 utcTime);
// Converts 100-nanosecond units since 1601 to a Unix time: 0 on success, -1
// for a time before 1970 (zero stored), 1 for one past the 32-bit range
// (the largest value stored).
int TimeUtil_NtTimeToUnixTime(struct timespec *unixTime, uint64 ntTime);

#endif
