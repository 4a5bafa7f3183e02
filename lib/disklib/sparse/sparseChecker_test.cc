// The consistency check and repair of current-format sparse extents, on
// small disks written through the library and then damaged in their bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "logCapture.h"
#include "smallSparseDisk.h"
#include "sparseCheckerInt.h"
#include "sparseExtent.h"

namespace {

using sparseTest::GetLE32;
using sparseTest::ReadFileBytes;
using sparseTest::WriteFileBytes;

class SparseCheckerTest : public sparseTest::SmallSparseDiskTest {
 public:
  // Grains 0, 5, 17, 40 and 3 (seeds 1 to 5), at overHead + 0, 8, 16, 24
  // and 32 in the file.
  void MakeWritten() {
    Make();
    WriteGrains({{0, 1}, {5, 2}, {17, 3}, {40, 4}, {3, 5}});
    ASSERT_EQ(FileSectors(), OverHead() + 5 * kGrain);
  }
  uint32 PlaceOf(int k) const { return (uint32)(OverHead() + k * kGrain); }

  // A compressed disk of grains 0, 5 and 17 (seeds 1 to 3), their records
  // one after another from overHead in that order.
  void MakeCompressedWritten() {
    Make(4, DISKLIB_COMP_DEFLATE);
    WriteGrains({{0, 1}, {5, 2}, {17, 3}});
    ASSERT_LT(EntryOfGrain(0), EntryOfGrain(5));
    ASSERT_LT(EntryOfGrain(5), EntryOfGrain(17));
  }
  // Flips a byte of the compressed stream of grain `grain`'s record.
  void DamageRecord(uint32 grain) const {
    uint64 at = (uint64)EntryOfGrain(grain) * 512 + 4 + 20;
    sparseTest::SetByte(path_, at, ReadFileBytes(path_)[at] ^ 0xFF);
  }
};

struct Flags {
  bool needsRepair, unrepairable, scary, tooManyErrors;
};

// One kind of damage: what the check says, and whether repair mends it.
struct DamageCase {
  const char *name;
  std::function<void(SparseCheckerTest *)> damage;
  Flags flags;
  std::vector<std::string> logged;  // lines the check logs
  // After a repair: how the data changed (nullptr: unchanged). Unset for
  // damage that is not repairable.
  std::function<void(SparseCheckerTest *)> modelAfterRepair;
  bool compressed = false;  // damage to MakeCompressedWritten's disk
};

class SparseCheckerCaseTest : public SparseCheckerTest {
 protected:
  void Run(const DamageCase &c) {
    SCOPED_TRACE(c.name);
    if (c.compressed) {
      MakeCompressedWritten();
    } else {
      MakeWritten();
    }
    c.damage(this);
    testSupport::LogCapture capture;
    DiskLibConsistencyError *r = Check();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->needsRepair, c.flags.needsRepair);
    EXPECT_EQ(r->unrepairable, c.flags.unrepairable);
    EXPECT_EQ(r->scary, c.flags.scary);
    EXPECT_EQ(r->tooManyErrors, c.flags.tooManyErrors);
    EXPECT_EQ(r->internal != nullptr, c.flags.needsRepair);
    for (const std::string &line : c.logged) {
      EXPECT_TRUE(capture.Logged(line)) << line << "\n" << capture.logs();
    }
    if (c.flags.unrepairable) {
      std::vector<uint8> before = ReadFileBytes(path_);
      EXPECT_EQ(Kind(DiskLib_Repair(path_.c_str(), NULL, r)), DISKLIBERR_INVAL);
      EXPECT_EQ(ReadFileBytes(path_), before) << "an unrepairable file is left alone";
      DiskLib_CheckResultsFree(r);
      return;
    }
    EXPECT_EQ(DiskLib_Repair(path_.c_str(), NULL, r), 0u);
    DiskLib_CheckResultsFree(r);
    ExpectClean();
    if (c.modelAfterRepair) {
      c.modelAfterRepair(this);
    }
    ExpectModel();
  }
  static DiskLibErrorType Kind(DiskLibError err) { return DISKLIB_ERROR_TYPE(err); }
};

TEST_F(SparseCheckerTest, HealthyExtentFindsNothingAndLogsNothing) {
  MakeWritten();
  testSupport::LogCapture capture;
  DiskLibConsistencyError *r = Check();
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->needsRepair || r->unrepairable || r->scary || r->tooManyErrors);
  EXPECT_EQ(r->numSectorsLost, 0u);
  EXPECT_EQ(r->internal, nullptr);
  EXPECT_EQ(capture.logs().find("SPARSECHK"), std::string::npos) << capture.logs();
  DiskLib_CheckResultsFree(r);
  // Nothing to repair: success without opening the disk.
  EXPECT_EQ(DiskLib_Repair(path_.c_str(), NULL, NULL), 0u);
}

TEST_F(SparseCheckerCaseTest, DamageIsClassifiedAndRepaired) {
  const DamageCase cases[] = {
      {"excess bytes",
       [](SparseCheckerTest *t) {
         std::vector<uint8> b = ReadFileBytes(t->path_);
         b.resize(b.size() + 100, 0xAB);
         WriteFileBytes(t->path_, b);
       },
       {true, false, false, false},
       {"100 excess bytes at end of file"},
       nullptr},
      {"redundant entry lost after an unclean shutdown (GZ)",
       [](SparseCheckerTest *t) {
         t->SetEntry(1, 1, true, 0);
         t->MarkUnclean();
       },
       {true, false, false, false},
       {"GT Error (GZ): [1][1]", "Resolving [1][1] = "},
       nullptr},
      {"redundant entry lost in a clean file is scary",
       [](SparseCheckerTest *t) { t->SetEntry(1, 1, true, 0); },
       {true, false, true, false},
       {"GT Error (GZ): [1][1]"},
       nullptr},
      {"primary entry lost (ZG)",
       [](SparseCheckerTest *t) { t->SetEntry(2, 8, false, 0); },
       {true, false, true, false},
       {"GT Error (ZG): [2][8] 0/"},
       nullptr},
      {"both entries beyond the end of the file (EE)",
       [](SparseCheckerTest *t) { t->SetBothEntries(7, 800); },
       {true, false, true, false},
       {"GT Error (EE): [0][7] 800/800", "Resolving [0][7] = 0"},
       nullptr},
      {"an entry pair cleared: its grain is an orphan",
       [](SparseCheckerTest *t) { t->SetBothEntries(5, 0); },
       {true, false, true, false},
       {"Grain #1 @", " is orphaned.", "1 orphan(s) detected"},
       [](SparseCheckerTest *t) { t->ModelForgetsGrain(5); }},
      {"a grain pointed to by two entry pairs (DD)",
       [](SparseCheckerTest *t) { t->SetBothEntries(5, t->PlaceOf(0)); },
       {true, false, true, false},
       {"is pointed to by multiple GTEs", "GT Error (DD): [0][5]", "Grain #1 @",
        "Giving [0][5] a copy of grain @"},
       [](SparseCheckerTest *t) { t->ModelCopiesGrain(0, 5); }},
      {"redundant metadata flag cleared while the copies hold data",
       [](SparseCheckerTest *t) { t->SetHeader32(8, 0x1); },
       {true, false, true, false},
       {"Non-zero RGTE[0][0]=", "Non-zero RGTE[2][8]="},
       nullptr},
      {"one directory copy damaged",
       [](SparseCheckerTest *t) {
         std::vector<uint8> b = ReadFileBytes(t->path_);
         ByteOrder_PutLE32(&b[(22 + 4) * 512 + 4], 999);
         WriteFileBytes(t->path_, b);
       },
       {true, false, true, false},
       {"Invalid GD or RGD [1]: 999,"},
       nullptr},
      {"compressed flag without compression",
       [](SparseCheckerTest *t) {
         t->SetHeader32(8, 0x10003);
         t->SetHeader32(4, 3);
       },
       {true, false, false, false},
       {"Compressed flag set but extent not compressed"},
       nullptr},
      {"an interrupted move: two places, the same bytes (GG2)",
       [](SparseCheckerTest *t) {
         std::vector<uint8> b = ReadFileBytes(t->path_);
         uint64 at = b.size();
         b.insert(b.end(), b.begin() + t->PlaceOf(2) * 512,
                  b.begin() + (t->PlaceOf(2) + kGrain) * 512);
         WriteFileBytes(t->path_, b);
         t->SetEntry(1, 1, false, (uint32)(at / 512));
       },
       {true, false, true, false},
       {"GT Error (GG2): [1][1]", "Grain #2 @"},
       nullptr},
      // Not repairable.
      {"newline conversion",
       [](SparseCheckerTest *t) { t->SetHeaderByte(75, '\n'); },
       {true, true, false, true},
       {"The file appears to have been copied in text mode, with newline conversion."},
       nullptr},
      {"both directory copies moved",
       [](SparseCheckerTest *t) {
         std::vector<uint8> b = ReadFileBytes(t->path_);
         ByteOrder_PutLE32(&b[(22 + 4) * 512 + 4], 999);
         ByteOrder_PutLE32(&b[21 * 512 + 4], 999 - 5);
         WriteFileBytes(t->path_, b);
       },
       {true, true, true, false},
       {"Invalid GD or RGD [1]:", "Neither GD nor RGD [1] holds its place in the layout."},
       nullptr},
      // Another writer's layout: tables 1 and 2 in each other's places,
      // and both directories saying so. Sound, but not what a repair could
      // rebuild; rewriting the directories would swap the tables' grains.
      {"tables laid out by another writer",
       [](SparseCheckerTest *t) {
         std::vector<uint8> b = ReadFileBytes(t->path_);
         for (bool redundant : {false, true}) {
           uint64 one = t->TableSector(1, redundant) * 512;
           uint64 two = t->TableSector(2, redundant) * 512;
           std::swap_ranges(b.begin() + one, b.begin() + one + 512, b.begin() + two);
           uint64 gd = (redundant ? 21 : 22 + t->tables_) * 512;
           ByteOrder_PutLE32(&b[gd + 4], (uint32)(two / 512));
           ByteOrder_PutLE32(&b[gd + 8], (uint32)(one / 512));
         }
         WriteFileBytes(t->path_, b);
       },
       {true, true, true, false},
       {"Invalid GD or RGD [1]:", "Neither GD nor RGD [2] holds its place in the layout."},
       nullptr},
      {"two grains in one pair (GG2)",
       [](SparseCheckerTest *t) { t->SetEntry(0, 0, true, t->PlaceOf(1)); },
       {true, true, true, false},
       {"Cannot tell which of [0][0]"},
       nullptr},
      {"an entry inside a grain (XX)",
       [](SparseCheckerTest *t) { t->SetBothEntries(9, t->PlaceOf(1) + 3); },
       {true, true, true, false},
       {"GT Error (XX): [0][9]", "This is bug 34624."},
       nullptr},
      {"orphans beside a corrupt entry",
       [](SparseCheckerTest *t) { t->SetBothEntries(5, t->PlaceOf(1) + 3); },
       {true, true, true, false},
       {"is orphaned.", "Orphans beside corrupt entries."},
       nullptr},
      {"references that tie for one grain",
       [](SparseCheckerTest *t) {
         t->SetBothEntries(6, t->PlaceOf(0));
         t->SetBothEntries(7, t->PlaceOf(0));
       },
       {true, true, true, false},
       {"references tie for it."},
       nullptr},
  };
  for (const DamageCase &c : cases) {
    Run(c);
    if (HasFatalFailure()) {
      return;
    }
    ASSERT_EQ(unlink(path_.c_str()), 0);
  }
}

// Compressed grains are records of their own lengths: the check reads
// them back (every one, as the check has the disk to itself), compares the
// two tables and finds what lies past the last record.
TEST_F(SparseCheckerCaseTest, CompressedDamageIsFoundAndRepairedWhereItCanBe) {
  const DamageCase cases[] = {
      {"a record that does not inflate",
       [](SparseCheckerTest *t) {
         t->DamageRecord(17);
         t->MarkUnclean();
       },
       {true, true, true, false},
       {"Compressed grain [1][1] @", ": its record does not inflate\n",
        "No sound record for grain [1][1]", "cannot be read back"},
       nullptr,
       true},
      {"a record whose length runs past the end of the file",
       [](SparseCheckerTest *t) { t->SetHeader32((uint64)t->EntryOfGrain(5) * 512, 100000); },
       {true, true, true, false},
       {"Compressed grain [0][5] @", ": its record runs past the end of the file\n"},
       nullptr,
       true},
      {"a redundant entry left on the record a rewrite moved from (GG2)",
       [](SparseCheckerTest *t) {
         t->SetEntry(1, 1, true, t->EntryOfGrain(5));
         t->MarkUnclean();
       },
       {true, false, false, false},
       {"GT Error (GG2): [1][1]", "Resolving [1][1] = "},
       nullptr,
       true},
      {"a redundant entry lost in a clean file (GZ)",
       [](SparseCheckerTest *t) { t->SetEntry(0, 5, true, 0); },
       {true, false, true, false},
       {"GT Error (GZ): [0][5]", "Resolving [0][5] = "},
       nullptr,
       true},
      {"a torn primary record beside a sound redundant one (BG)",
       [](SparseCheckerTest *t) {
         t->SetEntry(1, 1, true, t->EntryOfGrain(5));
         t->DamageRecord(17);
         t->MarkUnclean();
       },
       {true, false, true, false},
       {"its record does not inflate", "GT Error (BG): [1][1]",
        "Resolving [1][1] = ", "excess bytes at end of file"},
       [](SparseCheckerTest *t) { t->ModelCopiesGrain(5, 17); },
       true},
      {"the file past its last record",
       [](SparseCheckerTest *t) {
         std::vector<uint8> b = ReadFileBytes(t->path_);
         b.resize(b.size() + 3 * 512 + 100, 0xAB);
         WriteFileBytes(t->path_, b);
       },
       {true, false, false, false},
       {"1636 excess bytes at end of file"},
       nullptr,
       true},
      {"both entries past the end of the file (EE)",
       [](SparseCheckerTest *t) { t->SetBothEntries(7, 800); },
       {true, false, true, false},
       {"GT Error (EE): [0][7] 800/800", "Resolving [0][7] = 0"},
       nullptr,
       true},
      {"both entries inside the metadata (XX)",
       [](SparseCheckerTest *t) { t->SetBothEntries(7, 3); },
       {true, true, true, false},
       {"No sound record for grain [0][7]"},
       nullptr,
       true},
  };
  for (const DamageCase &c : cases) {
    Run(c);
    if (HasFatalFailure()) {
      return;
    }
    ASSERT_EQ(unlink(path_.c_str()), 0);
  }
}

// A compressed extent without redundant metadata whose table 1 did not
// exist until grain 17 was written: the table lies among the records,
// where they end, and the file's end is past both.
TEST_F(SparseCheckerTest, CompressedTableMadeOnDemandIsNoError) {
  diskLibMiscOptions.redundantGrainMetadata = FALSE;
  Make(4, DISKLIB_COMP_DEFLATE);
  SetGDE(1, 0);
  WriteGrains({{0, 1}, {17, 2}, {18, 3}});
  ASSERT_GT(GDE(1), EntryOfGrain(0));
  ASSERT_GT(GetLE32(ReadFileBytes(path_), GDE(1) * 512 + (17 % kGTEs) * 4), GDE(1));
  ExpectClean();
  ExpectModel();
  WriteGrains({{18, 4}});  // rewrites the last record
  ExpectClean();
  ExpectModel();
}

TEST_F(SparseCheckerTest, HealthyCompressedExtentFindsNothing) {
  MakeCompressedWritten();
  testSupport::LogCapture capture;
  DiskLibConsistencyError *r = Check();
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->needsRepair || r->unrepairable || r->scary || r->tooManyErrors);
  EXPECT_EQ(r->internal, nullptr);
  EXPECT_EQ(capture.logs().find("[" + path_ + "]"), std::string::npos) << capture.logs();
  DiskLib_CheckResultsFree(r);
}

// A rewrite of a compressed grain stopped after its record went back to its
// place and the primary table with it, before the redundant one: the
// record it moved from lies past the end of the copy, where the redundant
// entry still points. Repair mends that entry before it cuts the file back
// to the copy's end, so that a repair stopped in between leaves no entry
// past the end of the file.
TEST_F(SparseCheckerTest, CompressedTailIsCutAfterTheTablesAreMended) {
  MakeCompressedWritten();
  uint64 end = ReadFileBytes(path_).size();
  std::vector<uint8> b = ReadFileBytes(path_);
  uint32 place = EntryOfGrain(17);
  uint64 moved = end / 512 + 2;
  b.resize(moved * 512);
  b.insert(b.end(), b.begin() + (ptrdiff_t)place * 512, b.begin() + (ptrdiff_t)end);
  WriteFileBytes(path_, b);
  SetEntry(1, 1, true, (uint32)moved);
  MarkUnclean();
  testSupport::LogCapture capture;
  RepairAndExpectClean();
  EXPECT_EQ(Entry(1, 1, true), place);
  EXPECT_EQ(ReadFileBytes(path_).size(), end);
  size_t resolved = capture.logs().find("Resolving [1][1] = " + std::to_string(place));
  ASSERT_NE(resolved, std::string::npos) << capture.logs();
  EXPECT_LT(resolved, capture.logs().find("Truncating "));
  ExpectModel();
}

TEST_F(SparseCheckerTest, RepairCutsExactlyTheExcessBytes) {
  MakeWritten();
  uint64 size = ReadFileBytes(path_).size();
  std::vector<uint8> b = ReadFileBytes(path_);
  b.resize(size + 100);
  WriteFileBytes(path_, b);
  testSupport::LogCapture capture;
  RepairAndExpectClean();
  EXPECT_EQ(ReadFileBytes(path_).size(), size);
  EXPECT_TRUE(capture.Logged("Truncating 100 bytes from EOF (newsize: "));
}

TEST_F(SparseCheckerTest, OrphanHoleIsFilledWithTheLastGrain) {
  MakeWritten();
  SetBothEntries(5, 0);  // frees the second place
  ModelForgetsGrain(5);
  testSupport::LogCapture capture;
  RepairAndExpectClean();
  EXPECT_TRUE(capture.Logged("Moving grain [0][3] @" + std::to_string(PlaceOf(4)) + " to @" +
                             std::to_string(PlaceOf(1)) + " to fill hole\n"));
  EXPECT_TRUE(capture.Logged("Truncating 1 grain(s) for orphan removal\n"));
  EXPECT_EQ(FileSectors(), OverHead() + 4 * kGrain);
  EXPECT_EQ(EntryOfGrain(3), PlaceOf(1)) << "the last grain took the hole";
  EXPECT_EQ(EntryOfGrain(3, true), PlaceOf(1));
  ExpectModel();
}

TEST_F(SparseCheckerTest, GZResolutionCopiesThePrimaryEntry) {
  MakeWritten();
  SetEntry(1, 1, true, 0);
  MarkUnclean();
  RepairAndExpectClean();
  EXPECT_EQ(Entry(1, 1, true), PlaceOf(2));
}

TEST_F(SparseCheckerTest, RepairOfAFileWithoutRedundancyZeroesItsRedundantTables) {
  MakeWritten();
  SetHeader32(8, 0x1);
  RepairAndExpectClean();
  std::vector<uint8> b = ReadFileBytes(path_);
  for (uint64 i = TableSector(0, true) * 512; i < TableSector(4, true) * 512; i++) {
    ASSERT_EQ(b[i], 0) << i;
  }
  ExpectModel();
}

TEST_F(SparseCheckerTest, NotReallyCompressedFlagIsCleared) {
  MakeWritten();
  SetHeader32(8, 0x10003);
  SetHeader32(4, 3);
  RepairAndExpectClean();
  EXPECT_EQ(GetLE32(ReadFileBytes(path_), 8), 0x3u);
  EXPECT_EQ(GetLE32(ReadFileBytes(path_), 4), 1u);
}

TEST_F(SparseCheckerTest, DisabledCheckerFindsNothing) {
  MakeWritten();
  SetBothEntries(5, 0);
  diskLibMiscOptions.disableSparseChecker = TRUE;
  testSupport::LogCapture capture;
  DiskLibConsistencyError *r = Check();
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->needsRepair);
  EXPECT_EQ(r->internal, nullptr);
  EXPECT_TRUE(capture.Warned("DISKLIB-SPARSECHK:  Sparse checker has been disabled\n"));
  DiskLib_CheckResultsFree(r);
}

TEST_F(SparseCheckerTest, CompressedExtentIsNotChecked) {
  tables_ = 4;
  sparseTest::SparseDiskSpec s = sparseTest::Spec(tables_ * kGTEs * kGrain, kGrain);
  s.compress = DISKLIB_COMP_DEFLATE;
  sparseTest::MakeSparseDisk(path_, "disk.vd", s);
  testSupport::LogCapture capture;
  DiskLibConsistencyError *r = Check();
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->needsRepair);
  EXPECT_TRUE(
      capture.Logged("DISKLIB-SPARSECHK:  Sparse checker not applicable to compressed disks\n"));
  DiskLib_CheckResultsFree(r);
}

/*
 * The check at open.
 */
TEST_F(SparseCheckerTest, DamagedUncleanExtentNeedsRepairAtOpen) {
  MakeWritten();
  SetBothEntries(5, 0);
  MarkUnclean();
  for (uint32 flags : {0u, (uint32)DISKLIB_OPEN_READ_ONLY}) {
    DiskHandle h = NULL;
    EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Open(path_.c_str(), flags, NULL, &h)),
              DISKLIBERR_NEEDSREPAIR)
        << flags;
    EXPECT_EQ(h, nullptr);
  }
  ModelForgetsGrain(5);
  RepairAndExpectClean();
  ExpectModel(0);
}

TEST_F(SparseCheckerTest, CleanExtentOpenedReadOnlyIsNotChecked) {
  MakeWritten();
  SetBothEntries(5, 0);  // damage the check would find
  testSupport::LogCapture capture;
  DiskHandle h = Open(DISKLIB_OPEN_READ_ONLY);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(DiskLib_Close(h), 0u);
  EXPECT_EQ(capture.logs().find("SPARSECHK"), std::string::npos);
  // A writable open always checks.
  h = NULL;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Open(path_.c_str(), 0, NULL, &h)), DISKLIBERR_NEEDSREPAIR);
}

/*
 * Header faults, straight on an extent whose header is changed in memory
 * (an open refuses most of them before any check).
 */
class SparseCheckerHeaderTest : public SparseCheckerTest {
 protected:
  SparseExtent *OpenNoIO() {
    std::string line = "\"" + path_ + "\"";
    DiskLibObject *obj = NULL;
    EXPECT_EQ(SparseExtentOpen(DISKLIB_OPEN_NO_IO | DISKLIB_OPEN_READ_ONLY, PERM_RDONLY,
                               line.c_str(), "", sizeof(void *), 0, 0, NULL, &obj),
              0u);
    return obj == NULL ? NULL : SparseExtentFromObject(obj);
  }
};

TEST_F(SparseCheckerHeaderTest, ImpossibleHeadersAreUnrepairable) {
  MakeWritten();
  struct Case {
    const char *what;
    std::function<void(SparseExtentHeader *)> change;
    const char *logged;
    bool tooManyErrors;
  } cases[] = {
      {"capacity", [](SparseExtentHeader *h) { h->capacity = (uint64)1 << 32; },
       "Invalid capacity: 4294967296", true},
      {"grain size", [](SparseExtentHeader *h) { h->grainSize = 12; }, "Invalid grainsize: 12",
       true},
      {"grain size 0", [](SparseExtentHeader *h) { h->grainSize = 0; }, "Invalid grainsize: 0",
       true},
      {"entries per table", [](SparseExtentHeader *h) { h->numGTEsPerGT = 12; },
       "Invalid numGTEsPerGT 12", true},
      {"descriptor", [](SparseExtentHeader *h) { h->descriptorOffset = 0; },
       "Invalid descriptor offset (0) or size (20)", false},
      {"redundant directory", [](SparseExtentHeader *h) { h->rgdOffset = 100000; },
       "Invalid rgdOffset 100000", true},
      {"directory", [](SparseExtentHeader *h) { h->gdOffset = 0; }, "Invalid gdOffset 0", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SparseExtent *e = OpenNoIO();
    ASSERT_NE(e, nullptr);
    uint64 lastSector = e->lastSector;
    c.change(e->header);
    DiskLibConsistencyError cErr = {};
    void *results = NULL;
    testSupport::LogCapture capture;
    EXPECT_EQ(SparseChecker_Check(e, &cErr, &results), 0u);
    EXPECT_TRUE(cErr.needsRepair && cErr.unrepairable);
    EXPECT_EQ(cErr.tooManyErrors, c.tooManyErrors);
    EXPECT_NE(results, nullptr);
    EXPECT_TRUE(capture.Logged(c.logged)) << capture.logs();
    EXPECT_EQ(e->lastSector, lastSector) << "the check puts the end of file back";
    EXPECT_EQ(DISKLIB_ERROR_TYPE(SparseChecker_Repair(e, results)), DISKLIBERR_INVAL);
    SparseChecker_CheckResultsFree(results);
    EXPECT_EQ(SparseExtentClose(&e->hdr), 0u);
  }
}

TEST_F(SparseCheckerHeaderTest, PairsAreClassedByWhereTheirEntriesPoint) {
  MakeWritten();
  SparseExtent *e = OpenNoIO();
  ASSERT_NE(e, nullptr);
  uint32 o = (uint32)OverHead();
  uint32 end = (uint32)e->lastSector;  // no whole grain starts here
  Bitmap *duplicates = Bitmap_CreateEmpty();
  (void)Bitmap_Set(duplicates, 1, 1);  // the grain at o + 8
  struct Case {
    uint32 gte, rgte;
    const Bitmap *bitmap;
    GTECompareResult want;
  } cases[] = {
      {o, o, NULL, GG},
      {o, o + 8, NULL, GG2},
      {o, 0, NULL, GZ},
      {1, o, NULL, ZG},
      {0, 1, NULL, ZZ},
      {o, end, NULL, GE},
      {end, end, NULL, EE},
      {end, end + 8, NULL, EE2},
      {o + 3, o + 3, NULL, XX},
      {o + 3, o + 5, NULL, XX2},
      {8, 8, NULL, XX},
      {end - 8, 0, NULL, GZ},
      {o + 8, o + 8, duplicates, DD},
      {o + 8, o, duplicates, DG},
      {0, o + 8, duplicates, ZD},
      {o + 8, o + 8, NULL, GG},
      {end, o + 3, NULL, EX},
      {o + 3, end, NULL, XE},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(SparseCheckerCompareGTEtoRGTE(e, c.bitmap, c.gte, c.rgte), c.want)
        << c.gte << "/" << c.rgte << " want " << GTECompareResultString[c.want];
  }
  Bitmap_Free(&duplicates);
  EXPECT_STREQ(GTECompareResultString[11], "INVALID");
  EXPECT_STREQ(GTECompareResultString[23], "DD2");
  EXPECT_EQ(SparseExtentClose(&e->hdr), 0u);
}

/*
 * Tables that their writer makes on demand: a directory entry of 0 says
 * that the table does not exist yet; in a file without redundant metadata
 * the writer appends the table among the grains.
 */
class SparseCheckerOnDemandTest : public SparseCheckerTest {
 protected:
  void SetUp() override {
    SparseCheckerTest::SetUp();
    diskLibMiscOptions.redundantGrainMetadata = FALSE;
  }
  // A disk whose tables 1 and 2 do not exist yet, with grains 0 and 50
  // (of tables 0 and 3, at their places) written.
  void MakeWithoutTables() {
    Make();
    SetGDE(1, 0);
    SetGDE(2, 0);
    WriteGrains({{0, 1}, {50, 2}});
  }
};

TEST_F(SparseCheckerOnDemandTest, TablesNotMadeYetOrAppendedAreNoErrors) {
  MakeWithoutTables();
  {
    testSupport::LogCapture capture;
    ExpectClean();
    EXPECT_EQ(capture.logs().find("SPARSECHK"), std::string::npos) << capture.logs();
  }
  WriteGrains({{17, 3}, {33, 4}});  // tables 1 and 2 are appended
  EXPECT_GE(GDE(1), OverHead());
  EXPECT_GE(GDE(2), OverHead());
  testSupport::LogCapture capture;
  ExpectClean();
  EXPECT_EQ(capture.logs().find("SPARSECHK"), std::string::npos) << capture.logs();
  ExpectModel(0);
}

// The directory lost the entry of a table that lies at its place with
// entries in it: repair puts the entry back and the grains are found again.
TEST_F(SparseCheckerTest, LostDirectoryEntryOfATableInItsPlaceIsPutBack) {
  MakeWritten();
  SetGDE(1, 0);                  // table 1 holds grain 17
  SetHeader32(21 * 512 + 4, 0);  // the redundant directory's entry
  DiskLibConsistencyError *r = Check();
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->needsRepair);
  EXPECT_FALSE(r->unrepairable);
  DiskLib_CheckResultsFree(r);
  RepairAndExpectClean();
  EXPECT_EQ(GDE(1), TableSector(1, false));
  ExpectModel();
}

// Two appended tables at one place: nobody can tell whose entries they
// are.
TEST_F(SparseCheckerOnDemandTest, AppendedTablesSharingAPlaceAreUnrepairable) {
  MakeWithoutTables();
  WriteGrains({{17, 3}});
  SetGDE(2, GDE(1));
  testSupport::LogCapture capture;
  DiskLibConsistencyError *r = Check();
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->needsRepair && r->unrepairable);
  EXPECT_TRUE(capture.Logged("The table of GD [2] shares its place @")) << capture.logs();
  DiskLib_CheckResultsFree(r);
}

// A writer stopped after it appended a table but before the grains around
// it reached their entries: the holes below the table are filled, the
// table moves into a hole when it lies where the file is cut, and every
// grain that an entry reaches keeps its data.
TEST_F(SparseCheckerOnDemandTest, OrphansAroundAnAppendedTableAreRemoved) {
  MakeAppendedTablesWithOrphans();
  uint64 o = OverHead();
  testSupport::LogCapture capture;
  RepairAndExpectClean();
  EXPECT_TRUE(capture.Logged("Moving GT [2] @" + std::to_string(o + 4 * kGrain) + " to @" +
                             std::to_string(o) + " to fill hole\n"))
      << capture.logs();
  EXPECT_EQ(GDE(2), o);
  EXPECT_EQ(FileSectors(), o + 4 * kGrain);
  ExpectModel(0);
}

}  // namespace
