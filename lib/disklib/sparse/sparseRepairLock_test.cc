// The lock keeps a repair and a writer of one disk apart: a repair while a
// writer holds the disk, and a writer while a repair holds it, are refused
// with the lock error and change nothing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aioMgrFake.h"
#include "smallSparseDisk.h"

namespace {

const char kLockFailed[] = "Failed to lock the file";

class SparseRepairLockTest : public sparseTest::SmallSparseDiskTest {
 protected:
  // The findings of a check of a disk (made unless the test made it)
  // closed cleanly but with a lost redundant entry.
  DiskLibConsistencyError *DamagedDisk() {
    if (model_.empty()) {
      Make();
      WriteGrains({{1, 1}, {5, 2}, {20, 3}});
    }
    SetEntry(0, 5, true, 0);
    DiskLibConsistencyError *r = Check();
    EXPECT_NE(r, nullptr);
    if (r != NULL) {
      EXPECT_TRUE(r->needsRepair);
      EXPECT_FALSE(r->unrepairable);
    }
    return r;
  }
};

void ExpectLockError(DiskLibError err) {
  EXPECT_FALSE(DiskLib_IsSuccess(err));
  EXPECT_NE(std::string(DiskLib_Err2String(err)).find(kLockFailed), std::string::npos)
      << DiskLib_Err2String(err);
}

TEST_F(SparseRepairLockTest, RepairWhileAWriterHoldsTheDiskIsRefused) {
  // The findings of a check of the damaged disk; then the disk is mended
  // behind the checker's back, so that a writer can open it (a disk that
  // needs a repair opens for no writer).
  Make();
  WriteGrains({{1, 1}, {5, 2}, {20, 3}});
  std::vector<uint8> sound = sparseTest::ReadFileBytes(path_);
  DiskLibConsistencyError *r = DamagedDisk();
  ASSERT_NE(r, nullptr);
  sparseTest::WriteFileBytes(path_, sound);

  DiskHandle writer = Open(DISKLIB_OPEN_LOCK);
  ASSERT_NE(writer, nullptr);
  std::vector<uint8> held = sparseTest::ReadFileBytes(path_);
  ExpectLockError(DiskLib_Repair(path_.c_str(), NULL, r));
  DiskLib_CheckResultsFree(r);
  EXPECT_TRUE(sparseTest::ReadFileBytes(path_) == held);
  // The writer goes on and closes a sound disk.
  WriteSectors(writer, 3 * kGrain, kGrain, 4);
  ASSERT_EQ(DiskLib_Close(writer), 0u);
  ExpectClean();
  ExpectModel();
}

// Set by the fake manager's observer at the repair's first write: the
// writer that tried to open the disk then.
std::string lockedPath;
bool tried = false;
DiskLibError writerErr = 0;
DiskHandle writerHandle = NULL;

void OpenWriterAtFirstWrite(AIOMgrOpType op, uint64, uint64) {
  if (op != OP_WRITE || tried) {
    return;
  }
  tried = true;
  writerErr = DiskLib_Open(lockedPath.c_str(), DISKLIB_OPEN_LOCK, NULL, &writerHandle);
}

TEST_F(SparseRepairLockTest, WriterWhileARepairHoldsTheDiskIsRefused) {
  DiskLibConsistencyError *r = DamagedDisk();
  ASSERT_NE(r, nullptr);
  UseFakeManager();
  lockedPath = path_;
  tried = false;
  writerHandle = NULL;
  fakeAIOMgrControl.observe = OpenWriterAtFirstWrite;
  DiskLibError err = DiskLib_Repair(path_.c_str(), NULL, r);
  fakeAIOMgrControl.observe = NULL;
  DiskLib_CheckResultsFree(r);
  ASSERT_TRUE(tried) << "the repair wrote nothing";
  EXPECT_EQ(writerHandle, nullptr);
  ExpectLockError(writerErr);
  // The refused writer changed nothing the repair did.
  EXPECT_EQ(err, 0u);
  ExpectClean();
  ExpectModel();
}

}  // namespace
