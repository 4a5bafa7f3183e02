/*
 * Tests the public lock calls and locked opens across processes. Forked children act as the other
 * owners and report through their exit codes, while waiting is measured by the sleeps noted in
 * sleepLog.
 */
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fileIO.h"
#include "fileLockTestUtil.h"

namespace {

using fileLockTest::ReadBytes;
using fileLockTest::sleepLog;
using fileLockTest::WriteBytes;
using testSupport::RunInChild;

class FileLockPosixTest : public fileLockTest::FileLockFixture {};

TEST_F(FileLockPosixTest, LockerPidNamesTheOwner) {
  // The locker pid is a process-wide setting, so it is changed in a child and the parent keeps its
  // own.
  int code = RunInChild([&]() {
    // The locker is our parent, which outlives the child's scans.
    FileLock_Init(NULL, (int32)getppid(), TRUE);
    if (FileLock_Lock(path_.c_str(), FALSE, 0) != 1 || Entries('M').size() != 1) {
      return 1;
    }
    std::string record = ReadBytes(Entry(Entries('M')[0]));
    // The first record in an empty lock directory gets Lamport number 1. The comparison stops at
    // "pc=" because the start time varies.
    std::string owner = machineID_ + " " + std::to_string(getppid()) + " 1 X pc=";
    if (record.compare(0, owner.size(), owner) != 0) {
      return 2;
    }
    // Unlocking goes by the same identity.
    return FileLock_Unlock(path_.c_str()) == 0 ? 0 : 3;
  });
  EXPECT_EQ(code, 0);
  // Unlocking removed the last record, and the emptied directory went with it.
  EXPECT_FALSE(Exists(lockDir_));
}

TEST_F(FileLockPosixTest, LockerPidBelowOneMeansOurOwn) {
  FileLock_Init(NULL, 0, FALSE);
  EXPECT_EQ(FileLockPid(), getpid());
  FileLock_Init(NULL, -5, FALSE);
  EXPECT_EQ(FileLockPid(), getpid());
}

TEST_F(FileLockPosixTest, LockedOpenBehindAnotherProcessWaitsItsTimeThenFails) {
  WriteBytes(path_, "data");
  FileIODescriptor reader;
  ASSERT_EQ(
      FileIO_Open(&reader, path_.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_LOCKED, FILEIO_OPEN),
      FILEIO_SUCCESS);
  int code = RunInChild([&]() {
    FileIODescriptor writer;
    FileIOResult res = FileIO_Open(&writer, path_.c_str(),
                                   FILEIO_ACCESS_WRITE | FILEIO_ACCESS_LOCKED, FILEIO_OPEN);
    // The open's limit is 2500 ms: the waiter gives up after 2600 ms.
    return res == FILEIO_LOCK_FAILED ? (int)(sleepLog.total / 100) : 255;
  });
  // The waits are 21 of 100 ms, then 200 and 300. At 2300 ms the limit is not yet passed, so the
  // last wait brings the total to 2600, sent as 26 to fit an exit code.
  EXPECT_EQ(code, 26);
  code = RunInChild([&]() {
    FileIODescriptor other;
    FileIOResult res =
        FileIO_Open(&other, path_.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_LOCKED, FILEIO_OPEN);
    return res == FILEIO_SUCCESS && sleepLog.calls == 0 ? 0 : 1;
  });
  // Two shared locks do not conflict, so the second reader gets in without a single sleep.
  EXPECT_EQ(code, 0);
  EXPECT_EQ(FileIO_Close(&reader), 0);
  // The reader's lock is gone; the child's shared one died with it.
  EXPECT_EQ(FileLock_Lock(path_.c_str(), FALSE, 0), 1);
}

}  // namespace
