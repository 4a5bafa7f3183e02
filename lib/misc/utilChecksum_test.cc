/*
 * Pins the exact values of the XOR checksum for whole words and for tails of one to three bytes.
 * The expected words assume a little-endian host.
 */
#include <gtest/gtest.h>

#include "util.h"

namespace {

TEST(UtilChecksumTest, WholeWordsAndTailBytes) {
  const uint8 buf[7] = {0x01, 0x02, 0x03, 0x04, 0x10, 0x20, 0x30};
  EXPECT_EQ(Util_Checksum(buf, 0), 0u);
  EXPECT_EQ(Util_Checksum(buf, 4), 0x04030201u);
  EXPECT_EQ(Util_Checksum(buf, 5), 0x04030201u ^ 0x10000000u);
  EXPECT_EQ(Util_Checksum(buf, 6), 0x04030201u ^ 0x20100000u);
  EXPECT_EQ(Util_Checksum(buf, 7), 0x04030201u ^ (0x10000000u | 0x2000u | 0x300000u));
  const uint8 twice[8] = {1, 2, 3, 4, 1, 2, 3, 4};
  // Two equal words cancel each other under XOR.
  EXPECT_EQ(Util_Checksum(twice, 8), 0u);
}

}  // namespace
