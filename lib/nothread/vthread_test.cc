/*
 * Checks the starting identity, the changes VThread_Init makes to it, and the exit status of
 * VThread_ExitThread.
 */
#include "vthread.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(VThreadTest, StartsAsAppWithIdThree) {
  EXPECT_EQ(VThread_CurID(), 3u);
  EXPECT_STREQ(VThread_CurName(), "app");
}

TEST(VThreadTest, InitKeepsAtMost31Bytes) {
  std::string longName(40, 'n');
  VThread_Init(5, longName.c_str());
  EXPECT_EQ(VThread_CurID(), 5u);
  EXPECT_EQ(std::string(VThread_CurName()), std::string(31, 'n'));
  // The current id and the names are process-wide, so the starting identity is put back for tests
  // that run later.
  VThread_Init(3, "app");
}

TEST(VThreadTest, InitWithoutNameLeavesAnEmptyName) {
  VThread_Init(6, "old");
  VThread_Init(6, NULL);
  EXPECT_STREQ(VThread_CurName(), "");
  VThread_Init(3, "app");
}

TEST(VThreadTest, InitWithIdOutOfRangePanics) {
  // EXPECT_EXIT runs the statement in a child process, so the test program itself survives.
  EXPECT_EXIT(VThread_Init(VTHREAD_MAX_THREADS, "x"), ::testing::ExitedWithCode(255), "");
}

TEST(VThreadTest, ExitThreadStatusFollowsClean) {
  EXPECT_EXIT(VThread_ExitThread(TRUE), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(VThread_ExitThread(FALSE), ::testing::ExitedWithCode(1), "");
}

}  // namespace
