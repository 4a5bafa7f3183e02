/*
 * Checks the Base64 functions in two ways: against fixed texts, through small helpers that turn a
 * failure into "<fail>", and against the base64 command run in a shell, in both directions. The
 * fixed cases cover padding, buffer limits and refused input. The comparison writes its data to
 * files in a temporary directory, so it needs a shell with that command on the path.
 */
#include "base64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "hostFaults.h"

namespace {

std::string Encode(const std::string &in) {
  char out[64];
  // The odd start value shows that the call really sets the length.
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
  // Built from the length, since decoded data may contain NUL bytes.
  return std::string((const char *)out, len);
}

TEST(Base64Test, EncodesWithPadding) {
  EXPECT_EQ(Encode(""), "");
  EXPECT_EQ(Encode("a"), "YQ==");
  EXPECT_EQ(Encode("ab"), "YWI=");
  EXPECT_EQ(Encode("abc"), "YWJj");
  // Bytes above 0x7F show that input is taken as unsigned; the first three split into 63, 63, 59
  // and 61.
  EXPECT_EQ(Encode("\xFF\xFE\xFD\xFC"), "//79/A==");
}

TEST(Base64Test, EncodeIntoTooSmallBufferFails) {
  // Four characters fit here, but not the closing NUL.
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
  // Decoding ends at the first "=", so the letters behind it are not data.
  EXPECT_EQ(Decode("YQ==trailing"), "a");
  EXPECT_EQ(Decode("//79/A=="), "\xFF\xFE\xFD\xFC");
}

TEST(Base64Test, ForeignByteOrOverflowFails) {
  EXPECT_EQ(Decode("YW*j"), "<fail>");
  uint8 small[2];
  size_t len = 99;
  // Two of the three bytes fit before the failure, yet the length must read 0.
  EXPECT_FALSE(Base64_Decode("YWJj", small, sizeof small, &len));
  EXPECT_EQ(len, 0u);
}

}  // namespace

namespace {

std::string Shell(const std::string &command) {
  FILE *p = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  // fread keeps NUL bytes in the output, which a line-based read would lose.
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    out.append(buf, n);
  }
  pclose(p);
  return out;
}

TEST(Base64ToolTest, MatchesCoreutilsBothWays) {
  testSupport::TempDir dir;
  // Sizes 0 to 3 cover each padding case, 57 bytes fill exactly one line of 76 characters, and
  // 1000 bytes wrap over several.
  for (size_t size : {(size_t)0, (size_t)1, (size_t)2, (size_t)3, (size_t)57, (size_t)1000}) {
    std::string data;
    for (size_t i = 0; i < size; i++) {
      // 73 is odd, so any 256 steps in a row go through every byte value.
      data.push_back((char)((i * 73 + 11) & 0xFF));
    }
    std::string path = dir.File("data");
    // The unnamed stream is destroyed at the end of the statement, which flushes the file before
    // the shell reads it.
    std::ofstream(path, std::ios::binary) << data;
    char *ours;
    ASSERT_TRUE(Base64_EasyEncode(reinterpret_cast<const uint8 *>(data.data()), size, &ours));
    EXPECT_EQ(std::string(ours), Shell("base64 -w0 '" + path + "'")) << size;
    // Theirs, wrapped at 76 columns, decodes here.
    std::string theirs = Shell("base64 '" + path + "'");
    uint8 *decoded;
    size_t decodedLen;
    ASSERT_TRUE(Base64_EasyDecode(theirs.c_str(), &decoded, &decodedLen));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(decoded), decodedLen), data);
    free(decoded);
    // Ours decodes there.
    std::ofstream(dir.File("text")) << ours;
    EXPECT_EQ(Shell("base64 -d '" + dir.File("text") + "'"), data);
    free(ours);
  }
}

TEST(Base64ToolTest, Lengths) {
  // The data pointer is not read, so NULL is fine; the 1 is the closing NUL.
  EXPECT_EQ(Base64_EncodedLength(NULL, 0), 1u);
  EXPECT_EQ(Base64_EncodedLength(NULL, 4), 9u);
  EXPECT_EQ(Base64_DecodedLength("YWJj", 4), 3u);
  EXPECT_EQ(Base64_DecodedLength("YWI=", 4), 2u);
  EXPECT_EQ(Base64_DecodedLength("YQ==", 4), 1u);
  EXPECT_TRUE(Base64_ValidEncoding("Ab+/=9", 6));
  EXPECT_FALSE(Base64_ValidEncoding("Ab*", 3));
  uint8 *out;
  size_t len;
  EXPECT_FALSE(Base64_EasyDecode("YW*j", &out, &len));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(len, 0u);
}

}  // namespace
