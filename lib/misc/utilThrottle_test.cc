/*
 * Checks the throttle on both sides of each change of rate: from every event to every hundredth,
 * then every ten thousandth, then every millionth, including a count above the signed 32-bit
 * range.
 */
#include <gtest/gtest.h>

#include "util.h"

namespace {

TEST(UtilThrottleTest, LogsEveryEarlyOccurrenceThenFewerAndFewer) {
  const struct {
    uint32 count;
    Bool want;
  } cases[] = {
      {0, TRUE},       {99, TRUE},       {100, TRUE},     {101, FALSE},     {200, TRUE},
      {9999, FALSE},   {10000, TRUE},    {10100, FALSE},  {20000, TRUE},    {999999, FALSE},
      {1000000, TRUE}, {1010000, FALSE}, {2000000, TRUE}, {2000100, FALSE}, {4000000000u, TRUE},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Util_Throttle(c.count), c.want) << c.count;
  }
}

}  // namespace
