// Reads and writes of sparse disks on real files, end to end through
// DiskLib_Open, DiskLib_RWv and DiskLib_Close.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "aioMgrFake.h"
#include "bitvector.h"
#include "chainInt.h"
#include "diskLibInfo.h"
#include "hostFaults.h"
#include "legacyDiskTestUtil.h"
#include "requestOutcome.h"
#include "sparseCache.h"
#include "sparseDiskTestFixture.h"
#include "sparseExtentIo.h"
#include "sparseMaint.h"
#include "sparseTestFiles.h"

namespace {

using sparseTest::ChildSpec;
using sparseTest::MakeSparseDisk;
using sparseTest::Pattern;
using sparseTest::SparseDiskSpec;
using sparseTest::SparseFileView;
using sparseTest::Spec;

// Requests that complete through a callback.
using Done = Outcome;
constexpr auto OnDone = Record;

class SparseDiskIoTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(DiskLib_Init()); }
  void TearDown() override {
    while (diskLib.initCount > 0) {
      DiskLib_Exit();
    }
    AIOMgr_Init();
    FakeAIOMgr_Reset();
  }

  std::string Path(const std::string &name) const { return dir_.File(name.c_str()); }
  void Make(const std::string &name, const SparseDiskSpec &s) {
    MakeSparseDisk(Path(name), name, s);
  }
  DiskHandle Open(const std::string &name, uint32 flags = DISKLIB_OPEN_FOLLOW_PARENTS) {
    DiskHandle h = NULL;
    EXPECT_EQ(DiskLib_Open(Path(name).c_str(), flags, NULL, &h), 0u);
    return h;
  }
  // Writes n sectors at start with `seed` and remembers them. The request
  // has a callback, so it does not wait on the disk (a wait flushes
  // deferred grain tables) unless it is still outstanding.
  void Write(DiskHandle h, uint64 start, uint64 n, uint32 seed) {
    std::vector<uint8> b = Pattern(start, n, seed);
    Done done;
    (void)DiskLib_Write(h, start, n, b.data(), OnDone, &done);
    if (done.calls == 0) {
      ASSERT_EQ(DiskLib_Wait(h), 0u);
    }
    ASSERT_EQ(done.calls, 1);
    ASSERT_EQ(done.err, 0u);
    for (uint64 s = 0; s < n; s++) {
      model_[start + s] = seed;
    }
  }
  std::vector<uint8> Read(DiskHandle h, uint64 start, uint64 n) {
    std::vector<uint8> b(n * 512, 0xEE);
    EXPECT_EQ(DiskLib_Read(h, start, n, b.data(), NULL, NULL), 0u);
    return b;
  }
  // Every sector in [0, capacity) reads as the model says (unwritten: zeros).
  void ExpectModel(DiskHandle h, uint64 capacity) {
    std::vector<uint8> all = Read(h, 0, capacity);
    for (uint64 s = 0; s < capacity; s++) {
      auto it = model_.find(s);
      std::vector<uint8> want = Pattern(s, 1, it == model_.end() ? 0 : it->second);
      ASSERT_EQ(memcmp(&all[s * 512], want.data(), 512), 0) << "sector " << s;
    }
  }
  static DiskContentID CIDOf(DiskHandle h) {
    DiskLibInfo *info = NULL;
    EXPECT_EQ(DiskLib_GetInfo(h, &info), 0u);
    DiskContentID cid = info == NULL ? 0 : info->CID;
    DiskLib_FreeInfo(info);
    return cid;
  }
  static SparseExtent *TopExtent(DiskHandle h) {
    Link *link = LinkOf(ChainOf(h->hdr)->chainLinkList->hdr);
    return SparseExtentFromObject(link->linkExtentList->hdr);
  }
  void UseFakeManager() {
    FakeAIOMgr_Reset();
    ASSERT_TRUE(AIOMgr_AddMgr(&gFakeAIOMgr));
    diskLibMiscOptions.defaultUnbufAioMgr = "Fake";
    diskLibMiscOptions.defaultSimpleAioMgr = "Fake";
  }

  testSupport::TempDir dir_;
  std::map<uint64, uint32> model_;
};

TEST_F(SparseDiskIoTest, WritesAppendGrainsInWriteOrderAndReadBack) {
  Make("base.dsk", {});
  uint64 eof = SparseFileView(Path("base.dsk")).Sectors();
  DiskHandle h = Open("base.dsk");
  Write(h, 5 * 128, 128, 1);       // a whole grain
  Write(h, 2 * 128 + 4, 4, 2);     // inside a grain
  Write(h, 9 * 128 + 100, 60, 3);  // across two grains
  ExpectModel(h, 2048);
  ASSERT_EQ(DiskLib_Close(h), 0u);

  SparseFileView v(Path("base.dsk"));
  EXPECT_EQ(v.Unclean(), 0);
  EXPECT_EQ(v.GTEOfSector(5 * 128), eof);
  EXPECT_EQ(v.GTEOfSector(2 * 128), eof + 128);
  EXPECT_EQ(v.GTEOfSector(9 * 128), eof + 256);
  EXPECT_EQ(v.GTEOfSector(10 * 128), eof + 384);
  EXPECT_EQ(v.Sectors(), eof + 4 * 128);
  for (uint32 t = 0; t < 512; t++) {
    ASSERT_EQ(v.GTE(0, t, true), v.GTE(0, t)) << "redundant entry " << t;
  }
  // The grain data lies in the file as written; fills are zeros.
  std::vector<uint8> g2 = Pattern(2 * 128 + 4, 4, 2);
  EXPECT_EQ(memcmp(v.Sector(eof + 128 + 4), g2.data(), g2.size()), 0);
  EXPECT_EQ(v.Sector(eof + 128)[0], 0);

  h = Open("base.dsk");
  ExpectModel(h, 2048);
  Write(h, 5 * 128 + 10, 2, 4);  // overwrites in place
  ASSERT_EQ(DiskLib_Close(h), 0u);
  EXPECT_EQ(SparseFileView(Path("base.dsk")).Sectors(), eof + 4 * 128);
}

// A child over a sparse parent: partial grains are filled from the parent.
struct ChildCase {
  const char *name;
  uint64 capacity;
  uint64 start, n;
};

TEST_F(SparseDiskIoTest, ChildFillsPartialGrainsFromItsParent) {
  const ChildCase cases[] = {
      {"short write unaligned at both ends", 2048, 10, 4},
      {"write aligned at the grain end", 2048, 64, 64},
      {"write over two grains", 2048, 100, 100},
      {"capacity ends inside the last grain", 2000, 1930, 4},
      {"write up to the capacity inside the last grain", 2000, 1990, 10},
  };
  for (const ChildCase &c : cases) {
    SCOPED_TRACE(c.name);
    model_.clear();
    std::string parent = std::string("p") + std::to_string(&c - cases) + ".dsk";
    std::string child = std::string("c") + std::to_string(&c - cases) + ".dsk";
    Make(parent, Spec(c.capacity));
    DiskHandle h = Open(parent);
    Write(h, 0, c.capacity, 7);
    DiskContentID parentCID = CIDOf(h);
    ASSERT_EQ(DiskLib_Close(h), 0u);
    Make(child, ChildSpec(c.capacity, parent, 0x77, parentCID));
    uint64 eof = SparseFileView(Path(child)).Sectors();
    h = Open(child);
    Write(h, c.start, c.n, 9);
    ExpectModel(h, c.capacity);
    ASSERT_EQ(DiskLib_Close(h), 0u);
    SparseFileView v(Path(child));
    EXPECT_EQ(v.GTEOfSector(c.start), eof);
    // Past the capacity the last grain holds zeros.
    if (c.capacity % 128 != 0) {
      uint64 lastGrain = v.GTEOfSector(c.capacity - 1);
      for (uint64 s = c.capacity % 128; s < 128; s++) {
        ASSERT_EQ(v.Sector(lastGrain + s)[0], 0) << s;
      }
    }
  }
}

// A chain of one link fills new grains with zeros without reading through
// the chain; once an attach gave the link a parent, fills come from it.
TEST_F(SparseDiskIoTest, ChildWrittenAloneThenAttachedFillsFromItsNewParent) {
  Make("ap.dsk", Spec(2048));
  DiskHandle parent = Open("ap.dsk");
  Write(parent, 0, 2048, 7);
  DiskContentID parentCID = CIDOf(parent);
  ASSERT_EQ(DiskLib_Close(parent), 0u);
  Make("ac.dsk", ChildSpec(2048, "ap.dsk", 0x77, parentCID));

  DiskHandle child = Open("ac.dsk", 0);
  Write(child, 10, 4, 9);
  for (uint64 s = 0; s < 128; s++) {
    if (s < 10 || s >= 14) {
      model_.erase(s);  // filled with zeros: the child had no parent yet
    }
  }
  parent = Open("ap.dsk");
  ASSERT_EQ(DiskLib_Attach(parent, child), 0u);
  Write(child, 300, 4, 9);
  ExpectModel(child, 2048);
  ASSERT_EQ(DiskLib_Close(child), 0u);
}

// A child with grains smaller than the read cache's 128-sector blocks
// holds only part of the block around a read it serves; the read cache
// above it must get the rest of the block from the parent, whatever kind
// the parent is, also where the block crosses the end of the disk, and
// keep what was written into the read cache itself.
TEST_F(SparseDiskIoTest, ReadCacheOverASmallGrainChildKeepsTheParentsData) {
  for (const char *kind : {"sparse", "flat", "legacy"}) {
    SCOPED_TRACE(kind);
    model_.clear();
    std::string k(kind);
    std::string parent = "rp-" + k + ".dsk";
    std::string child = "rc-" + k + ".dsk";
    std::string cache = "rr-" + k + ".dsk";
    SectorType capacity = 2048;
    if (k == "sparse") {
      Make(parent, Spec(capacity));
    } else if (k == "flat") {
      std::ofstream(Path(parent)) << "# Disk DescriptorFile\nversion=1\nCID=0000002a\n"
                                     "parentCID=ffffffff\ncreateType=\"monolithicFlat\"\n\n"
                                     "RW 2048 FLAT \"rp-flat.dat\" 0\n\n#DDB\n\n"
                                     "ddb.adapterType = \"ide\"\n";
      std::ofstream(Path("rp-flat.dat")).write("", 0);
      ASSERT_EQ(truncate(Path("rp-flat.dat").c_str(), capacity * 512), 0);
    } else {
      sparseTest::MakeLegacyDisk(Path(parent), capacity, ADAPTER_IDE, &capacity);
      ASSERT_NE(capacity % 128, 0u);  // the last block crosses the end of the disk
    }
    DiskHandle h = Open(parent);
    Write(h, 0, capacity, 7);
    DiskContentID parentCID = CIDOf(h);
    ASSERT_EQ(DiskLib_Close(h), 0u);
    SparseDiskSpec cs = ChildSpec(capacity, parent, 0x77, parentCID);
    cs.grainSize = 16;
    Make(child, cs);
    h = Open(child);
    Write(h, 20, 4, 9);             // one 16-sector grain of the child
    Write(h, capacity - 10, 2, 9);  // and one in the last block
    DiskContentID childCID = CIDOf(h);
    ASSERT_EQ(DiskLib_Close(h), 0u);
    SparseDiskSpec rs = ChildSpec(capacity, child, 0x99, childCID);
    rs.grainSize = 16;
    Make(cache, rs);

    DiskHandle rc = Open(cache, DISKLIB_OPEN_FOLLOW_PARENTS | DISKLIB_OPEN_READ_CACHE);
    // Written into the read cache: the fills of these blocks keep it.
    Write(rc, 60, 2, 11);
    Write(rc, capacity - 40, 1, 11);
    for (uint64 s : {(uint64)21, capacity - 9}) {
      EXPECT_TRUE(Read(rc, s, 1) == Pattern(s, 1, 9)) << s;  // fills the block around s
    }
    ASSERT_EQ(DiskLib_Close(rc), 0u);
    SparseFileView v(Path(cache));
    // The blocks are in the read cache, also grains nobody read or wrote.
    EXPECT_NE(v.GTEOfSector(0), 0u);
    EXPECT_NE(v.GTEOfSector(capacity - 20), 0u);
    for (uint32 flags : {(uint32)DISKLIB_OPEN_FOLLOW_PARENTS,
                         (uint32)(DISKLIB_OPEN_FOLLOW_PARENTS | DISKLIB_OPEN_READ_CACHE)}) {
      h = Open(cache, flags);
      ExpectModel(h, capacity);
      ASSERT_EQ(DiskLib_Close(h), 0u);
    }
  }
}

TEST_F(SparseDiskIoTest, CapacityInsideTheLastGrainOfABaseDisk) {
  Make("odd.dsk", Spec(2000));
  DiskHandle h = Open("odd.dsk");
  Write(h, 1995, 5, 5);
  Write(h, 1920, 3, 6);
  ExpectModel(h, 2000);
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

// Each policy: the same writes give the same file, and the table writes the
// policy promises.
struct PolicyCase {
  const char *name;
  DiskLibMetaDataWritePolicyType policy;
};
constexpr PolicyCase kPolicies[] = {
    {"noDelay", DISKLIB_WRITE_METADATA_ON_EVERY_CHANGE},
    {"delayToFlush", DISKLIB_WRITE_METADATA_ON_FLUSH},
    {"delayToGT", DISKLIB_WRITE_METADATA_ON_GT_CHANGE},
    {"delayToNChanges", DISKLIB_WRITE_METADATA_ON_N_CHANGES},
    {"periodic", DISKLIB_WRITE_METADATA_PERIODIC},
};

class SparsePolicyTest : public SparseDiskIoTest {
 protected:
  static std::vector<std::pair<uint64, uint64>> writes_;  // (offset, bytes)
  static void Observe(AIOMgrOpType op, uint64 offset, uint64 bytes) {
    if (op == OP_WRITE) {
      writes_.push_back({offset, bytes});
    }
  }
  // A new disk of `numTables` tables under `policy` (both copies), opened
  // through the fake manager, which records the writes from now on.
  DiskHandle OpenObserved(const std::string &name, DiskLibMetaDataWritePolicyType policy,
                          uint32 numTables = 4) {
    UseFakeManager();
    diskLibMiscOptions.gtWritePolicy = policy;
    diskLibMiscOptions.rgtWritePolicy = policy;
    Make(name, Spec(numTables * 4096, 8));
    DiskHandle h = Open(name);
    writes_.clear();
    fakeAIOMgrControl.observe = Observe;
    return h;
  }
  void CloseObserved(DiskHandle h) {
    fakeAIOMgrControl.observe = NULL;
    ASSERT_EQ(DiskLib_Close(h), 0u);
  }
  // The recorded writes but those of the embedded descriptor (the new
  // content id that the first write stores).
  std::vector<std::pair<uint64, uint64>> WritesPastDescriptor(const std::string &name) {
    uint64 area = SparseFileView(Path(name)).RGDOffset() * 512;
    std::vector<std::pair<uint64, uint64>> past;
    for (const auto &w : writes_) {
      if (w.first == 0 || w.first >= area) {
        past.push_back(w);
      }
    }
    return past;
  }
  // Table writes among the recorded writes: (first table, tables, redundant).
  struct TableWrite {
    uint32 first, count;
    bool redundant;
    bool operator==(const TableWrite &o) const {
      return first == o.first && count == o.count && redundant == o.redundant;
    }
  };
  std::vector<TableWrite> TableWrites(const std::string &name) {
    SparseFileView v(Path(name));
    std::vector<TableWrite> out;
    for (auto [off, bytes] : writes_) {
      uint64 sector = off / 512;
      for (bool r : {false, true}) {
        for (uint32 d = 0; d < 4; d++) {
          if (v.GDE(d, r) == sector && bytes % 2048 == 0) {
            out.push_back({d, (uint32)(bytes / 2048), r});
          }
        }
      }
    }
    return out;
  }
};
std::vector<std::pair<uint64, uint64>> SparsePolicyTest::writes_;

TEST_F(SparsePolicyTest, EveryPolicyLeavesTheSameFile) {
  std::vector<uint8> first;
  for (const PolicyCase &c : kPolicies) {
    SCOPED_TRACE(c.name);
    model_.clear();
    diskLibMiscOptions.gtWritePolicy = c.policy;
    diskLibMiscOptions.rgtWritePolicy = c.policy;
    std::string name = std::string(c.name) + ".dsk";
    Make(name, Spec(4 * 4096, 8));  // 4 tables of 512 entries
    DiskHandle h = Open(name);
    const uint64 starts[] = {3, 4100, 4101, 9000, 12300, 20, 8200, 16000, 4096 * 3 + 7};
    uint32 seed = 1;
    for (uint64 s : starts) {
      Write(h, s, 9, seed++);
      DiskLib_Periodic();
    }
    ExpectModel(h, 4 * 4096);
    ASSERT_EQ(DiskLib_Close(h), 0u);
    std::vector<uint8> bytes = sparseTest::ReadFileBytes(Path(name));
    // The descriptor area holds the content id each run draws anew.
    std::fill(bytes.begin() + 512, bytes.begin() + (1 + sparseTest::kDiskDescSectors) * 512, 0);
    if (first.empty()) {
      first = bytes;
    } else {
      ASSERT_EQ(bytes.size(), first.size());
      EXPECT_TRUE(bytes == first);
    }
  }
}

// Writes one sector into a new grain of table d (a change to table d). A
// request with a callback completes inside the call with the built-in
// managers and, unlike one without, does not wait on the disk (which would
// flush deferred tables).
void ChangeTable(DiskHandle h, uint32 d, uint32 k) {
  std::vector<uint8> b(512, 0x5A);
  Done done;
  (void)DiskLib_Write(h, d * 4096 + k * 8, 1, b.data(), OnDone, &done);
  ASSERT_EQ(done.calls, 1);
  ASSERT_EQ(done.err, 0u);
}

TEST_F(SparsePolicyTest, NChangesWritesEveryDirtyTableAtTheFifthChange) {
  DiskHandle h = OpenObserved("n.dsk", DISKLIB_WRITE_METADATA_ON_N_CHANGES);
  for (uint32 i = 0; i < 4; i++) {
    ChangeTable(h, i % 2, i);
  }
  EXPECT_TRUE(TableWrites("n.dsk").empty());
  ChangeTable(h, 2, 0);
  std::vector<TableWrite> want = {{0, 3, false}, {0, 3, true}};
  EXPECT_TRUE(TableWrites("n.dsk") == want);
  CloseObserved(h);
}

TEST_F(SparsePolicyTest, GTChangeWritesTheLastTableWhenAnotherIsTouched) {
  DiskHandle h = OpenObserved("g.dsk", DISKLIB_WRITE_METADATA_ON_GT_CHANGE);
  ChangeTable(h, 1, 0);
  ChangeTable(h, 1, 1);
  EXPECT_TRUE(TableWrites("g.dsk").empty());
  ChangeTable(h, 3, 0);
  std::vector<TableWrite> want = {{1, 1, false}, {1, 1, true}};
  EXPECT_TRUE(TableWrites("g.dsk") == want);
  // Table 3 stays dirty until a flush.
  writes_.clear();
  ASSERT_EQ(DiskLib_Wait(h), 0u);
  want = {{3, 1, false}, {3, 1, true}};
  EXPECT_TRUE(TableWrites("g.dsk") == want);
  CloseObserved(h);
}

TEST_F(SparsePolicyTest, EveryChangeWritesDataThenPrimaryThenRedundantAndWaitOnlyWaits) {
  DiskHandle h = OpenObserved("e.dsk", DISKLIB_WRITE_METADATA_ON_EVERY_CHANGE);
  uint64 eof = SparseFileView(Path("e.dsk")).Sectors();
  ChangeTable(h, 2, 5);
  std::vector<TableWrite> want = {{2, 1, false}, {2, 1, true}};
  EXPECT_TRUE(TableWrites("e.dsk") == want);
  // The grain's data goes before the tables that point at it.
  std::vector<std::pair<uint64, uint64>> past = WritesPastDescriptor("e.dsk");
  ASSERT_EQ(past.size(), 3u);
  EXPECT_EQ(past[0].first, eof * 512);
  writes_.clear();
  ASSERT_EQ(DiskLib_Wait(h), 0u);
  EXPECT_TRUE(writes_.empty());
  CloseObserved(h);
}

// A request without a callback waits on the disk, and a wait writes the
// deferred tables: under every policy such a request has its data, then its
// table, then the redundant copy in the file when it returns, in the order
// of the default policy.
TEST_F(SparsePolicyTest, SynchronousRequestsHaveTheirTablesWrittenUnderEveryPolicy) {
  for (const PolicyCase &c : kPolicies) {
    SCOPED_TRACE(c.name);
    std::string name = std::string(c.name) + ".dsk";
    DiskHandle h = OpenObserved(name, c.policy);
    uint64 eof = SparseFileView(Path(name)).Sectors();
    std::vector<uint8> b(512, 0x5A);
    ASSERT_EQ(DiskLib_Write(h, 2 * 4096 + 5 * 8, 1, b.data(), NULL, NULL), 0u);
    std::vector<TableWrite> want = {{2, 1, false}, {2, 1, true}};
    EXPECT_TRUE(TableWrites(name) == want);
    std::vector<std::pair<uint64, uint64>> past = WritesPastDescriptor(name);
    ASSERT_EQ(past.size(), 3u);
    EXPECT_EQ(past[0].first, eof * 512);
    CloseObserved(h);
  }
}

TEST_F(SparsePolicyTest, FlushWritesRunsOfContiguousTables) {
  DiskHandle h = OpenObserved("f.dsk", DISKLIB_WRITE_METADATA_ON_FLUSH, 10);
  for (uint32 d : {9u, 2u, 4u, 3u}) {
    ChangeTable(h, d, 0);
  }
  writes_.clear();
  ASSERT_EQ(DiskLib_Wait(h), 0u);
  SparseFileView v(Path("f.dsk"));
  std::vector<std::pair<uint64, uint64>> want = {{(uint64)v.GDE(2) * 512, 3 * 2048},
                                                 {(uint64)v.GDE(9) * 512, 2048},
                                                 {(uint64)v.GDE(2, true) * 512, 3 * 2048},
                                                 {(uint64)v.GDE(9, true) * 512, 2048}};
  EXPECT_TRUE(writes_ == want);
  CloseObserved(h);
}

TEST_F(SparseDiskIoTest, FailedDeferredTableWriteIsKeptAndLeavesTheFileUnclean) {
  UseFakeManager();
  diskLibMiscOptions.gtWritePolicy = DISKLIB_WRITE_METADATA_ON_FLUSH;
  diskLibMiscOptions.rgtWritePolicy = DISKLIB_WRITE_METADATA_ON_FLUSH;
  Make("d.dsk", {});
  DiskHandle h = Open("d.dsk");
  Write(h, 300, 8, 3);
  SparseExtent *extent = TopExtent(h);
  fakeAIOMgrControl.failWriteNumber = fakeAIOMgrControl.numWrites + 1;  // the GT write
  Bool pending = FALSE;
  DiskLibError err = SparseExtentWaitForIO(extent, &pending);
  EXPECT_NE(err, 0u);
  EXPECT_EQ(extent->metaData->policy.dirtyGTList.numDirtyGTs, 1u);
  // The next Wait retries the table and still reports the failure.
  EXPECT_EQ(SparseExtentWaitForIO(extent, &pending), err);
  EXPECT_EQ(extent->metaData->policy.dirtyGTList.numDirtyGTs, 0u);
  EXPECT_EQ(DiskLib_Close(h), err);
  SparseFileView v(Path("d.dsk"));
  EXPECT_EQ(v.Unclean(), 1);
  EXPECT_EQ(v.GTEOfSector(300, true), v.GTEOfSector(300));
  EXPECT_NE(v.GTEOfSector(300), 0u);
}

TEST_F(SparseDiskIoTest, AllocationPastThe32BitSectorLimitIsRefused) {
  Make("big.dsk", {});
  DiskHandle h = Open("big.dsk");
  SparseExtent *extent = TopExtent(h);
  extent->lastSector = 0x100000000ull - 128;
  std::vector<uint8> b = Pattern(0, 128, 1);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Write(h, 0, 128, b.data(), NULL, NULL)), DISKLIBERR_NOSPACE);
  EXPECT_EQ(GTCacheGetGTE(extent->metaData->gtCache, 0, 0), 0u);
  EXPECT_EQ(extent->lastSector, 0x100000000ull - 128);
  ExpectModel(h, 2048);
  uint64 size = SparseFileView(Path("big.dsk")).Sectors();
  extent->lastSector = size;
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(SparseDiskIoTest, MagicZeroGrainsAreMarkedWithoutData) {
  Make("p.dsk", {});
  DiskHandle h = Open("p.dsk");
  Write(h, 0, 2048, 4);
  DiskContentID parentCID = CIDOf(h);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  Make("c.dsk", ChildSpec(2048, "p.dsk", 0x55, parentCID));
  std::vector<uint8> b = sparseTest::ReadFileBytes(Path("c.dsk"));
  b[4] = 2;     // version 2
  b[8] |= 0x4;  // MAGIC_GTE
  sparseTest::WriteFileBytes(Path("c.dsk"), b);
  uint64 eof = b.size() / 512;
  h = Open("c.dsk");
  Write(h, 128, 3 * 128, 0);  // zeros over three grains
  ExpectModel(h, 2048);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  SparseFileView v(Path("c.dsk"));
  EXPECT_EQ(v.Sectors(), eof);
  for (uint32 t = 1; t <= 3; t++) {
    EXPECT_EQ(v.GTE(0, t), 1u);
  }
}

TEST_F(SparseDiskIoTest, CompressedWritesAppendRecordsAndOnlyTheLastIsRewritten) {
  SparseDiskSpec z;
  z.compress = DISKLIB_COMP_DEFLATE;
  Make("z.dsk", z);
  uint64 eof = SparseFileView(Path("z.dsk")).Sectors();
  DiskHandle h = Open("z.dsk");
  Write(h, 0, 128, 1);
  Write(h, 128 + 10, 4, 2);
  ExpectModel(h, 2048);
  SparseExtent *extent = TopExtent(h);
  uint64 last = extent->lastSector;
  EXPECT_LT(last, eof + 2 * 128);  // records are shorter than grains
  Write(h, 128 + 20, 2, 3);        // the last record: rewritten in place
  EXPECT_EQ(GTCacheGetGTE(extent->metaData->gtCache, 0, 1) + 0u,
            SparseFileView(Path("z.dsk")).GTE(0, 1));
  ExpectModel(h, 2048);
  std::vector<uint8> b = Pattern(5, 1, 9);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Write(h, 5, 1, b.data(), NULL, NULL)), DISKLIBERR_RDONLY);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  SparseFileView v(Path("z.dsk"));
  EXPECT_EQ(v.GTE(0, 0), eof);
  EXPECT_GT(v.GTE(0, 1), eof);
  h = Open("z.dsk");
  ExpectModel(h, 2048);
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(SparseDiskIoTest, RequestsWaitForTableLoadsAndGrainsInFlight) {
  UseFakeManager();
  Make("a.dsk", {});
  DiskHandle h = Open("a.dsk");
  fakeAIOMgrControl.completeLater = TRUE;
  std::vector<uint8> r1(8 * 512, 0xEE);
  std::vector<uint8> w1 = Pattern(300, 128, 5);
  std::vector<uint8> r2(128 * 512, 0xEE);
  Done d1, d2, d3;
  // The read loads the table; the write waits for the load; the second read
  // finds the grain being written and waits for its data.
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Read(h, 300, 8, r1.data(), OnDone, &d1)), DISKLIBERR_ASYNC);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Write(h, 256, 128, w1.data(), OnDone, &d2)),
            DISKLIBERR_ASYNC);
  EXPECT_EQ(d1.calls + d2.calls, 0);
  ASSERT_TRUE(AIOMgr_Wait(TopExtent(h)->aioHandle, NULL, NULL));  // the load
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Read(h, 256, 128, r2.data(), OnDone, &d3)),
            DISKLIBERR_ASYNC);
  ASSERT_EQ(DiskLib_Wait(h), 0u);
  EXPECT_EQ(d1.calls, 1);
  EXPECT_EQ(d2.calls, 1);
  EXPECT_EQ(d3.calls, 1);
  EXPECT_EQ(d1.err | d2.err | d3.err, 0u);
  EXPECT_EQ(r1, std::vector<uint8>(r1.size(), 0));
  EXPECT_EQ(r2, w1);
  fakeAIOMgrControl.completeLater = FALSE;
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(SparseDiskIoTest, FailedTableLoadFailsTheRequestAndIsRetried) {
  UseFakeManager();
  Make("l.dsk", {});
  DiskHandle h = Open("l.dsk");
  Write(h, 0, 8, 3);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  // Without a data cache, which would read its page again on its own.
  diskLibMiscOptions.dataCacheMaxSize = 0;
  h = Open("l.dsk", DISKLIB_OPEN_READ_ONLY);
  fakeAIOMgrControl.failReadNumber = fakeAIOMgrControl.numReads + 1;  // the table load
  std::vector<uint8> r(512);
  EXPECT_NE(DiskLib_Read(h, 0, 1, r.data(), NULL, NULL), 0u);
  EXPECT_FALSE(GTCacheGTIsCached(TopExtent(h)->metaData->gtCache, 0));
  EXPECT_EQ(DiskLib_Read(h, 1, 1, r.data(), NULL, NULL), 0u);
  EXPECT_EQ(r, Pattern(1, 1, 3));
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

}  // namespace

// A request of the chain itself, with a record of its own: it stays valid
// however the handle ends.
struct ChainRequest {
  explicit ChainRequest(uint64 start, uint64 n, uint32 seed, Bool read)
      : buffer(read ? std::vector<uint8>(n * 512, 0xEE) : Pattern(start, n, seed)) {
    IOV_MakeSingleIOV(&iov, &entry, start, n, 512, buffer.data(), read);
    cr.numBytes = iov.numBytes;
    cr.cb = OnDone;
    cr.cbData = &done;
  }
  DiskLibError Issue(DiskHandle h) {
    return DISKLIB_SLOT(ChainInterface, h->hdr, RWv)(h->hdr, &iov, &cr, FALSE);
  }
  std::vector<uint8> buffer;
  VMIOVec iov{};
  struct iovec entry {};
  CompletionRecord cr{};
  Done done;
};

// A child closes while a new grain waits for its parent's data and a
// second write waits for that grain (or, with the child's table not yet
// loaded, while both wait for the table): both are answered, cancelled,
// once; nothing reaches the closed child, and the parent's read that
// completes later touches nothing of it.
TEST_F(SparseDiskIoTest, CloseAnswersRunsWaitingForATableOrAGrainInFlight) {
  UseFakeManager();
  Make("p.dsk", {});
  DiskHandle h = Open("p.dsk");
  Write(h, 0, 256, 4);
  DiskContentID parentCID = CIDOf(h);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  for (bool tableLoaded : {true, false}) {
    SCOPED_TRACE(tableLoaded ? "table loaded" : "table loading");
    Make("c.dsk", ChildSpec(2048, "p.dsk", 0x55, parentCID));
    h = Open("c.dsk");
    if (tableLoaded) {
      (void)Read(h, 1024, 1);
    }
    fakeAIOMgrControl.completeLater = TRUE;
    ChainRequest a(10, 4, 1, FALSE);
    ChainRequest b(20, 4, 2, FALSE);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(a.Issue(h)), DISKLIBERR_ASYNC);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(b.Issue(h)), DISKLIBERR_ASYNC);
    EXPECT_EQ(a.done.calls + b.done.calls, 0);
    ASSERT_EQ(DiskLib_Close(h), 0u);
    fakeAIOMgrControl.completeLater = FALSE;
    EXPECT_EQ(a.done.calls, 1);
    EXPECT_EQ(b.done.calls, 1);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(a.done.err), DISKLIBERR_CANCELLED);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(b.done.err), DISKLIBERR_CANCELLED);
    h = Open("c.dsk");
    EXPECT_EQ(Read(h, 0, 128), Pattern(0, 128, 4));
    ASSERT_EQ(DiskLib_Close(h), 0u);
    ASSERT_EQ(unlink(Path("c.dsk").c_str()), 0);
  }
}

// Writes still in flight when the disk closes finish during the close; the
// tables they change under a deferred policy reach the file before it is
// marked clean.
TEST_F(SparseDiskIoTest, TablesChangedByWritesFinishingDuringCloseAreWritten) {
  UseFakeManager();
  diskLibMiscOptions.gtWritePolicy = DISKLIB_WRITE_METADATA_ON_FLUSH;
  diskLibMiscOptions.rgtWritePolicy = DISKLIB_WRITE_METADATA_ON_FLUSH;
  Make("f.dsk", {});
  DiskHandle h = Open("f.dsk");
  (void)Read(h, 0, 1);  // the table is loaded
  fakeAIOMgrControl.completeLater = TRUE;
  ChainRequest w(300, 8, 6, FALSE);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(w.Issue(h)), DISKLIBERR_ASYNC);
  EXPECT_EQ(w.done.calls, 0);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  fakeAIOMgrControl.completeLater = FALSE;
  EXPECT_EQ(w.done.calls, 1);
  EXPECT_EQ(w.done.err, 0u);
  SparseFileView v(Path("f.dsk"));
  EXPECT_EQ(v.Unclean(), 0);
  EXPECT_NE(v.GTEOfSector(300), 0u);
  EXPECT_EQ(v.GTE(0, 2, true), v.GTE(0, 2));
  h = Open("f.dsk");
  EXPECT_EQ(Read(h, 300, 8), Pattern(300, 8, 6));
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

// The second pass called on its own (as the extent slot allows) for grains
// of a table that is not loaded: the first run loads it, the second waits
// for that load; when the load fails, the first run fails and the second
// loads the table again.
TEST_F(SparseDiskIoTest, SecondPassLoadsATableOrWaitsForItsLoad) {
  UseFakeManager();
  Make("s.dsk", {});
  DiskHandle h = Open("s.dsk");
  Write(h, 0, 8, 7);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  for (bool loadFails : {false, true}) {
    SCOPED_TRACE(loadFails ? "load fails" : "load succeeds");
    h = Open("s.dsk");
    SparseExtent *extent = TopExtent(h);
    ASSERT_FALSE(GTCacheGTIsCached(extent->metaData->gtCache, 0));
    fakeAIOMgrControl.completeLater = TRUE;
    if (loadFails) {
      fakeAIOMgrControl.failReadNumber = fakeAIOMgrControl.numReads + 1;
    }
    ChainRequest a(0, 8, 0, TRUE);
    ChainRequest b(4, 8, 0, TRUE);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(SparseExtentDoRWv(&extent->hdr, NO_PARENT_CHAIN, &a.iov, &a.cr)),
              DISKLIBERR_ASYNC);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(SparseExtentDoRWv(&extent->hdr, NO_PARENT_CHAIN, &b.iov, &b.cr)),
              DISKLIBERR_ASYNC);
    EXPECT_EQ(a.done.calls + b.done.calls, 0);
    while (AIOMgr_Wait(extent->aioHandle, NULL, NULL)) {
    }
    fakeAIOMgrControl.completeLater = FALSE;
    fakeAIOMgrControl.failReadNumber = 0;
    EXPECT_EQ(a.done.calls, 1);
    EXPECT_EQ(b.done.calls, 1);
    if (loadFails) {
      EXPECT_NE(a.done.err, 0u);
    } else {
      EXPECT_EQ(a.done.err, 0u);
      EXPECT_EQ(a.buffer, Pattern(0, 8, 7));
    }
    EXPECT_EQ(b.done.err, 0u);
    std::vector<uint8> want = Pattern(4, 4, 7);
    want.resize(8 * 512, 0);
    EXPECT_EQ(b.buffer, want);
    ASSERT_EQ(DiskLib_Close(h), 0u);
  }
}

// A walk over every entry while a read is loading a table takes that table
// from the file, not from its slot, which holds zeros until the load has
// filled it (here the load fails: the slot stays zero).
TEST_F(SparseDiskIoTest, WalkDuringATableLoadReadsTheTableFromTheFile) {
  UseFakeManager();
  Make("w.dsk", {});
  DiskHandle h = Open("w.dsk");
  Write(h, 3 * 128, 8, 1);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  h = Open("w.dsk");
  fakeAIOMgrControl.completeLater = TRUE;
  fakeAIOMgrControl.failReadNumber = fakeAIOMgrControl.numReads + 1;
  ChainRequest r(0, 8, 0, TRUE);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(r.Issue(h)), DISKLIBERR_ASYNC);
  ASSERT_TRUE(GTCacheGTIsCached(TopExtent(h)->metaData->gtCache, 0));
  BitVector *bv = BitVector_Alloc(16);
  ASSERT_EQ(SparseExtentGetAllocatedSectorChunks(&TopExtent(h)->hdr, 128, bv, NULL), 0u);
  for (uint32 i = 0; i < 16; i++) {
    EXPECT_EQ(BitVector_Test(bv, i), i == 3) << i;
  }
  BitVector_Free(bv);
  ASSERT_EQ(DiskLib_Wait(h), 0u);
  fakeAIOMgrControl.completeLater = FALSE;
  EXPECT_EQ(r.done.calls, 1);
  EXPECT_NE(r.done.err, 0u);
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

// An in-place shrink starts only once every request is done, those that
// the first completions set going as well: a write that waited for its
// table and was still appending its grain keeps it through the cut.
TEST_F(SparseDiskIoTest, ShrinkInPlaceWaitsForWritesThatCompletionsStarted) {
  UseFakeManager();
  Make("k.dsk", {});
  DiskHandle h = Open("k.dsk");
  Write(h, 0, 128, 1);
  Write(h, 128, 128, 2);
  Write(h, 128, 128, 0);  // an allocated grain of zeros
  ASSERT_EQ(DiskLib_Close(h), 0u);
  h = Open("k.dsk");
  SparseExtent *extent = TopExtent(h);
  fakeAIOMgrControl.completeLater = TRUE;
  ChainRequest w(5 * 128, 128, 3, FALSE);  // waits for the table's load
  EXPECT_EQ(DISKLIB_ERROR_TYPE(w.Issue(h)), DISKLIBERR_ASYNC);
  Done shrunk;
  CompletionRecord cr{};
  cr.numBytes = 2048 * 512;
  cr.cb = OnDone;
  cr.cbData = &shrunk;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(SparseExtentShrink(&extent->hdr, &cr, NULL, FALSE, SHRINK_IN_PLACE)),
            DISKLIBERR_ASYNC);
  fakeAIOMgrControl.completeLater = FALSE;
  ASSERT_EQ(DiskLib_Wait(h), 0u);
  EXPECT_EQ(shrunk.calls, 1);
  EXPECT_EQ(shrunk.err, 0u);
  EXPECT_EQ(w.done.calls, 1);
  EXPECT_EQ(w.done.err, 0u);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  h = Open("k.dsk");
  EXPECT_EQ(Read(h, 0, 128), Pattern(0, 128, 1));
  EXPECT_EQ(Read(h, 128, 128), Pattern(128, 128, 0));
  EXPECT_EQ(Read(h, 5 * 128, 128), Pattern(5 * 128, 128, 3));
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

namespace {

// Grain tables of 512 entries over grains of 8 sectors: a table maps 4096
// sectors and takes 2048 bytes, so a read of 64 KiB holds 32 tables.
constexpr uint64 kTableSpan = 4096;
constexpr uint32 kTablesPerRead = 32;

// The reads the fake manager is asked for, in order.
std::vector<std::pair<uint64, uint64>> tableTestReads;
void NoteRead(AIOMgrOpType op, uint64 offset, uint64 numBytes) {
  if (op == OP_READ) {
    tableTestReads.emplace_back(offset, numBytes);
  }
}

class SparseTableReadTest : public SparseDiskIoTest {
 protected:
  void SetUp() override {
    SparseDiskIoTest::SetUp();
    UseFakeManager();
    tableTestReads.clear();
  }
  // A disk of `tables` tables with 8 sectors written in each table of
  // `written`, closed.
  void MakeWritten(const std::string &name, uint32 tables, const std::vector<uint32> &written) {
    Make(name, Spec(tables * kTableSpan, 8));
    DiskHandle h = Open(name);
    for (uint32 gd : written) {
      Write(h, gd * kTableSpan + 16, 8, gd + 1);
    }
    ASSERT_EQ(DiskLib_Close(h), 0u);
  }
  // Opens read only (no check, nothing written) and notes the reads.
  DiskHandle OpenNoting(const std::string &name) {
    DiskHandle h = Open(name, DISKLIB_OPEN_FOLLOW_PARENTS | DISKLIB_OPEN_READ_ONLY);
    tableTestReads.clear();
    fakeAIOMgrControl.observe = NoteRead;
    return h;
  }
  static GTCache *Tables(DiskHandle h) { return TopExtent(h)->metaData->gtCache; }
  static bool Loaded(DiskHandle h, uint32 gd) {
    return GTCacheGTIsCached(Tables(h), gd) && GTCacheIsValid(Tables(h), gd);
  }
  // Every entry of every loaded table is the file's.
  void ExpectLoadedTablesAsInTheFile(DiskHandle h, const std::string &name) {
    SparseFileView v(Path(name));
    for (uint32 gd = 0; gd < Tables(h)->numEntries; gd++) {
      if (!Loaded(h, gd)) {
        continue;
      }
      for (uint32 gt = 0; gt < 512; gt++) {
        ASSERT_EQ(GTCacheGetGTE(Tables(h), gd, gt), v.GTE(gd, gt)) << gd << "," << gt;
      }
    }
  }
  uint64 TableAt(const std::string &name, uint32 gd) const {
    return (uint64)SparseFileView(Path(name)).GDE(gd) * 512;
  }
};

// The first need of a table reads it together with the tables beside it
// that are not loaded, in one read that stays inside the window of 32
// tables holding it; each gets its entries from the file, and a table of
// zeros is released as a load of its own would release it.
TEST_F(SparseTableReadTest, ATableLoadReadsTheTablesBesideItInOneRead) {
  MakeWritten("t.dsk", 40, {3, 5, 31, 35});
  DiskHandle h = OpenNoting("t.dsk");
  EXPECT_EQ(Read(h, 5 * kTableSpan + 16, 8), Pattern(5 * kTableSpan + 16, 8, 6));
  ASSERT_EQ(tableTestReads.size(), 2u);  // the tables, then the data
  EXPECT_EQ(tableTestReads[0], std::make_pair(TableAt("t.dsk", 0), (uint64)kTablesPerRead * 2048));
  for (uint32 gd = 0; gd < 40; gd++) {
    EXPECT_EQ(Loaded(h, gd), gd < kTablesPerRead) << gd;
  }
  EXPECT_EQ(Tables(h)->gCache->table[1], GCACHE_RELEASED);
  EXPECT_NE(Tables(h)->gCache->table[3], GCACHE_RELEASED);
  ExpectLoadedTablesAsInTheFile(h, "t.dsk");

  tableTestReads.clear();
  EXPECT_EQ(Read(h, 35 * kTableSpan + 16, 8), Pattern(35 * kTableSpan + 16, 8, 36));
  ASSERT_EQ(tableTestReads.size(), 2u);
  EXPECT_EQ(tableTestReads[0], std::make_pair(TableAt("t.dsk", 32), (uint64)8 * 2048));
  ExpectLoadedTablesAsInTheFile(h, "t.dsk");
  for (uint32 gd : {3u, 5u, 31u, 35u}) {
    EXPECT_EQ(Read(h, gd * kTableSpan + 16, 8), Pattern(gd * kTableSpan + 16, 8, gd + 1));
  }
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

// A table that does not follow its neighbour in the file (here tables 20
// and 21 trade places) ends the read of its neighbours and is read alone; a
// loaded table ends it too.
TEST_F(SparseTableReadTest, ATableElsewhereInTheFileOrLoadedEndsTheRead) {
  MakeWritten("m.dsk", 32, {5, 20, 21, 25});
  std::vector<uint8> b = sparseTest::ReadFileBytes(Path("m.dsk"));
  SparseFileView v(Path("m.dsk"));
  for (uint64 dir : {v.GDOffset(), v.RGDOffset()}) {
    uint8 *e20 = &b[dir * 512 + 20 * 4];
    uint8 *e21 = &b[dir * 512 + 21 * 4];
    uint32 t20 = ByteOrder_GetLE32(e20);
    uint32 t21 = ByteOrder_GetLE32(e21);
    std::swap_ranges(&b[t20 * 512ul], &b[t20 * 512ul] + 2048, &b[t21 * 512ul]);
    ByteOrder_PutLE32(e20, t21);
    ByteOrder_PutLE32(e21, t20);
  }
  sparseTest::WriteFileBytes(Path("m.dsk"), b);

  DiskHandle h = OpenNoting("m.dsk");
  EXPECT_EQ(Read(h, 5 * kTableSpan + 16, 8), Pattern(5 * kTableSpan + 16, 8, 6));
  EXPECT_EQ(tableTestReads.at(0), std::make_pair(TableAt("m.dsk", 0), (uint64)20 * 2048));
  for (uint32 gd : {20u, 21u}) {
    tableTestReads.clear();
    EXPECT_EQ(Read(h, gd * kTableSpan + 16, 8), Pattern(gd * kTableSpan + 16, 8, gd + 1));
    EXPECT_EQ(tableTestReads.at(0), std::make_pair(TableAt("m.dsk", gd), (uint64)2048));
  }
  tableTestReads.clear();
  EXPECT_EQ(Read(h, 25 * kTableSpan + 16, 8), Pattern(25 * kTableSpan + 16, 8, 26));
  EXPECT_EQ(tableTestReads.at(0), std::make_pair(TableAt("m.dsk", 22), (uint64)10 * 2048));
  for (uint32 gd = 0; gd < 32; gd++) {
    EXPECT_TRUE(Loaded(h, gd)) << gd;
  }
  ExpectLoadedTablesAsInTheFile(h, "m.dsk");
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

// A read of several tables that fails is no fault of the table a run needs:
// that table is read again alone and its run gets what that read gives; a
// run waiting for another table of the failed read loads it again.
TEST_F(SparseTableReadTest, AFailedReadOfSeveralTablesLeavesEachRunItsOwnTablesOutcome) {
  MakeWritten("f.dsk", 16, {3, 7});
  for (bool everyReadFails : {false, true}) {
    SCOPED_TRACE(everyReadFails ? "every read fails" : "the read of the tables fails");
    DiskHandle h = OpenNoting("f.dsk");
    fakeAIOMgrControl.completeLater = TRUE;
    uint32 faults = fakeAIOMgrControl.numFaults;
    FakeAIOMgr_FailNth(FAKE_AIO_READ, 1, EIO, everyReadFails);
    ChainRequest a(3 * kTableSpan + 16, 8, 0, TRUE);
    ChainRequest b(7 * kTableSpan + 16, 8, 0, TRUE);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(a.Issue(h)), DISKLIBERR_ASYNC);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(b.Issue(h)), DISKLIBERR_ASYNC);
    EXPECT_EQ(tableTestReads.size(), 1u);  // b waits for the read a started
    while (AIOMgr_Wait(TopExtent(h)->aioHandle, NULL, NULL)) {
    }
    fakeAIOMgrControl.completeLater = FALSE;
    FakeAIOMgr_FailNth(FAKE_AIO_READ, 0, 0, FALSE);
    EXPECT_EQ(a.done.calls, 1);
    EXPECT_EQ(b.done.calls, 1);
    if (everyReadFails) {
      EXPECT_NE(a.done.err, 0u);
      EXPECT_NE(b.done.err, 0u);
      for (uint32 gd = 0; gd < 16; gd++) {
        EXPECT_FALSE(GTCacheGTIsCached(Tables(h), gd)) << gd;
      }
    } else {
      EXPECT_EQ(fakeAIOMgrControl.numFaults, faults + 1);
      EXPECT_EQ(a.done.err, 0u);
      EXPECT_EQ(b.done.err, 0u);
      EXPECT_EQ(a.buffer, Pattern(3 * kTableSpan + 16, 8, 4));
      EXPECT_EQ(b.buffer, Pattern(7 * kTableSpan + 16, 8, 8));
    }
    ExpectLoadedTablesAsInTheFile(h, "f.dsk");
    EXPECT_EQ(Read(h, 3 * kTableSpan + 16, 8), Pattern(3 * kTableSpan + 16, 8, 4));
    EXPECT_EQ(Read(h, 7 * kTableSpan + 16, 8), Pattern(7 * kTableSpan + 16, 8, 8));
    ASSERT_EQ(DiskLib_Close(h), 0u);
  }
}

// A file cut short after it was opened: the read of the tables runs past
// its end; a table still inside the file loads, and one past the end fails
// with the end-of-file error a read of that table alone gives.
TEST_F(SparseTableReadTest, TablesCutOffTheFileFailAsTheirOwnReadWould) {
  Make("e.dsk", Spec(16 * kTableSpan, 8));
  DiskHandle h = OpenNoting("e.dsk");
  sparseTest::TruncateTo(Path("e.dsk"), TableAt("e.dsk", 10) + 1024);
  EXPECT_EQ(Read(h, 2 * kTableSpan, 8), std::vector<uint8>(8 * 512, 0));
  for (uint32 gd = 0; gd < 16; gd++) {
    EXPECT_EQ(GTCacheGTIsCached(Tables(h), gd), gd == 2) << gd;
  }
  std::vector<uint8> r(512);
  EXPECT_EQ(DiskLib_Read(h, 12 * kTableSpan, 1, r.data(), NULL, NULL),
            DiskLib_MakeErrorFromAIOMgr((AIOMgrError)AIOERR_READ_ERROR_EOF));
  EXPECT_FALSE(GTCacheGTIsCached(Tables(h), 12));
  EXPECT_EQ(tableTestReads.back(), std::make_pair(TableAt("e.dsk", 12), (uint64)2048));
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

// A read that misses the read cache fills the read cache with the block
// around it, read from below, while a write into the read cache is in
// flight in the same block. The steps run in the order a case gives: 'R'
// issues the read, 'W' the write, 'r' and 'p' run the completions held on
// the read cache's and the parent's file, 'f' makes the next write fail,
// and the end runs everything left. Whatever the order, the write's data
// stays and the rest of the block comes from below; both requests succeed.
struct FillRaceCase {
  const char *name;
  uint64 grainSize;  // of the read cache
  uint64 readStart, readLen;
  uint64 writeStart, writeLen;
  const char *steps;
  bool noTable = false;  // the read cache has no grain table yet
};

TEST_F(SparseDiskIoTest, ReadCacheFillNeverOverwritesAWriteInFlight) {
  const FillRaceCase cases[] = {
      // The fill finds the write allocating the grain: it waits for it and
      // must then leave the grain alone.
      {"write allocating the grain", 128, 100, 2, 10, 4, "RW"},
      {"write allocating one small grain of the block", 16, 100, 2, 20, 4, "RW"},
      {"write elsewhere in a grain larger than the block", 256, 10, 2, 200, 4, "RW"},
      // The write finds the fill allocating the grain: it waits and wins.
      {"fill allocating the grain", 128, 100, 2, 10, 4, "RpW"},
      // The fill's write fails: the write that waited for it still lands.
      {"fill failing to write the grain the write waits for", 128, 100, 2, 10, 4, "RfpW"},
      // The write is done before the fill's write starts.
      {"write done before the fill writes", 128, 100, 2, 0, 128, "RWrp"},
      // The fill waits for the table that the write is creating, then for
      // the grain.
      {"write creating the table", 128, 100, 2, 10, 4, "RpWp", true},
  };
  UseFakeManager();
  Make("base.dsk", Spec(2048));
  DiskHandle h = Open("base.dsk");
  Write(h, 0, 2048, 7);
  DiskContentID baseCID = CIDOf(h);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  for (const FillRaceCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::string cache = "rc" + std::to_string(&c - cases) + ".dsk";
    SparseDiskSpec rs = ChildSpec(2048, "base.dsk", 0x99, baseCID);
    rs.grainSize = c.grainSize;
    // Without redundant metadata a table can be missing from the directory.
    diskLibMiscOptions.redundantGrainMetadata = !c.noTable;
    Make(cache, rs);
    if (c.noTable) {
      std::vector<uint8> b = sparseTest::ReadFileBytes(Path(cache));
      ByteOrder_PutLE32(&b.at(SparseFileView(Path(cache)).GDOffset() * 512), 0);
      sparseTest::WriteFileBytes(Path(cache), b);
    }
    DiskHandle rc = Open(cache, DISKLIB_OPEN_FOLLOW_PARENTS | DISKLIB_OPEN_READ_CACHE);
    if (!c.noTable) {
      (void)Read(rc, 1024, 1);  // both links' tables are loaded
    }
    SparseExtent *top = TopExtent(rc);
    Link *below = LinkOf(ChainOf(rc->hdr)->chainLinkList->next->hdr);
    SparseExtent *base = SparseExtentFromObject(below->linkExtentList->hdr);

    fakeAIOMgrControl.completeLater = TRUE;
    std::vector<uint8> r(c.readLen * 512, 0xEE);
    std::vector<uint8> w = Pattern(c.writeStart, c.writeLen, 9);
    Done read, written;
    uint32 faults = fakeAIOMgrControl.numFaults;
    for (const char *step = c.steps; *step != '\0'; step++) {
      switch (*step) {
        case 'R':
          EXPECT_EQ(
              DISKLIB_ERROR_TYPE(DiskLib_Read(rc, c.readStart, c.readLen, r.data(), OnDone, &read)),
              DISKLIBERR_ASYNC);
          break;
        case 'W':
          EXPECT_EQ(DISKLIB_ERROR_TYPE(
                        DiskLib_Write(rc, c.writeStart, c.writeLen, w.data(), OnDone, &written)),
                    DISKLIBERR_ASYNC);
          break;
        case 'r':
          EXPECT_TRUE(AIOMgr_Wait(top->aioHandle, NULL, NULL));
          break;
        case 'p':
          EXPECT_TRUE(AIOMgr_Wait(base->aioHandle, NULL, NULL));
          break;
        case 'f':
          fakeAIOMgrControl.failWriteNumber = fakeAIOMgrControl.numWrites + 1;
          break;
      }
    }
    ASSERT_EQ(DiskLib_Wait(rc), 0u);
    fakeAIOMgrControl.completeLater = FALSE;
    fakeAIOMgrControl.failWriteNumber = 0;
    EXPECT_EQ(fakeAIOMgrControl.numFaults - faults, strchr(c.steps, 'f') != NULL ? 1u : 0u);
    EXPECT_EQ(read.calls, 1);
    EXPECT_EQ(written.calls, 1);
    EXPECT_EQ(read.err | written.err, 0u);
    EXPECT_EQ(r, Pattern(c.readStart, c.readLen, 7));

    model_.clear();
    for (uint64 s = 0; s < 2048; s++) {
      model_[s] = s >= c.writeStart && s < c.writeStart + c.writeLen ? 9 : 7;
    }
    ExpectModel(rc, 2048);
    ASSERT_EQ(DiskLib_Close(rc), 0u);
    diskLibMiscOptions.redundantGrainMetadata = TRUE;
    // The read cache holds the whole block, the written sectors as written.
    SparseFileView v(Path(cache));
    for (uint64 s = 0; s < 128; s += c.grainSize) {
      EXPECT_NE(v.GTEOfSector(s), 0u) << s;
    }
    uint64 grain = v.GTEOfSector(c.writeStart);
    std::vector<uint8> held(v.Sector(grain + c.writeStart % c.grainSize),
                            v.Sector(grain + c.writeStart % c.grainSize) + w.size());
    EXPECT_EQ(held, w);
  }
}

}  // namespace
