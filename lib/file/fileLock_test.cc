/*
 * Exercises locking and unlocking through the public calls, with child processes playing the other
 * holders. FileLock_Lock answers 1 for granted, 0 for busy and a negative errno for an error; its
 * second argument is TRUE for a shared lock. Whether the lock directory still exists afterwards
 * shows if anything was left behind.
 */
#include "fileLock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "hostFaults.h"

namespace {

using testSupport::RunInChild;
using testSupport::TempDir;

class FileLockTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Members are initialised in declaration order: `dir_` has to precede `path_`, and `path_` has
  // to precede `lockDir_`.
  std::string path_ = dir_.File("disk");
  std::string lockDir_ = path_ + ".lck";

  bool LockDirExists() { return access(lockDir_.c_str(), F_OK) == 0; }
};

TEST_F(FileLockTest, SharedLocksAreGrantedTogether) {
  EXPECT_EQ(FileLock_Lock(path_.c_str(), TRUE, 0), 1);
  EXPECT_EQ(FileLock_Lock(path_.c_str(), TRUE, 0), 1);
  // One unlock ends both shared locks of this process, and the directory goes with them.
  EXPECT_EQ(FileLock_Unlock(path_.c_str()), 0);
  EXPECT_FALSE(LockDirExists());
}

TEST_F(FileLockTest, ExclusiveBehindAnotherHolderIsBusyAndLeavesNothing) {
  ASSERT_EQ(FileLock_Lock(path_.c_str(), TRUE, 0), 1);
  int code = RunInChild([&]() { return FileLock_Lock(path_.c_str(), FALSE, 0); });
  EXPECT_EQ(code, 0);
  // The child exits without unlocking, which sets up the stale member for the exclusive lock
  // below.
  code = RunInChild([&]() { return FileLock_Lock(path_.c_str(), TRUE, 0); });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(FileLock_Unlock(path_.c_str()), 0);
  // The child that took a shared lock has exited: its member is stale.
  EXPECT_EQ(FileLock_Lock(path_.c_str(), FALSE, 0), 1);
  EXPECT_EQ(FileLock_Unlock(path_.c_str()), 0);
  EXPECT_FALSE(LockDirExists());
}

TEST_F(FileLockTest, UnlockWithoutALockIsNoEntry) {
  EXPECT_EQ(FileLock_Unlock(path_.c_str()), -ENOENT);
}

TEST_F(FileLockTest, RegularFileInPlaceOfTheLockDirectoryIsBusy) {
  int fd = open(lockDir_.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  // The obstacle counts as busy (0), not as a negative errno.
  EXPECT_EQ(FileLock_Lock(path_.c_str(), TRUE, 0), 0);
}

TEST_F(FileLockTest, BadPathsAreErrors) {
  EXPECT_EQ(FileLock_Lock(std::string(2000, 'a').c_str(), TRUE, 0), -ENAMETOOLONG);
  // The parent directory is absent, so no lock directory can be made beside the file.
  EXPECT_EQ(FileLock_Lock(dir_.File("missing/disk").c_str(), TRUE, 0), -ENOENT);
  EXPECT_EQ(FileLock_Lock(NULL, TRUE, 0), -EINVAL);
}

}  // namespace
