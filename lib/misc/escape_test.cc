/*
 * Runs the escaping functions on short inputs with known answers, including malformed escapes and
 * sequences cut off by the end of the input. Results come back as malloc'd strings, which the
 * tests free, except for the C-string unescaper, which edits a local array.
 */
#include "escape.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

TEST(EscapeTest, DoAndUndo) {
  int table[256] = {};
  // The escape byte is marked along with ';' and NUL, which the round trip below depends on.
  table[(unsigned char)'#'] = table[(unsigned char)';'] = table[0] = 1;
  const char in[] = "a#b;c\0d";
  size_t len;
  // `sizeof in - 1` passes all 7 bytes, including the embedded NUL where strlen would stop.
  char *out = Escape_Do('#', table, in, sizeof in - 1, &len);
  EXPECT_EQ(std::string(out, len), "a#23b#3Bc#00d");
  size_t back;
  char *undone = Escape_Undo('#', out, len, &back);
  EXPECT_EQ(std::string(undone, back), std::string(in, sizeof in - 1));
  free(out);
  free(undone);
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"%41%4a%4A", "AJJ"}, {"%%41", "%%41"}, {"%4", "%4"}, {"%", "%"}, {"%zz%41", "%zzA"},
  };
  for (const Case &c : cases) {
    char *u = Escape_Undo('%', c.in, strlen(c.in), NULL);
    EXPECT_STREQ(u, c.out) << c.in;
    free(u);
  }
}

TEST(EscapeTest, HexDigitValueOfEitherCaseAndNothingElse) {
  const std::string digits = "0123456789abcdef";
  for (int c = 0; c < 256; c++) {
    size_t at = digits.find((char)tolower(c));
    // The position in the digit string is the expected value, so 'a' and 'A' both want 10.
    int want = c != 0 && at != std::string::npos ? (int)at : -1;
    EXPECT_EQ(Escape_HexDigitValue((char)c), want) << c;
  }
}

TEST(EscapeTest, Companions) {
  char *u = Escape_AnsiToUnix("a\r\nb\rc\r", 8, NULL);
  EXPECT_STREQ(u, "a\nb\rc\r");
  free(u);
  size_t len;
  char *sh = Escape_Sh("it's", 4, &len);
  EXPECT_STREQ(sh, "'it'\"'\"'s'");
  EXPECT_EQ(len, strlen(sh));
  free(sh);
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"a\\nb", "a\nb"}, {"a\\\\b", "a\\b"}, {"\\101\\060", "A0"}, {"\\12x", "\\12x"},
      {"\\8", "\\8"},    {"\\400", "\\400"}, {"end\\", "end\\"},   {"\\t", "\\t"},
  };
  for (const Case &c : cases) {
    char buf[32];
    // The unescaper writes into its argument, so each literal is first copied to a writable array.
    strcpy(buf, c.in);
    size_t n = Escape_UnescapeCString(buf);
    EXPECT_STREQ(buf, c.out) << c.in;
    EXPECT_EQ(n, strlen(c.out));
  }
}

}  // namespace
