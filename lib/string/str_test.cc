/*
 * Checks the bounded string functions at their limits: text that just fits, text one byte too
 * long, and missing terminators. Overflow is expected to panic, so the fixture registers a handler
 * that prints the message and exits with code 1, and EXPECT_EXIT matches both from a child
 * process. Most limits are listed in tables whose rows name the case and give the expected text,
 * offset or panic.
 */
#include "str.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "panic.h"

namespace {

// The line number is left open so that edits to str.cc do not break the match; the address must
// have all 16 hex digits.
const char kTooSmall[] = "str\\.cc:[0-9]+ Buffer too small 0x[0-9a-f]{16}\n";

// Where the code that calls a bounded function starts; the panic must name an
// address shortly after it, not one inside the string module.
uintptr_t gCallerStart;

// Stands in for the panic handler and must not return, since the bounded functions would go on to
// copy after it.
void ExitingHandler(const char *fmt, va_list args) {
  // vfprintf consumes the list it is given, and the arguments are read once more below.
  va_list copy;
  va_copy(copy, args);
  vfprintf(stderr, fmt, copy);
  va_end(copy);
  (void)va_arg(args, const char *);
  (void)va_arg(args, int);
  // Arguments can only be taken in order, so the file name and line are skipped with their exact
  // types to reach the address.
  uintptr_t addr = (uintptr_t)va_arg(args, uint64);
  // A return address lies after the start of its function, hence the strict lower bound. The 4096
  // bytes are a generous limit for a small caller, and a start of 0 turns the check off.
  if (gCallerStart != 0 && addr > gCallerStart && addr < gCallerStart + 4096) {
    fputs("address is the caller's\n", stderr);
  }
  exit(1);
}

class StrTest : public ::testing::Test {
 protected:
  void SetUp() override { DiskLib_RegisterBasicFunctions(ExitingHandler, NULL, NULL); }
  void TearDown() override { DiskLib_RegisterBasicFunctions(NULL, NULL, NULL); }
};

struct SnprintfCase {
  const char *name;
  size_t size;
  const char *text;
  int expectedResult;
  const char *expectedBuffer;
};

// Room is needed for the NUL: three letters fit in size 4, while size 3 keeps only two of them.
const SnprintfCase kSnprintfCases[] = {
    {"FitsWithRoomToSpare", 8, "abc", 3, "abc"},         {"FitsExactlyWithNul", 4, "abc", 3, "abc"},
    {"ExactSizeLeavesNoRoomForNul", 3, "abc", -1, "ab"}, {"LongTextIsCut", 3, "abcdef", -1, "ab"},
    {"SizeOneHoldsOnlyNul", 1, "abc", -1, ""},           {"EmptyText", 2, "", 0, ""},
};

TEST_F(StrTest, SnprintfReportsTruncationAndCutsTheText) {
  for (const SnprintfCase &c : kSnprintfCases) {
    SCOPED_TRACE(c.name);
    char buf[16];
    // The filler exposes a missing NUL, because the comparison would run on into the x's.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(Str_Snprintf(buf, c.size, "%s", c.text), c.expectedResult);
    EXPECT_STREQ(buf, c.expectedBuffer);
  }
}

TEST_F(StrTest, SnprintfWithSizeZeroWritesNothing) {
  char buf[2] = {'x', '\0'};
  EXPECT_EQ(Str_Snprintf(buf, 0, "%d", 5), -1);
  EXPECT_EQ(buf[0], 'x');
}

TEST_F(StrTest, SprintfReturnsLengthWhenItFits) {
  char buf[8];
  EXPECT_EQ(Str_Sprintf(buf, sizeof buf, "%d-%s", 42, "ab"), 5u);
  EXPECT_STREQ(buf, "42-ab");
}

TEST_F(StrTest, SprintfThatDoesNotFitPanics) {
  char buf[4];
  // Four letters and the NUL need five bytes.
  EXPECT_EXIT(Str_Sprintf(buf, sizeof buf, "%s", "abcd"), ::testing::ExitedWithCode(1), kTooSmall);
}

TEST_F(StrTest, StrcpyOfSizeMinusOneBytesFits) {
  char buf[4];
  EXPECT_EQ(Str_Strcpy(buf, "abc", sizeof buf), buf);
  EXPECT_STREQ(buf, "abc");
}

TEST_F(StrTest, StrcpyOfSizeBytesPanics) {
  char buf[4];
  EXPECT_EXIT(Str_Strcpy(buf, "abcd", sizeof buf), ::testing::ExitedWithCode(1), kTooSmall);
}

// Must stay a function of its own: inlined into the test, the call would return to an address
// outside the range measured from this function's start.
__attribute__((noinline)) void CopyTooLong() {
  char buf[2];
  Str_Strcpy(buf, "abc", sizeof buf);
}

TEST_F(StrTest, PanicNamesTheCallersAddress) {
  // Set before EXPECT_EXIT so that the child's handler sees it, and cleared afterwards so that
  // other tests skip the address check.
  gCallerStart = (uintptr_t)&CopyTooLong;
  EXPECT_EXIT(CopyTooLong(), ::testing::ExitedWithCode(1), "address is the caller's");
  gCallerStart = 0;
}

struct CatCase {
  const char *name;
  const char *start;
  const char *tail;
  size_t n;  // for Str_Strncat
  size_t size;
  const char *expected;  // NULL: panics
};

// The combined length must stay below size: 2 + 2 fits in 5, but 2 + 3 does not. A full
// destination panics even for an empty tail, since 4 + 0 is not below 4.
const CatCase kStrcatCases[] = {
    {"FitsExactly", "ab", "cd", 0, 5, "abcd"},
    {"EmptyTail", "ab", "", 0, 3, "ab"},
    {"OneTooMany", "ab", "cde", 0, 5, NULL},
    {"DestinationAlreadyFull", "abcd", "", 0, 4, NULL},
};

// Runs each case through `append`: the expected text, or the panic.
template <size_t N>
void CheckAppends(const CatCase (&cases)[N], void (*append)(char *, const CatCase &)) {
  for (const CatCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Larger than any size in the tables, so the limit under test is the size argument and not the
    // array.
    char buf[16];
    strcpy(buf, c.start);
    if (c.expected != NULL) {
      append(buf, c);
      EXPECT_STREQ(buf, c.expected);
    } else {
      // The panic happens in a child process, so the loop goes on with the next case.
      EXPECT_EXIT(append(buf, c), ::testing::ExitedWithCode(1), kTooSmall);
    }
  }
}

TEST_F(StrTest, StrcatAppendsOrPanics) {
  CheckAppends(kStrcatCases, [](char *buf, const CatCase &c) { Str_Strcat(buf, c.tail, c.size); });
}

TEST_F(StrTest, StrcatNeverReadsPastAnUnterminatedDestination) {
  // The array has no NUL at all, so a length of 4 must come from the size limit.
  char buf[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EXIT(Str_Strcat(buf, "", sizeof buf), ::testing::ExitedWithCode(1), kTooSmall);
}

// Only the bytes actually taken count. With n at SIZE_MAX the one-letter source adds 1, so 2 + 1
// fits in 4; with n at 3 the cut source makes 2 + 3, too long for 5.
const CatCase kStrncatCases[] = {
    {"WholeSourceFits", "ab", "cd", 5, 5, "abcd"},
    {"CutToN", "ab", "cdef", 2, 5, "abcd"},
    {"NZeroAppendsNothing", "ab", "cdef", 0, 3, "ab"},
    {"CutPartTooLong", "ab", "cdef", 3, 5, NULL},
    {"ShortSourceWithLargeN", "ab", "c", SIZE_MAX, 4, "abc"},
    {"ShortSourceStillTooLong", "abc", "d", SIZE_MAX, 4, NULL},
};

TEST_F(StrTest, StrncatAppendsAtMostNOrPanics) {
  CheckAppends(kStrncatCases,
               [](char *buf, const CatCase &c) { Str_Strncat(buf, c.size, c.tail, c.n); });
}

struct StrnstrCase {
  const char *name;
  const char *text;
  const char *pattern;
  size_t n;
  int expectedOffset;  // -1: not found
};

// A match has to end within the first n bytes: "cd" at offset 2 ends at 4, so it is found with n 4
// and missed with n 3. A NUL in the text ends the search earlier.
const StrnstrCase kStrnstrCases[] = {
    {"FoundAtStart", "abcdef", "abc", 6, 0},    {"FoundInside", "abcdef", "cd", 6, 2},
    {"EndsExactlyAtN", "abcdef", "cd", 4, 2},   {"CrossesN", "abcdef", "cd", 3, -1},
    {"EmptyPatternGivesText", "abc", "", 0, 0}, {"StopsAtNulOfText", "ab\0cd", "cd", 5, -1},
    {"NLargerThanText", "abc", "bc", 100, 1},   {"PatternLongerThanText", "ab", "abc", 10, -1},
    {"FirstOfSeveral", "xaxa", "xa", 4, 0},     {"NotFound", "abcdef", "zz", 6, -1},
};

TEST_F(StrTest, StrnstrFindsOnlyWithinTheFirstNBytes) {
  for (const StrnstrCase &c : kStrnstrCases) {
    SCOPED_TRACE(c.name);
    char *found = Str_Strnstr(c.text, c.pattern, c.n);
    if (c.expectedOffset < 0) {
      EXPECT_EQ(found, nullptr);
    } else {
      EXPECT_EQ(found, c.text + c.expectedOffset);
    }
  }
}

TEST_F(StrTest, AsprintfReturnsTextAndLength) {
  // Starts at a value no call here produces, so a length that was never stored would show.
  size_t len = 99;
  char *text = Str_Asprintf(&len, "%s-%d", "ab", 12);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "ab-12");
  EXPECT_EQ(len, 5u);
  free(text);

  text = Str_Asprintf(NULL, "%s", "");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  free(text);

  // A long text shows that the result is sized from the measured length.
  std::string big(10000, 'q');
  text = Str_Asprintf(&len, "%s!", big.c_str());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(len, 10001u);
  EXPECT_EQ(std::string(text), big + "!");
  free(text);
}

TEST_F(StrTest, AsprintfFormattingFailureGivesNull) {
  // A wide character with no multibyte form in the C locale.
  const wchar_t bad[] = {(wchar_t)0x20AC, 0};
  size_t len = 7;
  EXPECT_EQ(Str_Asprintf(&len, "%ls", bad), nullptr);
  // The earlier value must survive, as the length is stored only on success.
  EXPECT_EQ(len, 7u);
}

TEST_F(StrTest, CaseFoldingTouchesOnlyAsciiLetters) {
  // The characters @ [ ` { sit directly beside the two letter ranges, so a bound that is off by
  // one would change them. The two escaped bytes form one non-ASCII UTF-8 character.
  char text[] = "aZ09_\xc3\xa9@[`{";
  EXPECT_EQ(_Str_ToUpper(text), text);
  EXPECT_STREQ(text, "AZ09_\xc3\xa9@[`{");
  EXPECT_EQ(_Str_ToLower(text), text);
  EXPECT_STREQ(text, "az09_\xc3\xa9@[`{");
}

}  // namespace
