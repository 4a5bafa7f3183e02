/*
 * Runs StdIO_ReadNextLine over temporary files with known bytes and compares status, text and
 * errno. Most checks go through ReadLine, which copies the result and frees it, and AllLines,
 * which repeats that up to the end of the stream. The cases cover line endings, embedded NUL
 * bytes, long lines, the length limit and a failing stream.
 */
#include "stdioLine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A stream holding exactly `bytes`, positioned at its start.
class Stream {
 public:
  explicit Stream(const std::string &bytes) : f_(tmpfile()) {
    EXPECT_NE(f_, nullptr);
    EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f_), bytes.size());
    rewind(f_);
  }
  ~Stream() { fclose(f_); }
  FILE *get() const { return f_; }

 private:
  FILE *f_;
};

// line stays empty unless status is StdIO_Success.
struct Read {
  StdIO_Status status;
  std::string line;
};

// A maxLength of 0 sets no limit. The text is copied by length, not up to the first NUL, so NUL
// bytes inside a line survive the comparison.
Read ReadLine(FILE *f, size_t maxLength = 0) {
  char *line = NULL;
  size_t length = 0;
  StdIO_Status status = StdIO_ReadNextLine(f, &line, maxLength, &length);
  Read r{status, ""};
  if (status == StdIO_Success) {
    r.line.assign(line, length);
    EXPECT_EQ(line[length], '\0');
    free(line);
  }
  return r;
}

// Stops at the first status other than success and expects it to be the end of the stream, not an
// error.
std::vector<std::string> AllLines(const std::string &bytes) {
  Stream s(bytes);
  std::vector<std::string> lines;
  for (;;) {
    Read r = ReadLine(s.get());
    if (r.status != StdIO_Success) {
      EXPECT_EQ(r.status, StdIO_EOF);
      return lines;
    }
    lines.push_back(r.line);
  }
}

struct LinesCase {
  const char *name;
  std::string bytes;
  std::vector<std::string> expected;
};

TEST(StdIOLineTest, SplitsLinesOnNewlineAndCarriageReturnNewline) {
  using namespace std::string_literals;
  const LinesCase cases[] = {
      {"EmptyStreamIsAtEnd", "", {}},
      {"CrLfThenUnterminatedLast", "a\r\nb", {"a", "b"}},
      {"PlainNewlines", "one\ntwo\n", {"one", "two"}},
      {"EmptyLines", "\n\r\n\n", {"", "", ""}},
      {"LoneCarriageReturnIsKept", "a\rb\n", {"a\rb"}},
      {"CarriageReturnWithoutNewlineAtEnd", "x\r", {"x\r"}},
      {"EmbeddedNulBytesAreKept", "a\0b\n\0\n"s, {"a\0b"s, "\0"s}},
      {"HighBytesAreKept", "\xff\xfe\n", {"\xff\xfe"}},
  };
  for (const LinesCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AllLines(c.bytes), c.expected);
  }
}

TEST(StdIOLineTest, LongLinesAreReturnedWhole) {
  // Lengths near 1024 and 2048 shift the line ending a byte at a time, so that it may fall on
  // either side of a buffer's end. The second copy has no newline and ends with the stream.
  const size_t lengths[] = {1022, 1023, 1024, 2047, 5000};
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    std::string line;
    for (size_t i = 0; i < n; i++) {
      line += (char)('a' + i % 26);
    }
    EXPECT_EQ(AllLines(line + "\r\n" + line), (std::vector<std::string>{line, line}));
  }
}

TEST(StdIOLineTest, LineLongerThanMaxLengthIsE2BIG) {
  Stream s(std::string(5000, 'x') + "\n");
  // Cleared so that the value checked below comes from this call.
  errno = 0;
  EXPECT_EQ(ReadLine(s.get(), 1000).status, StdIO_Error);
  EXPECT_EQ(errno, E2BIG);
}

TEST(StdIOLineTest, ShortLineWithinMaxLengthIsRead) {
  Stream s("short\n");
  Read r = ReadLine(s.get(), 1000);
  EXPECT_EQ(r.status, StdIO_Success);
  EXPECT_EQ(r.line, "short");
}

TEST(StdIOLineTest, LengthOutMayBeNull) {
  Stream s("abc\n");
  char *line = NULL;
  ASSERT_EQ(StdIO_ReadNextLine(s.get(), &line, 0, NULL), StdIO_Success);
  EXPECT_STREQ(line, "abc");
  free(line);
}

TEST(StdIOLineTest, ReadErrorIsReportedAsError) {
  // A stream opened for writing only cannot be read.
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  // dup gives w a descriptor of its own, so each fclose below closes a different one.
  FILE *w = fdopen(dup(fileno(f)), "w");
  ASSERT_NE(w, nullptr);
  char *line = NULL;
  EXPECT_EQ(StdIO_ReadNextLine(w, &line, 0, NULL), StdIO_Error);
  // The reader clears errno before each fgets and falls back to EIO, so an error comes with a
  // nonzero value.
  EXPECT_NE(errno, 0);
  fclose(w);
  fclose(f);
}

}  // namespace
