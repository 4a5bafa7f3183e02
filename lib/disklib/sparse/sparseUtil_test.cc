/*
 * Checks the sparse metadata routines against small images built in memory, in both formats. The
 * fixture writes an image to a temporary file, opens it through the I/O manager and decodes the
 * header from the same bytes; a test then compares a routine's result, or the whole file read
 * back, with values computed from the layout. Walk tests need LoadMetadata after Open, and loops
 * call Close before the next Open. Create-parameter sizes and dumps of single structures need no
 * open file, so they run outside the fixture.
 */
#include "sparseUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "hostFaults.h"
#include "logCapture.h"
#include "sparseCache.h"
#include "sparseTableWalk.h"
#include "sparseTestFiles.h"

namespace {

using namespace sparseTest;
using testSupport::LogCapture;
using testSupport::TempDir;

// An extent record over a test file, built the way a reader without the
// open path builds it: headers decoded, no metadata unless asked for.
class SparseUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library is not started here: options an earlier test changed
    // (the managers files open with) go back to their defaults.
    diskLibMiscOptions = defaultDiskLibMiscOptions;
    ASSERT_TRUE(AIOMgr_Init());
  }

  void TearDown() override {
    // The file has to be closed while the I/O manager is still up.
    Close();
    AIOMgr_Cleanup();
  }

  // Decodes the header from `bytes`, not from the file, so a field patched in the image reaches
  // the file and the record alike. The current format is tried first, the legacy one when that
  // decode fails.
  void Open(const std::vector<uint8> &bytes) {
    path_ = dir_.File("extent.img");
    WriteFile(path_, bytes);
    ASSERT_EQ(AIOMgr_Open(&extent_.aioHandle, path_.c_str(),
                          FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE, AIO_OPEN, "Simple"),
              0u);
    extent_.backingFile = const_cast<char *>(path_.c_str());
    if (SparseHeader_Decode(bytes.data(), bytes.size(), &header_) == 0) {
      extent_.header = &header_;
    } else {
      ASSERT_EQ(LegacyHeader_Decode(bytes.data(), bytes.size(), &legacy_), 0u);
      extent_.legacyHeader = &legacy_;
    }
  }

  // Directory and table caches for the walk.
  void LoadMetadata() {
    extent_.metaData = &metaData_;
    // The extent must already point at metaData_ here, because GDCacheInit is given nothing but
    // the extent. LoadMetadata relies on this call for numGTEsPerGT, so gtSize can be computed
    // only afterwards: 16 entries give 64 bytes.
    ASSERT_EQ(GDCacheInit(&extent_), 0u);
    metaData_.gtSize = metaData_.numGTEsPerGT * 4;
    GTCacheInit(&metaData_);
  }

  // Clearing the pointers lets TearDown repeat the call after a test has closed its file. A
  // non-NULL metaData means that both caches exist, so a test that sets it without LoadMetadata
  // has to clear it itself.
  void Close() {
    if (extent_.metaData != NULL) {
      GTCacheExit(metaData_.gtCache);
      GDCacheExit(metaData_.gdCache);
      extent_.metaData = NULL;
    }
    if (extent_.aioHandle != NULL) {
      AIOMgr_Close(extent_.aioHandle);
      extent_.aioHandle = NULL;
    }
  }

  std::vector<uint8> Bytes() const { return ReadFile(path_); }

  TempDir dir_;
  std::string path_;
  SparseExtent extent_{};
  SparseExtentHeader header_{};
  LegacySparseHeader legacy_{};
  GrainMetaData metaData_{};
};

// The default image has a capacity of 1280 sectors, grains of 8 and 16 entries per table. A table
// thus maps 128 sectors, and the directory needs 1280 / 128 = 10 entries. Redundant tables start
// at sector 4 and primary ones at 15, which tells the two directories apart.
TEST_F(SparseUtilTest, DirectoriesAreReadFromTheirOwnOffsets) {
  Open(CurrentExtent({}));
  EXPECT_EQ(SparseUtil_NumGDEsFromExtent(&extent_), 10u);
  std::vector<uint32> gd(10), rgd(10);
  ASSERT_EQ(SparseUtil_RWGD(&extent_, FALSE, FALSE, gd.data()), 0u);
  ASSERT_EQ(SparseUtil_RWGD(&extent_, FALSE, TRUE, rgd.data()), 0u);
  for (uint32 i = 0; i < 10; i++) {
    EXPECT_EQ(gd[i], 15 + i);
    EXPECT_EQ(rgd[i], 4 + i);
  }
  std::vector<uint32> gt(16);
  ASSERT_EQ(SparseUtil_RWGT(&extent_, FALSE, gd[3], 1, gt.data()), 0u);
  EXPECT_EQ(gt[5], GTValue(3, 5));
  std::vector<uint32> two(32);
  ASSERT_EQ(SparseUtil_RWGT(&extent_, FALSE, rgd[3], 2, two.data()), 0u);
  EXPECT_EQ(two[0], RGTValue(3, 0));
  // The second table of the run starts one padded sector later.
  std::vector<uint8> bytes = Bytes();
  EXPECT_EQ(GetLE32(bytes, 8 * 512), RGTValue(4, 0));
}

// A table of 512 four-byte entries fills 4 sectors, so after the root directory at sector 4 the
// tables start at 5, 9 and 13.
TEST_F(SparseUtilTest, LegacyFileHasOneRootDirectoryAndTablesOf512) {
  Open(LegacyExtent(3));
  EXPECT_EQ(SparseUtil_NumGDEsFromExtent(&extent_), 3u);
  EXPECT_EQ(SparseUtil_GTEsPerGTFromExtent(&extent_), 512u);
  std::vector<uint32> gd(3), rgd(3, 0xEEEE);
  ASSERT_EQ(SparseUtil_RWGD(&extent_, FALSE, FALSE, gd.data()), 0u);
  ASSERT_EQ(SparseUtil_RWGD(&extent_, FALSE, TRUE, rgd.data()), 0u);  // ignored flag
  EXPECT_EQ(gd, (std::vector<uint32>{5, 9, 13}));
  EXPECT_EQ(rgd, gd);
  std::vector<uint32> gt(512);
  // The buffer has room for one table, so honouring the count of 5 would overrun it.
  ASSERT_EQ(SparseUtil_RWGT(&extent_, FALSE, gd[2], 5, gt.data()), 0u);  // always one table
  EXPECT_EQ(gt[511], GTValue(2, 511));
  // Base disk: 1536 x 16 sectors, directory 1 sector + 3 tables.
  EXPECT_EQ(SparseUtil_GrainMetadataSizeInSectorsFromExtent(&extent_, TRUE), 13u);
  EXPECT_EQ(SparseUtil_GrainMetadataSizeInSectorsFromExtent(&extent_, FALSE), 1u);
  EXPECT_EQ(SparseUtil_OverHeadSizeInSectorsFromExtent(&extent_, TRUE), 17u);
}

TEST_F(SparseUtilTest, SizesAndIndicesFromACurrentExtent) {
  Open(CurrentExtent({}));
  // Ten entries take 40 bytes, so one sector; ten tables of one sector each make 11. FALSE does
  // not leave the tables out, as the current format ignores that flag, and 32 is the overHead
  // stored in the header.
  EXPECT_EQ(SparseUtil_GDSizeInSectorsFromExtent(&extent_), 1u);
  EXPECT_EQ(SparseUtil_GrainMetadataSizeInSectorsFromExtent(&extent_, FALSE), 11u);
  EXPECT_EQ(SparseUtil_OverHeadSizeInSectorsFromExtent(&extent_, FALSE), 32u);
  metaData_.grainSize = 8;
  metaData_.numGTEsPerGT = 16;
  extent_.metaData = &metaData_;
  extent_.offset = 1000;
  // 128 sectors per table.
  EXPECT_EQ(SparseUtil_GetGDIndex(0, &metaData_), 0u);
  EXPECT_EQ(SparseUtil_GetGDIndex(127, &metaData_), 0u);
  EXPECT_EQ(SparseUtil_GetGDIndex(128, &metaData_), 1u);
  EXPECT_EQ(SparseUtil_GetGTIndex(127, &metaData_), 15u);
  // Sector 136 is in grain 17, and 17 modulo 16 leaves entry 1.
  EXPECT_EQ(SparseUtil_GetGTIndex(136, &metaData_), 1u);
  // The entry is grain 2 * 16 + 3 = 35, 280 sectors into the extent, and extent_.offset moves it
  // to 1280.
  EXPECT_EQ(SparseUtil_GetLogicalSectorOffset(&extent_, 2, 3), 1000u + (2 * 16 + 3) * 8);
  // Close would otherwise release caches that were never created.
  extent_.metaData = NULL;
}

TEST_F(SparseUtilTest, WriteHeaderChangesOnlyTheFieldsThatChanged) {
  std::vector<uint8> before = CurrentExtent({});
  Open(before);
  header_.uncleanShutdown = 1;
  ASSERT_EQ(SparseUtil_WriteHeader(&extent_), 0u);
  std::vector<uint8> after = Bytes();
  // The header keeps uncleanShutdown in the byte at offset 72; comparing whole files shows that
  // nothing else changed.
  before[72] = 1;
  EXPECT_EQ(after, before);
}

TEST_F(SparseUtilTest, LegacyHeaderWriteStoresTheEndOfFileAsFreeSector) {
  std::vector<uint8> before = LegacyExtent(3);
  Open(before);
  extent_.lastSector = 0x100000123ull;  // low 32 bits are stored
  ASSERT_EQ(SparseUtil_WriteHeader(&extent_), 0u);
  std::vector<uint8> after = Bytes();
  PutLE(before, 28, 0x123, 4);
  EXPECT_EQ(after, before);
}

// The open of one extent file for metadata work: the step where each bad
// file stops, and nothing left open.
TEST_F(SparseUtilTest, OpenExtentFileTellsWhereABadFileStops) {
  // Cut to 100 bytes, the file still has its magic but not its full header, so it stops at a later
  // step than the two-byte file.
  std::vector<uint8> legacy = LegacyExtent(3);
  legacy.resize(100);
  const struct {
    const char *name;
    std::vector<uint8> bytes;  // empty: no file
    SparseUtilOpenStep step;
    uint32 kind;
    // The first four bytes in little-endian order, so A B C D give 0x44434241; 0 when the open
    // stopped before reading them.
    uint32 magic;
    Bool legacy;
  } cases[] = {
      {"missing", {}, SPARSEUTIL_OPEN_FILE, DISKLIBERR_IOMGR, 0, FALSE},
      {"shorter than a magic", {'O', 'M'}, SPARSEUTIL_OPEN_READ_MAGIC, DISKLIBERR_IOMGR, 0, FALSE},
      {"unknown magic",
       {'A', 'B', 'C', 'D', 0, 0, 0, 0},
       SPARSEUTIL_OPEN_UNKNOWN_MAGIC,
       DISKLIBERR_INVALIDDISK,
       0x44434241,
       FALSE},
      {"truncated legacy header", legacy, SPARSEUTIL_OPEN_READ_HEADER, DISKLIBERR_IOMGR,
       LEGACY_MAGICNUMBER, TRUE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.File(std::string(c.name) + ".img");
    if (!c.bytes.empty()) {
      WriteFile(path, c.bytes);
    }
    // A non-null start value proves that the call itself clears the pointer on failure.
    SparseExtent *e = reinterpret_cast<SparseExtent *>(1);
    SparseUtilOpenFailure failure;
    DiskLibError err = SparseUtil_OpenExtentFile(path.c_str(), FALSE, &e, &failure);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(err), c.kind) << DiskLib_Err2String(err);
    EXPECT_EQ(failure.step, c.step);
    EXPECT_EQ(failure.magic, c.magic);
    EXPECT_EQ(failure.legacy, c.legacy);
  }
}

TEST_F(SparseUtilTest, OpenedExtentFileReadsItsDirectoryAndMarksItUnclean) {
  for (Bool legacy : {FALSE, TRUE}) {
    SCOPED_TRACE(legacy ? "legacy" : "current");
    std::vector<uint8> before = legacy ? LegacyExtent(3) : CurrentExtent({});
    std::string path = dir_.File(legacy ? "legacy.img" : "current.img");
    WriteFile(path, before);
    SparseExtent *e = NULL;
    SparseUtilOpenFailure failure;
    // Opened writable because SparseUtil_MarkUnclean rewrites the header in place.
    ASSERT_EQ(SparseUtil_OpenExtentFile(path.c_str(), TRUE, &e, &failure), 0u);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(SparseUtil_IsLegacyExtent(e), legacy);
    EXPECT_NE(SparseUtil_ExtentFileHandle(e), nullptr);
    EXPECT_EQ(SparseUtil_CheckMetadataFitsFile(e, before.size()), 0u);
    std::vector<uint32> gd(SparseUtil_NumGDEsFromExtent(e));
    ASSERT_EQ(SparseUtil_RWGD(e, FALSE, FALSE, gd.data()), 0u);
    EXPECT_EQ(gd[0], legacy ? 5u : 15u);
    ASSERT_EQ(SparseUtil_MarkUnclean(e, before.size()), 0u);
    SparseUtil_CloseExtentFile(e);
    std::vector<uint8> after = ReadFile(path);
    if (legacy) {
      // Inconsistent flag, saved generation one below, end of file in sectors.
      EXPECT_TRUE(GetLE32(after, kLegacyOffFlags) & LEGACY_FLAG_INCONSISTENT);
      EXPECT_EQ(GetLE32(after, kLegacyOffSavedGeneration),
                GetLE32(before, kLegacyOffGeneration) - 1);
      EXPECT_EQ(GetLE32(after, 28), before.size() / 512);
    } else {
      before[72] = 1;
      EXPECT_EQ(after, before);
    }
  }
  SparseUtil_CloseExtentFile(NULL);
}

struct WriteGTECase {
  const char *what;
  uint32 flags;
  // Pairs of directory index and table place: {2, 5} makes entry 2 of both directories point at
  // table 5, while kNoTable and kOutside give an entry without a table or one past the end of the
  // file.
  std::vector<std::pair<uint32, uint32>> pointAt;
  uint32 gdIndex, gtIndex;
  DiskLibErrorType result;
  // Table places (by canonical index) expected to change, primary and
  // redundant; -1 for none.
  int gtPlace, rgtPlace;
};

// The expected image starts as the input and gets 4242 at the places a case names. A refused write
// names none, so the comparison also shows that nothing was written. Indices 10 and 16 are the
// first ones outside the directory and the table.
TEST_F(SparseUtilTest, WriteGTEFollowsTheDirectoryAndRefusesBadEntries) {
  const WriteGTECase cases[] = {
      {"both copies", 0x3, {}, 2, 7, DISKLIBERR_SUCCESS, 2, 2},
      {"no redundant metadata touches the GT only", 0x1, {}, 2, 7, DISKLIBERR_SUCCESS, 2, -1},
      {"moved table is found through the directory", 0x3, {{2, 5}}, 2, 7, DISKLIBERR_SUCCESS, 5, 5},
      {"entry 0 has no table", 0x3, {{2, kNoTable}}, 2, 7, DISKLIBERR_INVALIDDISK, -1, -1},
      {"entry outside the file", 0x3, {{2, kOutside}}, 2, 7, DISKLIBERR_INVALIDDISK, -1, -1},
      {"directory index beyond the directory", 0x3, {}, 10, 0, DISKLIBERR_INVAL, -1, -1},
      {"table index beyond the table", 0x3, {}, 0, 16, DISKLIBERR_INVAL, -1, -1},
  };
  for (const WriteGTECase &c : cases) {
    SCOPED_TRACE(c.what);
    CurrentSpec spec;
    spec.flags = c.flags;
    spec.pointAt = c.pointAt;
    std::vector<uint8> expected = CurrentExtent(spec);
    Open(expected);
    LogCapture capture;
    EXPECT_EQ(DISKLIB_ERROR_TYPE(SparseUtil_WriteGTE(&extent_, c.gdIndex, c.gtIndex, 4242)),
              c.result);
    CurrentLayout l = LayoutOf(spec);
    if (c.gtPlace >= 0) {
      // The tables follow the one-sector directory. With gdOffset 14, place 5 and entry 7 the
      // value lands at (14 + 1 + 5) * 512 + 28 = 10268.
      PutLE(expected, (l.gdOffset + 1 + c.gtPlace) * 512 + c.gtIndex * 4, 4242, 4);
    }
    if (c.rgtPlace >= 0) {
      PutLE(expected, (l.rgdOffset + 1 + c.rgtPlace) * 512 + c.gtIndex * 4, 4242, 4);
    }
    EXPECT_EQ(Bytes(), expected);
    Close();
  }
}

// What the walk saw: (gd, gt, entry) in call order.
using Visits = std::vector<std::tuple<uint32, uint32, uint32>>;

// The walk passes the whole table with the index, so the entry is looked up here; `data` carries
// the Visits to append to.
void Record(SparseExtent *, uint32 gd, uint32 gt, const uint32 *table, void *data) {
  static_cast<Visits *>(data)->emplace_back(gd, gt, table[gt]);
}

// Lists the visits in directory order, whatever the order of the tables in the file. With {2, 7},
// directory slot 2 yields the values of table 7; a slot without a table yields zeros.
Visits Expected(uint32 numGDEs, uint32 n, const std::vector<std::pair<uint32, uint32>> &pointAt) {
  Visits v;
  for (uint32 d = 0; d < numGDEs; d++) {
    uint32 source = d;
    for (auto [i, target] : pointAt) {
      if (i == d) {
        source = target;
      }
    }
    for (uint32 t = 0; t < n; t++) {
      v.emplace_back(d, t, source == kNoTable ? 0 : GTValue(source, t));
    }
  }
  return v;
}

TEST_F(SparseUtilTest, WalkVisitsEveryEntryOfEveryTable) {
  const struct {
    const char *what;
    uint64 numGDEs;
    std::vector<std::pair<uint32, uint32>> pointAt;
  } cases[] = {
      {"contiguous tables", 10, {}},
      {"more tables than one run", 70, {}},
      {"a missing table reads as zeros", 10, {{3, kNoTable}}},
      {"tables out of order", 10, {{2, 7}, {7, 2}, {0, 9}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    CurrentSpec spec;
    spec.numGDEs = c.numGDEs;
    spec.pointAt = c.pointAt;
    Open(CurrentExtent(spec));
    LoadMetadata();
    // Both passes share one set of caches and must report the same visits in the same order.
    for (Bool useCache : {FALSE, TRUE}) {
      Visits seen;
      ASSERT_EQ(SparseUtil_IterateAllGTEs(&extent_, useCache, Record, &seen), 0u);
      EXPECT_EQ(seen, Expected((uint32)c.numGDEs, 16, c.pointAt)) << "useCache " << (int)useCache;
    }
    Close();
  }
}

TEST_F(SparseUtilTest, WalkWithTheCacheKeepsTablesAndUsesCachedOnes) {
  Open(CurrentExtent({}));
  LoadMetadata();
  // Table 4 is already cached with other contents.
  uint32 *cached = GTCacheAllocateSlotSync(metaData_.gtCache, 4);
  cached[0] = 77;
  GTCacheSetValid(metaData_.gtCache, 4);
  Visits seen;
  // Tables 0 to 3 are still waiting to be read when the walk meets table 4 in the cache. Its 16
  // entries therefore take places 0 to 15, and table 0 starts at 16.
  ASSERT_EQ(SparseUtil_IterateAllGTEs(&extent_, TRUE, Record, &seen), 0u);
  ASSERT_EQ(seen.size(), 160u);
  // The cached table is visited before the run collected ahead of it.
  EXPECT_EQ(seen[0], std::make_tuple(4u, 0u, 77u));
  EXPECT_EQ(seen[16], std::make_tuple(0u, 0u, GTValue(0, 0)));
  // The nine tables read from the file have to stay in the cache, valid, next to the one put there
  // by hand.
  for (uint32 d = 0; d < 10; d++) {
    ASSERT_TRUE(GTCacheGTIsCached(metaData_.gtCache, d));
    EXPECT_TRUE(GTCacheIsValid(metaData_.gtCache, d));
  }
  EXPECT_EQ(GTCacheGetPtrToGT(metaData_.gtCache, 9)[15], GTValue(9, 15));
}

// Entry 6 points past the file, so tables 0 to 5 are reported, 6 * 16 = 96 visits, before the
// error ends the walk. Tables 7 to 9 are not visited, and the log shows the bad table as a run of
// its own.
TEST_F(SparseUtilTest, WalkStopsAtAFailedRead) {
  CurrentSpec spec;
  spec.pointAt = {{6, kOutside}};
  Open(CurrentExtent(spec));
  LoadMetadata();
  LogCapture capture;
  Visits seen;
  DiskLibError err = SparseUtil_IterateAllGTEs(&extent_, FALSE, Record, &seen);
  EXPECT_FALSE(DiskLib_IsSuccess(err));
  EXPECT_EQ(seen.size(), 6u * 16);
  EXPECT_TRUE(capture.Logged("DISKLIB-SPUTIL:  failed to read 1 GTs, starting from #6\n"));
}

TEST_F(SparseUtilTest, MetadataMustFitTheFile) {
  const struct {
    const char *what;
    // Byte position of one header field to overwrite. The first case stores the magic that is
    // already there, so it leaves the image as built.
    size_t offset;
    uint64 value;
    int width;
    bool fits;
  } cases[] = {
      {"as made", 0, 0x4C554D4F, 4, true},
      {"grain size 0", 20, 0, 8, false},
      {"no entries per table", 44, 0, 4, false},
      {"table larger than the file", 44, 1u << 20, 4, false},
      {"GD beyond the end", 56, 1000, 8, false},
      {"RGD beyond the end", 48, 1000, 8, false},
      {"huge capacity", 12, ~0ull, 8, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8> b = CurrentExtent({});
    PutLE(b, c.offset, c.value, c.width);
    SparseExtentHeader h;
    // Decoding accepts each of these values, so the layout check is what has to refuse them.
    ASSERT_EQ(SparseHeader_Decode(b.data(), b.size(), &h), 0u);
    SparseExtent e{};
    e.header = &h;
    EXPECT_EQ(DiskLib_IsSuccess(SparseUtil_CheckMetadataFitsFile(&e, b.size())), c.fits);
  }
}

TEST(SparseUtilEcpTest, CreateSizesFollowTheLayoutAndALegacyChildsWholeDisk) {
  // The default, whatever an earlier test left there.
  diskLibMiscOptions.defaultGTEsPerGT = 512;
  LegacyCreateMagic child{};
  child.isRoot = FALSE;
  // Four tables' worth of sectors, as 512 grains of 16 cover 8192, while the legacy extents below
  // are one table long. The root gets the same total, so using it there would show as 4 directory
  // entries instead of 1.
  child.totalCapacity = 4 * 512 * 16;
  LegacyCreateMagic root{};
  root.isRoot = TRUE;
  root.totalCapacity = 4 * 512 * 16;
  const struct {
    const char *what;
    SparseLegacyType slt;
    LegacyCreateMagic *magic;
    SectorType length;
    SectorType grainSize;
    Bool dynamicAllocGT;
    // In the current format 512 grains of 128 cover 65536 sectors, so 131072 need 2 directory
    // entries. Each table takes 2048 bytes, 4 sectors, and the directory sector brings the total
    // to 9; with dynamicAllocGT just that 1 remains.
    uint64 capacity, numGDEs, gdSectors, metaSectors;
  } kCases[] = {
      {"current: two tables of 512 entries", SLTYPE_NOLEGACY, NULL, 2 * 512 * 128, 128, FALSE,
       2 * 512 * 128, 2, 1, 1 + 2 * 4},
      {"current with tables made later counts the directory", SLTYPE_NOLEGACY, NULL, 2 * 512 * 128,
       128, TRUE, 2 * 512 * 128, 2, 1, 1},
      {"legacy child spans the whole disk", SLTYPE_LEGACY, &child, 512 * 16, 16, FALSE,
       4 * 512 * 16, 4, 1, 1 + 4 * 4},
      {"legacy root uses its own length", SLTYPE_LEGACY, &root, 512 * 16, 16, FALSE, 512 * 16, 1, 1,
       1 + 4},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.what);
    DiskLibExtentCreateParam ecp{};
    ecp.length = c.length;
    ecp.type = TYPE_SPARSE;
    ecp.u.sparse.slt = c.slt;
    ecp.u.sparse.legacyMagic = c.magic;
    ecp.u.sparse.grainSize = c.grainSize;
    ecp.u.sparse.dynamicAllocGT = c.dynamicAllocGT;
    EXPECT_EQ(SparseUtilGDCapacityFromEcp(&ecp), c.capacity);
    EXPECT_EQ(SparseUtil_NumGDEsFromEcp(&ecp), c.numGDEs);
    EXPECT_EQ(SparseUtil_GDSizeInSectorsFromEcp(&ecp), c.gdSectors);
    EXPECT_EQ(SparseUtil_GrainMetadataSizeInSectorsFromEcp(&ecp), c.metaSectors);
  }
}

// Each row is labelled with the index of its first entry, so the second starts at 8. The last
// value is wider than its column and would print as -1 if entries were treated as signed.
TEST(SparseUtilDumpTest, DirectoryDumpPrintsEightEntriesARow) {
  LogCapture capture;
  std::vector<uint32> gd = {15, 16, 17, 18, 19, 20, 21, 22, 23, 4294967295u};
  SparseUtil_DumpGD(gd.data(), (int)gd.size());
  EXPECT_EQ(capture.logs(),
            "DISKLIB-SPUTIL: ****** Dumping Grain Directory ******\n"
            "\n   0:        15       16       17       18       19       20       21       22"
            "\n   8:        23 4294967295\n"
            "DISKLIB-SPUTIL: ****** End of grain directory dump ******\n");
}

// A NULL table with a count of 0 or -1 must not be read. The title still shows 3, the table's
// number, and 18, its sector.
TEST(SparseUtilDumpTest, EmptyDumpsPrintOnlyTheirFrame) {
  LogCapture capture;
  SparseUtil_DumpGD(NULL, 0);
  SparseUtil_DumpGT(3, 18, NULL, -1);
  EXPECT_EQ(capture.logs(), "DISKLIB-SPUTIL: ****** Dumping Grain Directory ******\n\n"
                            "DISKLIB-SPUTIL: ****** End of grain directory dump ******\n"
                            "DISKLIB-SPUTIL: ****** Dumping Grain Table (3 @ 18)******\n\n"
                            "DISKLIB-SPUTIL: ****** End of grain table dump ******\n");
}

// The numbers trace the layout: the descriptor takes sectors 1 and 2, the redundant directory is
// at 3 with ten tables after it, and the primary directory at 14 with ten more up to 24. Rounding
// 25 up to a whole grain of 8 gives the overHead of 32.
TEST(SparseUtilDumpTest, SparseHeaderDumpListsEveryField) {
  std::vector<uint8> b = CurrentExtent({});
  SparseExtentHeader h;
  ASSERT_EQ(SparseHeader_Decode(b.data(), b.size(), &h), 0u);
  LogCapture capture;
  SparseUtil_DumpSparseHeader("x.img", &h);
  EXPECT_EQ(capture.logs(), "DISKLIB-SPUTIL: ****** Dumping sparse header of \"x.img\" ******\n"
                            "DISKLIB-SPUTIL: \tmagicNumber:      0x4c554d4f\n"
                            "DISKLIB-SPUTIL: \tversion:          0x1\n"
                            "DISKLIB-SPUTIL: \tflags:            0x3\n"
                            "DISKLIB-SPUTIL: \tcapacity:         1280\n"
                            "DISKLIB-SPUTIL: \tgrainSize:        8\n"
                            "DISKLIB-SPUTIL: \tdescriptorOffset: 1\n"
                            "DISKLIB-SPUTIL: \tdescriptorSize:   2\n"
                            "DISKLIB-SPUTIL: \tnumGTEsPerGT:     16\n"
                            "DISKLIB-SPUTIL: \trgdOffset:        3\n"
                            "DISKLIB-SPUTIL: \tgdOffset:         14\n"
                            "DISKLIB-SPUTIL: \toverHead:         32\n"
                            "DISKLIB-SPUTIL: ****** end of sparse header dump ******\n");
}

// 0x1F sets the five flags named in the dump. The 24576 sectors are three tables of 8192, and
// freeSector 17 is where the metadata ends, 4 + 1 + 3 * 4.
TEST(SparseUtilDumpTest, LegacyHeaderDumpGoesThroughWarning) {
  std::vector<uint8> b = LegacyExtent(3, 0x1F);
  LegacySparseHeader h;
  ASSERT_EQ(LegacyHeader_Decode(b.data(), b.size(), &h), 0u);
  LogCapture capture;
  SparseUtil_DumpLegacyHeader("old.dsk", &h);
  EXPECT_EQ(capture.logs(), "");
  EXPECT_EQ(capture.warnings(), "****** Dumping legacy header of \"old.dsk\" ******\n"
                                "\tmagicNumber: 0x44574f43 (COWD)\n"
                                "\tversion: 3\n"
                                "\tflags: 0x1f : ROOT BIG VERSIONED CHECKCAPABLE INCONSISTENT\n"
                                "\tnumSectors: 24576\n"
                                "\tgrainSize: 16\n"
                                "\trootOffset: 4\n"
                                "\tnumRootEntries: 3\n"
                                "\tfreeSector (useless): 17\n"
                                "\t  cylinders: 24576\n"
                                "\t  heads: 1\n"
                                "\t  sectors: 1\n"
                                "\tgeneration: 5\n"
                                "\tname: \n"
                                "\tdescription: \n"
                                "\tsavedGeneration: 5\n"
                                "\tdriveType: ide\n"
                                "\tdiskNum: 0\n"
                                "\tnumDisks: 1\n"
                                "\ttotalCylinders: 0\n"
                                "\ttotalHeads: 0\n"
                                "\ttotalSectors: 0\n"
                                "\ttotalCapacity: 0\n"
                                "\tsequenceNumber: 0\n"
                                "\tsingleCOWDiskSize: 4192256\n"
                                "\tvirtualHWVersion: 2\n"
                                "\ttoolsVersion: 0\n"
                                "****** end of legacy header dump ******\n");
}

// With two tables the redundant directory is at sector 3 with its tables at 4 and 5, which puts
// the primary directory at 6 and its first table at 7. Entry 1 is outside the file in both
// directories; each copy reports it and the dump still reaches its end mark.
TEST_F(SparseUtilTest, ExtentDumpShowsBothCopiesAndUnreadableTables) {
  CurrentSpec spec;
  spec.numGDEs = 2;
  spec.pointAt = {{1, kOutside}};
  Open(CurrentExtent(spec));
  LogCapture capture;
  SparseUtil_DumpExtent(&extent_);
  const std::string &out = capture.logs();
  EXPECT_EQ(out.find("DISKLIB-SPUTIL: ===== Extent dump (" + path_ + ") =====\n"), 0u);
  EXPECT_TRUE(capture.Logged("DISKLIB-SPUTIL:  Filesize=8192\n"));
  EXPECT_TRUE(capture.Logged("DISKLIB-SPUTIL: ****** Dumping Grain Table (0 @ 7)******\n"));
  EXPECT_TRUE(capture.Logged("DISKLIB-SPUTIL:  Unable to read GT 1!\n"));
  EXPECT_TRUE(capture.Logged("DISKLIB-SPUTIL: = Redundant =\n"));
  EXPECT_TRUE(capture.Logged("DISKLIB-SPUTIL: ****** Dumping Grain Table (0 @ 4)******\n"));
  EXPECT_TRUE(capture.Logged("DISKLIB-SPUTIL:  Unable to read RGT 1!\n"));
  EXPECT_NE(out.find("DISKLIB-SPUTIL: ===== End of extent dump =====\n"), std::string::npos);
}

TEST_F(SparseUtilTest, ExtentDumpOfAHeaderThatDoesNotFitStopsAtTheDirectory) {
  std::vector<uint8> b = CurrentExtent({});
  // Offset 56 is gdOffset. It is patched before Open, so the file and the decoded header both
  // claim a directory at sector 100000.
  PutLE(b, 56, 100000, 8);
  Open(b);
  LogCapture capture;
  SparseUtil_DumpExtent(&extent_);
  EXPECT_TRUE(capture.Logged("DISKLIB-SPUTIL:  Unable to read the GD.\n"));
  // The directory dump's title contains these words, so their absence shows that no directory was
  // printed.
  EXPECT_FALSE(capture.Logged("Grain Directory"));
}

}  // namespace
