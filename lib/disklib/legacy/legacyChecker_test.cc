// The consistency check and repair of legacy sparse extents, on legacy
// disks made and written through the library and then damaged in their
// bytes; and the back map's sort.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backMap.h"
#include "diskLibCreateType.h"
#include "diskLibFileOps.h"
#include "diskLibInt.h"
#include "hostFaults.h"
#include "logCapture.h"
#include "smallSparseDisk.h"

namespace {

using sparseTest::GetLE32;
using sparseTest::Pattern;
using sparseTest::ReadFileBytes;
using sparseTest::WriteFileBytes;

// A one-file legacy disk of 99792 sectors (whole IDE cylinders): header
// 0-3, directory of 2 entries at 4, tables at 5 and 9, grains of 128
// sectors from 13 on, in the order they were written.
class LegacyCheckerTest : public ::testing::Test {
 protected:
  static constexpr uint32 kGrain = 128;
  // Each table is 512 entries of 4 bytes, which is 4 sectors. The tables at 5 and 9 therefore fill
  // sectors 5-12, and 13 is the first sector a grain can have.
  static constexpr uint32 kFirstGrain = 13;

  // Leaves a closed disk with three known grains, so each test damages the file's bytes and then
  // lets the library open it afresh.
  void SetUp() override {
    ASSERT_TRUE(DiskLib_Init());
    path_ = dir_.File("disk.dsk");
    sparseTest::MakeLegacyDisk(path_, 100000);
    // Grains 0, 2 and 600 (table 1): at 13, 141 and 269.
    DiskHandle h = NULL;
    ASSERT_EQ(DiskLib_Open(path_.c_str(), 0, NULL, &h), 0u);
    // One table maps 512 grains, so grain 600 is entry 88 of table 1 and both tables are in use.
    // Grain 1 stays unwritten: its zero entry is the one that several tests overwrite with a bad
    // offset.
    for (uint64 grain : {0, 2, 600}) {
      std::vector<uint8> b = Pattern(grain * kGrain, kGrain, 7);
      ASSERT_EQ(DiskLib_Write(h, grain * kGrain, kGrain, b.data(), NULL, NULL), 0u);
    }
    ASSERT_EQ(DiskLib_Close(h), 0u);
    // 13 + 3 * 128 = 397 sectors. The tests choose offsets inside or past the end by this size.
    ASSERT_EQ(ReadFileBytes(path_).size(), (kFirstGrain + 3 * kGrain) * 512);
  }
  void TearDown() override {
    // The option is global to the library, so a test that turned it off would otherwise change the
    // outcome of the tests after it.
    diskLibMiscOptions.legacyCheckerTolerateHoles = TRUE;
    // Init is counted, so one exit may not be enough; the loop runs until the count is back at
    // zero.
    while (diskLib.initCount > 0) {
      DiskLib_Exit();
    }
  }

  // Reads the file again on each call, so it shows what a check or repair has just written, not an
  // earlier copy.
  uint32 Word(uint64 byteOffset) const { return GetLE32(ReadFileBytes(path_), byteOffset); }
  void SetWord(uint64 byteOffset, uint32 value) const {
    // The whole file is read, patched and written back. `at` throws for an offset past the end, so
    // a wrong offset cannot silently make the file longer.
    std::vector<uint8> b = ReadFileBytes(path_);
    ByteOrder_PutLE32(&b.at(byteOffset), value);
    WriteFileBytes(path_, b);
  }
  // Entry j of table i (tables at 5 and 9).
  uint64 GTEOffset(uint32 i, uint32 j) const { return (5 + 4 * i) * 512 + j * 4; }
  // The directory is sector 4, so entry 1 is at byte 2052.
  uint64 GDEOffset(uint32 i) const { return 4 * 512 + i * 4; }

  DiskLibConsistencyError *Check() { return sparseTest::CheckDisk(path_); }
  void ExpectClean() { sparseTest::ExpectDiskClean(path_); }
  // The grain of disk sector `sector` reads as written.
  void ExpectGrain(uint64 grain, uint32 seed) {
    // Reads through the library and not from the raw file, so the directory and table entries that
    // lead to the grain are tested along with its data.
    DiskHandle h = NULL;
    ASSERT_EQ(DiskLib_Open(path_.c_str(), DISKLIB_OPEN_READ_ONLY, NULL, &h), 0u);
    std::vector<uint8> b(kGrain * 512);
    ASSERT_EQ(DiskLib_Read(h, grain * kGrain, kGrain, b.data(), NULL, NULL), 0u);
    EXPECT_EQ(b, Pattern(grain * kGrain, kGrain, seed)) << grain;
    ASSERT_EQ(DiskLib_Close(h), 0u);
  }

  testSupport::TempDir dir_;
  std::string path_;
};

TEST_F(LegacyCheckerTest, WrittenExtentFindsNothing) {
  // The capture has to exist before the check, since it must see that a healthy disk logs nothing
  // under the checker's tag.
  testSupport::LogCapture capture;
  ExpectClean();
  EXPECT_EQ(capture.logs().find("LEGCHK"), std::string::npos) << capture.logs();
  EXPECT_EQ(capture.warnings().find("LEGCHK"), std::string::npos) << capture.warnings();
}

TEST_F(LegacyCheckerTest, TableEntryBeforeItsTableIsClearedByRepair) {
  // Sector 6 lies within table 0 itself (sectors 5-8), where no grain can start.
  SetWord(GTEOffset(0, 1), 6);
  testSupport::LogCapture capture;
  DiskLibConsistencyError *r = Check();
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->needsRepair);
  EXPECT_FALSE(r->unrepairable || r->scary);
  // The bad entry counts as one whole grain lost, although grain 1 was never written and no data
  // hung on it.
  EXPECT_EQ(r->numSectorsLost, kGrain);
  EXPECT_TRUE(capture.Logged(
      "DISKLIB-LEGCHK:  The leaf offset [6] points to an invalid block of sectors\n"));
  EXPECT_TRUE(capture.Logged("DISKLIB-LEGCHK: The GTE [1] in GT [0] is invalid (6)\n"));
  EXPECT_TRUE(capture.Logged("DISKLIB-LEGCHK: Found 1 unambiguous errors in GT [0]\n"));
  EXPECT_TRUE(capture.Logged("DISKLIB-LEGCHK: Found unambiguous errors in 1 leafBlocks\n"));
  EXPECT_EQ(DiskLib_Repair(path_.c_str(), NULL, r), 0u);
  DiskLib_CheckResultsFree(r);
  EXPECT_TRUE(capture.Logged("DISKLIB-LEGCHK: Clearing GTE [1] in GT [0]\n"));
  EXPECT_EQ(Word(GTEOffset(0, 1)), 0u);
  ExpectClean();
  // Clearing the entry must leave its neighbour in the same table, and the grain under the other
  // table, readable.
  ExpectGrain(0, 7);
  ExpectGrain(600, 7);
}

TEST_F(LegacyCheckerTest, EntriesBeyondTheFileAreClearedByRepair) {
  // The file ends at sector 397, so a grain at 400 starts after the end while still being past the
  // tables.
  SetWord(GTEOffset(0, 9), 400);  // a grain past the end
  SetWord(GDEOffset(1), 100000);  // a table past the end
  testSupport::LogCapture capture;
  DiskLibConsistencyError *r = Check();
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->needsRepair);
  EXPECT_FALSE(r->unrepairable);
  EXPECT_TRUE(capture.Logged(
      "DISKLIB-LEGCHK:  The leaf offset [400] points to a block of sectors beyond EOF\n"));
  EXPECT_TRUE(capture.Logged(
      "DISKLIB-LEGCHK:  The root offset [100000] points to a block of sectors beyond EOF\n"));
  EXPECT_TRUE(capture.Logged("DISKLIB-LEGCHK: The GDE [1] is invalid (100000)\n"));
  EXPECT_TRUE(capture.Logged("DISKLIB-LEGCHK: Found 1 unambiguous errors in grain directory\n"));
  EXPECT_EQ(DiskLib_Repair(path_.c_str(), NULL, r), 0u);
  DiskLib_CheckResultsFree(r);
  EXPECT_TRUE(capture.Logged("DISKLIB-LEGCHK: Clearing GDE [1]\n"));
  EXPECT_TRUE(
      capture.Logged("DISKLIB-LEGCHK: Repaired 1 unambiguous errors in the grain directory.\n"));
  EXPECT_EQ(Word(GDEOffset(1)), 0u);
  EXPECT_EQ(Word(GTEOffset(0, 9)), 0u);
  ExpectClean();
  // Grain 600 was reached only through directory entry 1, which the repair cleared, so the
  // surviving data is tested with grain 2 of table 0.
  ExpectGrain(2, 7);
}

TEST_F(LegacyCheckerTest, EndGapIsCutByRepair) {
  std::vector<uint8> b = ReadFileBytes(path_);
  uint64 size = b.size();
  // Eight sectors of filler make the file 405 sectors long, while the last grain still ends at
  // 397.
  b.resize(size + 8 * 512, 0x5A);
  WriteFileBytes(path_, b);
  testSupport::LogCapture capture;
  DiskLibConsistencyError *r = Check();
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->needsRepair);
  EXPECT_FALSE(r->unrepairable);
  EXPECT_EQ(r->numSectorsLost, 8u);
  EXPECT_TRUE(
      capture.Logged("DISKLIB-LEGCHK: Repairable hole of 8 sectors after the last block.\n"));
  EXPECT_EQ(DiskLib_Repair(path_.c_str(), NULL, r), 0u);
  DiskLib_CheckResultsFree(r);
  EXPECT_EQ(ReadFileBytes(path_).size(), size);
  // Byte 28 of the header is freeSector. It has to be 397 again, or it would disagree with the
  // shortened file.
  EXPECT_EQ(Word(28), size / 512) << "freeSector follows the new end";
  ExpectClean();
}

TEST_F(LegacyCheckerTest, TwoEntriesOfOneGrainAreUnrepairable) {
  // Entries 0 and 5 now both hold 13. Each offset is valid by itself; only the comparison of the
  // two shows the damage, and nothing tells which entry is the right one.
  SetWord(GTEOffset(0, 5), Word(GTEOffset(0, 0)));
  testSupport::LogCapture capture;
  DiskLibConsistencyError *r = Check();
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->needsRepair && r->unrepairable);
  EXPECT_TRUE(capture.Logged("DISKLIB-LEGCHK: Block [0][0] and [0][5] point to same offset (13)\n"))
      << capture.logs();
  EXPECT_TRUE(capture.Logged(
      "DISKLIB-LEGCHK: The GTE [0] of block [0] and GTE [5] of block [0] overlap (13 and 13)\n"));
  EXPECT_TRUE(capture.Logged("DISKLIB-LEGCHK: Unrepairable disk due to ambiguous errors\n"));
  // Taken after the check, so the comparison covers the refused repair alone: it must not change a
  // byte.
  std::vector<uint8> before = ReadFileBytes(path_);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Repair(path_.c_str(), NULL, r)), DISKLIBERR_INVAL);
  EXPECT_EQ(ReadFileBytes(path_), before);
  DiskLib_CheckResultsFree(r);
}

TEST_F(LegacyCheckerTest, HolesAreToleratedOrReportedByTheOption) {
  // Grain 0 ends at 141 and grain 600 starts at 269, so clearing the entry between them leaves 128
  // sectors that belong to nothing.
  SetWord(GTEOffset(0, 2), 0);  // the grain at 141 is no longer referenced
  {
    testSupport::LogCapture capture;
    ExpectClean();
    EXPECT_TRUE(
        capture.Logged("DISKLIB-LEGCHK: There is a hole of 128 sectors after grain [0][0]\n"));
    EXPECT_TRUE(capture.Logged("DISKLIB-LEGCHK: Found 1 hole\n"));
    EXPECT_TRUE(capture.Warned("DISKLIB-LEGCHK:  Ignoring holes in extent. --Ok\n"));
  }
  // From here on the same file, unchanged, must be reported. TearDown sets the option back.
  diskLibMiscOptions.legacyCheckerTolerateHoles = FALSE;
  testSupport::LogCapture capture;
  DiskLibConsistencyError *r = Check();
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->needsRepair);
  EXPECT_FALSE(r->unrepairable);
  // The repair succeeds but leaves the hole where it is, as the message below says.
  EXPECT_EQ(DiskLib_Repair(path_.c_str(), NULL, r), 0u);
  DiskLib_CheckResultsFree(r);
  EXPECT_TRUE(
      capture.Logged("DISKLIB-LEGCHK: Unable to fix internal holes.  Please run defragment.\n"));
  // With an invalid entry as well, the disk cannot be repaired.
  SetWord(GTEOffset(0, 1), 6);
  // The hole is still in the file, so this check meets both kinds of damage at once. Either alone
  // was repairable; together they are not.
  r = Check();
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->unrepairable);
  EXPECT_TRUE(
      capture.Logged("DISKLIB-LEGCHK: Unrepairable disk due to unambiguous errors with holes\n"));
  DiskLib_CheckResultsFree(r);
}

TEST_F(LegacyCheckerTest, BadHeaderVersionIsUnrepairableAndScary) {
  // Byte 4 is the header's version field.
  SetWord(4, 4);
  testSupport::LogCapture capture;
  DiskLibConsistencyError *r = Check();
  ASSERT_NE(r, nullptr);
  // Scary is set here, unlike for the bad table entry above, where the damage was confined to one
  // grain.
  EXPECT_TRUE(r->needsRepair && r->unrepairable && r->scary);
  EXPECT_TRUE(capture.Logged("DISKLIB-LEGCHK: Invalid header version 4\n"));
  EXPECT_TRUE(capture.Logged("DISKLIB-LEGCHK: Corrupt legacy header\n"));
  EXPECT_TRUE(capture.Warned("****** Dumping legacy header of \""));
  DiskLib_CheckResultsFree(r);
}

TEST_F(LegacyCheckerTest, DamagedExtentIsMarkedInconsistentAtOpen) {
  SetWord(GTEOffset(0, 1), 6);
  DiskHandle h = NULL;
  // No explicit check is asked for: an ordinary open finds the bad entry, refuses the disk and
  // records the fact in the header.
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Open(path_.c_str(), 0, NULL, &h)), DISKLIBERR_NEEDSREPAIR);
  EXPECT_EQ(Word(8) & 0x4, 0x4u) << "INCONSISTENT";
  // The mark is kept in two ways: the flag at byte 8, and a savedGeneration (1636) that no longer
  // equals generation (1060).
  EXPECT_EQ(Word(1636), Word(1060) + 1) << "savedGeneration";
  sparseTest::RepairDisk(path_);
  ASSERT_EQ(DiskLib_Open(path_.c_str(), 0, NULL, &h), 0u);
  EXPECT_EQ(DiskLib_Close(h), 0u);
  // Read after the close, so it shows the header as the repair, open and close together left it.
  EXPECT_EQ(Word(8) & 0x4, 0u) << "consistent again";
  EXPECT_EQ(Word(1636), Word(1060));
}

TEST(BackMapTest, SortKeepsTheOrderOfEqualOffsets) {
  backMap bm;
  BackMap_Init(&bm);
  // Offset 9 is at index 3, 13 at 1 and 5, and 40 at 0, 2 and 4. A stable sort must therefore give
  // 3, 1, 5, 0, 2, 4.
  const uint32 offs[] = {40, 13, 40, 9, 40, 13};
  for (uint32 i = 0; i < 6; i++) {
    // The root index records the order of insertion, which is what tells entries of equal offset
    // apart after the sort. Append returns the new size.
    EXPECT_EQ(BackMap_Append(&bm, {offs[i], {i, (uint16)i}, FALSE, FALSE, FALSE}), i + 1);
  }
  BackMap_Sort(&bm);
  const uint32 wantRoots[] = {3, 1, 5, 0, 2, 4};
  for (uint32 i = 0; i < 6; i++) {
    EXPECT_EQ(BackMap_Get(&bm, i)->ptr.rootIndex, wantRoots[i]) << i;
  }
  // An index equal to the size gives NULL, not an entry.
  EXPECT_EQ(BackMap_Get(&bm, 6), nullptr);
  EXPECT_EQ(BackMap_Size(&bm), 6u);
  BackMap_Terminate(&bm);
  EXPECT_EQ(BackMap_Size(&bm), 0u);
}

}  // namespace
