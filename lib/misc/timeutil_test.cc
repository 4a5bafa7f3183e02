/*
 * Checks the calendar helpers against fixed dates and the system clock, and the help address
 * functions against literal strings. The date cases sit on boundaries such as leap days, year ends
 * and the limits of the NT time conversion. The address test sets a process-wide append value, so
 * it has to clear it again with URL_Destroy at the end.
 */
#include "timeutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "url.h"

namespace {

TEST(TimeUtilTest, DaysAdd) {
  struct Case {
    TimeUtil_Date from;
    uint32 days;
    TimeUtil_Date to;
  } cases[] = {
      {{2000, 2, 28, 1, 2, 3}, 1, {2000, 2, 29, 1, 2, 3}},
      {{1900, 2, 28, 0, 0, 0}, 1, {1900, 3, 1, 0, 0, 0}},
      {{1999, 12, 31, 0, 0, 0}, 1, {2000, 1, 1, 0, 0, 0}},
      {{2023, 1, 31, 0, 0, 0}, 29, {2023, 3, 1, 0, 0, 0}},
      {{2024, 1, 1, 0, 0, 0}, 366, {2025, 1, 1, 0, 0, 0}},
      {{2024, 5, 5, 0, 0, 0}, 0, {2024, 5, 5, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    TimeUtil_Date d = c.from;
    TimeUtil_DaysAdd(&d, c.days);
    EXPECT_EQ(d.year, c.to.year);
    EXPECT_EQ(d.month, c.to.month);
    EXPECT_EQ(d.day, c.to.day);
    EXPECT_EQ(d.hour, c.to.hour);
  }
}

TEST(TimeUtilTest, DateLowerThanComparesFieldsInOrder) {
  TimeUtil_Date a = {2020, 5, 5, 10, 0, 0};
  TimeUtil_Date b = a;
  EXPECT_FALSE(TimeUtil_DateLowerThan(&a, &b));
  b.second = 1;
  EXPECT_TRUE(TimeUtil_DateLowerThan(&a, &b));
  b = a;
  // An earlier year must win even though the month is now later, 12 against 5.
  b.year = 2019;
  b.month = 12;
  EXPECT_FALSE(TimeUtil_DateLowerThan(&a, &b));
  EXPECT_TRUE(TimeUtil_DateLowerThan(&b, &a));
}

TEST(TimeUtilTest, CurrentTime) {
  time_t now = time(NULL);
  struct tm tm;
  gmtime_r(&now, &tm);
  TimeUtil_Date d;
  TimeUtil_PopulateWithCurrent(FALSE, &d);
  EXPECT_EQ(d.year, (uint32)(tm.tm_year + 1900));
  EXPECT_GE(d.month, 1u);
  EXPECT_LE(d.month, 12u);
}

TEST(TimeUtilTest, NtTime) {
  struct timespec ts;
  EXPECT_EQ(TimeUtil_NtTimeToUnixTime(&ts, 116444736000000000ull - 1), -1);
  EXPECT_EQ(ts.tv_sec, 0);
  // 15 units of 100 ns past the epoch are 0 seconds and 1500 ns.
  EXPECT_EQ(TimeUtil_NtTimeToUnixTime(&ts, 116444736000000000ull + 15), 0);
  EXPECT_EQ(ts.tv_nsec, 1500);
  // 0x80000000 seconds is the first value that no longer fits, so the result is clamped.
  EXPECT_EQ(TimeUtil_NtTimeToUnixTime(&ts, 116444736000000000ull + 0x80000000ull * 10000000), 1);
  EXPECT_EQ(ts.tv_sec, 0x7FFFFFFF);
}

TEST(UrlTest, EncodeAndAppends) {
  char out[32];
  URL_EncodeURL(" a/Z9", out, sizeof out);
  EXPECT_STREQ(out, "%20a%2fZ9");
  char small[8];
  URL_EncodeURL("abcdefgh", small, sizeof small);
  EXPECT_STREQ(small, "abcd");
  EXPECT_EQ(URL_Get(0, TRUE), nullptr);
  EXPECT_EQ(URL_Get(63, TRUE), nullptr);
  URL_SetAppend(URLAPPEND_LOGFILE, "/tmp/a log");
  char *plain = URL_Get(URL_ID_DISK_FULL, TRUE);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(std::string(plain).find("logFile"), std::string::npos);
  char *support = URL_Get(URL_ID_SUPPORT_REQUEST, TRUE);
  ASSERT_NE(support, nullptr);
  // The support address matches the plain one except that its last character becomes 8, followed
  // by the encoded log file name.
  EXPECT_EQ(std::string(support), std::string(plain).substr(0, std::string(plain).size() - 1) +
                                      "8&logFile=%2ftmp%2fa%20log");
  free(support);
  support = URL_Get(URL_ID_SUPPORT_REQUEST, FALSE);
  EXPECT_EQ(std::string(support).find("&logFile"), std::string::npos);
  free(support);
  free(plain);
  URL_Destroy();
}

}  // namespace
