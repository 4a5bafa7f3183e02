#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fileLockTestUtil.h"
#include "logCapture.h"

namespace {

using fileLockTest::DeadPid;
using fileLockTest::ReadBytes;
using fileLockTest::WriteBytes;
using testSupport::LogCapture;

// Device locks live in a directory of the test's own, never the host's.
class FileLockDeviceTest : public fileLockTest::FileLockFixture {
 protected:
  void SetUp() override {
    FileLockFixture::SetUp();
    fileLockTestHooks.deviceLockDir = lockFiles_.c_str();
    ASSERT_EQ(mkdir(lockFiles_.c_str(), 0755), 0);
  }
  std::string LockFile(const char *device) const { return lockFiles_ + "/LCK.." + device; }
  std::string Content(int pid) const { return std::to_string(pid) + " " + machineID_ + "\n"; }

  std::string lockFiles_ = dir_.File("lock");
};

TEST_F(FileLockDeviceTest, LockHoldsOurPidUntilUnlocked) {
  for (Bool linking : {FALSE, TRUE}) {
    fileLockTestHooks.deviceLockAlwaysLinks = linking;
    EXPECT_EQ(FileLock_LockDevice("ttyS0"), 1);
    EXPECT_EQ(ReadBytes(LockFile("ttyS0")), Content(getpid()));
    EXPECT_EQ(FileLock_LockDevice("ttyS0"), 0);  // a live holder: us
    EXPECT_TRUE(FileLock_UnlockDevice("ttyS0"));
    LogCapture capture;
    EXPECT_FALSE(FileLock_UnlockDevice("ttyS0"));
    EXPECT_TRUE(capture.Logged("FILE: Cannot remove lock file " + LockFile("ttyS0")));
    // The linking method leaves no temporary file.
    EXPECT_EQ(rmdir(lockFiles_.c_str()), 0) << (int)linking;
    ASSERT_EQ(mkdir(lockFiles_.c_str(), 0755), 0);
  }
}

// Both methods examine a lock file that is already there: a stale one is
// replaced, one of a live process or of another host is left alone.
TEST_F(FileLockDeviceTest, ExistingLockFilesForBothMethods) {
  struct Case {
    const char *what;
    std::string content;
    int result;
  } cases[] = {
      {"dead pid of this machine", Content(DeadPid()), 1},
      {"badly formatted", "garbage\n", 1},
      {"empty", "", 1},
      {"live pid of this machine", Content(getppid()), 0},
      {"another machine", std::to_string(DeadPid()) + " uuid=other\n", 0},
  };
  for (Bool linking : {FALSE, TRUE}) {
    fileLockTestHooks.deviceLockAlwaysLinks = linking;
    const char *method = linking ? "linking" : "plain";
    for (const Case &c : cases) {
      WriteBytes(LockFile("ttyS1"), c.content);
      EXPECT_EQ(FileLock_LockDevice("ttyS1"), c.result) << c.what << ", " << method;
      EXPECT_EQ(ReadBytes(LockFile("ttyS1")), c.result == 1 ? Content(getpid()) : c.content)
          << c.what << ", " << method;
      ASSERT_EQ(unlink(LockFile("ttyS1").c_str()), 0);
      // Nothing else is left behind (the linking method's temporary file).
      EXPECT_EQ(rmdir(lockFiles_.c_str()), 0) << c.what << ", " << method;
      ASSERT_EQ(mkdir(lockFiles_.c_str(), 0755), 0);
    }
  }
}

TEST_F(FileLockDeviceTest, NamesThatLeaveTheLockDirectoryAreRefused) {
  const char *names[] = {"../escape", "a/b", "..", "x..y", "", NULL};
  for (const char *name : names) {
    EXPECT_EQ(FileLock_LockDevice(name), -1) << (name ? name : "NULL");
    EXPECT_FALSE(FileLock_UnlockDevice(name)) << (name ? name : "NULL");
  }
  EXPECT_EQ(rmdir(lockFiles_.c_str()), 0);  // nothing was made inside
  EXPECT_FALSE(Exists(dir_.File("escape")));
  EXPECT_FALSE(Exists(dir_.File("LCK..")));
}

TEST_F(FileLockDeviceTest, PlantedLinksAreNotFollowed) {
  std::string victim = dir_.File("victim");
  WriteBytes(victim, "precious");
  // At the lock file: it cannot be read as a lock, so nothing is done.
  ASSERT_EQ(symlink(victim.c_str(), LockFile("ttyS2").c_str()), 0);
  EXPECT_EQ(FileLock_LockDevice("ttyS2"), -1);
  // At the temporary name of the linking method.
  fileLockTestHooks.deviceLockAlwaysLinks = TRUE;
  char suffix[32];
  snprintf(suffix, sizeof suffix, ".t%05d", (int)getpid());
  std::string tmp = lockFiles_ + "/LTMP..ttyS3" + suffix;
  ASSERT_EQ(symlink(victim.c_str(), tmp.c_str()), 0);
  EXPECT_EQ(FileLock_LockDevice("ttyS3"), 1);
  EXPECT_FALSE(Exists(tmp));
  EXPECT_EQ(ReadBytes(victim), "precious");
}

}  // namespace
