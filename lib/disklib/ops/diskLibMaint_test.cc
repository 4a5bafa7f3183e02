// Maintenance operations over chains of in-memory links: argument checks,
// the hints each operation leaves behind, combine refusals, and cancelling
// or closing a disk while it is being combined.

#include <climits>
#include <cstring>

#include "chainTestFixture.h"
#include "file.h"
#include "diskLibMaintInt.h"
#include "keySafe.h"
#include "logCapture.h"

namespace {

class MaintTest : public ChainFixture {
 protected:
  static constexpr uint64 kSectors = 2048;

  // base <- mid <- top, writable, attached, 8-sector grains, each holding
  // some sectors.
  // base <- mid <- top of kSectors each, in 8-sector grains.
  void MakeGrained() {
    MakeThree(kSectors);
    for (const char *n : {"/d/base", "/d/mid", "/d/top"}) {
      memStore.Extent(n).grainSize = 8;
    }
  }

  DiskHandle OpenThree(Bool defer = FALSE) {
    MakeGrained();
    const char *names[] = {"/d/base", "/d/mid", "/d/top"};
    for (int l = 0; l < 3; l++) {
      for (uint64 s = 0; s < kSectors; s += 37 + 11 * l) {
        memStore.Extent(names[l]).Fill(s, static_cast<uint8>(1 + l + s % 200));
      }
    }
    DiskHandle base = Open("/d/base", 0);
    DiskHandle mid = Open("/d/mid", 0);
    DiskHandle top = Open("/d/top", 0);
    EXPECT_EQ(Kind(DiskLib_Attach(base, mid)), DISKLIBERR_SUCCESS);
    EXPECT_EQ(Kind(DiskLib_Attach(mid, top)), DISKLIBERR_SUCCESS);
    memStore.deferCompletions = defer;
    return top;
  }

  std::vector<uint8> ReadAll(DiskHandle h) {
    Bool defer = memStore.deferCompletions;
    memStore.deferCompletions = FALSE;
    std::vector<uint8> buf;
    EXPECT_EQ(Kind(Read(h, 0, kSectors, &buf)), DISKLIBERR_SUCCESS);
    memStore.deferCompletions = defer;
    return buf;
  }

  static void ClearHints() {
    for (auto &d : memStore.disks) {
      for (auto &e : d.second.extents) {
        e->hints.clear();
      }
    }
  }

  // Every extent of every disk saw exactly `hints`, in order.
  static void ExpectHints(const std::vector<DiskLibPerformanceHint> &hints, const char *what) {
    for (auto &d : memStore.disks) {
      for (auto &e : d.second.extents) {
        EXPECT_EQ(e->hints, hints) << what << " " << d.first;
      }
    }
  }
};

constexpr DiskLibPerformanceHint kNormal = DISKLIB_NORMAL_USAGE;
constexpr DiskLibPerformanceHint kLarge = DISKLIB_LARGE_OP_USAGE;
constexpr DiskLibPerformanceHint kAsync = DISKLIB_ASYNC;
constexpr DiskLibPerformanceHint kSync = DISKLIB_SYNC;

TEST_F(MaintTest, CombinedChainReadsTheSameAndHintsAreRestored) {
  for (Bool defer : {FALSE, TRUE}) {
    memStore.Reset();
    DiskHandle h = OpenThree(defer);
    std::vector<uint8> before = ReadAll(h);
    ClearHints();
    ASSERT_EQ(Kind(DiskLib_SyncCombine(h, 0, 3, NULL, NULL)), DISKLIBERR_SUCCESS);
    ExpectHints({kLarge, kSync, kNormal, kAsync}, "combine");
    EXPECT_TRUE(ReadAll(h) == before);
    ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
    memStore.deferCompletions = FALSE;
    EXPECT_EQ(memStore.disks["/d/base"].CID, 0x300u);
    DiskHandle alone = Open("/d/base", 0);
    EXPECT_TRUE(ReadAll(alone) == before);
    ASSERT_EQ(Kind(DiskLib_Close(alone)), DISKLIBERR_SUCCESS);
  }
}

TEST_F(MaintTest, ReadCacheCombineAlsoFillsTheReadCache) {
  for (Bool selective : {FALSE, TRUE}) {
    memStore.Reset();
    MakeGrained();
    memStore.Extent("/d/base").Fill(10, 1);
    memStore.Extent("/d/mid").Fill(11, 2);
    memStore.Extent("/d/top").Fill(12, 3);
    DiskHandle base = Open("/d/base", DISKLIB_OPEN_READ_CACHE);
    DiskHandle mid = Open("/d/mid", 0);
    DiskHandle top = Open("/d/top", 0);
    ASSERT_EQ(Kind(DiskLib_Attach(base, mid)), DISKLIBERR_SUCCESS);
    ASSERT_EQ(Kind(DiskLib_Attach(mid, top)), DISKLIBERR_SUCCESS);
    std::vector<uint8> before = ReadAll(top);
    ASSERT_EQ(Kind(DiskLib_CustomReadCacheCombine(top, 0, 2, NULL, NULL, NULL, NULL, NULL, NULL,
                                                  selective)),
              DISKLIBERR_SUCCESS);
    EXPECT_TRUE(ReadAll(top) == before);
    // The top's data reached the read cache (the base) as well as the mid.
    EXPECT_EQ(memStore.Extent("/d/mid").sectors.count(12), 1u);
    EXPECT_EQ(memStore.Extent("/d/base").sectors.count(12), selective ? 0u : 1u) << selective;
    ASSERT_EQ(Kind(DiskLib_Close(top)), DISKLIBERR_SUCCESS);
  }
}

TEST_F(MaintTest, ShrinkAndDefragmentRestoreTheirHints) {
  DiskHandle h = OpenThree();
  ClearHints();
  ASSERT_EQ(Kind(DiskLib_Shrink(h, NULL, NULL, NULL, NULL, SHRINK_DEFAULT)), DISKLIBERR_SUCCESS);
  ExpectHints({kLarge, kSync, kNormal, kAsync}, "synchronous shrink");

  ClearHints();
  Outcome done;
  EXPECT_EQ(Kind(DiskLib_Shrink(h, NULL, NULL, Record, &done, SHRINK_DEFAULT)), DISKLIBERR_ASYNC);
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(Kind(done.err), DISKLIBERR_SUCCESS);
  ExpectHints({kLarge, kSync, kNormal, kAsync}, "asynchronous shrink");

  ClearHints();
  ASSERT_EQ(Kind(DiskLib_Defragment(h, NULL, NULL)), DISKLIBERR_SUCCESS);
  ExpectHints({kLarge, kNormal}, "defragment");
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
}

// The hint back to normal use writes what an operation deferred: where it
// fails on one extent, every extent still gets it, and the operation it
// ends reports the failure, synchronous or through its callback.
TEST_F(MaintTest, AFailingHintReachesEveryExtentAndFailsTheOperationItEnds) {
  const DiskLibError failure = DiskLib_MakeError(DISKLIBERR_NOSPACE, 3);
  struct Case {
    const char *name;
    DiskLibError (*run)(DiskHandle);
    std::vector<DiskLibPerformanceHint> hints;
  };
  const Case cases[] = {
      {"hint", [](DiskHandle h) { return DiskLib_SetPerformanceHint(h, kNormal); }, {kNormal}},
      {"combine",
       [](DiskHandle h) { return DiskLib_SyncCombine(h, 0, 3, NULL, NULL); },
       {kLarge, kSync, kNormal, kAsync}},
      {"synchronous shrink",
       [](DiskHandle h) { return DiskLib_Shrink(h, NULL, NULL, NULL, NULL, SHRINK_DEFAULT); },
       {kLarge, kSync, kNormal, kAsync}},
      {"asynchronous shrink",
       [](DiskHandle h) {
         Outcome done;
         EXPECT_EQ(Kind(DiskLib_Shrink(h, NULL, NULL, Record, &done, SHRINK_DEFAULT)),
                   DISKLIBERR_ASYNC);
         EXPECT_EQ(done.calls, 1);
         return done.err;
       },
       {kLarge, kSync, kNormal, kAsync}},
      {"defragment",
       [](DiskHandle h) { return DiskLib_Defragment(h, NULL, NULL); },
       {kLarge, kNormal}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    memStore.Reset();
    DiskHandle h = OpenThree();
    ClearHints();
    memStore.Extent("/d/top").hintErrors[kNormal] = failure;
    EXPECT_EQ(c.run(h), failure);
    ExpectHints(c.hints, c.name);
    memStore.Extent("/d/top").hintErrors.clear();
    ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
  }
  // Within a link: the extent after the failing one.
  memStore.Reset();
  memStore.Add("/d/two", {100, 200}, 0x500);
  DiskHandle h = Open("/d/two", 0);
  ClearHints();
  memStore.Extent("/d/two", 0).hintErrors[kNormal] = failure;
  EXPECT_EQ(DiskLib_SetPerformanceHint(h, kNormal), failure);
  ExpectHints({kNormal}, "two extents");
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
}

// A shrink that ends after DiskLib_Shrink has returned, inside a wait on
// the disk (DiskLib_Wait, or that of a synchronous read queued behind it),
// with a completion that closes the disk: the disk goes once the wait has
// returned, and the read still gets its answer (the sanitizer finds a chain
// or request used after it went).
TEST_F(MaintTest, CloseFromTheCompletionOfAShrinkThatEndsLaterIsClean) {
  for (Bool byRead : {FALSE, TRUE}) {
    memStore.Reset();
    DiskHandle h = OpenThree(TRUE);
    CloseWhenDone c;
    c.handle = h;
    EXPECT_EQ(Kind(DiskLib_Shrink(h, NULL, NULL, RecordAndClose, &c, SHRINK_DEFAULT)),
              DISKLIBERR_ASYNC);
    EXPECT_EQ(c.done.calls, 0);
    if (byRead) {
      std::vector<uint8> buf;
      EXPECT_EQ(Kind(Read(h, 0, 8, &buf)), DISKLIBERR_SUCCESS);
    } else {
      EXPECT_EQ(Kind(DiskLib_Wait(h)), DISKLIBERR_SUCCESS);
    }
    EXPECT_EQ(c.done.calls, 1) << byRead;
    EXPECT_EQ(Kind(c.done.err), DISKLIBERR_SUCCESS);
    EXPECT_EQ(Kind(c.closed), DISKLIBERR_SUCCESS);
    EXPECT_FALSE(DiskLibHandleIsValid(h));
    EXPECT_TRUE(memStore.pending.empty());
  }
}

TEST_F(MaintTest, HintsReachEveryExtentAndUnknownOnesAreRefused) {
  memStore.Add("/d/two", {100, 200}, 0x500);
  DiskHandle h = Open("/d/two", 0);
  ClearHints();
  for (DiskLibPerformanceHint hint : {kNormal, kLarge, kAsync, kSync}) {
    EXPECT_EQ(Kind(DiskLib_SetPerformanceHint(h, hint)), DISKLIBERR_SUCCESS);
  }
  ExpectHints({kNormal, kLarge, kAsync, kSync}, "set");
  EXPECT_EQ(DiskLib_SetPerformanceHint(h, (DiskLibPerformanceHint)4),
            (DiskLibError)DISKLIBERR_INVAL);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
  EXPECT_EQ(DiskLib_SetPerformanceHint(h, kNormal), (DiskLibError)DISKLIBERR_INVAL);
}

// A combine the chain refuses at once (one is already running) leaves no
// state behind (the sanitizer finds a leak otherwise) and puts the hints
// back.
TEST_F(MaintTest, CombineTheChainRefusesFreesItsStateAndRestoresHints) {
  DiskHandle h = OpenThree();
  Outcome running;
  diskLibMiscOptions.combineSize = 64;
  ASSERT_EQ(Kind(DISKLIB_SLOT(ChainInterface, h->hdr, Combine)(
                h->hdr, 0, 3, 36, NULL, NULL, Record, &running, NULL, NULL, TRUE, FALSE, FALSE)),
            DISKLIBERR_SUCCESS);
  ClearHints();
  testSupport::LogCapture logs;
  EXPECT_EQ(Kind(DiskLib_Combine(h, 0, 3, NULL, NULL, NULL, NULL, NULL, NULL)), DISKLIBERR_INVAL);
  EXPECT_TRUE(logs.Logged("DISKLIB-LIB   : Failed to combine : "));
  ExpectHints({kLarge, kSync, kAsync, kNormal}, "refused combine");
  EXPECT_EQ(Kind(DiskLib_CombineCancel(h)), DISKLIBERR_SUCCESS);
  EXPECT_EQ(running.calls, 1);
  EXPECT_EQ(Kind(DiskLib_CombineCancel(h)), DISKLIBERR_INVAL);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
}

// A failure to copy the disk database once the merge has started reaches
// the caller as the merge's outcome, through the final callback alone.
TEST_F(MaintTest, DatabaseCopyFailureIsTheOutcomeOfTheStartedMerge) {
  for (Bool defer : {FALSE, TRUE}) {
    memStore.Reset();
    memStore.Add("/d/a", {kSectors}, 0x100).ddb = {{"x", "1"}};
    memStore.Add("/d/b", {kSectors}, 0x200, 0x100, "/d/a").ddb = {{"y", "2"}};
    memStore.Extent("/d/a").grainSize = 8;
    memStore.Extent("/d/b").grainSize = 8;
    memStore.Extent("/d/b").Fill(3, 9);
    DiskHandle a = Open("/d/a", 0);
    DiskHandle b = Open("/d/b", 0);
    ASSERT_EQ(Kind(DiskLib_Attach(a, b)), DISKLIBERR_SUCCESS);
    memStore.disks["/d/a"].failWrites = 1;
    memStore.deferCompletions = defer;
    EXPECT_EQ(Kind(DiskLib_SyncCombine(b, 0, 2, NULL, NULL)), DISKLIBERR_SYSTEM);
    memStore.deferCompletions = FALSE;
    EXPECT_EQ(memStore.Extent("/d/a").sectors.count(3), 1u);
    ASSERT_EQ(Kind(DiskLib_Close(b)), DISKLIBERR_SUCCESS);
  }
}

TEST_F(MaintTest, CombineArgumentsAreChecked) {
  DiskLib_Exit();
  EXPECT_EQ(Kind(DiskLib_SyncCombine(NULL, 0, 3, NULL, NULL)), DISKLIBERR_NOINIT);
  ASSERT_TRUE(DiskLib_Init());
  DiskHandle h = OpenThree();
  struct Case {
    uint32 offset, count;
  };
  for (Case c : {Case{0, 0}, Case{0, 1}, Case{1, 3}, Case{2, 2}, Case{3, 2}, Case{UINT_MAX, 2},
                 Case{1, UINT_MAX}}) {
    testSupport::LogCapture logs;
    EXPECT_EQ(Kind(DiskLib_SyncCombine(h, c.offset, c.count, NULL, NULL)), DISKLIBERR_INVAL)
        << c.offset << "," << c.count;
    EXPECT_TRUE(logs.Logged("Failed to combine")) << c.offset << "," << c.count;
  }
  EXPECT_EQ(Kind(DiskLib_SyncCombine(NULL, 0, 3, NULL, NULL)), DISKLIBERR_INVAL);
  EXPECT_EQ(Kind(DiskLib_CombineNextChunk(h)), DISKLIBERR_INVAL);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
}

TEST_F(MaintTest, CombineWithoutRoomIsRefusedWithTheNeedIn64KiBUnits) {
  DiskHandle h = OpenThree();
  uint64 freeBytes = File_GetFreeSpace("/d/base");
  ASSERT_NE(freeBytes, UINT64_MAX);
  diskLibMiscOptions.createSpaceSafetyMargin = freeBytes / 512 + 1000;
  uint64 need = 0;
  ASSERT_EQ(Kind(DiskLib_SpaceNeededForCombine(h, 0, 3, &need)), DISKLIBERR_SUCCESS);
  testSupport::LogCapture logs;
  DiskLibError err = DiskLib_SyncCombine(h, 0, 3, NULL, NULL);
  EXPECT_EQ(Kind(err), DISKLIBERR_NOSPACE);
  EXPECT_EQ(err >> 8, (need + 65535) / 65536);
  EXPECT_TRUE(logs.Logged("DISKLIB-LIB   : Insufficient space for combine. Have "));
  // Nothing was merged.
  EXPECT_EQ(memStore.disks["/d/base"].CID, 0x100u);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
}

// The estimate counts the grains above the destination where it holds
// nothing, plus the safety margin.
TEST_F(MaintTest, SpaceNeededForCombineCountsNewGrainsOfTheDestination) {
  MakeGrained();
  memStore.Extent("/d/base").Fill(0, 1);        // grain 0
  memStore.Extent("/d/mid").Fill(1, 1);         // grain 0: already held
  memStore.Extent("/d/mid").Fill(16, 1);        // grain 2
  memStore.Extent("/d/top").Fill(17, 1);        // grain 2 again
  memStore.Extent("/d/top").zeros.insert(800);  // grain 100
  DiskHandle h = Open("/d/top");
  const uint64 margin = diskLibMiscOptions.createSpaceSafetyMargin;
  uint64 need = 0;
  ASSERT_EQ(Kind(DiskLib_SpaceNeededForCombine(h, 0, 3, &need)), DISKLIBERR_SUCCESS);
  EXPECT_EQ(need, (2 * 8 + margin) * 512);
  ASSERT_EQ(Kind(DiskLib_SpaceNeededForCombine(h, 0, 0, &need)), DISKLIBERR_SUCCESS);
  EXPECT_EQ(need, (2 * 8 + margin) * 512);
  ASSERT_EQ(Kind(DiskLib_SpaceNeededForCombine(h, 1, 2, &need)), DISKLIBERR_SUCCESS);
  EXPECT_EQ(need, (1 * 8 + margin) * 512);
  ASSERT_EQ(Kind(DiskLib_SpaceNeededForCombine(h, 2, 1, &need)), DISKLIBERR_SUCCESS);
  EXPECT_EQ(need, margin * 512);
  EXPECT_EQ(margin * 512, 4194304u);
  // Ranges past the base, and a missing result.
  for (auto r : {std::pair<uint32, uint32>{1, 0}, {2, 2}, {3, 1}, {UINT_MAX, 2}}) {
    EXPECT_EQ(Kind(DiskLib_SpaceNeededForCombine(h, r.first, r.second, &need)), DISKLIBERR_INVAL)
        << r.first << "," << r.second;
  }
  EXPECT_EQ(Kind(DiskLib_SpaceNeededForCombine(h, 0, 3, NULL)), DISKLIBERR_INVAL);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);

  // A destination that is not sparse needs nothing; one without grains in
  // the range cannot be counted.
  memStore.disks["/d/base"].createType = CREATETYPE_MONOLITHICFLAT;
  h = Open("/d/top");
  ASSERT_EQ(Kind(DiskLib_SpaceNeededForCombine(h, 0, 3, &need)), DISKLIBERR_SUCCESS);
  EXPECT_EQ(need, 0u);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
  memStore.disks["/d/base"].createType = CREATETYPE_MONOLITHICSPARSE;
  memStore.Extent("/d/base").grainSize = 0;
  h = Open("/d/top");
  EXPECT_EQ(Kind(DiskLib_SpaceNeededForCombine(h, 0, 3, &need)), DISKLIBERR_INVAL);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
}

TEST_F(MaintTest, SpaceNeededForCloneIsTheCapacityForFlatAndTheDataForSparse) {
  MakeGrained();
  memStore.Extent("/d/base").Fill(0, 1);
  memStore.Extent("/d/mid").Fill(100, 1);
  memStore.Extent("/d/top").Fill(101, 1);
  DiskHandle h = Open("/d/top");
  const uint64 margin = diskLibMiscOptions.createSpaceSafetyMargin;
  uint64 need = 0;
  ASSERT_EQ(Kind(DiskLib_SpaceNeededForClone(h, NULL, &need)), DISKLIBERR_SUCCESS);
  EXPECT_EQ(need, (2 * 8 + margin) * 512);
  DiskLibCreateType flat = CREATETYPE_MONOLITHICFLAT;
  ASSERT_EQ(Kind(DiskLib_SpaceNeededForClone(h, &flat, &need)), DISKLIBERR_SUCCESS);
  EXPECT_EQ(need, kSectors * 512);
  DiskLibCreateType sparse = CREATETYPE_2GBMAXEXTENTSPARSE;
  ASSERT_EQ(Kind(DiskLib_SpaceNeededForClone(h, &sparse, &need)), DISKLIBERR_SUCCESS);
  EXPECT_EQ(need, (2 * 8 + margin) * 512);
  EXPECT_EQ(Kind(DiskLib_SpaceNeededForClone(h, NULL, NULL)), DISKLIBERR_INVAL);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
  memStore.disks["/d/base"].createType = CREATETYPE_MONOLITHICFLAT;
  h = Open("/d/top");
  ASSERT_EQ(Kind(DiskLib_SpaceNeededForClone(h, NULL, &need)), DISKLIBERR_SUCCESS);
  EXPECT_EQ(need, kSectors * 512);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
}

struct CancelDuringCombine {
  DiskHandle handle;
  Bool close;
  int calls = 0;
  DiskLibError answer = 0;
};

Bool CancelOnFirstReport(void *data, SectorType pos, SectorType max) {
  (void)pos, (void)max;
  auto *c = static_cast<CancelDuringCombine *>(data);
  if (c->calls++ == 0) {
    c->answer = c->close ? DiskLib_Close(c->handle) : DiskLib_CombineCancel(c->handle);
  }
  return TRUE;
}

// Cancelling or closing the disk from the combine's progress function ends
// the combine with DISKLIBERR_CANCELLED; pieces still in flight finish
// first and a close takes effect when the combine returns.
TEST_F(MaintTest, CancelAndCloseDuringACombineAreClean) {
  for (Bool close : {FALSE, TRUE}) {
    for (Bool defer : {FALSE, TRUE}) {
      memStore.Reset();
      DiskHandle h = OpenThree(defer);
      ClearHints();
      CancelDuringCombine c{h, close};
      EXPECT_EQ(Kind(DiskLib_SyncCombine(h, 0, 3, CancelOnFirstReport, &c)), DISKLIBERR_CANCELLED)
          << close << defer;
      EXPECT_EQ(Kind(c.answer), DISKLIBERR_SUCCESS);
      EXPECT_TRUE(memStore.pending.empty());
      EXPECT_EQ(memStore.disks["/d/base"].CID, 0x100u);
      if (close) {
        EXPECT_FALSE(DiskLibHandleIsValid(h));
      } else {
        ExpectHints({kLarge, kSync, kNormal, kAsync}, "cancelled combine");
        ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
      }
    }
  }
}

struct ExitDuringOperation {
  int calls = 0;
  DiskLibError openAfterExit = 0;
};

Bool ExitOnFirstReport(void *data, SectorType pos, SectorType max) {
  (void)pos, (void)max;
  auto *e = static_cast<ExitDuringOperation *>(data);
  if (e->calls++ == 0) {
    DiskLib_Exit();
    DiskHandle other = NULL;
    e->openAfterExit = DiskLib_Open("/d/other", 0, NULL, &other);
  }
  return TRUE;
}

void ExitOnCompletion(void *data, DiskLibError err) {
  (void)err;
  (void)ExitOnFirstReport(data, 0, 0);
}

// The last DiskLib_Exit from a callback of a synchronous operation, or
// from a completion delivered inside DiskLib_Wait, leaves the disk under
// that operation open until it ends (a combine is cancelled at once);
// other disks close at once, and the library is shut down, with the last of
// them, when the operation returns.
TEST_F(MaintTest, ExitDuringAnOperationClosesItsDiskWhenItEnds) {
  for (Bool combine : {FALSE, TRUE}) {
    for (Bool defer : {FALSE, TRUE}) {
      memStore.Reset();
      ASSERT_TRUE(diskLib.initCount == 1 || DiskLib_Init());
      DiskHandle h = OpenThree(defer);
      memStore.Add("/d/other", {kSectors}, 0x700);
      DiskHandle other = Open("/d/other", 0);
      ExitDuringOperation e;
      DiskLibError err = combine
                             ? DiskLib_SyncCombine(h, 0, 3, ExitOnFirstReport, &e)
                             : DiskLib_Shrink(h, NULL, NULL, ExitOnCompletion, &e, SHRINK_DEFAULT);
      if (!combine && defer) {
        // The shrink ends inside the wait.
        EXPECT_EQ(Kind(err), DISKLIBERR_ASYNC);
        EXPECT_EQ(Kind(DiskLib_Wait(h)), DISKLIBERR_SUCCESS);
      }
      EXPECT_EQ(e.calls > 0, TRUE) << combine << defer;
      EXPECT_EQ(Kind(e.openAfterExit), DISKLIBERR_NOINIT);
      if (combine) {
        EXPECT_EQ(Kind(err), DISKLIBERR_CANCELLED) << defer;
        EXPECT_EQ(memStore.disks["/d/base"].CID, 0x100u);
      }
      EXPECT_TRUE(memStore.pending.empty());
      EXPECT_EQ(diskLib.initCount, 0u);
      EXPECT_EQ(diskLib.handleList, (DiskLibHandleInt *)NULL);
      EXPECT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_NOINIT);
      EXPECT_EQ(Kind(DiskLib_Close(other)), DISKLIBERR_NOINIT);
      // The library starts afresh.
      ASSERT_TRUE(DiskLib_Init());
      EXPECT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_INVAL);
    }
  }
}

struct AttachDuringOperation {
  DiskHandle parent;
  DiskHandle child;
  int calls = 0;
  DiskLibError answer = 0;
};

void AttachOnCompletion(void *data, DiskLibError err) {
  (void)err;
  auto *a = static_cast<AttachDuringOperation *>(data);
  if (a->calls++ == 0) {
    a->answer = DiskLib_Attach(a->parent, a->child);
  }
}

// Attaching from a callback of an operation on one of the two disks would
// end the parent's handle, or rebuild the child's, under that operation:
// it is refused and both disks stay as they were.
TEST_F(MaintTest, AttachFromInsideAnOperationOnEitherDiskIsRefused) {
  for (Bool busyParent : {TRUE, FALSE}) {
    memStore.Reset();
    DiskHandle top = OpenThree();
    memStore.Add("/d/child", {kSectors}, 0x400, 0x300, "/d/top");
    DiskHandle child = Open("/d/child", 0);
    AttachDuringOperation a{top, child};
    DiskHandle busy = busyParent ? top : child;
    EXPECT_EQ(Kind(DiskLib_Shrink(busy, NULL, NULL, AttachOnCompletion, &a, SHRINK_DEFAULT)),
              DISKLIBERR_ASYNC);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(Kind(a.answer), DISKLIBERR_INVAL) << busyParent;
    EXPECT_TRUE(DiskLibHandleIsValid(top));
    EXPECT_TRUE(DiskLibHandleIsValid(child));
    // Outside the operation the attach goes ahead.
    ASSERT_EQ(Kind(DiskLib_Attach(top, child)), DISKLIBERR_SUCCESS);
    EXPECT_FALSE(DiskLibHandleIsValid(top));
    ASSERT_EQ(Kind(DiskLib_Close(child)), DISKLIBERR_SUCCESS);
  }
}

TEST_F(MaintTest, RekeyNeedsANonEmptyRingAndLogsNothingWithout) {
  DiskHandle h = OpenThree();
  KeySafeUserRing *ring = NULL;
  ASSERT_EQ(KeySafeUserRing_Create(&ring), KEYSAFE_ERROR_SUCCESS);
  {
    testSupport::LogCapture logs;
    EXPECT_EQ(Kind(DiskLib_Rekey(h, NULL)), DISKLIBERR_NOKEY);
    EXPECT_EQ(Kind(DiskLib_Rekey(h, ring)), DISKLIBERR_NOKEY);
    EXPECT_EQ(logs.logs(), "");
  }
  ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring, "secret"), KEYSAFE_ERROR_SUCCESS);
  testSupport::LogCapture logs;
  // The top link holds no data keys.
  EXPECT_EQ(Kind(DiskLib_Rekey(h, ring)), DISKLIBERR_NOTENCRYPTED);
  EXPECT_TRUE(logs.Logged("DISKLIB-LIB   : Rekey chain "));
  EXPECT_EQ(Kind(DiskLib_Rekey(NULL, ring)), DISKLIBERR_INVAL);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
  KeySafeUserRing_Destroy(ring);
  DiskLib_Exit();
  EXPECT_EQ(Kind(DiskLib_Rekey(NULL, NULL)), DISKLIBERR_NOINIT);
}

TEST_F(MaintTest, FragmentationAndGenerationForwardersCheckTheirArguments) {
  DiskHandle h = OpenThree();
  uint32 percent = 77;
  ASSERT_EQ(Kind(DiskLib_GetFragmentation(h, &percent)), DISKLIBERR_SUCCESS);
  EXPECT_EQ(percent, 0u);
  EXPECT_EQ(Kind(DiskLib_GetFragmentation(h, NULL)), DISKLIBERR_INVAL);
  EXPECT_EQ(Kind(DiskLib_GetFragmentation(NULL, &percent)), DISKLIBERR_INVAL);
  EXPECT_EQ(Kind(DiskLib_CheckOrInvalidateGenCache(h, NULL, NULL)), DISKLIBERR_INVAL);
  // Neither disk has a generation file.
  memStore.Add("/d/other", {kSectors}, 0x700);
  DiskHandle other = Open("/d/other", 0);
  EXPECT_EQ(Kind(DiskLib_CheckOrInvalidateGenCache(other, h, NULL)), DISKLIBERR_GENFILE);
  EXPECT_EQ(Kind(DiskLib_EnsureLinkIsGenAware(NULL, 0, NULL)), DISKLIBERR_INVAL);
  testSupport::LogCapture logs;
  DiskLib_PrintInMemoryGenFile(h);
  EXPECT_EQ(Kind(DiskLib_PrintOnDiskGenFile(h)), DISKLIBERR_SUCCESS);
  EXPECT_EQ(Kind(DiskLib_PrintOnDiskGenFile(NULL)), DISKLIBERR_SUCCESS);
  EXPECT_EQ(logs.logs(), "");
  ASSERT_EQ(Kind(DiskLib_Close(other)), DISKLIBERR_SUCCESS);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
  DiskLib_Exit();
  EXPECT_EQ(Kind(DiskLib_GetFragmentation(NULL, &percent)), DISKLIBERR_NOINIT);
}

TEST_F(MaintTest, RestoringCallbacksPassTheOutcomeOnAndAcceptNoState) {
  DiskHandle h = OpenThree();
  DiskLibRestoreDiskPolicyCB(NULL, 0);
  DiskLibRestoreDiskUsageCB(NULL, 0);
  for (Bool policy : {FALSE, TRUE}) {
    ClearHints();
    Outcome o;
    DiskLibWrapCallbackState *s = DiskLibWrapCallbackStateCreate(Record, &o, h);
    (policy ? DiskLibRestoreDiskPolicyCB : DiskLibRestoreDiskUsageCB)(
        s, DiskLib_MakeError(DISKLIBERR_NOSPACE, 3));
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.err, DiskLib_MakeError(DISKLIBERR_NOSPACE, 3));
    if (policy) {
      ExpectHints({kNormal, kAsync}, "policy");
    } else {
      ExpectHints({kNormal}, "usage");
    }
  }
  // A hint that cannot be set replaces a success (the handle is gone).
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
  Outcome o;
  DiskLibRestoreDiskUsageCB(DiskLibWrapCallbackStateCreate(Record, &o, h), 0);
  EXPECT_EQ(Kind(o.err), DISKLIBERR_INVAL);
}

/*
 * The smallest grain of a range.
 */
TEST(SmallestGrainTest, VisitsTheRangeInOrderAndTakesTheSmallest) {
  struct Case {
    std::vector<std::vector<uint32>> links;  // grains of each link's extents, top first
    uint32 last, first;
    uint64 expected;
  };
  const Case cases[] = {
      {{{128}, {64}, {256}}, 2, 0, 64},
      {{{128}, {64}, {256}}, 2, 2, 256},
      {{{128}, {64}, {256}}, 0, 1, 0},  // first after last
      {{{128, 16}, {64}}, 1, 0, 16},
      {{{128}, {0}}, 1, 0, 0},    // the last extent has no grains
      {{{0}, {256}}, 1, 0, 256},  // a 0 is replaced by what follows
      {{{128}, {0, 512}}, 1, 0, 512},
      {{{128}}, 5, 0, 128},  // positions past the chain are not read
  };
  for (const Case &c : cases) {
    std::vector<std::vector<ExtentInfo>> extents(c.links.size());
    std::vector<std::vector<ExtentInfo *>> extentPtrs(c.links.size());
    std::vector<DiskLinkInfo> links(c.links.size());
    std::vector<DiskLinkInfo *> linkPtrs;
    for (size_t l = 0; l < c.links.size(); l++) {
      for (uint32 g : c.links[l]) {
        ExtentInfo e = {};
        e.grainSize = g;
        extents[l].push_back(e);
      }
      for (ExtentInfo &e : extents[l]) {
        extentPtrs[l].push_back(&e);
      }
      links[l] = {};
      links[l].numExtents = static_cast<int32>(extentPtrs[l].size());
      links[l].extentInfo = extentPtrs[l].data();
      linkPtrs.push_back(&links[l]);
    }
    DiskChainInfo info = {static_cast<int>(links.size()), TRUE, linkPtrs.data()};
    EXPECT_EQ(DiskLibFindSmallestGrainSize(&info, c.last, c.first), c.expected)
        << c.last << " " << c.first << " " << c.expected;
  }
}

TEST(LastBrokenFileTest, KeepsTheLastPathShortenedToItsBuffer) {
  diskLibLastBrokenFile[0] = '\0';
  EXPECT_STREQ(DiskLib_GetLastBrokenFile(), "");
  DiskLibSetLastBrokenFile("/a/b.vd");
  EXPECT_STREQ(DiskLib_GetLastBrokenFile(), "/a/b.vd");
  std::string longPath(3000, 'x');
  DiskLibSetLastBrokenFile(longPath.c_str());
  EXPECT_EQ(std::string(DiskLib_GetLastBrokenFile()), longPath.substr(0, 1023));
  DiskLibSetLastBrokenFile(NULL);
  EXPECT_STREQ(DiskLib_GetLastBrokenFile(), "");
}

}  // namespace
