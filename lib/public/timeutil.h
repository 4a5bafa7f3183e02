// Time utilities.
#ifndef TIMEUTIL_H
#define TIMEUTIL_H

#include <ctime>

#include "basicTypes.h"

// The local time of `utcTime` (seconds since 1970) in the host's usual text
// form, as a new allocation; NULL on failure.
char *TimeUtil_GetTimeFormat(int64 utcTime);
// Converts 100-nanosecond units since 1601 to a Unix time: 0 on success, -1
// for a time before 1970 (zero stored), 1 for one past the 32-bit range
// (the largest value stored).
int TimeUtil_NtTimeToUnixTime(struct timespec *unixTime, uint64 ntTime);

#endif
