// Defragment, shrink, chunk invalidation and the maintenance queries of
// sparse extents, reached through an open disk's chain.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bitvector.h"
#include "chainInt.h"
#include "diskLibCreateType.h"
#include "file.h"
#include "linkInt.h"
#include "logCapture.h"
#include "smallSparseDisk.h"
#include "sparseExtent.h"
#include "sparseExtentIo.h"

namespace {

using sparseTest::GetLE32;
using sparseTest::Pattern;
using sparseTest::ReadFileBytes;

using Done = Outcome;
constexpr auto OnDone = Record;

// The helpers call the chain's slots directly, so a test sees the slot's own result. A test that
// changes the disk makes the same change to model_, which maps a sector to its expected bytes; a
// sector missing from it has to read as zeros.
class SparseMaintTest : public sparseTest::SmallSparseDiskTest {
 public:
  // Runs the chain's Defragment or Shrink on an open disk and waits for it.
  static DiskLibError Defragment(DiskHandle h, DiskLibProgressFunc progress = NULL,
                                 void *progressData = NULL) {
    // The callback writes into this local, so the function must not return before the operation
    // has reported.
    Done done;
    (void)DISKLIB_SLOT(ChainInterface, h->hdr, Defragment)(h->hdr, progress, progressData, OnDone,
                                                           &done);
    // The slot's return value is dropped because the result arrives through the callback. That may
    // already have run inside the call, and then there is nothing to wait for.
    if (done.calls == 0) {
      (void)DiskLib_Wait(h);
    }
    // Exactly one report is required: a lost completion and a doubled one both fail here.
    EXPECT_EQ(done.calls, 1);
    return done.err;
  }
  // Works as Defragment does. A refused mode has to report through the callback too, or the count
  // of calls below would be 0.
  static DiskLibError Shrink(DiskHandle h, ShrinkMode mode) {
    Done done;
    (void)DISKLIB_SLOT(ChainInterface, h->hdr, Shrink)(h->hdr, NULL, NULL, OnDone, &done, mode);
    if (done.calls == 0) {
      (void)DiskLib_Wait(h);
    }
    EXPECT_EQ(done.calls, 1);
    return done.err;
  }
  // The slot is synchronous, so its return value is the result. One bit of `bv` stands for
  // `chunkSize` sectors, and the tests free the vector themselves afterwards.
  static DiskLibError Invalidate(DiskHandle h, uint64 chunkSize, BitVector *bv) {
    return DISKLIB_SLOT(ChainInterface, h->hdr, InvalidateSectorChunks)(h->hdr, 0, 1, chunkSize,
                                                                        NULL, NULL, bv);
  }
  static uint32 Fragmentation(DiskHandle h) {
    // No percentage can be 999, so a slot that succeeds without storing a result shows up in the
    // caller's comparison.
    uint32 percent = 999;
    EXPECT_EQ(DISKLIB_SLOT(ChainInterface, h->hdr, GetFragmentation)(h->hdr, &percent), 0u);
    return percent;
  }
  // Runs `op` on the disk opened writable, then closes it.
  void OnOpenDisk(const std::function<void(DiskHandle)> &op, uint32 flags = 0) {
    DiskHandle h = Open(flags);
    // A failed ASSERT leaves only this helper; the test that called it goes on with its later
    // checks.
    ASSERT_NE(h, nullptr);
    op(h);
    EXPECT_EQ(DiskLib_Close(h), 0u);
  }
  // Writes grain `grain` with data and then with zeros: an allocated grain
  // of zeros (zeros written into an unallocated grain of a base disk
  // allocate nothing).
  void WriteZeroGrain(DiskHandle h, uint32 grain) {
    WriteSectors(h, grain * kGrain, kGrain, 77);
    std::vector<uint8> zeros(kGrain * 512, 0);
    ASSERT_EQ(DiskLib_Write(h, grain * kGrain, kGrain, zeros.data(), NULL, NULL), 0u);
    // Zeros are modelled by absence, so the sectors recorded by the first write have to go.
    ModelForgetsGrain(grain);
  }
  // The sector at which the k-th grain of the file starts, counted from 0, when whole grains lie
  // packed behind the metadata. Table entries hold such sectors, so the two compare directly. It
  // does not fit compressed grains, whose lengths differ.
  uint32 Place(int k) const { return (uint32)(OverHead() + k * kGrain); }
  // Looks only beside the disk; a copy made in altShrinkDefragDirectory is not seen here.
  bool TmpFileLeft() const {
    return access((path_ + diskLibMiscOptions.tmpShrinkDefragExtension).c_str(), F_OK) == 0;
  }
};

TEST_F(SparseMaintTest, DefragmentOfAReverseWrittenExtentGivesLogicalOrder) {
  Make();
  std::vector<std::pair<uint32, uint32>> grains;
  // Grains get their places in the order they are written, so grain 20 lands first in the file and
  // grain 0 last.
  for (int g = 20; g >= 0; g--) {
    grains.push_back({(uint32)g, (uint32)(g + 1)});
  }
  WriteGrains(grains);
  EXPECT_EQ(EntryOfGrain(20), Place(0));
  OnOpenDisk([&](DiskHandle h) {
    // A grain counts when its next table neighbour is allocated but does not follow it in the
    // file. Grain 20 has no allocated neighbour and grain 15 is the last entry of its 16-entry
    // table, which leaves 19 of 21, and 1900 / 21 rounds down to 90.
    EXPECT_EQ(Fragmentation(h), 90u);  // 19 of 21 grains
    testSupport::LogCapture capture;
    EXPECT_EQ(Defragment(h), 0u);
    EXPECT_EQ(Fragmentation(h), 0u);
    EXPECT_TRUE(capture.Logged("DISKLIB-SPARSE: FRAGMENTATION=0% ngt=4 ngf=0 nga=21\n"));
    // The extent goes on working on the new file.
    WriteSectors(h, 40 * kGrain + 3, 2, 99);
  });
  for (uint32 g = 0; g <= 20; g++) {
    EXPECT_EQ(EntryOfGrain(g), Place(g)) << g;
    // The redundant table has to be rewritten along with the main one.
    EXPECT_EQ(EntryOfGrain(g, true), Place(g)) << g;
  }
  // Grains 0 to 20 fill places 0 to 20, so the grain allocated after the defragment is appended at
  // place 21. Writing two of its sectors is enough to allocate it.
  EXPECT_EQ(EntryOfGrain(40), Place(21));
  EXPECT_FALSE(TmpFileLeft());
  ExpectClean();
  ExpectModel();
}

TEST_F(SparseMaintTest, CancelledDefragmentLeavesTheFileAsItWas) {
  Make();
  // The order 3, 1, 2 gives the defragment something to rearrange.
  WriteGrains({{3, 1}, {1, 2}, {2, 3}});
  std::vector<uint8> before = ReadFileBytes(path_);
  OnOpenDisk([&](DiskHandle h) {
    // A progress function that answers FALSE asks for the cancellation.
    auto cancel = [](void *, SectorType, SectorType) -> Bool { return FALSE; };
    EXPECT_EQ(DISKLIB_ERROR_TYPE(Defragment(h, cancel, NULL)), DISKLIBERR_CANCELLED);
    // The option is global, so a value left changed by a cancelled run would reach later
    // operations on other disks.
    EXPECT_EQ(diskLibMiscOptions.maxNumGrainsCoalesced, 10) << "the option is put back";
  });
  std::vector<uint8> after = ReadFileBytes(path_);
  after[72] = before[72];  // the unclean mark of the open
  EXPECT_EQ(after, before);
  EXPECT_FALSE(TmpFileLeft());
  ExpectModel();
}

TEST_F(SparseMaintTest, CopyShrinkDropsZeroGrainsOfABaseDisk) {
  Make();
  // Bit 0x4 of the flags at byte 8 is the one that goes with entries of 1, the mark of a zero
  // grain without data in the file. The shrink is expected to clear it.
  SetHeader32(8, 0x7);  // a base disk that recorded zero grains
  SetHeader32(4, 2);
  OnOpenDisk([&](DiskHandle h) {
    WriteSectors(h, 0, kGrain, 1);
    WriteZeroGrain(h, 1);
    WriteSectors(h, 2 * kGrain, kGrain, 3);
  });
  // Patched while the disk is closed, since an open extent works from its cached tables. Both
  // tables are changed so that they agree.
  SetBothEntries(20, 1);  // a zero grain

  testSupport::LogCapture capture;
  OnOpenDisk([&](DiskHandle h) { EXPECT_EQ(Shrink(h, SHRINK_COPY), 0u); });
  EXPECT_TRUE(capture.Logged("DISKLIB-SPARSE: Removed MAGIC_GTE from older sparse base disk.\n"));
  EXPECT_EQ(GetLE32(ReadFileBytes(path_), 8) & 0x4, 0u);
  EXPECT_EQ(EntryOfGrain(0), Place(0));
  // Without a parent, an unallocated grain reads as zeros as well, so neither kind of zero grain
  // needs an entry in the copy.
  EXPECT_EQ(EntryOfGrain(1), 0u);
  // Grain 2 follows grain 0 directly, as grain 1 was given no place in the copy.
  EXPECT_EQ(EntryOfGrain(2), Place(1));
  EXPECT_EQ(EntryOfGrain(20), 0u);
  EXPECT_EQ(FileSectors(), OverHead() + 2 * kGrain);
  ExpectClean();
  ExpectModel();
}

// In a child an unallocated grain shows the parent's data, so the shrink may drop the bytes of a
// zero grain but has to keep a mark for it. The parent is filled completely, so a lost mark would
// be visible as non-zero data.
TEST_F(SparseMaintTest, CopyShrinkOfAChildRecordsZeroGrains) {
  std::string parentPath = dir_.File("parent.vd");
  sparseTest::MakeSparseDisk(parentPath, "parent.vd", sparseTest::Spec(512, kGrain));
  DiskHandle p = NULL;
  ASSERT_EQ(DiskLib_Open(parentPath.c_str(), 0, NULL, &p), 0u);
  std::vector<uint8> data = Pattern(0, 512, 4);
  ASSERT_EQ(DiskLib_Write(p, 0, 512, data.data(), NULL, NULL), 0u);
  DiskLibInfo *info = NULL;
  ASSERT_EQ(DiskLib_GetInfo(p, &info), 0u);
  // Taken after the parent's last write, so that the child names the content it really sits on,
  // and copied out before the info is freed.
  DiskContentID parentCID = info->CID;
  DiskLib_FreeInfo(info);
  ASSERT_EQ(DiskLib_Close(p), 0u);
  sparseTest::SparseDiskSpec child = sparseTest::ChildSpec(512, "parent.vd", 0x77, parentCID);
  child.grainSize = kGrain;
  sparseTest::MakeSparseDisk(path_, "disk.vd", child);
  OnOpenDisk(
      [&](DiskHandle h) {
        std::vector<uint8> zeros(kGrain * 512, 0);  // hides the parent's grain
        ASSERT_EQ(DiskLib_Write(h, 2 * kGrain, kGrain, zeros.data(), NULL, NULL), 0u);
        WriteSectors(h, 5 * kGrain, kGrain, 6);
        EXPECT_EQ(Shrink(h, SHRINK_COPY), 0u);
        // The filler makes a read that leaves the buffer untouched fail the comparison.
        std::vector<uint8> back(kGrain * 512, 0xEE);
        ASSERT_EQ(DiskLib_Read(h, 2 * kGrain, kGrain, back.data(), NULL, NULL), 0u);
        EXPECT_EQ(back, std::vector<uint8>(kGrain * 512, 0)) << "the zero grain still hides";
        ASSERT_EQ(DiskLib_Read(h, 5 * kGrain, kGrain, back.data(), NULL, NULL), 0u);
        EXPECT_EQ(back, Pattern(5 * kGrain, kGrain, 6));
        ASSERT_EQ(DiskLib_Read(h, 0, kGrain, back.data(), NULL, NULL), 0u);
        EXPECT_EQ(back, Pattern(0, kGrain, 4)) << "the parent shows through";
      },
      DISKLIB_OPEN_FOLLOW_PARENTS);
  EXPECT_EQ(GetLE32(ReadFileBytes(path_), 8) & 0x4, 0x4u) << "MAGIC_GTE";
  // An entry of 1 reads as zeros and takes no space; 0 here would uncover the parent's grain.
  EXPECT_EQ(Entry(0, 2, false), 1u);
  EXPECT_EQ(Entry(0, 5, false), (uint32)OverHead());
  // Only grain 5 still has data in the file.
  EXPECT_EQ(FileSectors(), OverHead() + kGrain);
}

// The file starts as grain 0, zeros, grain 2, zeros at places 0 to 3. Releasing grains 1 and 3
// leaves a hole at place 1, the grain at place 2 moves into it, and the file is cut behind place
// 1.
TEST_F(SparseMaintTest, InPlaceShrinkMovesGrainsIntoHolesAndCutsTheFile) {
  Make();
  // With bit 0x4 clear, zeros written over an allocated grain stay in the file as data, which
  // gives the shrink something to find.
  SetHeader32(8, 0x3);
  OnOpenDisk([&](DiskHandle h) {
    WriteSectors(h, 0, kGrain, 1);
    WriteZeroGrain(h, 1);
    WriteSectors(h, 2 * kGrain, kGrain, 3);
    WriteZeroGrain(h, 3);
  });
  // Guards the premise: had the zeros been recorded in the tables alone, there would be no holes
  // to fill.
  ASSERT_EQ(EntryOfGrain(3), Place(3)) << "zero grains were written as data";
  OnOpenDisk([&](DiskHandle h) { EXPECT_EQ(Shrink(h, SHRINK_IN_PLACE), 0u); });
  EXPECT_EQ(EntryOfGrain(0), Place(0));
  EXPECT_EQ(EntryOfGrain(1), 0u);
  EXPECT_EQ(EntryOfGrain(2), Place(1)) << "the third grain took the second's place";
  EXPECT_EQ(EntryOfGrain(2, true), Place(1));
  EXPECT_EQ(EntryOfGrain(3), 0u);
  EXPECT_EQ(FileSectors(), OverHead() + 2 * kGrain);
  ExpectClean();
  ExpectModel();
}

TEST_F(SparseMaintTest, InPlaceShrinkOfManyGrainsKeepsEveryByte) {
  Make(8);
  OnOpenDisk([&](DiskHandle h) {
    for (uint32 g = 0; g < 100; g++) {
      if (g % 3 == 1 || g % 7 == 0) {
        // 37 and 128 share no factor, so the 100 values of g reach 100 different grains, scattered
        // over the 8 tables. The file order thus differs from the logical order.
        WriteZeroGrain(h, (g * 37) % 128);
      } else {
        WriteSectors(h, ((g * 37) % 128) * kGrain, kGrain, g + 1);
      }
    }
  });
  // The model has one element per sector of data. Of the 100 grains, 33 meet the first condition
  // and 15 the second, 5 of them both, so 43 are zeros and 57 remain.
  uint64 kept = model_.size() / kGrain;
  OnOpenDisk([&](DiskHandle h) { EXPECT_EQ(Shrink(h, SHRINK_IN_PLACE), 0u); });
  EXPECT_EQ(FileSectors(), OverHead() + kept * kGrain);
  ExpectClean();
  ExpectModel();
}

TEST_F(SparseMaintTest, InPlaceShrinkWithoutGrainsChangesNothing) {
  Make();
  std::vector<uint8> before = ReadFileBytes(path_);
  OnOpenDisk([&](DiskHandle h) { EXPECT_EQ(Shrink(h, SHRINK_IN_PLACE), 0u); });
  // No byte is masked here, so opening, shrinking nothing and closing must together leave the file
  // identical, byte 72 included.
  EXPECT_EQ(ReadFileBytes(path_), before);
}

TEST_F(SparseMaintTest, ShrinkModesThatCannotRunAreRefused) {
  Make();
  WriteGrains({{0, 1}});
  OnOpenDisk([&](DiskHandle h) {
    testSupport::LogCapture capture;
    // Shrink also checks that the refusal was reported once through the callback.
    EXPECT_EQ(DISKLIB_ERROR_TYPE(Shrink(h, (ShrinkMode)7)), DISKLIBERR_INVAL);
    EXPECT_TRUE(capture.Warned("\": invalid mode parameter."));
  });
  ExpectModel();
}

// The grains lie in the order 0, 1, 2, 17, 3. Releasing 0 and 2 opens places 0 and 2, and the
// remaining three are packed into the first three places. Which grain fills which hole is left
// open; only the size, the released entries and the data are checked.
TEST_F(SparseMaintTest, InvalidateReleasesMarkedGrainsAndCompacts) {
  Make();
  WriteGrains({{0, 1}, {1, 2}, {2, 3}, {17, 4}, {3, 5}});
  BitVector *bv = BitVector_Alloc((int)(Capacity() / kGrain));
  BitVector_Set(bv, 0);
  BitVector_Set(bv, 2);
  // A marked chunk without a grain must be passed over without an error.
  BitVector_Set(bv, 9);  // a grain not allocated
  OnOpenDisk([&](DiskHandle h) { EXPECT_EQ(Invalidate(h, kGrain, bv), 0u); });
  BitVector_Free(bv);
  ModelForgetsGrain(0);
  ModelForgetsGrain(2);
  EXPECT_EQ(FileSectors(), OverHead() + 3 * kGrain);
  EXPECT_EQ(EntryOfGrain(0), 0u);
  EXPECT_EQ(EntryOfGrain(2), 0u);
  ExpectClean();
  ExpectModel();
}

// With no grain left to move, the compaction has to end with a file of metadata alone. Most of the
// marked chunks were never allocated.
TEST_F(SparseMaintTest, InvalidatingEveryGrainCutsTheFileAtTheFirstGrain) {
  Make();
  WriteGrains({{4, 1}, {1, 2}, {30, 3}});
  BitVector *bv = BitVector_Alloc((int)(Capacity() / kGrain));
  for (uint32 i = 0; i < Capacity() / kGrain; i++) {
    BitVector_Set(bv, i);
  }
  OnOpenDisk([&](DiskHandle h) { EXPECT_EQ(Invalidate(h, kGrain, bv), 0u); });
  BitVector_Free(bv);
  model_.clear();
  EXPECT_EQ(FileSectors(), OverHead());
  ExpectClean();
  ExpectModel();
}

// A chunk is set when it overlaps an allocated grain. With half-grain chunks, grain 17 covers
// chunks 34 and 35; with double-grain chunks, grain 3 falls into chunk 3 / 2 = 1 and grain 17 into
// 17 / 2 = 8.
TEST_F(SparseMaintTest, AllocatedChunksFollowTheGrains) {
  Make();
  WriteGrains({{0, 1}, {3, 2}, {17, 3}});
  OnOpenDisk([&](DiskHandle h) {
    struct Case {
      uint64 chunkSize;
      std::vector<uint32> set;
    } cases[] = {
        {kGrain, {0, 3, 17}},
        {kGrain / 2, {0, 1, 6, 7, 34, 35}},
        {kGrain * 2, {0, 1, 8}},  // a chunk larger than a grain holds its grains
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.chunkSize);
      int n = (int)(Capacity() / c.chunkSize);
      BitVector *bv = BitVector_Alloc(n);
      uint64 overhead = 0;
      ASSERT_EQ(DISKLIB_SLOT(ChainInterface, h->hdr, GetAllocatedSectorChunks)(
                    h->hdr, 0, 1, c.chunkSize, bv, &overhead),
                0u);
      std::vector<uint32> set;
      // Collected in ascending order, so one comparison finds missing bits as well as extra ones.
      for (int i = 0; i < n; i++) {
        if (BitVector_Test(bv, (uint32)i)) {
          set.push_back((uint32)i);
        }
      }
      EXPECT_EQ(set, c.set);
      // The metadata does not depend on the chunk size, so each case expects the same figure.
      EXPECT_EQ(overhead, OverHead());
      BitVector_Free(bv);
    }
  });
}

TEST_F(SparseMaintTest, WorkNeededIsTheFileBeyondItsMetadata) {
  Make();
  WriteGrains({{0, 1}, {3, 2}});
  OnOpenDisk([&](DiskHandle h) {
    // This query is called on the extent's own slot, so the test walks from the chain to its first
    // link and that link's first extent.
    Link *link = LinkOf(ChainOf(h->hdr)->chainLinkList->hdr);
    DiskLibObject *e = link->linkExtentList->hdr;
    uint64 work = 0;
    EXPECT_TRUE(DISKLIB_SLOT(ExtentInterface, e, GetWorkNeeded)(OP_SHRINK, e, &work));
    // Two grains are in the file; the unallocated ones between 0 and 3 add nothing.
    EXPECT_EQ(work, 2 * kGrain);
  });
}

}  // namespace

namespace {

// Tables of 16 entries are shorter than a sector: a flush of several of
// them writes each at its own place.
TEST_F(SparseMaintTest, ShortTablesAreFlushedToTheirOwnPlaces) {
  Make();
  OnOpenDisk([&](DiskHandle h) {
    // This hint defers the table writes, so all four changed tables are still waiting when the
    // disk is closed and are flushed together.
    ASSERT_EQ(
        SparseSetPerformanceHint(LinkOf(ChainOf(h->hdr)->chainLinkList->hdr)->linkExtentList->hdr,
                                 DISKLIB_LARGE_OP_USAGE),
        0u);
    // One grain in each of the four tables, at entry 1 every time.
    for (uint32 g : {1u, 17u, 33u, 49u}) {
      Done done;
      std::vector<uint8> b = Pattern(g * kGrain, kGrain, g);
      (void)DiskLib_Write(h, g * kGrain, kGrain, b.data(), OnDone, &done);
      // There is no wait before this check: the write must have completed within the call, and its
      // buffer and `done` last only for this pass of the loop.
      ASSERT_EQ(done.calls, 1);
      // These writes bypass WriteSectors, so the model is filled by hand, one element per sector.
      model_[g * kGrain] = Pattern(g * kGrain, 1, g);
      for (uint64 k = 1; k < kGrain; k++) {
        model_[g * kGrain + k] = Pattern(g * kGrain + k, 1, g);
      }
    }
  });
  for (int k = 0; k < 4; k++) {
    // Each table should hold a different place at the same entry, so a table written to a
    // neighbour's position would show the wrong number.
    EXPECT_EQ(EntryOfGrain(1 + 16 * k), Place(k)) << k;
    EXPECT_EQ(EntryOfGrain(1 + 16 * k, true), Place(k)) << k;
  }
  ExpectClean();
  ExpectModel();
}

}  // namespace

namespace {

// A disk of 16 tables on a 1 MiB file system, about 620 KiB of which its
// 150 grains take: no copy of it fits next to it.
class SparseMaintSpaceTest : public SparseMaintTest {
 public:
  void SetUp() override {
    SparseMaintTest::SetUp();
    // The skip ends SetUp and keeps the test body from running on a file system of another size.
    if (!fs_.mounted()) {
      GTEST_SKIP() << "no tmpfs: " << fs_.whyNot();
    }
    // Changed before Make, so that the disk is created on the small file system and not in dir_.
    path_ = fs_.path() + "/disk.vd";
    Make(16);
    OnOpenDisk([&](DiskHandle h) {
      for (uint32 g = 0; g < 150; g++) {
        WriteSectors(h, g * kGrain, kGrain, g + 1);
      }
    });
    // The tests rest on this: about 400 KiB are free while a full copy needs about 620.
    ASSERT_LT(File_GetFreeSpace(fs_.path().c_str()), ReadFileBytes(path_).size());
  }
  std::vector<std::string> FilesIn(const std::string &dir) const {
    char **names = NULL;
    int n = File_ListDirectory(dir.c_str(), &names);
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) {
      out.push_back(names[i]);
      // The caller owns both the names and the array. `names` starts as NULL, so freeing it is
      // harmless if the call leaves it unset.
      free(names[i]);
    }
    free(names);
    return out;
  }

  testSupport::TmpfsMount fs_{"1m"};
};

TEST_F(SparseMaintSpaceTest, TooLittleSpaceIsNoSpaceBeforeAnythingIsWritten) {
  diskLibMiscOptions.altShrinkDefragDirectory = "";
  std::vector<uint8> before;
  testSupport::LogCapture capture;
  OnOpenDisk([&](DiskHandle h) {
    // Taken with the disk already open, so the mark made by the open is in both images and no byte
    // needs masking.
    before = ReadFileBytes(path_);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(Defragment(h)), DISKLIBERR_NOSPACE);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(Shrink(h, SHRINK_COPY)), DISKLIBERR_NOSPACE);
    EXPECT_EQ(ReadFileBytes(path_), before);
  });
  EXPECT_TRUE(capture.Logged("DISKLIB-SPARSE: Not enough space for '" + path_ +
                             diskLibMiscOptions.tmpShrinkDefragExtension + "'\n"));
  // The space asked for is the size of the present file, also for the shrink, which might have
  // needed less.
  EXPECT_TRUE(capture.Logged("DISKLIB-SPARSE: Not enough space.  You need " +
                             std::to_string(before.size()) + " bytes free.\n"));
  EXPECT_TRUE(capture.Logged("DISKLIB-SPARSE: failed to create extent from extent.\n"));
  EXPECT_EQ(FilesIn(fs_.path()), std::vector<std::string>{"disk.vd"});
  ExpectModel();
}

// The copy is made on another file system, then moved next to the old
// file (it is small: nearly every grain holds zeros) and renamed over it.
TEST_F(SparseMaintSpaceTest, ShrinkThroughAnotherFileSystemReplacesTheFile) {
  std::string alt = dir_.File("alt");
  ASSERT_TRUE(File_CreateDirectory(alt.c_str()));
  diskLibMiscOptions.altShrinkDefragDirectory = alt.c_str();
  OnOpenDisk([&](DiskHandle h) {
    // Zeroes 140 of the 150 grains; the ten that remain make a copy that fits into the free space.
    for (uint32 g = 10; g < 150; g++) {
      std::vector<uint8> zeros(kGrain * 512, 0);
      ASSERT_EQ(DiskLib_Write(h, g * kGrain, kGrain, zeros.data(), NULL, NULL), 0u);
      ModelForgetsGrain(g);
    }
    EXPECT_EQ(Shrink(h, SHRINK_COPY), 0u);
  });
  EXPECT_EQ(FileSectors(), OverHead() + 10 * kGrain);
  EXPECT_EQ(FilesIn(fs_.path()), std::vector<std::string>{"disk.vd"});
  // Neither directory may keep a temporary file after the copy has been moved.
  EXPECT_TRUE(FilesIn(alt).empty());
  ExpectClean();
  ExpectModel();
}

// When the copy does not fit next to the old file either, the old file
// stays as it was.
TEST_F(SparseMaintSpaceTest, CopyThatCannotBeMovedNextToTheFileLeavesItAlone) {
  std::string alt = dir_.File("alt");
  ASSERT_TRUE(File_CreateDirectory(alt.c_str()));
  diskLibMiscOptions.altShrinkDefragDirectory = alt.c_str();
  std::vector<uint8> before;
  OnOpenDisk([&](DiskHandle h) {
    before = ReadFileBytes(path_);
    // All 150 grains hold data, so the defragmented copy is as large as the old file and cannot be
    // placed beside it. The old file must not be given up to make room.
    EXPECT_NE(Defragment(h), 0u);
    EXPECT_EQ(ReadFileBytes(path_), before);
  });
  EXPECT_EQ(FilesIn(fs_.path()), std::vector<std::string>{"disk.vd"});
  EXPECT_TRUE(FilesIn(alt).empty());
  ExpectModel();
}

}  // namespace

namespace {

TEST_F(SparseMaintTest, DefragmentOfACompressedExtentKeepsItsData) {
  sparseTest::SparseDiskSpec s = sparseTest::Spec(4 * kGTEs * kGrain, kGrain);
  s.compress = DISKLIB_COMP_DEFLATE;
  sparseTest::MakeSparseDisk(path_, "disk.vd", s);
  WriteGrains({{9, 1}, {4, 2}, {33, 3}, {0, 4}});
  OnOpenDisk([&](DiskHandle h) {
    EXPECT_EQ(Defragment(h), 0u);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(Shrink(h, SHRINK_IN_PLACE)), DISKLIBERR_NOTSUPPORTED);
  });
  // Only the order is checked, since compressed grains differ in length and their places cannot be
  // computed from an index.
  EXPECT_LT(EntryOfGrain(0), EntryOfGrain(4));
  EXPECT_LT(EntryOfGrain(4), EntryOfGrain(9));
  EXPECT_LT(EntryOfGrain(9), EntryOfGrain(33));
  EXPECT_EQ(GetLE32(ReadFileBytes(path_), 8), 0x10003u);
  ExpectModel();
}

TEST_F(SparseMaintTest, DefragmentOfALegacyExtentGivesLogicalOrder) {
  sparseTest::MakeLegacyDisk(path_, 100000);
  const uint64 g = 128;  // a legacy disk's grains
  OnOpenDisk([&](DiskHandle h) {
    // Grain 700 is written first and belongs to the second table, so the defragment has to reorder
    // across tables as well as within one.
    for (uint64 k : {700, 5, 3, 0}) {
      std::vector<uint8> b = Pattern(k * g, g, (uint32)k + 1);
      ASSERT_EQ(DiskLib_Write(h, k * g, g, b.data(), NULL, NULL), 0u);
    }
  });
  std::vector<uint8> hdrBefore = ReadFileBytes(path_);
  // The first four sectors, up to the directory, are kept to compare header fields after the file
  // has been replaced.
  hdrBefore.resize(2048);
  OnOpenDisk([&](DiskHandle h) {
    EXPECT_EQ(Defragment(h), 0u);
    EXPECT_EQ(Fragmentation(h), 0u);
    for (uint64 k : {700, 5, 3, 0}) {
      std::vector<uint8> b(g * 512);
      ASSERT_EQ(DiskLib_Read(h, k * g, g, b.data(), NULL, NULL), 0u);
      EXPECT_EQ(b, Pattern(k * g, g, (uint32)k + 1)) << k;
    }
  });
  std::vector<uint8> b = ReadFileBytes(path_);
  // Directory at 4, tables at 5 and 9, grains from 13 in logical order.
  EXPECT_EQ(GetLE32(b, 5 * 512 + 0 * 4), 13u);
  EXPECT_EQ(GetLE32(b, 5 * 512 + 3 * 4), 13u + g);
  EXPECT_EQ(GetLE32(b, 5 * 512 + 5 * 4), 13u + 2 * g);
  // A table of 512 four-byte entries fills 4 sectors, so the second begins at 5 + 4 = 9 and holds
  // grain 700 as entry 188. As the fourth grain in logical order, it starts at 13 + 3 * 128 = 397.
  EXPECT_EQ(GetLE32(b, 9 * 512 + (700 - 512) * 4), 13u + 3 * g);
  EXPECT_EQ(b.size(), (13 + 4 * g) * 512);
  // The copy must carry over these header fields from the old file.
  EXPECT_EQ(GetLE32(b, 1060), GetLE32(hdrBefore, 1060)) << "generation";
  EXPECT_EQ(GetLE32(b, 1668), GetLE32(hdrBefore, 1668)) << "total capacity";
}

}  // namespace
