// Clone: progress arithmetic, argument checks, and copies between disks on
// real files.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "diskGeometry.h"
#include "fileOpsTestFixture.h"
#include "logCapture.h"

namespace {

using Call = std::pair<SectorType, SectorType>;

struct ProgressLog {
  std::vector<Call> calls;
  size_t cancelAt = SIZE_MAX;  // answer FALSE on this call
};

Bool RecordProgress(void *data, SectorType pos, SectorType max) {
  ProgressLog *log = static_cast<ProgressLog *>(data);
  log->calls.emplace_back(pos, max);
  return log->calls.size() - 1 != log->cancelAt;
}

/*
 * Progress arithmetic.
 */
TEST(ProgressRecordTest, ReportsOnStepsCrossedAndAtTheEndOnly) {
  ProgressLog log;
  ProgressRecord *r = DiskLibProgressRecordCreate(100000, RecordProgress, &log);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->step, 100u);
  r->cur = 10;
  DiskLibProgressRecordUpdate(r, 50 * 512);  // 10 -> 60: no multiple of 100 crossed
  EXPECT_TRUE(log.calls.empty());
  DiskLibProgressRecordUpdate(r, 50 * 512);   // 60 -> 110
  DiskLibProgressRecordUpdate(r, 100 * 512);  // a whole step
  r->cur = 99990;
  DiskLibProgressRecordUpdate(r, 10 * 512);  // reaches max
  EXPECT_EQ(log.calls, (std::vector<Call>{{110, 100000}, {210, 100000}, {100000, 100000}}));
  log.cancelAt = 3;
  DiskLibProgressRecordUpdate(r, 100 * 512);
  EXPECT_TRUE(r->cancel);
  DiskLibProgressRecordUpdate(r, 100 * 512);
  EXPECT_EQ(log.calls.size(), 4u);
  DiskLibProgressRecordUpdate(NULL, 512);
  free(r);
  EXPECT_EQ(DiskLibProgressRecordCreate(10, NULL, NULL), nullptr);
}

TEST(CloneProgressTest, CreationAndCopyFillOneBar) {
  ProgressLog log;
  CloneProgressData p = {RecordProgress, &log, TRUE, FALSE, 0};
  EXPECT_TRUE(DiskLibCloneProgress(&p, 50, 100));
  EXPECT_TRUE(DiskLibCloneProgress(&p, 100, 100));
  p.creating = FALSE;
  EXPECT_TRUE(DiskLibCloneProgress(&p, 1000, 4000));
  EXPECT_TRUE(DiskLibCloneProgress(&p, 4000, 4000));
  EXPECT_EQ(log.calls, (std::vector<Call>{{50, 200}, {100, 200}, {125, 200}, {200, 200}}));
}

TEST(CloneProgressTest, CopyWithoutCreationProgressReportsItsOwnScale) {
  ProgressLog log;
  CloneProgressData p = {RecordProgress, &log, FALSE, FALSE, 0};
  EXPECT_TRUE(DiskLibCloneProgress(&p, 7, 9));
  EXPECT_EQ(log.calls, (std::vector<Call>{{7, 9}}));
  CloneProgressData none = {NULL, NULL, TRUE, FALSE, 0};
  EXPECT_TRUE(DiskLibCloneProgress(&none, 7, 9));
  EXPECT_FALSE(none.showedProgressDuringCreate);
}

TEST(CloneProgressTest, CopyScalingDoesNotOverflowForDisksOfTwoToThe32Sectors) {
  const SectorType big = 3ull << 32;
  ProgressLog log;
  CloneProgressData p = {RecordProgress, &log, TRUE, FALSE, 0};
  EXPECT_TRUE(DiskLibCloneProgress(&p, big, big));
  p.creating = FALSE;
  EXPECT_TRUE(DiskLibCloneProgress(&p, big - 5, big));
  EXPECT_TRUE(DiskLibCloneProgress(&p, (1ull << 32) + 3, big));
  ASSERT_EQ(log.calls.size(), 3u);
  EXPECT_EQ(log.calls[1], Call(2 * big - 5, 2 * big));
  EXPECT_EQ(log.calls[2], Call(big + (1ull << 32) + 3, 2 * big));
}

TEST(CloneProgressTest, FalseFromTheCallerIsPassedOn) {
  ProgressLog log;
  log.cancelAt = 0;
  CloneProgressData p = {RecordProgress, &log, FALSE, FALSE, 0};
  EXPECT_FALSE(DiskLibCloneProgress(&p, 1, 2));
}

/*
 * Clones of disks on files.
 */
constexpr SectorType kExtentSectors = 1024;  // the smallest disks have one cylinder
constexpr SectorType kCapacity = 3 * kExtentSectors;

// A clone parameter of `type` naming the disk `name` (which must outlive
// it): flat files allocated as `alloc` says, sparse ones of 128-sector
// grains; a legacy sparse disk for any other type.
DiskLibCreateParam CloneParam(DiskLibCreateType type, const std::string &name,
                              DiskLibAllocateType alloc) {
  DiskLibCreateParam p = {};
  p.type = type;
  switch (type) {
    case CREATETYPE_MONOLITHICFLAT:
      p.u.monoFlat.descriptorFile = name.c_str();
      p.u.monoFlat.allocType = alloc;
      break;
    case CREATETYPE_2GBMAXEXTENTFLAT:
      p.u.twoGBFlat.descriptorFile = name.c_str();
      p.u.twoGBFlat.allocate = alloc == DISKLIB_ALLOC_ZERO_PREALLOC;
      break;
    case CREATETYPE_MONOLITHICSPARSE:
      p.u.monoSparse.fileName = name.c_str();
      p.u.monoSparse.grainSize = 128;
      break;
    case CREATETYPE_2GBMAXEXTENTSPARSE:
      p.u.twoGBSparse.descriptorFile = name.c_str();
      p.u.twoGBSparse.grainSize = 128;
      break;
    default:
      p.u.legacySparse.fileName = name.c_str();
      break;
  }
  return p;
}

class DiskCloneTest : public FileOpsTest {
 protected:
  void SetUp() override {
    FileOpsTest::SetUp();
    MakeSplitFlat(kExtentSectors);
    ASSERT_EQ(DiskLib_Open(Path("split.dsk").c_str(), 0, NULL, &src_), 0u);
  }
  void TearDown() override {
    if (src_ != NULL) {
      EXPECT_EQ(DiskLib_Close(src_), 0u);
    }
    FileOpsTest::TearDown();
  }

  DiskLibCreateParam MonoFlat(const std::string &name) {
    name_ = Path(name);
    DiskLibCreateParam p = {};
    p.type = CREATETYPE_MONOLITHICFLAT;
    p.u.monoFlat.descriptorFile = name_.c_str();
    p.u.monoFlat.capacity = 1;  // replaced by the source's
    return p;
  }

  std::vector<std::string> DirectoryFiles() {
    std::vector<std::string> names;
    DIR *d = opendir(dir_.path().c_str());
    for (dirent *e; (e = readdir(d)) != NULL;) {
      if (e->d_name[0] != '.') {
        names.push_back(e->d_name);
      }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  DiskHandle src_ = NULL;
  std::string name_;
};

TEST_F(DiskCloneTest, FlatCloneReadsTheSameAndTakesTheSourceContentIDAndDatabase) {
  DiskLibCreateParam p = MonoFlat("copy.dsk");
  ProgressLog log;
  testSupport::LogCapture logs;
  ASSERT_EQ(DiskLib_Clone(src_, &p, RecordProgress, &log), 0u) << logs.logs();
  EXPECT_EQ(p.u.monoFlat.capacity, kCapacity);
  EXPECT_EQ(p.adapterType, ADAPTER_BUSLOGIC);
  EXPECT_TRUE(ReadFile(Path("copy-flat.dsk")) == Pattern(0, kCapacity));
  EXPECT_TRUE(ReadDisk("copy.dsk") == ReadDisk("split.dsk"));
  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(name_.c_str(), DISKLIB_OPEN_READ_ONLY, NULL, &h), 0u);
  DiskContentID cid = 0;
  EXPECT_EQ(DiskLib_GetContentID(h, &cid), 0u);
  EXPECT_EQ(cid, 0x2au);
  char *tools = NULL;
  EXPECT_EQ(DiskLib_DBGet(h, "toolsVersion", &tools), 0u);
  EXPECT_STREQ(tools, "7");
  free(tools);
  EXPECT_EQ(DiskLib_Close(h), 0u);

  // Creation and copy share one bar, which only grows and ends full.
  ASSERT_FALSE(log.calls.empty());
  SectorType bar = log.calls[0].second;
  for (size_t i = 0; i < log.calls.size(); i++) {
    EXPECT_EQ(log.calls[i].second, bar);
    if (i > 0) {
      EXPECT_GE(log.calls[i].first, log.calls[i - 1].first);
    }
  }
  EXPECT_EQ(log.calls.back().first, bar);
  EXPECT_LT(log.calls.front().first, bar);
}

// A hand-made source may hold a database id that no descriptor written by
// the library can: the clone leaves that entry out and copies the others.
TEST_F(DiskCloneTest, DatabaseIdsTheCopyCannotHoldAreLeftOut) {
  ASSERT_EQ(DiskLib_Close(src_), 0u);
  src_ = NULL;
  WriteFile(Path("split.dsk"), ReadFile(Path("split.dsk")) + "ddb.odd id = \"1\"\n");
  ASSERT_EQ(DiskLib_Open(Path("split.dsk").c_str(), 0, NULL, &src_), 0u);
  DiskLibCreateParam p = MonoFlat("copy.dsk");
  testSupport::LogCapture logs;
  ASSERT_EQ(DiskLib_Clone(src_, &p, NULL, NULL), 0u) << logs.logs();
  EXPECT_TRUE(logs.Logged("Clone: database entry 'odd id' not copied.")) << logs.logs();
  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(name_.c_str(), DISKLIB_OPEN_READ_ONLY, NULL, &h), 0u);
  char *value = NULL;
  EXPECT_EQ(DiskLib_DBGet(h, "odd id", &value), 0u);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(DiskLib_DBGet(h, "toolsVersion", &value), 0u);
  EXPECT_STREQ(value, "7");
  free(value);
  EXPECT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(DiskCloneTest, CancelledCloneLeavesNoFiles) {
  std::vector<std::string> before = DirectoryFiles();
  DiskLibCreateParam p = MonoFlat("copy.dsk");
  ProgressLog log;
  log.cancelAt = 1;  // the first report of the copy
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Clone(src_, &p, RecordProgress, &log)),
            DISKLIBERR_CANCELLED);
  EXPECT_EQ(DirectoryFiles(), before);
}

TEST_F(DiskCloneTest, CloneFailingPartWayLeavesNoFilesOfAnyDestinationType) {
  // The source's last extent loses its data after the open: the copy fails
  // when it reaches it, with the destination partly written (a flat file
  // made on demand is then too short to open as a disk).
  ASSERT_EQ(truncate(Path("split-f003.dsk").c_str(), 0), 0);
  std::vector<std::string> before = DirectoryFiles();
  std::string name = Path("copy.dsk");
  struct Case {
    DiskLibCreateType type;
    DiskLibAllocateType alloc;
  } const cases[] = {
      {CREATETYPE_MONOLITHICFLAT, DISKLIB_ALLOC_ON_DEMAND},
      {CREATETYPE_MONOLITHICFLAT, DISKLIB_ALLOC_ZERO_PREALLOC},
      {CREATETYPE_2GBMAXEXTENTFLAT, DISKLIB_ALLOC_ON_DEMAND},
      {CREATETYPE_2GBMAXEXTENTFLAT, DISKLIB_ALLOC_ZERO_PREALLOC},
      {CREATETYPE_MONOLITHICSPARSE, DISKLIB_ALLOC_ON_DEMAND},
      {CREATETYPE_2GBMAXEXTENTSPARSE, DISKLIB_ALLOC_ON_DEMAND},
      {CREATETYPE_LEGACYSPARSE, DISKLIB_ALLOC_ON_DEMAND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " alloc " << c.alloc);
    DiskLibCreateParam p = CloneParam(c.type, name, c.alloc);
    DiskLibError err = DiskLib_Clone(src_, &p, NULL, NULL);
    EXPECT_FALSE(DiskLib_IsSuccess(err));
    EXPECT_EQ(DirectoryFiles(), before);
  }
}

TEST_F(DiskCloneTest, LegacyCloneTakesWholeCylindersThatHoldTheSource) {
  // The source (a BusLogic disk of 3072 sectors) is one and a half
  // cylinders of 64 heads and 32 sectors: the clone takes two.
  std::string legacy = Path("legacy.dsk");
  DiskLibCreateParam p = {};
  p.type = CREATETYPE_LEGACYSPARSE;
  p.u.legacySparse.fileName = legacy.c_str();
  testSupport::LogCapture log;
  ASSERT_EQ(DiskLib_Clone(src_, &p, NULL, NULL), 0u) << log.logs();
  EXPECT_EQ(p.u.legacySparse.capacity, 4096u);
  std::string copy = ReadDisk("legacy.dsk");
  ASSERT_EQ(copy.size(), 4096u * 512);
  EXPECT_TRUE(copy.substr(0, kCapacity * 512) == Pattern(0, kCapacity));
  EXPECT_EQ(copy.substr(kCapacity * 512), std::string((4096 - kCapacity) * 512, '\0'));
  SectorType capacity = 0;
  EXPECT_TRUE(DiskLibLegacyCloneHolds(src_, &capacity));
  EXPECT_EQ(capacity, 4096u);
}

TEST(LegacyCapacityTest, WholeCylindersByTheLegacyRulesThatHoldTheCapacity) {
  const struct {
    DiskAdapterType adapter;
    SectorType capacity;
    Bool holds;
    SectorType request;  // what the creation is asked for (and makes of it)
  } cases[] = {
      {ADAPTER_IDE, 1, TRUE, 1008},
      {ADAPTER_IDE, 1008, TRUE, 1008},
      {ADAPTER_IDE, 1009, TRUE, 2016},
      // The last whole-cylinder IDE capacity, then the ones kept as they are.
      {ADAPTER_IDE, 16514063, TRUE, 16514064},
      {ADAPTER_IDE, 20000000, TRUE, 20000000},
      {ADAPTER_IDE, 268435456, TRUE, 268435456},
      {ADAPTER_IDE, 268435457, FALSE, 0},
      {ADAPTER_BUSLOGIC, 3072, TRUE, 4096},
      {ADAPTER_BUSLOGIC, 2097151, TRUE, 2097152},
      // 261 cylinders of 255 x 63 fall short; 262 hold it.
      {ADAPTER_BUSLOGIC, 4194304, TRUE, 4209030},
      {ADAPTER_BUSLOGIC, 536870913, FALSE, 0},
      {ADAPTER_LSILOGIC, 2048, FALSE, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.adapter << " " << c.capacity);
    SectorType request = 0;
    EXPECT_EQ(DiskLibLegacyCapacityToHold(c.adapter, c.capacity, &request), c.holds);
    if (c.holds) {
      EXPECT_EQ(request, c.request);
      uint32 made = 0;
      DiskGeometry geo;
      EXPECT_TRUE(Geometry_LegacyCapacity2CapCHS(c.adapter, request, &made, &geo));
      EXPECT_EQ(made, c.request);
    }
  }
}

TEST_F(DiskCloneTest, RefusedTypesAndArgumentsCreateNothing) {
  std::vector<std::string> before = DirectoryFiles();
  DiskLibCreateParam p = MonoFlat("copy.dsk");
  testSupport::LogCapture log;
  EXPECT_EQ(DiskLib_Clone(src_, NULL, NULL, NULL), (DiskLibError)DISKLIBERR_INVAL);
  EXPECT_EQ(DiskLib_Clone(NULL, &p, NULL, NULL), (DiskLibError)DISKLIBERR_INVAL);
  EXPECT_TRUE(log.Logged("DISKLIB-LIB   : Invalid handle\n"));
  for (uint32 type : {0u, 5u, 6u, 9u, 10u, 20u, 1000u}) {
    SCOPED_TRACE(type);
    p.type = (DiskLibCreateType)type;
    EXPECT_EQ(DiskLib_Clone(src_, &p, NULL, NULL), (DiskLibError)DISKLIBERR_INVAL);
    EXPECT_TRUE(log.Logged("DISKLIB-LIB   : Invalid type (" + std::to_string(type) + ")\n"));
  }
  EXPECT_TRUE(log.Logged("DISKLIB-LIB   : Failed to clone : "));
  EXPECT_EQ(DirectoryFiles(), before);
}

TEST_F(DiskCloneTest, CustomExtentsOneSectorShortAreRefused) {
  std::string file = Path("c-a.dsk");
  std::string desc = Path("c.dsk");
  DiskLibExtentCreateParam e = {};
  e.backingFile = file.c_str();
  e.perm = PERM_RW;
  e.length = kCapacity - 1;
  e.type = TYPE_FLAT;
  e.u.flat.create = TRUE;
  DiskLibCreateParam p = {};
  p.type = CREATETYPE_CUSTOM;
  p.u.custom.descriptorFile = desc.c_str();
  p.u.custom.numExtents = 1;
  p.u.custom.extent = &e;
  testSupport::LogCapture log;
  EXPECT_EQ(DiskLib_Clone(src_, &p, NULL, NULL), (DiskLibError)DISKLIBERR_INVAL);
  EXPECT_TRUE(log.Logged(
      "DISKLIB-LIB   : The total capacity of your disk is different than the source.\n"));
  EXPECT_FALSE(Exists(desc));
  e.length = kCapacity;
  EXPECT_EQ(DiskLib_Clone(src_, &p, NULL, NULL), 0u) << log.logs();
  EXPECT_TRUE(ReadFile(file) == Pattern(0, kCapacity));
}

TEST_F(DiskCloneTest, ChildOpenedWithoutItsParentIsAPartialChain) {
  MakeFlatDisk("child.dsk", "monolithicFlat", {"child-flat.dsk"}, kCapacity, "0000002a",
               "split.dsk");
  DiskHandle child = NULL;
  ASSERT_EQ(DiskLib_Open(Path("child.dsk").c_str(), 0, NULL, &child), 0u);
  DiskLibCreateParam p = MonoFlat("copy.dsk");
  EXPECT_EQ(DiskLib_Clone(child, &p, NULL, NULL), (DiskLibError)DISKLIBERR_PARTIALCHAIN);
  EXPECT_FALSE(Exists(name_));
  EXPECT_EQ(DiskLib_Close(child), 0u);
}

TEST_F(DiskCloneTest, FlatToSparseAndBackReadTheSame) {
  std::string sparse = Path("sparse.dsk");
  DiskLibCreateParam p = {};
  p.type = CREATETYPE_MONOLITHICSPARSE;
  p.u.monoSparse.fileName = sparse.c_str();
  p.u.monoSparse.grainSize = 128;
  ASSERT_EQ(DiskLib_Clone(src_, &p, NULL, NULL), 0u);
  EXPECT_EQ(p.u.monoSparse.capacity, kCapacity);
  EXPECT_TRUE(ReadDisk("sparse.dsk") == Pattern(0, kCapacity));

  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(sparse.c_str(), 0, NULL, &h), 0u);
  DiskContentID cid = 0;
  EXPECT_EQ(DiskLib_GetContentID(h, &cid), 0u);
  EXPECT_EQ(cid, 0x2au);
  DiskLibCreateParam flat = MonoFlat("back.dsk");
  ASSERT_EQ(DiskLib_Clone(h, &flat, NULL, NULL), 0u);
  EXPECT_EQ(DiskLib_Close(h), 0u);
  EXPECT_TRUE(ReadFile(Path("back-flat.dsk")) == Pattern(0, kCapacity));
}

// Either kind of flat destination holds the same bytes; a thin one gets no
// writes where the source holds nothing, so its data file keeps its holes.
TEST_F(DiskCloneTest, SparseWithHolesClonesToAFlatFileOfTheDataWritten) {
  std::string sparse = Path("holes.dsk");
  ASSERT_EQ(CreateSparse(sparse, CREATETYPE_MONOLITHICSPARSE, kCapacity), 0u);
  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(sparse.c_str(), 0, NULL, &h), 0u);
  std::string expected(kCapacity * 512, '\0');
  for (SectorType start : {(SectorType)3, (SectorType)700, kCapacity - 9}) {
    std::string piece = Pattern(start, 9);
    ASSERT_EQ(DiskLib_Write(h, start, 9, reinterpret_cast<uint8 *>(piece.data()), NULL, NULL), 0u);
    expected.replace(start * 512, piece.size(), piece);
  }
  DiskContentID cid = 0;
  EXPECT_EQ(DiskLib_GetContentID(h, &cid), 0u);
  for (DiskLibAllocateType alloc : {DISKLIB_ALLOC_ZERO_PREALLOC, DISKLIB_ALLOC_ON_DEMAND}) {
    SCOPED_TRACE(alloc);
    std::string name = alloc == DISKLIB_ALLOC_ON_DEMAND ? "thin" : "flat";
    DiskLibCreateParam flat = MonoFlat(name + ".dsk");
    flat.u.monoFlat.allocType = alloc;
    ASSERT_EQ(DiskLib_Clone(h, &flat, NULL, NULL), 0u);
    std::string data = Path(name + "-flat.dsk");
    EXPECT_TRUE(ReadFile(data) == expected);
    EXPECT_TRUE(ReadDisk(name + ".dsk") == ReadDisk("holes.dsk"));
    struct stat st;
    ASSERT_EQ(stat(data.c_str(), &st), 0);
    if (alloc == DISKLIB_ALLOC_ON_DEMAND) {
      EXPECT_LT((uint64)st.st_blocks * 512, kCapacity * 512 / 2) << "the holes were written";
    }
    DiskHandle copy = NULL;
    ASSERT_EQ(DiskLib_Open(name_.c_str(), DISKLIB_OPEN_READ_ONLY, NULL, &copy), 0u);
    DiskContentID copyCid = 0;
    EXPECT_EQ(DiskLib_GetContentID(copy, &copyCid), 0u);
    EXPECT_EQ(copyCid, cid);
    EXPECT_EQ(DiskLib_Close(copy), 0u);
  }
  EXPECT_EQ(DiskLib_Close(h), 0u);

  // A thin source's database does not make a preallocated copy thin: that
  // copy is written whole.
  ASSERT_EQ(DiskLib_Open(Path("thin.dsk").c_str(), 0, NULL, &h), 0u);
  DiskLibCreateParam full = MonoFlat("full.dsk");
  ASSERT_EQ(DiskLib_Clone(h, &full, NULL, NULL), 0u);
  EXPECT_EQ(DiskLib_Close(h), 0u);
  EXPECT_TRUE(ReadFile(Path("full-flat.dsk")) == expected);
  ASSERT_EQ(DiskLib_Open(name_.c_str(), DISKLIB_OPEN_READ_ONLY, NULL, &h), 0u);
  EXPECT_FALSE(DiskLibIsThinProv(h));
  EXPECT_EQ(DiskLib_Close(h), 0u);
}

// Whether the bytes [from, to) of the file `path` hold no data: the file
// system keeps them as a hole.
bool IsHole(const std::string &path, uint64 from, uint64 to) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    return false;
  }
  off_t data = lseek(fd, (off_t)from, SEEK_DATA);
  close(fd);
  return data < 0 ? errno == ENXIO : (uint64)data >= to;
}

// A flat source (split, allocated on demand) of holes, data and a run of
// zeros written as data: every destination reads the same, and a flat one
// whose files start as holes keeps the source's zeros as holes (once they
// were read and written, data and holes alike, into a fully allocated
// copy). An existing file as the destination gets zeros over its data where
// the source reads zeros, and keeps its holes.
TEST_F(DiskCloneTest, FlatSourceZerosStayHolesInFlatDestinations) {
  diskLibMiscOptions.twoGBFlatExtentSize = kExtentSectors;
  std::string srcName = Path("holes.dsk");
  DiskLibCreateParam p = {};
  p.type = CREATETYPE_2GBMAXEXTENTFLAT;
  p.adapterType = ADAPTER_IDE;
  p.u.twoGBFlat = {srcName.c_str(), kCapacity, FALSE};
  ASSERT_EQ(DiskLib_Create(&p, NULL, NULL), 0u);
  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(srcName.c_str(), 0, NULL, &h), 0u);
  const struct {
    SectorType start, count;
    bool zeros;
  } writes[] = {{0, 64, false}, {256, 128, true}, {2000, 100, false}};
  for (const auto &w : writes) {
    std::string data = w.zeros ? std::string(w.count * 512, '\0') : Pattern(w.start, w.count);
    ASSERT_EQ(
        DiskLib_Write(h, w.start, w.count, reinterpret_cast<uint8 *>(data.data()), NULL, NULL), 0u);
  }
  std::string expected = ReadDisk("holes.dsk");
  // Places the source reads as zeros, in sectors: the run of zeros written
  // as data, and holes of the first and last extents.
  const std::pair<SectorType, SectorType> zeroRuns[] = {{256, 384}, {512, 1000}, {2200, 3000}};

  std::string old = Path("old.dsk");
  WriteFile(old, std::string(kCapacity * 256, (char)0xEE));
  ASSERT_EQ(truncate(old.c_str(), kCapacity * 512), 0);
  DiskLibExtentCreateParam existing = {};
  existing.backingFile = old.c_str();
  existing.perm = PERM_RW;
  existing.length = kCapacity;
  existing.type = TYPE_FLAT;
  existing.u.flat.allocType = DISKLIB_ALLOC_ON_DEMAND;
  std::string customName = Path("custom.dsk");

  struct Case {
    const char *name;
    DiskLibCreateType type;
    Bool prealloc;
    std::vector<std::string> files;  // flat files that keep the source's zeros as holes
  } cases[] = {
      {"thin.dsk", CREATETYPE_MONOLITHICFLAT, FALSE, {"thin-flat.dsk"}},
      {"twoflat.dsk",
       CREATETYPE_2GBMAXEXTENTFLAT,
       FALSE,
       {"twoflat-f001.dsk", "twoflat-f002.dsk", "twoflat-f003.dsk"}},
      {"full.dsk", CREATETYPE_MONOLITHICFLAT, TRUE, {}},
      {"split-full.dsk", CREATETYPE_2GBMAXEXTENTFLAT, TRUE, {}},
      {"sparse.dsk", CREATETYPE_MONOLITHICSPARSE, FALSE, {}},
      {"split-sparse.dsk", CREATETYPE_2GBMAXEXTENTSPARSE, FALSE, {}},
      {"custom.dsk", CREATETYPE_CUSTOM, FALSE, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = Path(c.name);
    DiskLibCreateParam d = CloneParam(
        c.type, name, c.prealloc ? DISKLIB_ALLOC_ZERO_PREALLOC : DISKLIB_ALLOC_ON_DEMAND);
    if (c.type == CREATETYPE_CUSTOM) {
      d.u.custom.descriptorFile = name.c_str();
      d.u.custom.numExtents = 1;
      d.u.custom.extent = &existing;
    }
    testSupport::LogCapture log;
    ASSERT_EQ(DiskLib_Clone(h, &d, NULL, NULL), 0u) << log.logs();
    EXPECT_TRUE(ReadDisk(c.name) == expected);
    for (size_t i = 0; i < c.files.size(); i++) {
      std::string file = Path(c.files[i]);
      SectorType first = c.files.size() == 1 ? 0 : i * kExtentSectors;
      for (const auto &z : zeroRuns) {
        SectorType from = std::max(z.first, first);
        SectorType to = std::min(z.second, first + FileSize(file) / 512);
        if (from < to) {
          EXPECT_TRUE(IsHole(file, (from - first) * 512, (to - first) * 512))
              << file << " " << from << "-" << to;
        }
      }
    }
  }
  // The existing file: zeros over its data, its hole kept.
  EXPECT_TRUE(ReadFile(old) == expected);
  EXPECT_TRUE(IsHole(old, 2200 * 512, 3000 * 512));
  EXPECT_EQ(DiskLib_Close(h), 0u);
}

}  // namespace
