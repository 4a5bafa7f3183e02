/*
 * Checks that error texts agree with the host's strerror, and that fetching the text for errno
 * keeps its value.
 */
#include "errText.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

TEST(ErrTextTest, KnownErrnoValuesGiveTheHostText) {
  const int cases[] = {ENOENT, EACCES, ENOSPC, EIO, ELOOP, 0};
  for (int e : cases) {
    SCOPED_TRACE(e);
    EXPECT_EQ(std::string(Err_Errno2String(e)), std::string(strerror(e)));
  }
}

// The text for a number the host does not know must still contain that number.
TEST(ErrTextTest, UnknownErrnoValueStillGivesAText) {
  std::string text = Err_Errno2String(99999);
  EXPECT_NE(text.find("99999"), std::string::npos) << text;
}

TEST(ErrTextTest, ErrStringReadsErrnoAndLeavesItUnchanged) {
  errno = ENOENT;
  EXPECT_EQ(std::string(Err_ErrString()), std::string(strerror(ENOENT)));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
