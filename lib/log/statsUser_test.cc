// The printed form of statistics counters.

#include "statsUser.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

std::string printed;

// Appends each formatted line, so the order of the lines is checked along with their text.
void Collect(const char *fmt, ...) {
  char line[256];
  va_list args;
  va_start(args, fmt);
  vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  printed += line;
}

// Holds one name more than the blocks have counters; "demo_Last" has index 2, beyond their size of
// 2, and is not printed.
const char *const kNames[] = {"demo_reads", "demo_writes", "demo_Last"};

TEST(StatsUserTest, NonZeroCountersOfTheBlockThenOfEachInstance) {
  // One value is zero in the block and one in the first instance, and both lines are missing
  // below. The -2 is printed, since only zero is skipped.
  int32 counters[] = {5, 0};
  int32 first[] = {0, 7};
  int32 second[] = {-2, 3};
  StatsUserBlock inst2 = {"disk2", 2, second, NULL};
  StatsUserBlock inst1 = {"disk1", 2, first, &inst2};
  StatsUserBlock block = {"demo", 2, counters, &inst1};
  printed.clear();
  StatsUser_Log(&block, kNames, 9, Collect);
  EXPECT_EQ(printed, "STAT 9 demo_reads                          5\n"
                     "STATINST 9 demo:disk1                demo_writes              7\n"
                     "STATINST 9 demo:disk2                demo_reads              -2\n"
                     "STATINST 9 demo:disk2                demo_writes              3\n");
}

TEST(StatsUserTest, BlockWithoutCountersPrintsNothing) {
  const char *const names[] = {"demo_Last"};
  int32 instCounters[] = {4};
  StatsUserBlock inst = {"disk1", 1, instCounters, NULL};
  // Size 0 returns before the NULL counters are read, and the instance's 4 stays unprinted too.
  StatsUserBlock block = {"demo", 0, NULL, &inst};
  printed.clear();
  StatsUser_Log(&block, names, 1, Collect);
  StatsUser_Log(NULL, names, 1, Collect);
  EXPECT_EQ(printed, "");
}

}  // namespace
