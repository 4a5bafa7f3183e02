/*
 * Pins down how the tokenizer and the number parsers treat good, bad and borderline texts. Most
 * cases sit in tables that a loop feeds to the function under test, with SCOPED_TRACE naming the
 * failing row. The output variable is filled with a marker before each table conversion, which
 * shows whether the call stored something. That matters because the two families differ: the StrTo
 * functions store a value even when they refuse a text, while DecimalToInt64 and HexToUint32 leave
 * the output as it was.
 */
#include "strutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Collects tokens until NULL, copying each into a string before its heap block is freed.
std::vector<std::string> AllTokens(const char *text, const char *delimiters) {
  std::vector<std::string> out;
  unsigned int index = 0;
  char *token;
  while ((token = StrUtil_GetNextToken(&index, text, delimiters)) != NULL) {
    out.push_back(token);
    free(token);
  }
  return out;
}

TEST(StrUtilTest, GetNextTokenSkipsLeadingDelimitersAndStopsOnTheNext) {
  const char text[] = ",,a,b";
  unsigned int index = 0;
  char *token = StrUtil_GetNextToken(&index, text, ",");
  ASSERT_NE(token, nullptr);
  EXPECT_STREQ(token, "a");
  // The index rests on the comma after "a", at offset 3; the next call skips that comma itself.
  EXPECT_EQ(index, 3u);
  free(token);
  token = StrUtil_GetNextToken(&index, text, ",");
  ASSERT_NE(token, nullptr);
  EXPECT_STREQ(token, "b");
  // 5 is the length of the text, which the last call below still accepts as an index.
  EXPECT_EQ(index, 5u);
  free(token);
  EXPECT_EQ(StrUtil_GetNextToken(&index, text, ","), nullptr);
}

struct TokenCase {
  const char *name;
  const char *text;
  const char *delimiters;
  std::vector<std::string> expected;
};

// The delimiters act as a set, so a mixed run such as " ," separates two tokens without an empty
// one between them.
TEST(StrUtilTest, GetNextTokenSplitsOnAnyDelimiter) {
  const TokenCase cases[] = {
      {"Empty", "", ",", {}},
      {"OnlyDelimiters", ",;,", ",;", {}},
      {"NoDelimiters", "abc", "", {"abc"}},
      {"SeveralDelimiterKinds", " a;b ,c ", " ,;", {"a", "b", "c"}},
      {"TrailingDelimiters", "x,,", ",", {"x"}},
  };
  for (const TokenCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AllTokens(c.text, c.delimiters), c.expected);
  }
}

TEST(StrUtilTest, GetNextTokenWithIndexPastTheEndGivesNull) {
  // 10 lies beyond the terminator of the two-character text, so the call has to give up before
  // reading there.
  unsigned int index = 10;
  EXPECT_EQ(StrUtil_GetNextToken(&index, "ab", ","), nullptr);
}

// `value` is what the output holds after the call, for refused texts too. An int64 can hold the
// expectations of all three integer types.
struct IntCase {
  const char *text;
  Bool ok;
  int64 value;
};

// Converts each case's text; checks the verdict and the value stored.
template <typename T, size_t N>
void CheckConversions(const IntCase (&cases)[N], Bool (*convert)(T *, const char *)) {
  for (const IntCase &c : cases) {
    SCOPED_TRACE(c.text);
    // No table expects 123, so a conversion that stores nothing is noticed.
    T v = 123;
    EXPECT_EQ(convert(&v, c.text), c.ok);
    EXPECT_EQ(v, (T)c.value);
  }
}

TEST(StrUtilTest, AllConversionsReadTheBasePrefixesAndRefuseTrailingBytes) {
  const IntCase cases[] = {
      {"0x1F", TRUE, 31},
      {"010", TRUE, 8},
      {"12ab", FALSE, 12},
      {"", TRUE, 0},
  };
  CheckConversions(cases, StrUtil_StrToInt);
  CheckConversions(cases, StrUtil_StrToUint);
  CheckConversions(cases, StrUtil_StrToInt64);
}

TEST(StrUtilTest, StrToIntAcceptsWholeTextsInThe32BitRange) {
  // Texts out of range expect the nearest limit. The long run of nines overflows even a 64-bit
  // long, so there the error comes from strtol itself and not from the 32-bit check.
  const IntCase cases[] = {
      {"  -42", TRUE, -42},
      {"+7", TRUE, 7},
      {"2147483647", TRUE, INT32_MAX},
      {"-2147483648", TRUE, INT32_MIN},
      {"2147483648", FALSE, INT32_MAX},
      {"-2147483649", FALSE, INT32_MIN},
      {"99999999999999999999", FALSE, INT32_MAX},
      {"12 ", FALSE, 12},
      {"x", FALSE, 0},
      {"08", FALSE, 0},
  };
  CheckConversions(cases, StrUtil_StrToInt);
}

TEST(StrUtilTest, StrToUintAcceptsWholeTextsInThe32BitRange) {
  // A minus sign works modulo 2^32: "-1" gives 2^32 - 1 and "-4294967295" gives 1. The magnitude
  // 4294967296 is refused with either sign.
  const IntCase cases[] = {
      {"-1", TRUE, 4294967295},
      {" -2", TRUE, 4294967294},
      {"-4294967295", TRUE, 1},
      {"4294967295", TRUE, 4294967295},
      {"0xFFFFFFFF", TRUE, 4294967295},
      {"4294967296", FALSE, 4294967295},
      {"-4294967296", FALSE, 4294967295},
      {"99999999999999999999", FALSE, 4294967295},
      {"-", FALSE, 0},
  };
  CheckConversions(cases, StrUtil_StrToUint);
}

TEST(StrUtilTest, StrToInt64AcceptsWholeTextsInThe64BitRange) {
  // Covers both limits and one step past each, where the limit is stored along with the failure.
  const IntCase cases[] = {
      {"4294967296", TRUE, 4294967296},           {"-9223372036854775808", TRUE, INT64_MIN},
      {"9223372036854775807", TRUE, INT64_MAX},   {"9223372036854775808", FALSE, INT64_MAX},
      {"-9223372036854775809", FALSE, INT64_MIN},
  };
  CheckConversions(cases, StrUtil_StrToInt64);
}

TEST(StrUtilTest, GetNextNumberTokensConvertEachToken) {
  // One index runs through calls of different types. The blank before 0x10 is no delimiter here,
  // so it stays in the token and the conversion skips it.
  const char text[] = "1,-2, 0x10,junk";
  unsigned int index = 0;
  int32 i = 0;
  uint32 u = 0;
  int64 l = 0;
  EXPECT_TRUE(StrUtil_GetNextIntToken(&i, &index, text, ","));
  EXPECT_EQ(i, 1);
  EXPECT_TRUE(StrUtil_GetNextUintToken(&u, &index, text, ","));
  EXPECT_EQ(u, 4294967294u);
  EXPECT_TRUE(StrUtil_GetNextInt64Token(&l, &index, text, ","));
  EXPECT_EQ(l, 16);
  // The first call fails on "junk" but moves past it; the second fails because no token is left.
  EXPECT_FALSE(StrUtil_GetNextIntToken(&i, &index, text, ","));
  EXPECT_FALSE(StrUtil_GetNextIntToken(&i, &index, text, ","));
}

// `value` counts only when `ok` is TRUE; otherwise the tests expect their marker, 99.
struct WholeNumberCase {
  const char *text;
  Bool ok;
  int64 value;
};

TEST(StrUtilTest, DecimalToInt64TakesOnlyWholeDecimalNumbers) {
  const WholeNumberCase cases[] = {
      {"2048", TRUE, 2048},
      {" \t-7 \r\n", TRUE, -7},
      {"+9223372036854775807", TRUE, INT64_MAX},
      {"010", TRUE, 10},  // decimal, never octal
      {"2A48", FALSE, 0},
      {"0x800", FALSE, 0},
      {"1 2", FALSE, 0},
      {"- 1", FALSE, 0},
      {"", FALSE, 0},
      {" ", FALSE, 0},
      {"9223372036854775808", FALSE, 0},
  };
  for (const WholeNumberCase &c : cases) {
    SCOPED_TRACE(c.text);
    int64 v = 99;
    EXPECT_EQ(StrUtil_DecimalToInt64(&v, c.text), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 99);  // untouched on failure
  }
  int64 v = 0;
  EXPECT_FALSE(StrUtil_DecimalToInt64(&v, NULL));
}

TEST(StrUtilTest, HexToUint32TakesOneToEightHexDigits) {
  // "123456789" has one digit more than 32 bits can hold, and "0x12" shows that a prefix is not
  // accepted.
  const WholeNumberCase cases[] = {
      {"fffffffe", TRUE, 0xfffffffe},
      {" 0A1b ", TRUE, 0xa1b},
      {"0", TRUE, 0},
      {"123456789", FALSE, 0},
      {"0x12", FALSE, 0},
      {"12g", FALSE, 0},
      {"-1", FALSE, 0},
      {"", FALSE, 0},
      {"1 2", FALSE, 0},
  };
  for (const WholeNumberCase &c : cases) {
    SCOPED_TRACE(c.text);
    uint32 v = 99;
    EXPECT_EQ(StrUtil_HexToUint32(&v, c.text), c.ok);
    EXPECT_EQ(v, c.ok ? (uint32)c.value : 99u);
  }
}

}  // namespace
