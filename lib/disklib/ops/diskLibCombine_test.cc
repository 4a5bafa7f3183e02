// Maintenance operations on sparse disks made of real files: combining a
// chain of three links, the chunks a disk holds and dropping them, shrink,
// defragment and fragmentation, and the last file that failed to open.

#include <dirent.h>

#include <set>

#include "bitvector.h"
#include "byteOrder.h"
#include "fileOpsTestFixture.h"

namespace {

class SparseMaintOpsTest : public FileOpsTest {
 protected:
  static constexpr SectorType kCapacity = 4096;  // 32 grains of 128 sectors

  DiskHandle OpenDisk(const std::string &name, uint32 flags) {
    DiskHandle h = NULL;
    EXPECT_EQ(DiskLib_Open(Path(name).c_str(), flags, NULL, &h), 0u) << name;
    return h;
  }

  static void WriteSectors(DiskHandle h, SectorType start, SectorType n, char byte) {
    std::string data(n * 512, byte);
    ASSERT_EQ(DiskLib_Write(h, start, n, reinterpret_cast<uint8 *>(data.data()), NULL, NULL), 0u);
  }

  // A child of the disk `parent` (open) named `name`, made and closed.
  void MakeChild(DiskHandle parent, const std::string &name) {
    std::string path = Path(name);
    DiskLibCreateParam p = {};
    ASSERT_EQ(DiskLib_CreateCreateParam(parent, path.c_str(), &p), 0u);
    ASSERT_EQ(DiskLib_CreateChild(parent, &p), 0u);
  }

  // base.vd <- mid.vd <- top.vd, each written in its own places; the
  // top also writes zeros over data of the base.
  void MakeThreeLinks() {
    ASSERT_EQ(CreateSparse(Path("base.vd"), CREATETYPE_MONOLITHICSPARSE, kCapacity), 0u);
    DiskHandle base = OpenDisk("base.vd", 0);
    WriteSectors(base, 0, 300, 'a');
    WriteSectors(base, 1000, 10, 'b');
    WriteSectors(base, kCapacity - 1, 1, 'c');
    MakeChild(base, "mid.vd");
    ASSERT_EQ(DiskLib_Close(base), 0u);
    DiskHandle mid = OpenDisk("mid.vd", DISKLIB_OPEN_FOLLOW_PARENTS);
    WriteSectors(mid, 250, 100, 'd');
    WriteSectors(mid, 2000, 1, 'e');
    MakeChild(mid, "top.vd");
    ASSERT_EQ(DiskLib_Close(mid), 0u);
    DiskHandle top = OpenDisk("top.vd", DISKLIB_OPEN_FOLLOW_PARENTS);
    WriteSectors(top, 5, 20, '\0');
    WriteSectors(top, 1003, 2, 'f');
    WriteSectors(top, 3000, 129, 'g');
    ASSERT_EQ(DiskLib_Close(top), 0u);
  }

  // The three links opened writable each and attached: the top's handle.
  DiskHandle AttachThree() {
    DiskHandle base = OpenDisk("base.vd", 0);
    DiskHandle mid = OpenDisk("mid.vd", 0);
    DiskHandle top = OpenDisk("top.vd", 0);
    EXPECT_EQ(DiskLib_Attach(base, mid), 0u);
    EXPECT_EQ(DiskLib_Attach(mid, top), 0u);
    return top;
  }

  // A monolithic flat clone "flat.vd" of the top's chain: its data.
  std::string FlatCloneOfTop() {
    DiskHandle top = OpenDisk("top.vd", DISKLIB_OPEN_FOLLOW_PARENTS | DISKLIB_OPEN_READ_ONLY);
    DiskLibCreateParam p = {};
    p.type = CREATETYPE_MONOLITHICFLAT;
    p.adapterType = ADAPTER_IDE;
    std::string flat = Path("flat.vd");
    p.u.monoFlat = {flat.c_str(), kCapacity, DISKLIB_ALLOC_ON_DEMAND, NULL};
    EXPECT_EQ(DiskLib_Clone(top, &p, NULL, NULL), 0u);
    EXPECT_EQ(DiskLib_Close(top), 0u);
    std::string data = ReadFile(Path("flat-flat.vd"));
    EXPECT_EQ(data.size(), kCapacity * 512);
    return data;
  }

  // Every sector of the disk `name` opened with its parents.
  std::string ReadChain(const std::string &name) {
    DiskHandle h = OpenDisk(name, DISKLIB_OPEN_FOLLOW_PARENTS | DISKLIB_OPEN_READ_ONLY);
    std::string data(kCapacity * 512, '\0');
    if (h != NULL) {
      EXPECT_EQ(DiskLib_Read(h, 0, kCapacity, reinterpret_cast<uint8 *>(data.data()), NULL, NULL),
                0u);
      EXPECT_EQ(DiskLib_Close(h), 0u);
    }
    return data;
  }

  std::set<std::string> Files() {
    std::set<std::string> names;
    DIR *d = opendir(dir_.path().c_str());
    for (dirent *e; d != NULL && (e = readdir(d)) != NULL;) {
      names.insert(e->d_name);
    }
    if (d != NULL) {
      closedir(d);
    }
    return names;
  }
};

TEST_F(SparseMaintOpsTest, CombinedThreeLinkChainReadsAsAFlatCloneMadeBefore) {
  MakeThreeLinks();
  std::string flatData = FlatCloneOfTop();
  DiskHandle top = AttachThree();
  uint64 need = 0;
  ASSERT_EQ(DiskLib_SpaceNeededForCombine(top, 0, 3, &need), 0u);
  // Grains 15, 23 and 24 are new to the base.
  EXPECT_EQ(need, (3 * 128 + diskLibMiscOptions.createSpaceSafetyMargin) * 512);
  ASSERT_EQ(DiskLib_SyncCombine(top, 0, 3, NULL, NULL), 0u);
  ASSERT_EQ(DiskLib_Close(top), 0u);

  std::string combined = ReadDisk("base.vd");
  ASSERT_EQ(combined.size(), kCapacity * 512);
  for (SectorType s = 0; s < kCapacity; s++) {
    ASSERT_EQ(combined.compare(s * 512, 512, flatData, s * 512, 512), 0) << "sector " << s;
  }
  // The chain still opens and reads the same through the merged links.
  EXPECT_TRUE(ReadChain("top.vd") == flatData);
}

struct StopDuringCombine {
  DiskHandle handle;
  Bool close;
  int calls = 0;
};

Bool StopOnFirstReport(void *data, SectorType pos, SectorType max) {
  (void)pos, (void)max;
  auto *c = static_cast<StopDuringCombine *>(data);
  if (c->calls++ == 0) {
    EXPECT_EQ(c->close ? DiskLib_Close(c->handle) : DiskLib_CombineCancel(c->handle), 0u);
  }
  return TRUE;
}

// A combine cancelled, or whose disk is closed, from its progress function
// ends cancelled; the chain still opens and reads as before.
TEST_F(SparseMaintOpsTest, CancelOrCloseDuringACombineLeavesTheChainReadingTheSame) {
  for (Bool close : {FALSE, TRUE}) {
    MakeThreeLinks();
    std::string flatData = FlatCloneOfTop();
    DiskHandle top = AttachThree();
    StopDuringCombine stop{top, close};
    EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_SyncCombine(top, 0, 3, StopOnFirstReport, &stop)),
              DISKLIBERR_CANCELLED);
    EXPECT_EQ(stop.calls, 1);
    if (close) {
      EXPECT_EQ(DiskLib_Close(top), (DiskLibError)DISKLIBERR_INVAL);
    } else {
      ASSERT_EQ(DiskLib_Close(top), 0u);
    }
    EXPECT_TRUE(ReadChain("top.vd") == flatData) << close;
    for (const char *f : {"base.vd", "mid.vd", "top.vd", "flat.vd", "flat-flat.vd"}) {
      unlink(Path(f).c_str());
    }
  }
}

TEST_F(SparseMaintOpsTest, AllocatedChunksFollowTheGrainsOfTheRange) {
  MakeThreeLinks();
  DiskHandle top = OpenDisk("top.vd", DISKLIB_OPEN_FOLLOW_PARENTS | DISKLIB_OPEN_READ_ONLY);
  struct Case {
    uint32 offset, numLinks;
    std::set<uint32> chunks;
  };
  const Case cases[] = {
      {0, 1, {0, 7, 23, 24}},
      {1, 1, {1, 2, 15}},
      {2, 1, {0, 1, 2, 7, 31}},
      {1, 0, {0, 1, 2, 7, 15, 31}},  // 0 links: from the offset to the base
      {0, 0, {0, 1, 2, 7, 15, 23, 24, 31}},
  };
  for (const Case &c : cases) {
    uint64 chunkSize = 0;
    BitVector *bv = NULL;
    ASSERT_EQ(DiskLib_GetAllocatedSectorChunks(top, c.offset, c.numLinks, &chunkSize, &bv), 0u);
    EXPECT_EQ(chunkSize, 128u);
    ASSERT_NE(bv, nullptr);
    std::set<uint32> got;
    for (uint32 i = 0; i < (uint32)bv->n; i++) {
      if (BitVector_Test(bv, i)) {
        got.insert(i);
      }
    }
    EXPECT_EQ(got, c.chunks) << c.offset << "," << c.numLinks;
    BitVector_Free(bv);
  }
  uint64 chunkSize = 0;
  BitVector *bv = reinterpret_cast<BitVector *>(1);
  EXPECT_EQ(DiskLib_GetAllocatedSectorChunks(top, 3, 0, &chunkSize, &bv),
            (DiskLibError)DISKLIBERR_INVAL);
  EXPECT_EQ(bv, nullptr);
  EXPECT_EQ(DiskLib_GetAllocatedSectorChunks(top, 1, 3, &chunkSize, &bv),
            (DiskLibError)DISKLIBERR_INVAL);
  EXPECT_EQ(DiskLib_Close(top), 0u);

  // A single flat link is counted in 128-sector chunks and holds none.
  MakeFlatDisk("flat.dsk", "monolithicFlat", {"flat-f.dsk"}, 1000);
  DiskHandle flat = OpenDisk("flat.dsk", 0);
  ASSERT_EQ(DiskLib_GetAllocatedSectorChunks(flat, 0, 0, &chunkSize, &bv), 0u);
  EXPECT_EQ(chunkSize, 128u);
  ASSERT_GE(bv->n, 8);
  for (uint32 i = 0; i < (uint32)bv->n; i++) {
    EXPECT_FALSE(BitVector_Test(bv, i));
  }
  BitVector_Free(bv);
  EXPECT_EQ(DiskLib_Close(flat), 0u);
}

// Marks in chunks smaller or larger than the 128-sector grain are rescaled
// to grains: a grain goes when any chunk inside it is marked, and every
// grain of a marked chunk goes.
TEST_F(SparseMaintOpsTest, InvalidatedChunksAreRescaledToGrainsInBothDirections) {
  struct Case {
    uint64 chunkSize;
    std::vector<uint32> marks;
    std::set<SectorType> droppedGrains;
  };
  const Case cases[] = {
      {64, {3}, {1}},        {32, {31, 32}, {7, 8}},
      {256, {1}, {2, 3}},    {1024, {1}, {8, 9, 10, 11, 12, 13, 14, 15}},
      {128, {0, 5}, {0, 5}},
  };
  for (const Case &c : cases) {
    std::string name = "inv" + std::to_string(c.chunkSize) + ".vd";
    ASSERT_EQ(CreateSparse(Path(name), CREATETYPE_MONOLITHICSPARSE, kCapacity), 0u);
    DiskHandle h = OpenDisk(name, 0);
    WriteSectors(h, 0, 16 * 128, 'x');
    uint64 bits = (kCapacity + c.chunkSize - 1) / c.chunkSize;
    BitVector *bv = BitVector_Alloc((int)bits);
    for (uint32 m : c.marks) {
      BitVector_Set(bv, m);
    }
    ASSERT_EQ(DiskLib_InvalidateSectorChunks(h, 0, 1, NULL, NULL, c.chunkSize, bv), 0u)
        << c.chunkSize;
    BitVector_Free(bv);
    EXPECT_EQ(DiskLib_Close(h), 0u);
    std::string data = ReadDisk(name);
    for (SectorType g = 0; g < 16; g++) {
      char expected = c.droppedGrains.count(g) ? '\0' : 'x';
      EXPECT_EQ(data[g * 128 * 512], expected) << c.chunkSize << " grain " << g;
      EXPECT_EQ(data[(g * 128 + 127) * 512 + 511], expected) << c.chunkSize << " grain " << g;
    }
  }
}

TEST_F(SparseMaintOpsTest, BadChunkArgumentsAreRefused) {
  ASSERT_EQ(CreateSparse(Path("d.vd"), CREATETYPE_MONOLITHICSPARSE, 1024), 0u);
  DiskHandle h = OpenDisk("d.vd", 0);
  WriteSectors(h, 0, 1024, 'x');
  BitVector *bv = BitVector_Alloc(64);
  BitVector_Set(bv, 0);
  EXPECT_EQ(DiskLib_InvalidateSectorChunks(h, 0, 1, NULL, NULL, 96, bv),
            (DiskLibError)DISKLIBERR_INVAL);
  EXPECT_EQ(DiskLib_InvalidateSectorChunks(h, 0, 1, NULL, NULL, 0, bv),
            (DiskLibError)DISKLIBERR_INVAL);
  EXPECT_EQ(DiskLib_InvalidateSectorChunks(h, 0, 1, NULL, NULL, 64, NULL),
            (DiskLibError)DISKLIBERR_INVAL);
  EXPECT_EQ(DiskLib_InvalidateSectorChunks(h, 1, 1, NULL, NULL, 64, bv),
            (DiskLibError)DISKLIBERR_INVAL);
  // 1024 sectors are 16 chunks of 64: a mark on chunk 16 lies outside.
  BitVector_Set(bv, 16);
  EXPECT_EQ(DiskLib_InvalidateSectorChunks(h, 0, 1, NULL, NULL, 64, bv),
            (DiskLibError)DISKLIBERR_INVAL);
  BitVector_Free(bv);
  // A vector shorter than the disk marks only what it holds.
  BitVector *shortBv = BitVector_Alloc(1);
  BitVector_Set(shortBv, 1);
  ASSERT_EQ(DiskLib_InvalidateSectorChunks(h, 0, 1, NULL, NULL, 128, shortBv), 0u);
  BitVector_Free(shortBv);
  EXPECT_EQ(DiskLib_Close(h), 0u);
  std::string data = ReadDisk("d.vd");
  EXPECT_EQ(data[0], 'x');
  EXPECT_EQ(data[128 * 512], '\0');
  EXPECT_EQ(data[256 * 512], 'x');
}

TEST_F(SparseMaintOpsTest, DefragmentShrinkAndFragmentation) {
  ASSERT_EQ(CreateSparse(Path("f.vd"), CREATETYPE_MONOLITHICSPARSE, kCapacity), 0u);
  DiskHandle h = OpenDisk("f.vd", 0);
  // Grains written in reverse order lie against their logical order.
  for (int g = 15; g >= 0; g--) {
    WriteSectors(h, g * 128, 128, (char)('A' + g));
  }
  WriteSectors(h, 7 * 128, 128, '\0');
  uint32 percent = 0;
  ASSERT_EQ(DiskLib_GetFragmentation(h, &percent), 0u);
  EXPECT_GT(percent, 50u);
  ASSERT_EQ(DiskLib_Defragment(h, NULL, NULL), 0u);
  ASSERT_EQ(DiskLib_GetFragmentation(h, &percent), 0u);
  EXPECT_EQ(percent, 0u);
  uint64 before = FileSize(Path("f.vd"));
  ASSERT_EQ(DiskLib_Shrink(h, NULL, NULL, NULL, NULL, SHRINK_IN_PLACE), 0u);
  // The grain of zeros is given back.
  EXPECT_LT(FileSize(Path("f.vd")), before);
  EXPECT_EQ(DiskLib_Close(h), 0u);
  std::string data = ReadDisk("f.vd");
  for (int g = 0; g < 16; g++) {
    EXPECT_EQ(data[g * 128 * 512], g == 7 ? '\0' : (char)('A' + g)) << g;
  }
}

TEST_F(SparseMaintOpsTest, EnsureLinkIsGenAwareGivesTheDiskAGenerationFile) {
  ASSERT_EQ(CreateSparse(Path("g.vd"), CREATETYPE_MONOLITHICSPARSE, kCapacity), 0u);
  std::set<std::string> before = Files();
  ASSERT_EQ(DiskLib_EnsureLinkIsGenAware(Path("g.vd").c_str(), 0, NULL), 0u);
  EXPECT_EQ(Files().size(), before.size() + 1);
  DiskHandle h = OpenDisk("g.vd", 0);
  EXPECT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(SparseMaintOpsTest, AnExtentThatFailsToOpenIsTheLastBrokenFile) {
  ASSERT_EQ(CreateSparse(Path("broken.vd"), CREATETYPE_MONOLITHICSPARSE, kCapacity), 0u);
  diskLibLastBrokenFile[0] = '\0';
  EXPECT_STREQ(DiskLib_GetLastBrokenFile(), "");
  diskLibMiscOptions.defaultUnbufAioMgr = "NoSuchManager";
  diskLibMiscOptions.defaultSimpleAioMgr = "NoSuchManager";
  DiskHandle h = NULL;
  EXPECT_NE(DiskLib_Open(Path("broken.vd").c_str(), 0, NULL, &h), 0u);
  EXPECT_EQ(std::string(DiskLib_GetLastBrokenFile()), Path("broken.vd"));
}

}  // namespace
