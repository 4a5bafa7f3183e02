// Writes that fail in the middle of defragment, shrink, chunk invalidation
// and repair: an I/O manager fails the Nth write of the operation with EIO
// or ENOSPC, for every N the operation reaches. Afterwards the disk opens
// (after a repair where its check asks for one) and reads what it held.
//

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bitvector.h"
#include "chainInt.h"
#include "smallSparseDisk.h"

namespace {

using sparseTest::Pattern;

using Done = Outcome;
constexpr auto OnDone = Record;

// Later opens go through the real I/O managers again.
void UseRealManagers() {
  AIOMgr_Init();
  diskLibMiscOptions.defaultUnbufAioMgr = "Unbuf";
  diskLibMiscOptions.defaultSimpleAioMgr = "Simple";
}

class SparseMaintFaultTest : public sparseTest::SmallSparseDiskTest {
 public:
  // An operation on the disk: sets the disk up (through the real
  // managers), then runs under faults.
  struct Op {
    const char *name;
    std::function<void(SparseMaintFaultTest *)> setUp;
    std::function<DiskLibError(SparseMaintFaultTest *)> run;
    bool onOpenDisk = true;  // run with the disk open (handle_); else closed
    uint32 minWrites = 5;    // the operation writes at least this often
  };

  static DiskLibError WaitFor(DiskHandle h, Done *done, DiskLibError ret) {
    if (done->calls == 0 && DISKLIB_ERROR_TYPE(ret) == DISKLIBERR_ASYNC) {
      (void)DiskLib_Wait(h);
    }
    return done->calls == 1 ? done->err : ret;
  }
  // Runs `op` on the disk opened through the fake manager, whose write
  // number `n` of the operation fails with `error`. The number of writes
  // the operation made (or tried).
  uint32 RunWithFault(const Op &op, uint32 n, int error) {
    UseFakeManager();
    handle_ = NULL;
    if (op.onOpenDisk) {
      handle_ = Open();
      if (handle_ == NULL) {
        ADD_FAILURE() << "open";
        return 0;
      }
    }
    uint32 base = fakeAIOMgrControl.numWrites;
    fakeAIOMgrControl.failWriteNumber = base + n;
    fakeAIOMgrControl.failErrno = error;
    DiskLibError err = op.run(this);
    failures_ += err != 0 ? 1 : 0;
    uint32 made = fakeAIOMgrControl.numWrites - base;
    if (made < n) {
      EXPECT_EQ(err, 0u) << "no write failed, yet the operation did";
    }
    if (handle_ != NULL) {
      (void)DiskLib_Close(handle_);
    }
    fakeAIOMgrControl.failWriteNumber = 0;
    return made;
  }
  // The disk opens writable, after a repair where its check asks for one.
  void Recover() {
    DiskHandle h = NULL;
    DiskLibError err = DiskLib_Open(path_.c_str(), 0, NULL, &h);
    if (DISKLIB_ERROR_TYPE(err) == DISKLIBERR_NEEDSREPAIR) {
      sparseTest::RepairDisk(path_);
      err = DiskLib_Open(path_.c_str(), 0, NULL, &h);
    }
    ASSERT_EQ(err, 0u);
    ASSERT_EQ(DiskLib_Close(h), 0u);
    ExpectClean();
  }
  // Every sector reads as the model says; the grains in `either` may also
  // read as zeros.
  void ExpectModelOrZeros(const std::set<uint32> &either) {
    DiskHandle h = Open(DISKLIB_OPEN_READ_ONLY);
    ASSERT_NE(h, nullptr);
    std::vector<uint8> all(Capacity() * 512);
    ASSERT_EQ(DiskLib_Read(h, 0, Capacity(), all.data(), NULL, NULL), 0u);
    ASSERT_EQ(DiskLib_Close(h), 0u);
    std::vector<uint8> zeros(512, 0);
    for (uint64 s = 0; s < Capacity(); s++) {
      auto it = model_.find(s);
      const std::vector<uint8> &want = it == model_.end() ? zeros : it->second;
      if (memcmp(&all[s * 512], want.data(), 512) != 0 &&
          !(either.count((uint32)(s / kGrain)) && memcmp(&all[s * 512], zeros.data(), 512) == 0)) {
        FAIL() << "sector " << s;
      }
    }
  }
  void RunAll(const Op &op, const std::set<uint32> &either = {}) {
    failures_ = 0;
    for (int error : {EIO, ENOSPC}) {
      for (uint32 n = 1;; n++) {
        SCOPED_TRACE(std::string(op.name) + " errno " + std::to_string(error) + " write " +
                     std::to_string(n));
        UseRealManagers();
        if (access(path_.c_str(), F_OK) == 0) {
          ASSERT_EQ(unlink(path_.c_str()), 0);
        }
        op.setUp(this);
        uint32 made = RunWithFault(op, n, error);
        Recover();
        if (HasFatalFailure()) {
          return;
        }
        ExpectModelOrZeros(either);
        if (HasFailure() || made < n) {
          EXPECT_GE(n, op.minWrites) << "the operation writes a few times at least";
          break;
        }
      }
    }
    EXPECT_GE(failures_, (int)op.minWrites) << "failed writes made the operation fail";
  }

  DiskHandle handle_ = NULL;
  int failures_ = 0;
};

void WriteReversed(sparseTest::SmallSparseDiskTest *t) {
  t->Make();
  std::vector<std::pair<uint32, uint32>> grains;
  for (int g = 20; g >= 0; g -= 2) {
    grains.push_back({(uint32)g, (uint32)(g + 1)});
  }
  t->WriteGrains(grains);
}

// Grains 0 to 11 of which every third is zeros (allocated).
void WriteWithZeroGrains(sparseTest::SmallSparseDiskTest *t) {
  t->Make();
  DiskHandle h = t->Open();
  ASSERT_NE(h, nullptr);
  for (uint32 g = 0; g < 12; g++) {
    t->WriteSectors(h, g * SparseMaintFaultTest::kGrain, SparseMaintFaultTest::kGrain, g + 1);
    if (g % 3 == 1) {
      std::vector<uint8> zeros(SparseMaintFaultTest::kGrain * 512, 0);
      ASSERT_EQ(DiskLib_Write(h, g * SparseMaintFaultTest::kGrain, SparseMaintFaultTest::kGrain,
                              zeros.data(), NULL, NULL),
                0u);
      t->ModelForgetsGrain(g);
    }
  }
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

DiskLibError Defragment(SparseMaintFaultTest *t) {
  Done done;
  DiskHandle h = t->handle_;
  DiskLibError ret =
      DISKLIB_SLOT(ChainInterface, h->hdr, Defragment)(h->hdr, NULL, NULL, OnDone, &done);
  return SparseMaintFaultTest::WaitFor(h, &done, ret);
}

std::function<DiskLibError(SparseMaintFaultTest *)> ShrinkWith(ShrinkMode mode) {
  return [mode](SparseMaintFaultTest *t) {
    Done done;
    DiskHandle h = t->handle_;
    DiskLibError ret =
        DISKLIB_SLOT(ChainInterface, h->hdr, Shrink)(h->hdr, NULL, NULL, OnDone, &done, mode);
    return SparseMaintFaultTest::WaitFor(h, &done, ret);
  };
}

const std::set<uint32> kInvalidated = {0, 4, 6, 11};

DiskLibError Invalidate(SparseMaintFaultTest *t) {
  BitVector *bv = BitVector_Alloc((int)(t->Capacity() / SparseMaintFaultTest::kGrain));
  for (uint32 g : kInvalidated) {
    BitVector_Set(bv, g);
  }
  DiskHandle h = t->handle_;
  DiskLibError err = DISKLIB_SLOT(ChainInterface, h->hdr, InvalidateSectorChunks)(
      h->hdr, 0, 1, SparseMaintFaultTest::kGrain, NULL, NULL, bv);
  BitVector_Free(bv);
  return err;
}

// The repair of what the check finds. The check writes nothing: the write
// numbers count the repair's.
DiskLibError CheckAndRepair(SparseMaintFaultTest *t) {
  DiskLibConsistencyError *r = t->Check();
  DiskLibError err = DiskLib_Repair(t->path_.c_str(), NULL, r);
  DiskLib_CheckResultsFree(r);
  return err;
}

TEST_F(SparseMaintFaultTest, FailedWriteDuringDefragment) {
  RunAll({"defragment", WriteReversed, Defragment});
}

TEST_F(SparseMaintFaultTest, FailedWriteDuringCopyShrink) {
  RunAll({"copy shrink", WriteWithZeroGrains, ShrinkWith(SHRINK_COPY)});
}

TEST_F(SparseMaintFaultTest, FailedWriteDuringInPlaceShrink) {
  RunAll({"in-place shrink", WriteWithZeroGrains, ShrinkWith(SHRINK_IN_PLACE)});
}

TEST_F(SparseMaintFaultTest, FailedWriteDuringInvalidate) {
  RunAll({"invalidate",
          [](SparseMaintFaultTest *t) {
            WriteWithZeroGrains(t);
            for (uint32 g : kInvalidated) {
              t->ModelForgetsGrain(g);
            }
          },
          Invalidate},
         kInvalidated);
}

// A file with an orphan in its middle, a lost redundant entry, a grain
// shared by two entries and excess bytes.
TEST_F(SparseMaintFaultTest, FailedWriteDuringRepair) {
  RunAll({"repair",
          [](SparseMaintFaultTest *t) {
            WriteReversed(t);
            t->SetBothEntries(14, 0);
            t->ModelForgetsGrain(14);
            t->SetEntry(0, 6, true, 0);
            t->SetBothEntries(3, t->EntryOfGrain(8));
            t->ModelCopiesGrain(8, 3);
            std::vector<uint8> b = sparseTest::ReadFileBytes(t->path_);
            b.resize(b.size() + 1000, 0x11);
            sparseTest::WriteFileBytes(t->path_, b);
            t->MarkUnclean();
          },
          CheckAndRepair, false});
}

// A file without redundant metadata whose last table is appended where
// orphan removal cuts: the table moves into a hole.
TEST_F(SparseMaintFaultTest, FailedWriteDuringRepairThatMovesATable) {
  RunAll({"repair moving a table",
          [](SparseMaintFaultTest *t) {
            diskLibMiscOptions.redundantGrainMetadata = FALSE;
            t->MakeAppendedTablesWithOrphans();
          },
          CheckAndRepair, false, 3});
}

// The public maintenance calls run with deferred grain-table writes; the
// hint back to normal use at their end writes the tables. Every write into
// the table area of the file fails while the operation runs: the operation
// reports the failure instead of success (a caller trusting it might delete
// the merged links), the close reports it too and leaves the disk marked
// unclean, and the disk opens after its repair.
class TableFlushFaultTest : public sparseTest::SmallSparseDiskTest {
 public:
  struct Case {
    const char *name;
    std::function<void(TableFlushFaultTest *)> setUp;
    DiskLibError (*run)(DiskHandle);
    // The failed tables belong to the open disk, which keeps the failure
    // for its close (a defragment fails in its copy and keeps the disk).
    bool keptForClose = true;
  };

  static uint64 tableAreaEnd;  // bytes: the first grain of the file
  static bool armed;
  // Fails the write being queued where it falls into the table area (the
  // redundant tables, the directory and the tables, past the header and
  // the embedded descriptor).
  static void FailTableWrites(AIOMgrOpType op, uint64 offset, uint64) {
    if (armed && op == OP_WRITE && offset >= (1 + sparseTest::kDiskDescSectors) * 512 &&
        offset < tableAreaEnd) {
      FakeAIOMgr_FailNth(FAKE_AIO_WRITE, 1, EIO, FALSE);
    }
  }

  // A parent holding a few grains and a child over it holding grains the
  // parent lacks.
  void MakeParentAndChild() {
    Make();
    DiskHandle h = Open();
    ASSERT_NE(h, nullptr);
    for (uint32 g : {0u, 3u, 20u}) {
      WriteSectors(h, g * kGrain, kGrain, 1 + g);
    }
    DiskLibInfo *info = NULL;
    ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
    DiskContentID parentCID = info->CID;
    DiskLib_FreeInfo(info);
    ASSERT_EQ(DiskLib_Close(h), 0u);
    childPath_ = dir_.File("child.vd");
    sparseTest::SparseDiskSpec spec = sparseTest::ChildSpec(Capacity(), "disk.vd", 0x77, parentCID);
    spec.grainSize = kGrain;
    sparseTest::MakeSparseDisk(childPath_, "child.vd", spec);
    ASSERT_EQ(DiskLib_Open(childPath_.c_str(), DISKLIB_OPEN_FOLLOW_PARENTS, NULL, &h), 0u);
    for (uint32 g : {1u, 5u, 17u, 40u}) {
      WriteSectors(h, g * kGrain, kGrain, 100 + g);
    }
    ASSERT_EQ(DiskLib_Close(h), 0u);
  }

  std::string childPath_;
};

uint64 TableFlushFaultTest::tableAreaEnd = 0;
bool TableFlushFaultTest::armed = false;

DiskLibError ShrinkInPlace(DiskHandle h) {
  return DiskLib_Shrink(h, NULL, NULL, NULL, NULL, SHRINK_IN_PLACE);
}

DiskLibError ShrinkInPlaceWithCallback(DiskHandle h) {
  Done done;
  DiskLibError ret = DiskLib_Shrink(h, NULL, NULL, OnDone, &done, SHRINK_IN_PLACE);
  if (done.calls == 0 && DISKLIB_ERROR_TYPE(ret) == DISKLIBERR_ASYNC) {
    (void)DiskLib_Wait(h);
  }
  EXPECT_EQ(done.calls, 1);
  return done.err;
}

TEST_F(TableFlushFaultTest, FailedTableWritesFailTheOperation) {
  const Case cases[] = {
      {"combine", [](TableFlushFaultTest *t) { t->MakeParentAndChild(); },
       [](DiskHandle h) { return DiskLib_SyncCombine(h, 0, 2, NULL, NULL); }},
      {"in-place shrink", WriteWithZeroGrains, ShrinkInPlace},
      {"in-place shrink with a callback", WriteWithZeroGrains, ShrinkInPlaceWithCallback},
      {"defragment", WriteReversed, [](DiskHandle h) { return DiskLib_Defragment(h, NULL, NULL); },
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UseRealManagers();
    for (const std::string &p : {path_, dir_.File("child.vd")}) {
      (void)unlink(p.c_str());
    }
    childPath_.clear();
    c.setUp(this);
    ASSERT_FALSE(HasFatalFailure());
    tableAreaEnd = OverHead() * 512;
    UseFakeManager();
    // A child is attached to its parent opened writable, which the merge
    // writes.
    DiskHandle h = Open();
    ASSERT_NE(h, nullptr);
    if (!childPath_.empty()) {
      DiskHandle child = NULL;
      ASSERT_EQ(DiskLib_Open(childPath_.c_str(), 0, NULL, &child), 0u);
      ASSERT_EQ(DiskLib_Attach(h, child), 0u);
      h = child;
    }
    fakeAIOMgrControl.observe = FailTableWrites;
    armed = true;
    DiskLibError err = c.run(h);
    armed = false;
    EXPECT_GT(fakeAIOMgrControl.numFaults, 0u) << "no table write was made";
    EXPECT_FALSE(DiskLib_IsSuccess(err)) << "the operation reported success";
    // The failure is kept for the close, which leaves the disk unclean.
    DiskLibError closeErr = DiskLib_Close(h);
    fakeAIOMgrControl.observe = NULL;
    EXPECT_EQ(!DiskLib_IsSuccess(closeErr), c.keptForClose);
    EXPECT_EQ(sparseTest::SparseFileView(path_).Unclean(), c.keptForClose ? 1 : 0);
    UseRealManagers();
    sparseTest::RepairDisk(path_);
    ExpectClean();
  }
}

}  // namespace
