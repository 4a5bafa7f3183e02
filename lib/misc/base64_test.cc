#include "base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string Encode(const std::string &in) {
  char out[64];
  size_t len = 99;
  if (!Base64_Encode((const uint8 *)in.data(), in.size(), out, sizeof out, &len)) {
    return "<fail>";
  }
  EXPECT_EQ(len, strlen(out));
  return out;
}

std::string Decode(const char *in) {
  uint8 out[64];
  size_t len = 99;
  if (!Base64_Decode(in, out, sizeof out, &len)) {
    EXPECT_EQ(len, 0u);
    return "<fail>";
  }
  return std::string((const char *)out, len);
}

TEST(Base64Test, EncodesWithPadding) {
  EXPECT_EQ(Encode(""), "");
  EXPECT_EQ(Encode("a"), "YQ==");
  EXPECT_EQ(Encode("ab"), "YWI=");
  EXPECT_EQ(Encode("abc"), "YWJj");
  EXPECT_EQ(Encode("\xFF\xFE\xFD\xFC"), "//79/A==");
}

TEST(Base64Test, EncodeIntoTooSmallBufferFails) {
  char out[4];
  size_t len = 99;
  EXPECT_FALSE(Base64_Encode((const uint8 *)"abc", 3, out, sizeof out, &len));
  EXPECT_EQ(len, 0u);
  char fits[5];
  EXPECT_TRUE(Base64_Encode((const uint8 *)"abc", 3, fits, sizeof fits, NULL));
}

TEST(Base64Test, DecodesSkippingBlanksAndStopsAtFill) {
  EXPECT_EQ(Decode("YW Jj"), "abc");
  EXPECT_EQ(Decode("YWI="), "ab");
  EXPECT_EQ(Decode("YQ==trailing"), "a");
  EXPECT_EQ(Decode("//79/A=="), "\xFF\xFE\xFD\xFC");
}

TEST(Base64Test, ForeignByteOrOverflowFails) {
  EXPECT_EQ(Decode("YW*j"), "<fail>");
  uint8 small[2];
  size_t len = 99;
  EXPECT_FALSE(Base64_Decode("YWJj", small, sizeof small, &len));
  EXPECT_EQ(len, 0u);
}

}  // namespace
