// Growing disks on real files.

#include "fileOpsTestFixture.h"
#include "logCapture.h"

namespace {

// Creates disks of several types in real files, grows them with DiskLib_Grow and reopens them to
// see what survived. Make builds the disk, stores its path and content id in name_ and cid_, and
// returns the bytes it should hold; ExpectGrown takes those bytes back, so Make must run first,
// and a second Make replaces both fields. The cancelled and locked cases run the same check with
// the old capacity to show that nothing changed. A table test for size text stands apart at the
// end.
constexpr SectorType kCapacity = 2048;

class GrowTest : public FileOpsTest {
 protected:
  // A new disk `name` of `type` and kCapacity sectors, with the pattern
  // written over its first and last 64 sectors and a database entry.
  std::string Make(const std::string &name, DiskLibCreateType type, Bool thin = FALSE) {
    // The create parameters hold only a pointer into name_, so it is set before the switch and
    // must not change until DiskLib_Create returns.
    name_ = Path(name);
    DiskLibCreateParam p = {};
    p.type = type;
    p.adapterType = ADAPTER_BUSLOGIC;
    switch (type) {
      case CREATETYPE_MONOLITHICSPARSE:
        p.u.monoSparse = {name_.c_str(), kCapacity, 128, DISKLIB_COMP_NONE};
        break;
      case CREATETYPE_MONOLITHICFLAT:
        p.u.monoFlat = {name_.c_str(), kCapacity,
                        thin ? DISKLIB_ALLOC_ON_DEMAND : DISKLIB_ALLOC_ZERO_PREALLOC, NULL};
        break;
      case CREATETYPE_2GBMAXEXTENTSPARSE:
        p.u.twoGBSparse = {name_.c_str(), kCapacity, 128, DISKLIB_COMP_NONE};
        break;
      // Types without a case of their own get the split flat parameters, so a new type with other
      // parameters needs its own case.
      default:
        p.u.twoGBFlat = {name_.c_str(), kCapacity, TRUE};
        break;
    }
    EXPECT_EQ(DiskLib_Create(&p, NULL, NULL), 0u);
    DiskHandle h = NULL;
    EXPECT_EQ(DiskLib_Open(name_.c_str(), 0, NULL, &h), 0u);
    // Starts as zeros, so sectors that are not written below are expected to read as zero.
    std::string data(kCapacity * 512, '\0');
    // Covers sectors 0 to 63 and 1984 to 2047; the second piece ends exactly where the grown space
    // will begin.
    for (SectorType start : {(SectorType)0, kCapacity - 64}) {
      std::string piece = Pattern(start, 64);
      EXPECT_EQ(DiskLib_Write(h, start, 64, reinterpret_cast<uint8 *>(piece.data()), NULL, NULL),
                0u);
      data.replace(start * 512, piece.size(), piece);
    }
    EXPECT_EQ(DiskLib_DBSet(h, "toolsVersion", "42"), 0u);
    // Read after the writes, so that the grown disk is compared with the id they left behind.
    EXPECT_EQ(DiskLib_GetContentID(h, &cid_), 0u);
    EXPECT_EQ(DiskLib_Close(h), 0u);
    return data;
  }

  // The grown disk: its capacity, data, database entry and content id.
  void ExpectGrown(const std::string &before, SectorType capacity, DiskLibCreateType type) {
    DiskHandle h = NULL;
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(DiskLib_Open(name_.c_str(), 0, NULL, &h), 0u);
    DiskLibInfo *info = NULL;
    ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
    EXPECT_EQ(info->capacity, capacity);
    EXPECT_EQ(info->createType, type);
    EXPECT_EQ(info->CID, cid_);
    DiskLib_FreeInfo(info);
    std::string data(capacity * 512, '\0');
    ASSERT_EQ(DiskLib_Read(h, 0, capacity, reinterpret_cast<uint8 *>(data.data()), NULL, NULL), 0u);
    // Compared as a bool, so that a mismatch does not print a megabyte of raw bytes.
    EXPECT_TRUE(data.substr(0, before.size()) == before);
    // Space added by the grow must read as zeros. With an unchanged capacity both sides are empty
    // and the check passes.
    EXPECT_TRUE(data.substr(before.size()) == std::string(data.size() - before.size(), '\0'));
    char *value = NULL;
    EXPECT_EQ(DiskLib_DBGet(h, "toolsVersion", &value), 0u);
    EXPECT_STREQ(value, "42");
    // The string from DiskLib_DBGet belongs to the caller, so it is freed before `value` is used
    // again.
    free(value);
    EXPECT_EQ(DiskLib_DBGet(h, "adapterType", &value), 0u);
    EXPECT_STREQ(value, "buslogic");
    free(value);
    EXPECT_EQ(DiskLib_Close(h), 0u);
  }

  std::string name_;
  DiskContentID cid_ = 0;
};

TEST_F(GrowTest, MonolithicSparseRoundsToTheGrainAndKeepsTheData) {
  std::string data = Make("m.dsk", CREATETYPE_MONOLITHICSPARSE);
  // 2048 + 1000 = 3048 sectors is no multiple of the 128-sector grain; the next one is 24 * 128 =
  // 3072, which is kCapacity + 1024.
  ASSERT_EQ(DiskLib_Grow(name_.c_str(), NULL, kCapacity + 1000, NULL, NULL), 0u);
  ExpectGrown(data, kCapacity + 1024, CREATETYPE_MONOLITHICSPARSE);
  EXPECT_FALSE(Exists(name_ + diskLibMiscOptions.tmpShrinkDefragExtension));
}

TEST_F(GrowTest, CopyLeftByAnInterruptedGrowIsReplaced) {
  // A grow killed part-way leaves its copy; it once refused every later
  // grow of the disk with "file exists".
  std::string data = Make("m.dsk", CREATETYPE_MONOLITHICSPARSE);
  std::string tmp = name_ + diskLibMiscOptions.tmpShrinkDefragExtension;
  // These bytes are no disk, so the grow can only succeed by replacing the file, not by resuming
  // from it.
  WriteFile(tmp, std::string(3000, 'x'));
  ASSERT_EQ(DiskLib_Grow(name_.c_str(), NULL, 2 * kCapacity, NULL, NULL), 0u);
  ExpectGrown(data, 2 * kCapacity, CREATETYPE_MONOLITHICSPARSE);
  EXPECT_FALSE(Exists(tmp));
}

TEST_F(GrowTest, FailedMonolithicSparseGrowLeavesTheDiskUntouched) {
  std::string data = Make("m.dsk", CREATETYPE_MONOLITHICSPARSE);
  std::string before = ReadFile(name_);
  // Returning FALSE from the progress callback cancels the grow.
  auto cancel = [](void *, SectorType, SectorType) -> Bool { return FALSE; };
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Grow(name_.c_str(), NULL, 2 * kCapacity, cancel, NULL)),
            DISKLIBERR_CANCELLED);
  // The whole file is compared, so a change to its metadata would show as well as one to its data.
  EXPECT_TRUE(ReadFile(name_) == before);
  EXPECT_FALSE(Exists(name_ + diskLibMiscOptions.tmpShrinkDefragExtension));
  ExpectGrown(data, kCapacity, CREATETYPE_MONOLITHICSPARSE);
}

TEST_F(GrowTest, FlatAndSplitDisksGrowInPlaceAndKeepTheData) {
  // Small extents make 2048 sectors split into 1536 + 512. Growing by another 2048 adds 1536 + 512
  // behind them, which gives the four files listed below; filling up the short second extent would
  // need only three.
  diskLibMiscOptions.twoGBSparseExtentSize = 1536;
  diskLibMiscOptions.twoGBFlatExtentSize = 1536;
  struct Case {
    const char *name;
    DiskLibCreateType type;
    Bool thin;
    std::vector<std::string> files;  // after the grow
  } cases[] = {
      {"flat.dsk", CREATETYPE_MONOLITHICFLAT, FALSE, {"flat-flat.dsk"}},
      {"thin.dsk", CREATETYPE_MONOLITHICFLAT, TRUE, {"thin-flat.dsk"}},
      {"ss.dsk",
       CREATETYPE_2GBMAXEXTENTSPARSE,
       FALSE,
       {"ss-s001.dsk", "ss-s002.dsk", "ss-s003.dsk", "ss-s004.dsk"}},
      {"sf.dsk",
       CREATETYPE_2GBMAXEXTENTFLAT,
       FALSE,
       {"sf-f001.dsk", "sf-f002.dsk", "sf-f003.dsk", "sf-f004.dsk"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = Make(c.name, c.type, c.thin);
    // Started after Make, so a failure prints the messages of the grow and not those of the
    // creation.
    testSupport::LogCapture log;
    ASSERT_EQ(DiskLib_Grow(name_.c_str(), NULL, 2 * kCapacity, NULL, NULL), 0u) << log.logs();
    ExpectGrown(data, 2 * kCapacity, c.type);
    for (const std::string &f : c.files) {
      EXPECT_TRUE(Exists(Path(f))) << f;
    }
  }
  // The flat file holds sector data alone: 4096 * 512 = 2097152 bytes, with no header.
  EXPECT_EQ(FileSize(Path("flat-flat.dsk")), 2 * kCapacity * 512);
}

TEST_F(GrowTest, RefusesTheSameCapacityAndTypesThatCannotGrow) {
  Make("m.dsk", CREATETYPE_MONOLITHICSPARSE);
  testSupport::LogCapture log;
  EXPECT_EQ(DiskLib_Grow(name_.c_str(), NULL, kCapacity, NULL, NULL),
            (DiskLibError)DISKLIBERR_INVAL);
  // The request equals the present capacity, so both numbers in the message are 2048; a grow must
  // be strictly larger.
  EXPECT_TRUE(log.Logged("DISKLIB-LIB   : capacity needs to be bigger than : 2048 (2048)\n."));
  EXPECT_TRUE(log.Logged("DISKLIB-LIB   : Failed to grow disk '"));
  // The disk has 64 sectors and 128 are asked for, so the refusal comes from the type and not from
  // the capacity.
  MakeFlatDisk("custom.dsk", "custom", {"custom-a.dsk"}, 64);
  EXPECT_EQ(DiskLib_Grow(Path("custom.dsk").c_str(), NULL, 128, NULL, NULL),
            (DiskLibError)DISKLIBERR_INVAL);
  EXPECT_TRUE(
      log.Logged("DISKLIB-LIB   : Grow operation not implemented for createType = custom\n"));
  EXPECT_EQ(DiskLib_Grow(NULL, NULL, 128, NULL, NULL), (DiskLibError)DISKLIBERR_INVAL);
}

TEST_F(GrowTest, DiskHeldOpenElsewhereIsNotGrown) {
  std::string data = Make("m.dsk", CREATETYPE_MONOLITHICSPARSE);
  DiskHandle h = NULL;
  // The lock is held through this handle while the grow tries to work on the same file.
  ASSERT_EQ(DiskLib_Open(name_.c_str(), DISKLIB_OPEN_LOCK, NULL, &h), 0u);
  EXPECT_NE(DiskLib_Grow(name_.c_str(), NULL, 2 * kCapacity, NULL, NULL), 0u);
  EXPECT_EQ(DiskLib_Close(h), 0u);
  ExpectGrown(data, kCapacity, CREATETYPE_MONOLITHICSPARSE);
}

// Each unit is tested at its edges. Kb and Mb are cut off, not rounded: 0xFFFFF is one byte short
// of 1 Mb and prints 1023 Kb. Gb carries one decimal, so 0x60000000 gives 1.5.
TEST(PrintSizeTest, UnitsFollowTheSize) {
  struct Case {
    uint64 bytes;
    const char *text;
  } cases[] = {
      {0, "0 Kb"},
      {0xFFFFF, "1023 Kb"},
      {0x100000, "1 Mb"},
      {0x3FFFFFFF, "1023 Mb"},
      {0x40000000, "1.0 Gb"},
      {0x60000000, "1.5 Gb"},
  };
  for (const Case &c : cases) {
    char text[32];
    DiskLibPrintSize(c.bytes, text, sizeof text);
    EXPECT_STREQ(text, c.text) << c.bytes;
  }
}

}  // namespace
