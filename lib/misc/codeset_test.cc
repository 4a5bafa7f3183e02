/*
 * Exercises conversions between UTF-8 and UTF-16 with accepted and refused input. A table of short
 * strings drives the UTF-8 decoder, while the opposite direction is compared with the iconv
 * command, which must be on the path and works on files in a temporary directory. Successful
 * conversions hand out a block that the test frees, and ToUtf16 also checks that refused input
 * hands out NULL.
 */
#include "codeset.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "hostFaults.h"

namespace {

bool ToUtf16(const std::string &in, std::string *out) {
  char *buf;
  size_t len;
  if (!CodeSet_Utf8ToUtf16le(in.data(), in.size(), &buf, &len)) {
    EXPECT_EQ(buf, nullptr);
    return false;
  }
  // The four NULs lie past the counted bytes and are not part of len.
  EXPECT_EQ(memcmp(buf + len, "\0\0\0\0", 4), 0);
  out->assign(buf, len);
  free(buf);
  return true;
}

TEST(CodeSetTest, StrictUtf8ToUtf16) {
  struct Case {
    const char *in;
    const char *out;  // NULL: refused
    size_t outLen;
  } cases[] = {
      {"A", "A\0", 2},
      {"\xC3\xA9", "\xE9\0", 2},
      {"\xE2\x82\xAC", "\xAC\x20", 2},
      {"\xF0\x9F\x98\x80", "\x3D\xD8\x00\xDE", 4},  // U+1F600, high unit first
      {"\xC0\xAF", NULL, 0},                        // overlong "/"
      {"\xE0\x80\xAF", NULL, 0},                    // overlong
      {"\xED\xA0\x80", NULL, 0},                    // a surrogate
      {"\xF4\x90\x80\x80", NULL, 0},                // above U+10FFFF
      {"\x80", NULL, 0},
      {"\xFE", NULL, 0},
      {"\xC3", NULL, 0},  // cut short
      {"\xC3(", NULL, 0},
  };
  for (const Case &c : cases) {
    std::string out;
    // c.in becomes a string that ends at its first NUL, so no input may contain one. The expected
    // outputs do contain NULs, hence outLen.
    bool ok = ToUtf16(c.in, &out);
    EXPECT_EQ(ok, c.out != NULL) << c.in;
    if (ok && c.out != NULL) {
      EXPECT_EQ(out, std::string(c.out, c.outLen)) << c.in;
    }
  }
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CodeSetTest, Utf16ToUtf8MatchesIconv) {
  testSupport::TempDir dir;
  std::string text = "plain, \xC3\xA9t\xC3\xA9, \xE2\x82\xAC, \xF0\x9F\x98\x80, \xE4\xB8\xAD";
  std::string utf16;
  // The UTF-16 input comes from the code under test, so getting the text back from iconv checks
  // that direction too.
  ASSERT_TRUE(ToUtf16(text, &utf16));
  std::ofstream(dir.File("in16"), std::ios::binary) << utf16;
  ASSERT_EQ(
      system(("iconv -f UTF-16LE -t UTF-8 '" + dir.File("in16") + "' > '" + dir.File("out8") + "'")
                 .c_str()),
      0);
  std::string fromIconv = ReadFile(dir.File("out8"));
  EXPECT_EQ(fromIconv, text);

  char *out;
  size_t len;
  ASSERT_TRUE(CodeSet_Utf16leToUtf8(utf16.data(), utf16.size(), &out, &len));
  EXPECT_EQ(std::string(out, len), fromIconv);
  free(out);

  // Big-endian input, made by iconv.
  ASSERT_EQ(system(("iconv -f UTF-8 -t UTF-16BE '" + dir.File("out8") + "' > '" +
                    dir.File("in16be") + "'")
                       .c_str()),
            0);
  std::string be = ReadFile(dir.File("in16be"));
  ASSERT_TRUE(CodeSet_Utf16beToCurrent(be.data(), be.size(), &out, &len));
  EXPECT_EQ(std::string(out, len), text);
  free(out);

  DynBuf db;
  DynBuf_Init(&db);
  // The byte already in the buffer shows that the conversion appends rather than replaces.
  ASSERT_TRUE(DynBuf_Append(&db, "x", 1));
  ASSERT_TRUE(CodeSet_Utf16leToUtf8_Db(utf16.data(), utf16.size(), &db));
  EXPECT_EQ(std::string(static_cast<char *>(DynBuf_Get(&db)), DynBuf_GetSize(&db)), "x" + text);
  DynBuf_Destroy(&db);

  // An odd number of bytes and a lone surrogate are refused.
  EXPECT_FALSE(CodeSet_Utf16leToUtf8(utf16.data(), 3, &out, &len));
  // These bytes are the high surrogate D800 with no low one after it.
  EXPECT_FALSE(CodeSet_Utf16leToUtf8("\x00\xD8", 2, &out, &len));
  // A long text makes the output grow.
  std::string big;
  for (int i = 0; i < 5000; i++) {
    // Each euro sign takes two bytes in UTF-16 and three in UTF-8, so 10000 bytes in become 15000
    // out.
    big.append("\xAC\x20", 2);
  }
  ASSERT_TRUE(CodeSet_Utf16leToUtf8(big.data(), big.size(), &out, &len));
  EXPECT_EQ(len, 15000u);
  free(out);
}

TEST(CodeSetTest, CurrentCodeSetIsUtf8) {
  char *out;
  size_t len;
  ASSERT_TRUE(CodeSet_Utf8ToCurrent("ab\xC3\xA9", 4, &out, &len));
  EXPECT_EQ(std::string(out, len), "ab\xC3\xA9");
  free(out);
}

}  // namespace
