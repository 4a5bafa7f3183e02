// Operations that change what an open disk holds, followed by reads through
// the same handle: the handle reads what its links show afterwards, with
// the data cache and without it. Sparse disks of real files.

#include <functional>
#include <utility>

#include "bitvector.h"
#include "fileOpsTestFixture.h"

namespace {

constexpr SectorType kSectors = 1024;  // 8 grains of 128 sectors: the cache holds it all
constexpr SectorType kPiece = 8;       // sectors of each read: one page of the cache

class MaintCacheTest : public FileOpsTest {
 public:
  // The files of one case start with its own prefix.
  std::string Name(const std::string &name) const { return Path(prefix_ + name); }

  DiskHandle OpenDisk(const std::string &name, uint32 flags) {
    DiskHandle h = NULL;
    EXPECT_EQ(DiskLib_Open(Name(name).c_str(), flags, NULL, &h), 0u) << name;
    return h;
  }

  static void Fill(DiskHandle h, SectorType start, SectorType n, char byte) {
    std::string data(n * DISKLIB_SECTOR_SIZE, byte);
    ASSERT_EQ(DiskLib_Write(h, start, n, reinterpret_cast<uint8 *>(data.data()), NULL, NULL), 0u);
  }

  // A sparse disk `name` holding `byte` in sectors [start, start + n).
  void MakeBase(const std::string &name, SectorType start, SectorType n, char byte,
                Bool genLink = FALSE) {
    ASSERT_EQ(CreateSparse(Name(name), CREATETYPE_MONOLITHICSPARSE, kSectors, genLink), 0u);
    DiskHandle h = OpenDisk(name, 0);
    Fill(h, start, n, byte);
    ASSERT_EQ(DiskLib_Close(h), 0u);
  }

  // A child `name` of the disk `parent` holding `byte` in [start, start + n).
  void MakeChild(const std::string &parent, const std::string &name, SectorType start, SectorType n,
                 char byte, Bool genLink = FALSE) {
    DiskHandle p = OpenDisk(parent, 0);
    DiskLibCreateParam param = {};
    std::string path = Name(name);
    ASSERT_EQ(DiskLib_CreateCreateParam(p, path.c_str(), &param), 0u);
    param.genLink = genLink;
    ASSERT_EQ(DiskLib_CreateChild(p, &param), 0u);
    ASSERT_EQ(DiskLib_Close(p), 0u);
    DiskHandle c = OpenDisk(name, DISKLIB_OPEN_FOLLOW_PARENTS);
    Fill(c, start, n, byte);
    ASSERT_EQ(DiskLib_Close(c), 0u);
  }

  // base.vd ('a' everywhere) under child.vd ('b' in the first half), each
  // opened writable and attached: the child's handle.
  DiskHandle AttachedPair() {
    MakeBase("base.vd", 0, kSectors, 'a');
    MakeChild("base.vd", "child.vd", 0, kSectors / 2, 'b');
    DiskHandle base = OpenDisk("base.vd", 0);
    DiskHandle child = OpenDisk("child.vd", 0);
    EXPECT_EQ(DiskLib_Attach(base, child), 0u);
    return child;
  }

  // Every sector of the disk, read in pieces of a page, so that each piece
  // can come from the cache.
  static std::string ReadInPieces(DiskHandle h) {
    std::string data(kSectors * DISKLIB_SECTOR_SIZE, '\0');
    for (SectorType s = 0; s < kSectors; s += kPiece) {
      EXPECT_EQ(DiskLib_Read(h, s, kPiece,
                             reinterpret_cast<uint8 *>(data.data() + s * DISKLIB_SECTOR_SIZE), NULL,
                             NULL),
                0u)
          << s;
    }
    return data;
  }

  // Drops the data of `chunks` (of `chunkSize` sectors) from `numLinks`
  // links of `h` from `offset` on.
  static void Invalidate(DiskHandle h, uint32 offset, uint32 numLinks, uint64 chunkSize,
                         std::vector<uint32> chunks) {
    BitVector *bv = BitVector_Alloc((int)((kSectors + chunkSize - 1) / chunkSize));
    for (uint32 c : chunks) {
      BitVector_Set(bv, c);
    }
    EXPECT_EQ(DiskLib_InvalidateSectorChunks(h, offset, numLinks, NULL, NULL, chunkSize, bv), 0u);
    BitVector_Free(bv);
  }

  std::string prefix_;
};

// One change: the disks it starts from and the handle it works on, the
// change itself (which may end that handle and give another), the disk and
// open flags that show what the links hold afterwards, and sectors whose
// first byte the change must have made what it says.
struct ChangeCase {
  const char *what;
  std::function<DiskHandle(MaintCacheTest *)> open;
  std::function<DiskHandle(MaintCacheTest *, DiskHandle)> change;
  const char *disk;
  uint32 reopenFlags;
  std::vector<std::pair<SectorType, char>> after;
};

DiskHandle FilledDisk(MaintCacheTest *t) {
  t->MakeBase("d.vd", 0, kSectors, 'x');
  return t->OpenDisk("d.vd", 0);
}

DiskHandle Pair(MaintCacheTest *t) {
  return t->AttachedPair();
}

// Drops `chunks` of `chunkSize` sectors from the link at `offset` of the
// filled disk, or of the pair.
ChangeCase Dropping(const char *what, Bool pair, uint32 offset, uint64 chunkSize,
                    std::vector<uint32> chunks, std::vector<std::pair<SectorType, char>> after) {
  return {what,
          pair ? Pair : FilledDisk,
          [=](MaintCacheTest *, DiskHandle h) {
            MaintCacheTest::Invalidate(h, offset, 1, chunkSize, chunks);
            return h;
          },
          pair ? "child.vd" : "d.vd",
          pair ? (uint32)DISKLIB_OPEN_FOLLOW_PARENTS : 0u,
          std::move(after)};
}

const std::vector<ChangeCase> kChanges = {
    Dropping("chunks of the only link", FALSE, 0, 128, {1, 5},
             {{0, 'x'}, {128, '\0'}, {255, '\0'}, {256, 'x'}, {640, '\0'}, {768, 'x'}}),
    // A chunk inside grain 1: the grain goes.
    Dropping("chunks smaller than a grain", FALSE, 0, 64, {3},
             {{127, 'x'}, {128, '\0'}, {191, '\0'}, {255, '\0'}, {256, 'x'}}),
    Dropping("chunks of a child over its parent", TRUE, 0, 128, {2, 6},
             {{0, 'b'}, {256, 'a'}, {383, 'a'}, {384, 'b'}, {768, 'a'}}),
    Dropping("chunks of a parent under its child", TRUE, 1, 128, {1, 6},
             {{128, 'b'}, {640, 'a'}, {768, '\0'}, {895, '\0'}, {896, 'a'}}),
    {"stale chunks of a generation cache",
     [](MaintCacheTest *t) {
       t->MakeBase("gbase.vd", 0, 1, 'a', TRUE);
       t->MakeChild("gbase.vd", "gchild.vd", 0, kSectors, 'c', TRUE);
       return t->OpenDisk("gchild.vd", 0);
     },
     [](MaintCacheTest *t, DiskHandle child) {
       // The parent is written twice where the child holds data: its
       // numbers pass the child's there.
       DiskHandle parent = t->OpenDisk("gbase.vd", 0);
       MaintCacheTest::Fill(parent, 300, 1, 'p');
       MaintCacheTest::Fill(parent, 300, 1, 'q');
       EXPECT_EQ(DiskLib_CheckOrInvalidateGenCache(parent, child, NULL), 0u);
       EXPECT_EQ(DiskLib_Close(parent), 0u);
       return child;
     },
     "gchild.vd",
     0,
     {{255, 'c'}, {256, '\0'}, {383, '\0'}, {384, 'c'}}},
    {"attach of the parent",
     [](MaintCacheTest *t) {
       t->MakeBase("base.vd", 0, kSectors, 'a');
       t->MakeChild("base.vd", "child.vd", 0, kSectors / 2, 'b');
       return t->OpenDisk("child.vd", 0);
     },
     [](MaintCacheTest *t, DiskHandle child) {
       DiskHandle base = t->OpenDisk("base.vd", 0);
       EXPECT_EQ(DiskLib_Attach(base, child), 0u);
       return child;
     },
     "child.vd",
     DISKLIB_OPEN_FOLLOW_PARENTS,
     {{0, 'b'}, {600, 'a'}}},
    {"combine",
     Pair,
     [](MaintCacheTest *, DiskHandle h) {
       EXPECT_EQ(DiskLib_SyncCombine(h, 0, 2, NULL, NULL), 0u);
       return h;
     },
     "child.vd",
     DISKLIB_OPEN_FOLLOW_PARENTS,
     {{0, 'b'}, {600, 'a'}}},
    {"shrink of a child by copy",
     [](MaintCacheTest *t) {
       DiskHandle h = t->AttachedPair();
       MaintCacheTest::Fill(h, 128, 128, '\0');  // a zero grain over the parent's data
       return h;
     },
     [](MaintCacheTest *, DiskHandle h) {
       EXPECT_EQ(DiskLib_Shrink(h, NULL, NULL, NULL, NULL, SHRINK_COPY), 0u);
       return h;
     },
     "child.vd",
     DISKLIB_OPEN_FOLLOW_PARENTS,
     {{0, 'b'}, {128, '\0'}, {600, 'a'}}},
    {"shrink in place",
     [](MaintCacheTest *t) {
       DiskHandle h = FilledDisk(t);
       MaintCacheTest::Fill(h, 256, 256, '\0');
       return h;
     },
     [](MaintCacheTest *, DiskHandle h) {
       EXPECT_EQ(DiskLib_Shrink(h, NULL, NULL, NULL, NULL, SHRINK_IN_PLACE), 0u);
       return h;
     },
     "d.vd",
     0,
     {{0, 'x'}, {256, '\0'}, {512, 'x'}}},
    {"defragment",
     [](MaintCacheTest *t) {
       EXPECT_EQ(
           MaintCacheTest::CreateSparse(t->Name("d.vd"), CREATETYPE_MONOLITHICSPARSE, kSectors),
           0u);
       DiskHandle h = t->OpenDisk("d.vd", 0);
       for (int g = 7; g >= 0; g--) {
         MaintCacheTest::Fill(h, g * 128, 128, (char)('A' + g));
       }
       return h;
     },
     [](MaintCacheTest *, DiskHandle h) {
       EXPECT_EQ(DiskLib_Defragment(h, NULL, NULL), 0u);
       return h;
     },
     "d.vd",
     0,
     {{0, 'A'}, {128 * 7, 'H'}}},
};

TEST_F(MaintCacheTest, HandleReadsWhatItsLinksHoldAfterEveryChange) {
  int n = 0;
  for (const ChangeCase &c : kChanges) {
    for (Bool cache : {TRUE, FALSE}) {
      SCOPED_TRACE(std::string(c.what) + (cache ? ", cache on" : ", cache off"));
      prefix_ = std::to_string(n++) + "-";
      diskLibMiscOptions.dataCacheMaxSize = cache ? defaultDiskLibMiscOptions.dataCacheMaxSize : 0;
      DiskHandle h = c.open(this);
      ASSERT_NE(h, nullptr);
      ASSERT_EQ(h->dataCache != NULL, cache);
      // Twice, so that the cache holds every page.
      ReadInPieces(h);
      ReadInPieces(h);
      h = c.change(this, h);
      ASSERT_NE(h, nullptr);
      std::string after = ReadInPieces(h);
      ASSERT_EQ(DiskLib_Close(h), 0u);

      diskLibMiscOptions.dataCacheMaxSize = 0;
      DiskHandle fresh = OpenDisk(c.disk, c.reopenFlags | DISKLIB_OPEN_READ_ONLY);
      ASSERT_NE(fresh, nullptr);
      std::string links = ReadInPieces(fresh);
      ASSERT_EQ(DiskLib_Close(fresh), 0u);
      SectorType s = 0;
      while (s < kSectors && after.compare(s * DISKLIB_SECTOR_SIZE, DISKLIB_SECTOR_SIZE, links,
                                           s * DISKLIB_SECTOR_SIZE, DISKLIB_SECTOR_SIZE) == 0) {
        s++;
      }
      EXPECT_EQ(s, kSectors) << "sector " << s << " reads " << (int)after[s * DISKLIB_SECTOR_SIZE]
                             << " through the handle, " << (int)links[s * DISKLIB_SECTOR_SIZE]
                             << " from the links";
      for (auto [sector, byte] : c.after) {
        EXPECT_EQ(after[sector * DISKLIB_SECTOR_SIZE], byte) << "sector " << sector;
      }
    }
  }
}

}  // namespace
