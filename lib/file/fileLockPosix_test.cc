#include <unistd.h>

#include <cerrno>
#include <string>

#include "fileLockTestUtil.h"

namespace {

using fileLockTest::ReadBytes;
using testSupport::RunInChild;

class FileLockPosixTest : public fileLockTest::FileLockFixture {};

TEST_F(FileLockPosixTest, LockerPidNamesTheOwner) {
  int code = RunInChild([&]() {
    // The locker is our parent, which outlives the child's scans.
    FileLock_Init(NULL, (int32)getppid(), TRUE);
    if (FileLock_Lock(path_.c_str(), FALSE, 0) != 1 || Entries('M').size() != 1) {
      return 1;
    }
    std::string record = ReadBytes(Entry(Entries('M')[0]));
    std::string owner = machineID_ + " " + std::to_string(getppid()) + " 1 X pc=";
    if (record.compare(0, owner.size(), owner) != 0) {
      return 2;
    }
    // Unlocking goes by the same identity.
    return FileLock_Unlock(path_.c_str()) == 0 ? 0 : 3;
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(Exists(lockDir_));
}

TEST_F(FileLockPosixTest, LockerPidBelowOneMeansOurOwn) {
  FileLock_Init(NULL, 0, FALSE);
  EXPECT_EQ(FileLockPid(), getpid());
  FileLock_Init(NULL, -5, FALSE);
  EXPECT_EQ(FileLockPid(), getpid());
}

}  // namespace
