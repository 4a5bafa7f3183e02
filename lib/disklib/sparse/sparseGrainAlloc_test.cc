// Grain and grain table allocation on real files: the order of the writes
// an allocation makes (a writer stopped before any of them leaves a file
// whose entries all point at written grains), what a failed allocation
// leaves behind, new grain tables, and a full file system.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "aioMgrFake.h"
#include "chainInt.h"
#include "diskLibInfo.h"
#include "diskLibMaint.h"
#include "hostFaults.h"
#include "partitionImages.h"
#include "linkInt.h"
#include "sparseCache.h"
#include "sparseDiskTestFixture.h"
#include "sparseExtentIo.h"
#include "smallSparseDisk.h"
#include "sparseTestFiles.h"
#include "testTools.h"

namespace {

using sparseTest::Add;
using sparseTest::AddMaybe;
using sparseTest::ExpectModel;
using sparseTest::ExpectSoundEntries;
using sparseTest::GetLE32;
using sparseTest::GetLE64;
using sparseTest::MakeSparseDisk;
using sparseTest::Model;
using sparseTest::Pattern;
using sparseTest::PutLE;
using sparseTest::ReadFileBytes;
using sparseTest::Req;
using sparseTest::SparseDiskSpec;
using sparseTest::SparseFileView;
using sparseTest::Spec;
using sparseTest::WriteFileBytes;
using RequestDone = Outcome;
constexpr auto OnRequestDone = Record;

class GrainAllocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DiskLib_Init());
    FakeAIOMgr_Reset();
    ASSERT_TRUE(AIOMgr_AddMgr(&gFakeAIOMgr));
    unbuf_ = diskLibMiscOptions.defaultUnbufAioMgr;
    simple_ = diskLibMiscOptions.defaultSimpleAioMgr;
    diskLibMiscOptions.dataCacheMaxSize = 0;
  }
  void TearDown() override {
    while (diskLib.initCount > 0) {
      DiskLib_Exit();
    }
    AIOMgr_Init();
    FakeAIOMgr_Reset();
  }

  // Every file from now on goes through the fake manager, or through the
  // built-in ones again.
  void UseFake(bool fake) {
    diskLibMiscOptions.defaultUnbufAioMgr = fake ? "Fake" : unbuf_;
    diskLibMiscOptions.defaultSimpleAioMgr = fake ? "Fake" : simple_;
  }

  std::string Path(const std::string &name) const { return dir_.File(name.c_str()); }
  void Make(const std::string &name, const SparseDiskSpec &s) {
    MakeSparseDisk(Path(name), name, s);
  }
  DiskHandle Open(const std::string &name) {
    DiskHandle h = NULL;
    EXPECT_EQ(DiskLib_Open(Path(name).c_str(), DISKLIB_OPEN_FOLLOW_PARENTS, NULL, &h), 0u);
    return h;
  }
  // A new compressed disk of 2048 sectors in grains of 128, opened through
  // the fake manager.
  DiskHandle OpenNewCompressed(const std::string &name) {
    SparseDiskSpec spec = Spec(2048, 128);
    spec.compress = DISKLIB_COMP_DEFLATE;
    Make(name, spec);
    UseFake(true);
    return Open(name);
  }
  // Opens a disk whose writer stopped or failed: when the open's check
  // finds what it left (grains or tables that no entry reaches yet), after
  // a repair.
  DiskHandle OpenRepairedIfNeeded(const std::string &name) {
    DiskHandle h = NULL;
    DiskLibError err = DiskLib_Open(Path(name).c_str(), DISKLIB_OPEN_FOLLOW_PARENTS, NULL, &h);
    if (DISKLIB_ERROR_TYPE(err) == DISKLIBERR_NEEDSREPAIR) {
      sparseTest::RepairDisk(Path(name));
      return Open(name);
    }
    EXPECT_EQ(err, 0u);
    return h;
  }
  static DiskLibError Write(DiskHandle h, const Req &r) {
    std::vector<uint8> b = Pattern(r.start, r.n, r.seed);
    return DiskLib_Write(h, r.start, r.n, b.data(), NULL, NULL);
  }
  static std::vector<uint8> Read(DiskHandle h, uint64 start, uint64 n) {
    std::vector<uint8> b(n * 512, 0xEE);
    EXPECT_EQ(DiskLib_Read(h, start, n, b.data(), NULL, NULL), 0u);
    return b;
  }
  static SparseExtent *TopExtent(DiskHandle h) {
    Link *link = LinkOf(ChainOf(h->hdr)->chainLinkList->hdr);
    return SparseExtentFromObject(link->linkExtentList->hdr);
  }
  // Where the open disk's next grain goes: the end of its last grain, short
  // of the place its new grains reserved ahead.
  static uint64 EndOfGrains(DiskHandle h) { return TopExtent(h)->lastSector * 512; }
  testSupport::TempDir dir_;
  const char *unbuf_ = NULL;
  const char *simple_ = NULL;
};

// The writer is stopped just before each write that a run of allocations
// makes in turn (nothing of that write or any later one reaches the file,
// as when the process dies there), or inside it (its first bytes reach the
// file). Reopened, the file's entries all point at written grains of
// their own, everything that completed reads back (also the sectors of a
// compressed grain whose record was being rewritten), and the disk takes
// new grains.
TEST_F(GrainAllocTest, WriterStoppedBeforeOrInsideAnyWriteLeavesASoundFile) {
  diskLibMiscOptions.defaultGTEsPerGT = 16;  // several tables
  struct Kind {
    const char *name;
    DiskLibCompressAlgorithm compress;
    std::vector<Req> work;
    uint64 tear;  // bytes of the write the writer stops inside that reach the file
  } kinds[] = {
      // Grains written over in place keep whole sectors: a sector's write
      // lands whole or not at all.
      {"plain",
       DISKLIB_COMP_NONE,
       {{0, 16, 1}, {40, 4, 2}, {60, 16, 3}, {300, 8, 4}, {4, 4, 5}, {1000, 1, 6}, {36, 4, 7}},
       512},
      // Compressed grains: whole grains, and rewrites of the last record
      // that make it longer and shorter. Their records take a sector each.
      {"compressed",
       DISKLIB_COMP_DEFLATE,
       {{0, 16, 1}, {40, 4, 2}, {44, 4, 3}, {32, 8, 4}, {36, 2, 0}, {300, 16, 4}, {1000, 2, 6}},
       100},
  };
  for (const Kind &k : kinds) {
    SCOPED_TRACE(k.name);
    SparseDiskSpec spec = Spec(2048, 16);
    spec.compress = k.compress;
    std::string pristine = std::string(k.name) + ".orig";
    Make(pristine, spec);
    std::vector<uint8> original = ReadFileBytes(Path(pristine));

    // Count the writes of an undisturbed run, from open to close.
    std::string name = std::string(k.name) + ".dsk";
    WriteFileBytes(Path(name), original);
    UseFake(true);
    FakeAIOMgr_Reset();
    DiskHandle h = Open(name);
    for (const Req &r : k.work) {
      ASSERT_EQ(Write(h, r), 0u);
    }
    ASSERT_EQ(DiskLib_Close(h), 0u);
    uint32 total = fakeAIOMgrControl.numWrites;
    ASSERT_GT(total, k.work.size() * 2);

    for (uint32 run = 0; run < 2 * total; run++) {
      uint32 stop = run / 2 + 1;
      uint64 tear = run % 2 == 0 ? 0 : k.tear;
      SCOPED_TRACE("stopped at write " + std::to_string(stop) + " after " + std::to_string(tear) +
                   " bytes of it");
      WriteFileBytes(Path(name), original);
      UseFake(true);
      FakeAIOMgr_Reset();
      fakeAIOMgrControl.crashAtWrite = stop;
      fakeAIOMgrControl.crashTearBytes = tear;
      Model model;
      h = NULL;
      // The open writes too (the unclean mark, the redundant tables): it
      // may be what fails.
      (void)DiskLib_Open(Path(name).c_str(), DISKLIB_OPEN_FOLLOW_PARENTS, NULL, &h);
      for (const Req &r : h != NULL ? k.work : std::vector<Req>()) {
        if (DiskLib_IsSuccess(Write(h, r))) {
          Add(&model, r);
        } else {
          AddMaybe(&model, r);
        }
      }
      if (h != NULL) {
        (void)DiskLib_Close(h);
      }

      UseFake(false);
      ExpectSoundEntries(Path(name), k.compress != DISKLIB_COMP_NONE);
      h = OpenRepairedIfNeeded(name);
      ASSERT_NE(h, nullptr);
      ExpectModel(h, 2048, model);
      Req fresh = {1500, 3, 9};
      ASSERT_EQ(Write(h, fresh), 0u);
      EXPECT_EQ(Read(h, fresh.start, fresh.n), Pattern(fresh.start, fresh.n, fresh.seed));
      ASSERT_EQ(DiskLib_Close(h), 0u);
      ExpectSoundEntries(Path(name), k.compress != DISKLIB_COMP_NONE);
    }
  }
}

// A new grain with nothing below it is reserved and gets only the caller's
// bytes; where the file system reserves nothing, the zeros around them are
// written as well. Both leave the same file, byte for byte, and the same
// data (the content ID aside).
TEST_F(GrainAllocTest, FreshGrainsReservedOrFilledWithZerosGiveTheSameFile) {
  struct Case {
    const char *name;
    uint64 capacity;
    std::vector<Req> work;
  } cases[] = {
      {"inside a grain", 2048, {{40, 8, 1}}},
      {"at a grain's start and end", 2048, {{128, 8, 2}, {250, 6, 3}}},
      {"across grains", 2048, {{120, 16, 4}, {256, 300, 5}}},
      {"a disk that ends inside its last grain", 2000, {{1990, 10, 6}, {1930, 2, 7}}},
      {"into grains already taken", 2048, {{40, 8, 1}, {44, 90, 8}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string pristine = std::string(c.name) + ".orig";
    Make(pristine, Spec(c.capacity, 128));
    std::vector<uint8> original = ReadFileBytes(Path(pristine));
    std::vector<uint8> files[2];
    uint64 written[2];
    for (int zeros = 0; zeros < 2; zeros++) {
      WriteFileBytes(Path("a.dsk"), original);
      UseFake(true);
      FakeAIOMgr_Reset();
      fakeAIOMgrControl.allocateErrno = zeros ? EOPNOTSUPP : 0;
      DiskHandle h = Open("a.dsk");
      for (const Req &r : c.work) {
        ASSERT_EQ(Write(h, r), 0u);
      }
      ASSERT_EQ(DiskLib_Close(h), 0u);
      EXPECT_GT(fakeAIOMgrControl.numAllocates, 0u);
      written[zeros] = fakeAIOMgrControl.numBytesWritten;
      files[zeros] = ReadFileBytes(Path("a.dsk"));
      // The first write gives the disk a new random content ID.
      std::string text(files[zeros].begin(), files[zeros].end());
      size_t cid = text.find("\nCID=");
      ASSERT_NE(cid, std::string::npos);
      std::fill_n(files[zeros].begin() + (ptrdiff_t)cid + 5, 8, '0');
      UseFake(false);
      h = Open("a.dsk");
      Model m;
      for (const Req &r : c.work) {
        Add(&m, r);
      }
      ExpectModel(h, c.capacity, m);
      ASSERT_EQ(DiskLib_Close(h), 0u);
    }
    EXPECT_TRUE(files[0] == files[1]) << "the files differ";
    EXPECT_LT(written[0], written[1]);
  }
}

// New grains reserve the place of several grains at once: the grains that
// follow take it without a reservation of their own, the close cuts what
// is left so that the file ends with its last grain, and a file left by a
// writer stopped with a place reserved opens (writable or not) without a
// repair, its new grains taking that place. Sizes are computed from the
// header: overhead plus whole grains.
TEST_F(GrainAllocTest, GrainsReservedAheadAreCutAtCloseAndTakenOverAfterAStop) {
  const uint64 g = 128;
  const uint64 grainBytes = g * 512;
  Make("a.dsk", Spec(8192, g));
  const uint64 overhead = SparseFileView(Path("a.dsk")).OverHead() * 512;
  Model m;
  std::vector<uint8> stopped;
  {
    testSupport::FileIOHostWatch watch(0);
    DiskHandle h = Open("a.dsk");
    ASSERT_NE(h, nullptr);
    for (uint32 i = 0; i < kSparseReserveAheadGrains; i++) {
      Req r = {i * 2 * g + 5, 3, i + 1};  // every other grain, a few sectors
      ASSERT_EQ(Write(h, r), 0u);
      Add(&m, r);
      EXPECT_EQ(watch.reservations(), 1u) << "grain " << i;
      EXPECT_EQ(ReadFileBytes(Path("a.dsk")).size(),
                overhead + kSparseReserveAheadGrains * grainBytes);
    }
    Req r = {1 * g, 1, 40};  // the next grain needs a new reservation
    ASSERT_EQ(Write(h, r), 0u);
    Add(&m, r);
    EXPECT_EQ(watch.reservations(), 2u);
    EXPECT_EQ(EndOfGrains(h), overhead + (kSparseReserveAheadGrains + 1) * grainBytes);
    stopped = ReadFileBytes(Path("a.dsk"));  // what a kill would leave
    EXPECT_EQ(stopped.size(), overhead + 2 * kSparseReserveAheadGrains * grainBytes);
    ASSERT_EQ(DiskLib_Close(h), 0u);
  }
  SparseFileView closed(Path("a.dsk"));
  EXPECT_EQ(closed.b.size(), overhead + (kSparseReserveAheadGrains + 1) * grainBytes);
  EXPECT_EQ(closed.Unclean(), 0);
  ExpectSoundEntries(Path("a.dsk"), false);

  // The file as the writer left it: marked unclean, 15 unused grains at its
  // end. Both opens go without a repair; the writable one puts its next
  // grain into the reserved place.
  ASSERT_EQ(SparseFileView(Path("a.dsk")).Unclean(), 0);
  WriteFileBytes(Path("a.dsk"), stopped);
  ASSERT_NE(SparseFileView(Path("a.dsk")).Unclean(), 0);
  for (uint32 flags : {(uint32)DISKLIB_OPEN_READ_ONLY, 0u}) {
    SCOPED_TRACE(flags);
    DiskHandle h = NULL;
    ASSERT_EQ(DiskLib_Open(Path("a.dsk").c_str(), flags, NULL, &h), 0u);
    ExpectModel(h, 8192, m);
    if (flags == 0) {
      testSupport::FileIOHostWatch watch(0);
      Req r = {3 * g, 2, 41};
      ASSERT_EQ(Write(h, r), 0u);
      Add(&m, r);
      EXPECT_EQ(watch.reservations(), 0u) << "the place left reserved is taken";
      EXPECT_EQ(SparseFileView(Path("a.dsk")).GTEOfSector(3 * g) * 512,
                overhead + (kSparseReserveAheadGrains + 1) * grainBytes);
    }
    ASSERT_EQ(DiskLib_Close(h), 0u);
  }
  EXPECT_EQ(ReadFileBytes(Path("a.dsk")).size(),
            overhead + (kSparseReserveAheadGrains + 2) * grainBytes);
  ExpectSoundEntries(Path("a.dsk"), false);
  DiskHandle h = Open("a.dsk");
  ExpectModel(h, 8192, m);
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

// What a stopped writer leaves at the end of its file is taken for the place
// reserved ahead only when it can be nothing else: whole grains that nothing
// points at, read as zeros, no more than one reservation, in a file marked
// unclean with nothing else wrong. Otherwise the open asks for a repair,
// which cuts them with the other orphans and leaves a sound file.
TEST_F(GrainAllocTest, OnlyAnUnusedReservedPlaceOpensWithoutARepair) {
  const uint64 g = 128;
  const uint64 grainBytes = g * 512;
  Make("a.dsk", Spec(8192, g));
  const uint64 overhead = SparseFileView(Path("a.dsk")).OverHead() * 512;
  Req written = {2 * g, 8, 1};
  DiskHandle h = Open("a.dsk");
  ASSERT_EQ(Write(h, written), 0u);
  std::vector<uint8> stopped = ReadFileBytes(Path("a.dsk"));
  ASSERT_EQ(DiskLib_Close(h), 0u);
  ASSERT_EQ(stopped.size(), overhead + kSparseReserveAheadGrains * grainBytes);
  ASSERT_NE(stopped[72], 0);  // the unclean mark
  struct Case {
    const char *what;
    std::function<void(std::vector<uint8> &)> change;
    bool needsRepair;
  } cases[] = {
      {"as the writer left it", [](std::vector<uint8> &) {}, false},
      {"one grain more than a reservation",
       [&](std::vector<uint8> &b) { b.resize(b.size() + 2 * grainBytes); }, true},
      {"a byte written in a reserved grain",
       [&](std::vector<uint8> &b) { b[overhead + 9 * grainBytes + 100] = 1; }, true},
      {"marked clean", [](std::vector<uint8> &b) { b[72] = 0; }, true},
      {"an orphan below the reserved place",
       [&](std::vector<uint8> &b) {
         SparseFileView v(Path("a.dsk"));
         for (bool redundant : {false, true}) {
           PutLE(b, (uint64)v.GDE(0, redundant) * 512 + 2 * 4, 0, 4);
         }
       },
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8> b = stopped;
    WriteFileBytes(Path("a.dsk"), b);
    c.change(b);
    WriteFileBytes(Path("a.dsk"), b);
    h = NULL;
    DiskLibError err = DiskLib_Open(Path("a.dsk").c_str(), 0, NULL, &h);
    if (!c.needsRepair) {
      ASSERT_EQ(err, 0u);
    } else {
      ASSERT_EQ(DISKLIB_ERROR_TYPE(err), DISKLIBERR_NEEDSREPAIR);
      sparseTest::RepairDisk(Path("a.dsk"));
      EXPECT_EQ(ReadFileBytes(Path("a.dsk")).size() % grainBytes, overhead % grainBytes);
      h = Open("a.dsk");
    }
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(DiskLib_Close(h), 0u);
    ExpectSoundEntries(Path("a.dsk"), false);
  }
}

// A file that cannot reserve places (the file system or the manager has no
// reservations) is asked once; a reservation that fails for another reason
// (a full file system) is asked again at the next new grain (for the grain
// and its place ahead, then for the grain alone). Both write the zeros
// instead and keep the data.
TEST_F(GrainAllocTest, ReservationsTheFileCannotMakeAreAskedForOnce) {
  struct Case {
    int allocateErrno;
    uint32 wantAllocates;  // for the three new grains
  } cases[] = {{EOPNOTSUPP, 1}, {ENOSYS, 1}, {ENOSPC, 6}};
  std::vector<Req> work = {{40, 8, 1}, {300, 8, 2}, {600, 8, 3}, {44, 8, 4}};
  for (const Case &c : cases) {
    SCOPED_TRACE(strerror(c.allocateErrno));
    UseFake(true);
    Make("a.dsk", Spec(2048, 128));
    FakeAIOMgr_Reset();
    fakeAIOMgrControl.allocateErrno = c.allocateErrno;
    DiskHandle h = Open("a.dsk");
    Model m;
    for (const Req &r : work) {
      ASSERT_EQ(Write(h, r), 0u);
      Add(&m, r);
    }
    EXPECT_EQ(fakeAIOMgrControl.numAllocates, c.wantAllocates);
    ExpectModel(h, 2048, m);
    ASSERT_EQ(DiskLib_Close(h), 0u);
    UseFake(false);
    h = Open("a.dsk");
    ExpectModel(h, 2048, m);
    ASSERT_EQ(DiskLib_Close(h), 0u);
    ASSERT_EQ(unlink(Path("a.dsk").c_str()), 0);
  }
}

// A data append that fails (torn: part of it reached the file) gives its
// place back: the entries and the end of the file are as they were, and the
// next allocation takes the same place.
TEST_F(GrainAllocTest, FailedDataAppendLeavesEntriesAndTheEndOfTheFileAsTheyWere) {
  UseFake(true);
  Make("a.dsk", Spec(2048, 128));
  DiskHandle h = Open("a.dsk");
  ASSERT_EQ(Write(h, {0, 128, 1}), 0u);
  uint64 size = ReadFileBytes(Path("a.dsk")).size();
  SparseExtent *extent = TopExtent(h);
  fakeAIOMgrControl.failWriteNumber = fakeAIOMgrControl.numWrites + 1;  // the grain's data
  fakeAIOMgrControl.failErrno = ENOSPC;
  fakeAIOMgrControl.tearBytes = 3 * 512;
  EXPECT_EQ(Write(h, {256, 128, 2}), DiskLib_MakeErrorFromSystem(ENOSPC));
  EXPECT_EQ(ReadFileBytes(Path("a.dsk")).size(), size);
  EXPECT_EQ(extent->lastSector, size / 512);
  EXPECT_EQ(GTCacheGetGTE(extent->metaData->gtCache, 0, 2), 0u);
  EXPECT_EQ(SparseFileView(Path("a.dsk")).GTEOfSector(256), 0u);
  EXPECT_EQ(Read(h, 256, 128), Pattern(256, 128, 0));
  ASSERT_EQ(Write(h, {256, 128, 3}), 0u);
  EXPECT_EQ(GTCacheGetGTE(extent->metaData->gtCache, 0, 2), size / 512);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  UseFake(false);
  h = Open("a.dsk");
  Model m;
  Add(&m, {0, 128, 1});
  Add(&m, {256, 128, 3});
  ExpectModel(h, 2048, m);
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

// The parent read that fills a new grain of a child fails: so does the
// write, the child is left as it was, and the grain is free for the next
// write.
TEST_F(GrainAllocTest, FailedParentReadFailsTheWriteAndLeavesTheChildAsItWas) {
  Make("p.dsk", Spec(2048, 128));
  DiskHandle parent = Open("p.dsk");
  ASSERT_EQ(Write(parent, {0, 2048, 7}), 0u);
  DiskLibInfo *info = NULL;
  ASSERT_EQ(DiskLib_GetInfo(parent, &info), 0u);
  DiskContentID parentCID = info->CID;
  DiskLib_FreeInfo(info);
  ASSERT_EQ(DiskLib_Close(parent), 0u);
  Make("c.dsk", sparseTest::ChildSpec(2048, "p.dsk", 0x77, parentCID));
  uint64 size = ReadFileBytes(Path("c.dsk")).size();

  UseFake(true);
  DiskHandle h = Open("c.dsk");
  (void)Read(h, 1000, 1);                                             // both tables are loaded now
  fakeAIOMgrControl.failReadNumber = fakeAIOMgrControl.numReads + 1;  // the parent's grain
  EXPECT_EQ(Write(h, {10, 4, 9}), DiskLib_MakeErrorFromSystem(EIO));
  EXPECT_EQ(ReadFileBytes(Path("c.dsk")).size(), size);
  EXPECT_EQ(GTCacheGetGTE(TopExtent(h)->metaData->gtCache, 0, 0), 0u);
  EXPECT_EQ(Read(h, 0, 128), Pattern(0, 128, 7));
  ASSERT_EQ(Write(h, {10, 4, 9}), 0u);
  Model m;
  Add(&m, {0, 128, 7});
  Add(&m, {10, 4, 9});
  ExpectModel(h, 128, m);
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

// Chains of sparse disks on files, each link written with its own data:
// new grains of a link that has links above it (a combine's destination, a
// read cache under an attached child, a link written directly) take the
// rest of the grain from the links below it, never from those above it.
class FillFromBelowTest : public GrainAllocTest {
 protected:
  static constexpr uint64 kCapacity = 2048;

  struct LinkSpec {
    std::string name;
    uint64 grain;
    std::vector<Req> writes;  // through the chain up to this link
  };

  // Makes the links, base first, each a child of the one before, and
  // writes each link's data through its chain.
  void MakeChain(const std::vector<LinkSpec> &links) {
    DiskContentID parentCID = 0;
    for (size_t i = 0; i < links.size(); i++) {
      SparseDiskSpec s = Spec(kCapacity, links[i].grain);
      if (i > 0) {
        s.parentHint = links[i - 1].name;
        s.cid = 0x50 + (uint32)i;
        s.parentCID = parentCID;
      }
      unlink(Path(links[i].name).c_str());
      Make(links[i].name, s);
      DiskHandle h = Open(links[i].name);
      ASSERT_NE(h, nullptr);
      for (const Req &r : links[i].writes) {
        ASSERT_EQ(Write(h, r), 0u);
      }
      DiskLibInfo *info = NULL;
      ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
      parentCID = info->CID;
      DiskLib_FreeInfo(info);
      ASSERT_EQ(DiskLib_Close(h), 0u);
    }
  }

  DiskHandle OpenWith(const std::string &name, uint32 flags) {
    DiskHandle h = NULL;
    EXPECT_EQ(DiskLib_Open(Path(name).c_str(), flags, NULL, &h), 0u) << name;
    return h;
  }

  // Every link opened writable on its own (the one named `readCache` as a
  // read cache) and attached below the next: the top's handle.
  DiskHandle AttachAll(const std::vector<LinkSpec> &links, const std::string &readCache = "") {
    DiskHandle below = NULL;
    for (const LinkSpec &l : links) {
      DiskHandle h = OpenWith(l.name, l.name == readCache ? DISKLIB_OPEN_READ_CACHE : 0);
      if (below != NULL) {
        EXPECT_EQ(DiskLib_Attach(below, h), 0u) << l.name;
      }
      below = h;
    }
    return below;
  }

  // Writes `r` into `link` alone, as a combine or a read-cache fill does,
  // with the chain of `chain`: the write's result.
  static DiskLibError WriteLink(DiskLibObject *link, DiskHandle chain, const Req &r) {
    std::vector<uint8> data = Pattern(r.start, r.n, r.seed);
    VMIOVec *iov = DiskChainBufferIOV(FALSE, r.start, r.n, data.data());
    Outcome done;
    CompletionRecord cr = {};
    cr.numBytes = iov->numBytes;
    cr.cb = Record;
    cr.cbData = &done;
    (void)DISKLIB_SLOT(LinkInterface, link, RWv)(link, chain->hdr, iov, &cr, NULL, FALSE, FALSE);
    IOV_Free(iov);
    DISKLIB_SLOT(ChainInterface, chain->hdr, Wait)(chain->hdr);
    EXPECT_EQ(done.calls, 1);
    return done.calls == 1 ? done.err : DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
  }

  // Expects the grain of the file `name` that holds sector `start` to hold
  // `run` at its place and `fillSeed`'s data (0: zeros) everywhere else,
  // read from the file's bytes.
  void ExpectFileGrain(const std::string &name, uint64 grain, const Req &run, uint32 fillSeed) {
    SparseFileView v(Path(name));
    uint64 first = run.start / grain * grain;
    uint32 gte = v.GTEOfSector(run.start);
    ASSERT_GE(gte, 2u) << name << ": no grain";
    ASSERT_LE(gte + grain, v.Sectors()) << name;
    for (uint64 s = first; s < first + grain; s++) {
      bool inRun = s >= run.start && s < run.start + run.n;
      std::vector<uint8> want = Pattern(s, 1, inRun ? run.seed : fillSeed);
      ASSERT_EQ(memcmp(v.Sector(gte + s - first), want.data(), 512), 0)
          << name << ": sector " << s << " of the grain";
    }
  }
};

// A write into a link below the top (as a combine or a read-cache fill
// makes) of part of a new grain: the rest holds what lies below that link,
// or zeros at the base, and none of the top's data over the same grain.
TEST_F(FillFromBelowTest, PartialGrainOfALowerLinkHoldsWhatLiesBelowIt) {
  struct Case {
    const char *name;
    uint32 link;  // counted from the top
    Req run;
    uint32 fillSeed;
  } cases[] = {
      {"middle link, short write inside the grain", 1, {10, 4, 4}, 1},
      {"middle link, write up to the grain's end", 1, {64, 64, 4}, 1},
      {"middle link, write across two grains", 1, {100, 60, 4}, 1},
      {"base link, nothing below it", 2, {266, 4, 5}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The top holds its own data over every grain the cases write.
    std::vector<LinkSpec> links = {
        {"b.dsk", 128, {{0, 256, 1}}}, {"m.dsk", 128, {}}, {"t.dsk", 128, {{0, 512, 3}}}};
    MakeChain(links);
    DiskHandle h = AttachAll(links);
    ASSERT_NE(h, nullptr);
    ChainLink *node = DiskChainNthLink(ChainOf(h->hdr), c.link);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(WriteLink(node->hdr, h, c.run), 0u);
    // The chain still reads the top's data there.
    EXPECT_EQ(Read(h, c.run.start, c.run.n), Pattern(c.run.start, c.run.n, 3));
    ASSERT_EQ(DiskLib_Close(h), 0u);
    const char *file = c.link == 1 ? "m.dsk" : "b.dsk";
    uint64 last = c.run.start + c.run.n;
    for (uint64 g = c.run.start / 128 * 128; g < last; g += 128) {
      Req part = {std::max(g, c.run.start), std::min(g + 128, last) - std::max(g, c.run.start),
                  c.run.seed};
      // Below the middle link only the base's first two grains hold data.
      ExpectFileGrain(file, 128, part, g < 256 ? c.fillSeed : 0);
    }
  }
}

// A combine into a link with a link below it and one above the combined
// range: the run copied from the source into part of a new grain of the
// destination gets the rest of the grain from the link below the
// destination, not from the link above the range. With the combine into
// the read cache, the destination is also the chain's read cache and is
// written twice.
TEST_F(FillFromBelowTest, CombineFillsNewGrainsOfTheDestinationFromBelowIt) {
  for (bool readCache : {false, true}) {
    SCOPED_TRACE(readCache ? "into the read cache" : "plain");
    // The source's 16-sector grains are copied into the destination's
    // 128-sector ones.
    std::vector<LinkSpec> links = {{"b.dsk", 128, {{0, 256, 1}}},
                                   {"d.dsk", 128, {}},
                                   {"s.dsk", 16, {{10, 4, 2}}},
                                   {"t.dsk", 128, {{0, 256, 3}}}};
    MakeChain(links);
    DiskHandle h = AttachAll(links, readCache ? "d.dsk" : "");
    ASSERT_NE(h, nullptr);
    if (readCache) {
      ASSERT_EQ(DiskLib_CustomReadCacheCombine(h, 1, 2, NULL, NULL, NULL, NULL, NULL, NULL, FALSE),
                0u);
    } else {
      ASSERT_EQ(DiskLib_SyncCombine(h, 1, 2, NULL, NULL), 0u);
    }
    ASSERT_EQ(DiskLib_Close(h), 0u);
    // The source's grain held its run and, around it, the base's data.
    ExpectFileGrain("d.dsk", 128, {10, 4, 2}, 1);
  }
}

// A read cache with 256-sector grains under an attached child: a read
// served by the base fills one 128-sector block of the read cache, half of
// a new grain; the other half holds the base's data, not the child's.
TEST_F(FillFromBelowTest, ReadCacheUnderAChildFillsNewGrainsFromBelowIt) {
  std::vector<LinkSpec> links = {
      {"b.dsk", 128, {{0, 512, 1}}}, {"r.dsk", 256, {}}, {"c.dsk", 128, {{128, 256, 3}}}};
  MakeChain(links);
  DiskHandle cache = OpenWith("r.dsk", DISKLIB_OPEN_FOLLOW_PARENTS | DISKLIB_OPEN_READ_CACHE);
  DiskHandle h = OpenWith("c.dsk", 0);
  ASSERT_NE(cache, nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(DiskLib_Attach(cache, h), 0u);
  EXPECT_EQ(Read(h, 5, 1), Pattern(5, 1, 1));
  EXPECT_EQ(Read(h, 130, 1), Pattern(130, 1, 3));
  ASSERT_EQ(DiskLib_Close(h), 0u);
  ExpectFileGrain("r.dsk", 256, {0, 256, 1}, 1);
}

// A link written with a chain that does not hold it: nothing tells what
// lies below it, so a write into part of a new grain fails and leaves the
// grain free.
TEST_F(FillFromBelowTest, ChainWithoutTheWrittenLinkFailsAPartialGrainWrite) {
  std::vector<LinkSpec> links = {{"b.dsk", 128, {{0, 256, 1}}}, {"m.dsk", 128, {}}};
  MakeChain(links);
  Make("other.dsk", Spec(kCapacity, 128));
  DiskHandle h = Open("m.dsk");
  DiskHandle other = Open("other.dsk");
  ASSERT_NE(h, nullptr);
  ASSERT_NE(other, nullptr);
  DiskLibObject *top = ChainOf(h->hdr)->chainLinkList->hdr;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(WriteLink(top, other, {10, 4, 4})), DISKLIBERR_INVAL);
  EXPECT_EQ(GTCacheGetGTE(TopExtent(h)->metaData->gtCache, 0, 0), 0u);
  ASSERT_EQ(Write(h, {10, 4, 4}), 0u);
  ASSERT_EQ(DiskLib_Close(other), 0u);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  ExpectFileGrain("m.dsk", 128, {10, 4, 4}, 1);
}

// Files whose tables are made on demand: a current-format file without
// redundant tables whose directory entry is 0, and a legacy file whose
// root entry is 0. Both have four tables of 512 entries, table 1 missing.
struct OnDemandFile {
  const char *name;
  bool legacy;
  uint64 grain;
};
const OnDemandFile kOnDemand[] = {{"current.dsk", false, 16}, {"legacy.img", true, 16}};
constexpr uint64 kOnDemandCapacity = 4 * 512 * 16;

// The first sector table 1 maps.
constexpr uint64 kTable1 = 512 * 16;

class OnDemandTableTest : public GrainAllocTest {
 protected:
  void SetUp() override {
    GrainAllocTest::SetUp();
    diskLibMiscOptions.redundantGrainMetadata = FALSE;
  }
  void MakeOnDemand(const OnDemandFile &f) {
    if (f.legacy) {
      std::vector<uint8> b = sparseTest::LegacyExtent(4, 0x13);
      // No grain allocated; no table 1.
      std::fill(b.begin() + 5 * 512, b.end(), 0);
      PutLE(b, 4 * 512 + 4, 0, 4);
      WriteFileBytes(Path(f.name), b);
      return;
    }
    unlink(Path(f.name).c_str());
    Make(f.name, Spec(kOnDemandCapacity, f.grain));
    std::vector<uint8> b = ReadFileBytes(Path(f.name));
    SparseFileView v(Path(f.name));
    PutLE(b, v.GDOffset() * 512 + 4, 0, 4);
    WriteFileBytes(Path(f.name), b);
  }
  // A first write, into table 0: a legacy disk keeps its content id in the
  // header, which the first write of an open updates.
  static constexpr Req kWarmUp = {3, 1, 3};
  void WarmUp(DiskHandle h) { ASSERT_EQ(Write(h, kWarmUp), 0u); }
  // The file's directory entry of table 1.
  uint32 FileGDE1(const OnDemandFile &f) {
    std::vector<uint8> b = ReadFileBytes(Path(f.name));
    return GetLE32(b, (f.legacy ? 4 : SparseFileView(Path(f.name)).GDOffset()) * 512 + 4);
  }
};

// A new table is appended, then the directory is written, then the grain;
// when the table's or the directory's write fails (or the table's write
// comes back short), the write fails with a write error, the directory
// entry stays 0, and the next write creates the table.
TEST_F(OnDemandTableTest, FailedTableOrDirectoryWriteLeavesTheDirectoryAsItWas) {
  struct Failure {
    const char *what;
    uint32 write;  // the write of the allocation that fails: 1 table, 2 directory
    bool shortSuccess;
  } failures[] = {
      {"table write fails", 1, false},
      {"table write comes back short", 1, true},
      {"directory write fails", 2, false},
  };
  for (const OnDemandFile &f : kOnDemand) {
    for (const Failure &fail : failures) {
      SCOPED_TRACE(std::string(f.name) + ": " + fail.what);
      UseFake(false);
      MakeOnDemand(f);
      uint64 size = ReadFileBytes(Path(f.name)).size();
      UseFake(true);
      DiskHandle h = Open(f.name);
      ASSERT_NE(h, nullptr);
      WarmUp(h);
      size = EndOfGrains(h);
      fakeAIOMgrControl.failWriteNumber = fakeAIOMgrControl.numWrites + fail.write;
      fakeAIOMgrControl.shortWriteSucceeds = fail.shortSuccess;
      fakeAIOMgrControl.tearBytes = fail.shortSuccess ? 512 : 0;
      EXPECT_EQ(Write(h, {kTable1 + 5, 3, 4}), DiskLib_MakeErrorFromSystem(EIO));
      SparseExtent *extent = TopExtent(h);
      EXPECT_EQ(GDCacheGetGDE(extent->metaData->gdCache, 1), 0u);
      EXPECT_FALSE(GTCacheGTIsCached(extent->metaData->gtCache, 1));
      EXPECT_EQ(FileGDE1(f), 0u);
      uint64 tableSectors = f.legacy ? 4 : f.grain;
      EXPECT_EQ(EndOfGrains(h), size + (fail.write == 2 ? tableSectors * 512 : 0));
      if (fail.write == 1) {
        EXPECT_EQ(ReadFileBytes(Path(f.name)).size(), size)
            << "a table that was not written is cut off, with the place reserved ahead";
      }
      fakeAIOMgrControl.failWriteNumber = 0;
      ASSERT_EQ(Write(h, {kTable1 + 5, 3, 5}), 0u);
      EXPECT_NE(FileGDE1(f), 0u);
      ASSERT_EQ(DiskLib_Close(h), 0u);
      UseFake(false);
      h = OpenRepairedIfNeeded(f.name);
      ASSERT_NE(h, nullptr);
      Model m;
      Add(&m, kWarmUp);
      Add(&m, {kTable1 + 5, 3, 5});
      ExpectModel(h, kTable1 + 512, m);
      ASSERT_EQ(DiskLib_Close(h), 0u);
    }
  }
}

// Requests that need a table being created wait until the directory that
// reaches it is written: no grain of the table is written before that.
TEST_F(OnDemandTableTest, RequestsWaitForTheDirectoryOfANewTable) {
  static std::vector<uint64> writes;
  for (const OnDemandFile &f : kOnDemand) {
    SCOPED_TRACE(f.name);
    UseFake(false);
    MakeOnDemand(f);
    uint64 end = ReadFileBytes(Path(f.name)).size();
    uint64 gdAt = (f.legacy ? 4 : SparseFileView(Path(f.name)).GDOffset()) * 512;
    UseFake(true);
    DiskHandle h = Open(f.name);
    ASSERT_NE(h, nullptr);
    WarmUp(h);
    end = EndOfGrains(h);
    writes.clear();
    fakeAIOMgrControl.observe = [](AIOMgrOpType op, uint64 offset, uint64) {
      if (op == OP_WRITE) {
        writes.push_back(offset);
      }
    };
    fakeAIOMgrControl.completeLater = TRUE;
    std::vector<uint8> a = Pattern(kTable1, 16, 1);
    std::vector<uint8> b = Pattern(kTable1 + 64, 16, 2);
    struct Done {
      int calls = 0;
      DiskLibError err = 0;
    } da, db;
    auto onDone = [](void *data, DiskLibError err) {
      static_cast<Done *>(data)->calls++;
      static_cast<Done *>(data)->err = err;
    };
    (void)DiskLib_Write(h, kTable1, 16, a.data(), onDone, &da);
    (void)DiskLib_Write(h, kTable1 + 64, 16, b.data(), onDone, &db);
    ASSERT_EQ(DiskLib_Wait(h), 0u);
    fakeAIOMgrControl.completeLater = FALSE;
    fakeAIOMgrControl.observe = NULL;
    EXPECT_EQ(da.calls, 1);
    EXPECT_EQ(db.calls, 1);
    EXPECT_EQ(da.err | db.err, 0u);
    // The table at the old end of the file, then the directory, then the
    // grains after the table.
    ASSERT_GE(writes.size(), 4u);
    EXPECT_EQ(writes[0], end);
    EXPECT_EQ(writes[1], gdAt);
    for (size_t i = 2; i < writes.size(); i++) {
      EXPECT_NE(writes[i], gdAt) << i;
    }
    ASSERT_EQ(DiskLib_Close(h), 0u);
    UseFake(false);
    h = Open(f.name);
    EXPECT_EQ(Read(h, kTable1, 16), a);
    EXPECT_EQ(Read(h, kTable1 + 64, 16), b);
    ASSERT_EQ(DiskLib_Close(h), 0u);
  }
}

// Bytes that do not compress.
std::vector<uint8> Noise(uint64 n, uint32 seed) {
  std::vector<uint8> b(n * 512);
  uint32 x = seed * 2654435761u + 1;
  for (uint8 &c : b) {
    x = x * 1664525u + 1013904223u;
    c = (uint8)(x >> 24);
  }
  return b;
}

// Fills the file system of `dir` up to `room` bytes of free space.
void FillUpTo(const std::string &dir, off_t room) {
  std::string filler = dir + "/filler";
  FILE *f = fopen(filler.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::vector<char> block(4096, 'x');
  while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
  }
  fclose(f);
  off_t size = (off_t)ReadFileBytes(filler).size();
  ASSERT_GT(size, room);
  ASSERT_EQ(truncate(filler.c_str(), size - room), 0);
}

void FreeSpace(const std::string &dir) {
  ASSERT_EQ(unlink((dir + "/filler").c_str()), 0);
}

// Where the file system has room for a new grain but not for the place
// reserved ahead with it, the grain alone is reserved: the write succeeds
// and only the grain's place is written to (the file grows by one grain,
// its zeros not written).
TEST_F(GrainAllocTest, NearlyFullFileSystemReservesTheGrainAlone) {
  testSupport::TmpfsMount fs("4m");
  if (!fs.mounted()) {
    GTEST_SKIP() << fs.whyNot();
  }
  std::string path = fs.path() + "/disk.dsk";
  MakeSparseDisk(path, "disk.dsk", Spec(8192, 128));
  const uint64 grainBytes = 128 * 512;
  const uint64 overhead = SparseFileView(path).OverHead() * 512;
  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), 0u);
  FillUpTo(fs.path(), 3 * grainBytes);
  testSupport::FileIOHostWatch watch(0);
  Req r = {130, 8, 1};
  ASSERT_EQ(Write(h, r), 0u);
  EXPECT_EQ(watch.reservations(), 2u) << "the place ahead, then the grain alone";
  EXPECT_LT(watch.bytesWritten(), grainBytes) << "the grain's zeros are not written";
  EXPECT_EQ(ReadFileBytes(path).size(), overhead + grainBytes);
  Model m;
  Add(&m, r);
  ExpectModel(h, 8192, m);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  FreeSpace(fs.path());
  ExpectSoundEntries(path, false);
}

// A grain append that runs out of space part-way leaves the file ending on
// its last whole grain and every entry as it was; once there is room the
// same disk takes the grain, in the same session and after reopening. The
// rewrite of a compressed disk's last record that needs more space leaves
// the old record whole.
TEST_F(GrainAllocTest, FullFileSystemTakesNewGrainsAgainOnceThereIsRoom) {
  testSupport::TmpfsMount fs("4m");
  if (!fs.mounted()) {
    GTEST_SKIP() << fs.whyNot();
  }
  const off_t kRoom = 16 * 1024;  // a quarter of a grain
  for (DiskLibCompressAlgorithm compress : {DISKLIB_COMP_NONE, DISKLIB_COMP_DEFLATE}) {
    SCOPED_TRACE(compress);
    std::string path = fs.path() + "/disk.dsk";
    SparseDiskSpec spec = Spec(8192, 128);
    spec.compress = compress;
    MakeSparseDisk(path, "disk.dsk", spec);
    DiskHandle h = NULL;
    ASSERT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), 0u);
    std::vector<uint8> first = Pattern(0, 8, 1);  // a short record when compressed
    ASSERT_EQ(DiskLib_Write(h, 0, 8, first.data(), NULL, NULL), 0u);
    // The grains that take the rest of the place the first one reserved
    // ahead: the next new grain needs room of its own.
    const uint64 kRest = (kSparseReserveAheadGrains - 1) * 128;
    std::vector<uint8> rest = Noise(kRest, 3);
    ASSERT_EQ(DiskLib_Write(h, 8192 - kRest, kRest, rest.data(), NULL, NULL), 0u);
    std::vector<uint8> grain = Noise(128, 2);

    for (bool reopen : {false, true}) {
      SCOPED_TRACE(reopen ? "reopened before the space is freed" : "in the same session");
      uint64 size = ReadFileBytes(path).size();
      FillUpTo(fs.path(), kRoom);
      uint64 at = reopen ? 1024 : 512;
      EXPECT_NE(DiskLib_Write(h, at, 128, grain.data(), NULL, NULL), 0u);
      EXPECT_EQ(ReadFileBytes(path).size(), size) << "the partial grain is cut off";
      if (compress != DISKLIB_COMP_NONE) {
        // The last record's rewrite needs more room than it has.
        EXPECT_NE(DiskLib_Write(h, 8, 120, grain.data(), NULL, NULL), 0u);
        EXPECT_EQ(ReadFileBytes(path).size(), size);
      }
      EXPECT_EQ(Read(h, 0, 8), first);
      EXPECT_EQ(Read(h, at, 128), Pattern(at, 128, 0));
      EXPECT_EQ(SparseFileView(path).GTEOfSector(at), 0u);
      if (reopen) {
        ASSERT_EQ(DiskLib_Close(h), 0u);
        FreeSpace(fs.path());
        h = NULL;
        ASSERT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), 0u);
      } else {
        FreeSpace(fs.path());
      }
      ASSERT_EQ(DiskLib_Write(h, at, 128, grain.data(), NULL, NULL), 0u);
      EXPECT_EQ(Read(h, at, 128), grain);
      EXPECT_EQ(Read(h, 0, 8), first);
      EXPECT_EQ(Read(h, 8192 - kRest, kRest), rest);
      if (!reopen) {
        // The close cuts the place this grain reserved ahead: the file then
        // takes no more room than before it filled up.
        ASSERT_EQ(DiskLib_Close(h), 0u);
        ASSERT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), 0u);
      }
    }
    ASSERT_EQ(DiskLib_Close(h), 0u);
    ExpectSoundEntries(path, compress != DISKLIB_COMP_NONE);
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
}

// A reservation that runs out of room part of the way has grown the file
// up to the end of the room when it fails (ext4 keeps what it allocated);
// the grain alone is reserved then. What the failed reservation grew is
// given back, or, where that cut fails, the close cuts it: a write that
// succeeded and a clean close leave the file ending with its last grain,
// and the disk opens without a repair, writable too while the room stays
// short.
TEST_F(GrainAllocTest, ReservationThatRunsOutOfRoomLeavesNothingPastTheLastGrain) {
  const uint64 g = 128;
  const uint64 grainBytes = g * 512;
  const uint64 capacity = 8192;
  struct Case {
    const char *name;
    bool cutFails;
  } cases[] = {{"the failed reservation's growth is cut", false},
               {"that cut fails: the close cuts", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UseFake(true);
    unlink(Path("a.dsk").c_str());
    Make("a.dsk", Spec(capacity, g));
    const uint64 overhead = SparseFileView(Path("a.dsk")).OverHead() * 512;
    FakeAIOMgr_Reset();
    // Room for three grains, less a block the file system takes for itself.
    fakeAIOMgrControl.allocateRoomEnd = overhead + 3 * grainBytes - 4096;
    DiskHandle h = Open("a.dsk");
    ASSERT_NE(h, nullptr);
    if (c.cutFails) {
      FakeAIOMgr_FailNth(FAKE_AIO_TRUNCATE, 1, EIO, FALSE);
    }
    Model m;
    Req first = {5, 8, 1};
    ASSERT_EQ(Write(h, first), 0u);
    Add(&m, first);
    EXPECT_EQ(EndOfGrains(h), overhead + grainBytes);
    EXPECT_EQ(ReadFileBytes(Path("a.dsk")).size(),
              c.cutFails ? fakeAIOMgrControl.allocateRoomEnd : overhead + grainBytes);
    ASSERT_EQ(DiskLib_Close(h), 0u);
    SparseFileView closed(Path("a.dsk"));
    EXPECT_EQ(closed.b.size(), overhead + grainBytes);
    EXPECT_EQ(closed.Unclean(), 0);

    // The room is as short as before.
    h = NULL;
    ASSERT_EQ(DiskLib_Open(Path("a.dsk").c_str(), 0, NULL, &h), 0u);
    ExpectModel(h, capacity, m);
    Req next = {300, 4, 2};
    ASSERT_EQ(Write(h, next), 0u);
    Add(&m, next);
    ASSERT_EQ(DiskLib_Close(h), 0u);
    EXPECT_EQ(ReadFileBytes(Path("a.dsk")).size(), overhead + 2 * grainBytes);

    UseFake(false);
    FakeAIOMgr_Reset();
    sparseTest::ExpectDiskClean(Path("a.dsk"));
    ExpectSoundEntries(Path("a.dsk"), false);
    h = Open("a.dsk");
    ExpectModel(h, capacity, m);
    ASSERT_EQ(DiskLib_Close(h), 0u);
  }
}

// The same on ext4, which keeps what a reservation allocated before it ran
// out of room: a 16 MiB image on a loop device with room for three grains.
TEST_F(GrainAllocTest, NearlyFullExt4ImageKeepsTheDiskClean) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "loop devices and mounts need the super user";
  }
  std::string image = Path("fs.img");
  std::string why = testSupport::MakeFileSystemImage(image, 16 << 20, "ext4");
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
  testSupport::LoopDevice loop(image);
  if (loop.path().empty()) {
    GTEST_SKIP() << loop.whyNot();
  }
  testSupport::FileSystemMount fs(loop.path(), "ext4");
  if (!fs.mounted()) {
    GTEST_SKIP() << fs.whyNot();
  }
  const uint64 grainBytes = 128 * 512;
  const uint64 capacity = 65536;
  std::string path = fs.path() + "/disk.dsk";
  MakeSparseDisk(path, "disk.dsk", Spec(capacity, 128));
  const uint64 overhead = SparseFileView(path).OverHead() * 512;
  FillUpTo(fs.path(), 3 * grainBytes);
  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), 0u);
  Req r = {5, 8, 1};
  ASSERT_EQ(Write(h, r), 0u);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  SparseFileView closed(path);
  EXPECT_EQ(closed.b.size(), overhead + grainBytes);
  EXPECT_EQ(closed.Unclean(), 0);
  // Writable while the file system stays full, and without a repair.
  Model m;
  Add(&m, r);
  h = NULL;
  ASSERT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), 0u);
  ExpectModel(h, capacity, m);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  FreeSpace(fs.path());
  sparseTest::ExpectDiskClean(path);
  ExpectSoundEntries(path, false);
}

// The data write of a new grain fails after part of it reached the file,
// and giving its place back (the cut) fails too. A sector never written
// still reads as zeros: the next new grain that takes the place is written
// whole, zeros included, not only its own sectors. The check finds nothing
// and a reopen reads the same.
TEST_F(GrainAllocTest, TornNewGrainWhoseCutFailsLeavesNothingInTheNextGrain) {
  struct Case {
    const char *name;
    Req torn;  // fails with half of it in the file
    Req next;
  } cases[] = {
      {"part of a grain, then part of another", {1000, 8, 1}, {1930, 4, 2}},
      {"a whole grain, then part of another", {256, 128, 3}, {1930, 4, 2}},
      {"part of a grain, then another part of it", {1000, 8, 1}, {1010, 2, 4}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(Path("a.dsk").c_str());
    Make("a.dsk", Spec(2048, 128));
    UseFake(true);
    FakeAIOMgr_Reset();
    DiskHandle h = Open("a.dsk");
    ASSERT_NE(h, nullptr);
    // The first write also gives the disk its new content ID.
    Req first = {0, 128, 9};
    ASSERT_EQ(Write(h, first), 0u);
    FakeAIOMgr_FailNth(FAKE_AIO_WRITE, 1, EIO, FALSE);  // the grain's data
    fakeAIOMgrControl.tearBytes = c.torn.n * 512 / 2;
    FakeAIOMgr_FailNth(FAKE_AIO_TRUNCATE, 1, EIO, FALSE);  // its cut
    EXPECT_EQ(Write(h, c.torn), DiskLib_MakeErrorFromSystem(EIO));
    EXPECT_EQ(fakeAIOMgrControl.numFaults, 2u);
    ASSERT_EQ(Write(h, c.next), 0u);
    Model m;
    Add(&m, first);
    Add(&m, c.next);
    ExpectModel(h, 2048, m);
    ASSERT_EQ(DiskLib_Close(h), 0u);
    UseFake(false);
    FakeAIOMgr_Reset();
    sparseTest::ExpectDiskClean(Path("a.dsk"));
    ExpectSoundEntries(Path("a.dsk"), false);
    h = Open("a.dsk");
    ExpectModel(h, 2048, m);
    ASSERT_EQ(DiskLib_Close(h), 0u);
  }
}

}  // namespace

namespace {

// One request of a run: a write of Pattern(start, n, seed), or a read
// (seed 0) of n sectors.
struct Op {
  uint64 start, n;
  uint32 seed;
};

// A run of requests issued one after another without waiting, so that they
// meet each other at the request path's suspension points.
struct SuspensionCase {
  const char *name;
  const char *file;
  bool later;  // completions in Wait rather than inside the call
  uint64 capacity;
  std::vector<Op> ops;
};

// What became of one request: what the call returned, what its callback
// received, and its data.
struct RequestOutcome {
  DiskLibError returned = 0;
  RequestDone done;
  std::vector<uint8> buf;
};

class SuspensionPointTest : public OnDemandTableTest {
 protected:
  void SetUp() override {
    OnDemandTableTest::SetUp();
    diskLibMiscOptions.defaultGTEsPerGT = 16;  // tables of 256 sectors
  }

  // Makes the case's disk (and, for the child, its parent) with the
  // built-in managers; `*model` learns what it holds.
  void MakeDisk(const SuspensionCase &c, Model *model) {
    UseFake(false);
    *model = Model();
    std::string name = c.file;
    unlink(Path(name).c_str());
    if (name == "child.dsk") {
      unlink(Path("parent.dsk").c_str());
      Make("parent.dsk", Spec(c.capacity, 128));
      DiskHandle p = Open("parent.dsk");
      ASSERT_EQ(Write(p, {0, c.capacity, 7}), 0u);
      DiskLibInfo *info = NULL;
      ASSERT_EQ(DiskLib_GetInfo(p, &info), 0u);
      DiskContentID cid = info->CID;
      DiskLib_FreeInfo(info);
      ASSERT_EQ(DiskLib_Close(p), 0u);
      Make(name, sparseTest::ChildSpec(c.capacity, "parent.dsk", 0x77, cid));
      Add(model, {0, c.capacity, 7});
    } else if (name == "compressed.dsk") {
      SparseDiskSpec spec = Spec(c.capacity, 128);
      spec.compress = DISKLIB_COMP_DEFLATE;
      Make(name, spec);
    } else if (name == "base.dsk") {
      Make(name, Spec(c.capacity, 16));
    } else {
      for (const OnDemandFile &f : kOnDemand) {
        if (name == f.name) {
          MakeOnDemand(f);
        }
      }
    }
  }

  // Opens the disk through the fake (armed by `arm` after the open), runs
  // the case's requests and closes it. `*model` learns what the disk may
  // hold afterwards; reads that succeeded must hold what the disk may have
  // held when they were issued. TRUE when every request and the close
  // succeeded.
  bool Run(const SuspensionCase &c, const std::function<void()> &arm, Model *model) {
    UseFake(true);
    FakeAIOMgr_Reset();
    DiskHandle h = Open(c.file);
    if (h == NULL) {
      return false;
    }
    arm();
    fakeAIOMgrControl.completeLater = c.later;
    std::vector<RequestOutcome> outcomes(c.ops.size());
    std::vector<Model> seen(c.ops.size());
    Model ever = *model;
    for (size_t i = 0; i < c.ops.size(); i++) {
      const Op &op = c.ops[i];
      RequestOutcome &o = outcomes[i];
      if (op.seed == 0) {
        seen[i] = ever;
        o.buf.assign(op.n * 512, 0xEE);
        o.returned = DiskLib_Read(h, op.start, op.n, o.buf.data(), OnRequestDone, &o.done);
      } else {
        AddMaybe(&ever, {op.start, op.n, op.seed});
        o.buf = Pattern(op.start, op.n, op.seed);
        o.returned = DiskLib_Write(h, op.start, op.n, o.buf.data(), OnRequestDone, &o.done);
      }
    }
    for (int round = 0; round < 100; round++) {
      bool done = true;
      for (const RequestOutcome &o : outcomes) {
        done = done && (o.done.calls > 0 || DISKLIB_ERROR_TYPE(o.returned) != DISKLIBERR_ASYNC);
      }
      if (done) {
        break;
      }
      EXPECT_EQ(DiskLib_Wait(h), 0u);
    }
    fakeAIOMgrControl.completeLater = FALSE;
    bool ok = true;
    for (size_t i = 0; i < c.ops.size(); i++) {
      SCOPED_TRACE("request " + std::to_string(i));
      const Op &op = c.ops[i];
      const RequestOutcome &o = outcomes[i];
      bool async = DISKLIB_ERROR_TYPE(o.returned) == DISKLIBERR_ASYNC;
      // Exactly one answer: the callback of a request handed on, or the
      // result of one refused at once.
      EXPECT_EQ(o.done.calls, async ? 1 : 0);
      DiskLibError err = async ? o.done.err : o.returned;
      ok = ok && DiskLib_IsSuccess(err);
      if (op.seed == 0) {
        if (DiskLib_IsSuccess(err)) {
          for (uint64 s = 0; s < op.n; s++) {
            auto it = seen[i].find(op.start + s);
            std::set<uint32> allowed = it == seen[i].end() ? std::set<uint32>{0} : it->second;
            bool found = false;
            for (uint32 seed : allowed) {
              found =
                  found || memcmp(&o.buf[s * 512], Pattern(op.start + s, 1, seed).data(), 512) == 0;
            }
            EXPECT_TRUE(found) << "sector " << op.start + s;
          }
        }
      } else if (DiskLib_IsSuccess(err)) {
        Add(model, {op.start, op.n, op.seed});
      } else {
        AddMaybe(model, {op.start, op.n, op.seed});
      }
    }
    ok = DiskLib_IsSuccess(DiskLib_Close(h)) && ok;
    return ok;
  }

  // The disk opens with the built-in managers (after a repair where its
  // check asks for one) and holds what `model` allows.
  void ExpectDisk(const SuspensionCase &c, const Model &model) {
    UseFake(false);
    FakeAIOMgr_Reset();
    // (The on-demand files have no redundant tables to look at.)
    if (std::string(c.file).find(".dsk") != std::string::npos &&
        std::string(c.file) != "current.dsk") {
      ExpectSoundEntries(Path(c.file), std::string(c.file) == "compressed.dsk");
    }
    DiskHandle h = OpenRepairedIfNeeded(c.file);
    ASSERT_NE(h, nullptr);
    ExpectModel(h, c.capacity, model);
    ASSERT_EQ(DiskLib_Close(h), 0u);
  }
};

const SuspensionCase kSuspensionCases[] = {
    // Table loads with runs parked on them in the first pass; writes and
    // reads parked on grains being allocated; table writes of allocations.
    {"table loads and busy grains",
     "base.dsk",
     true,
     2048,
     {{300, 8, 0},
      {256, 16, 1},
      {260, 4, 2},
      {256, 16, 0},
      {270, 20, 3},
      {600, 4, 0},
      {600, 4, 4},
      {1000, 1, 5},
      {250, 40, 0}}},
    // A table made on demand, with requests waiting for its directory entry
    // in the second pass.
    {"a new table and its waiters",
     "current.dsk",
     true,
     kTable1 + 512,
     {{3, 1, 6}, {kTable1, 16, 1}, {kTable1 + 64, 16, 2}, {kTable1, 16, 0}, {kTable1 + 4, 2, 3}}},
    {"a new legacy table and its waiters",
     "legacy.img",
     true,
     kTable1 + 512,
     {{3, 1, 6}, {kTable1, 16, 1}, {kTable1 + 64, 16, 2}, {kTable1 + 4, 2, 3}}},
    // New grains of a child filled from its parent: one read of the whole
    // grain, a read of the tail, reads of head and tail, none.
    {"parent reads",
     "child.dsk",
     true,
     1024,
     {{10, 4, 1}, {128, 8, 2}, {300, 40, 3}, {512, 128, 4}, {0, 640, 0}, {20, 4, 5}, {900, 8, 6}}},
    // Compressed grains: appends, and rewrites of the last record shorter
    // and longer than it (the longer one writes its tail first).
    {"compressed rewrites",
     "compressed.dsk",
     false,
     2048,
     {{0, 128, 1}, {128, 8, 2}, {130, 2, 3}, {136, 120, 4}, {128, 128, 0}, {300, 4, 5}}},
};

// The requests of each case, undisturbed, all succeed and leave a sound
// disk. Then the Nth read or write they make fails (alone, or with every
// later one of its kind): every request still gets exactly one answer, the
// failure is reported, what completed reads back, and nothing the requests
// held is leaked (the sanitizer's leak check runs at exit).
TEST_F(SuspensionPointTest, FailureAtEachStepAnswersEveryRequestOnce) {
  for (const SuspensionCase &c : kSuspensionCases) {
    SCOPED_TRACE(c.name);
    Model before;
    MakeDisk(c, &before);
    std::vector<uint8> original = ReadFileBytes(Path(c.file));
    Model model = before;
    uint32 reads0 = 0, writes0 = 0;
    ASSERT_TRUE(Run(
        c,
        [&] {
          reads0 = fakeAIOMgrControl.numReads;
          writes0 = fakeAIOMgrControl.numWrites;
        },
        &model));
    uint32 totals[2] = {fakeAIOMgrControl.numWrites - writes0, fakeAIOMgrControl.numReads - reads0};
    ASSERT_GT(totals[0], c.ops.size() / 2);
    ExpectDisk(c, model);
    if (HasFatalFailure()) {
      return;
    }
    // The ways a request fails, taken in turn: alone, with every later one
    // of its kind, or (writes) as a write that did nothing yet claims
    // success.
    enum Way { ALONE, FROM_THEN_ON, SHORT };
    const char *const kWayNames[] = {" fails", " and later ones fail", " comes back short"};
    for (FakeAIOMgrOp kind : {FAKE_AIO_WRITE, FAKE_AIO_READ}) {
      for (uint32 n = 1; n <= totals[kind == FAKE_AIO_WRITE ? 0 : 1]; n++) {
        Way way = (Way)(n % (kind == FAKE_AIO_WRITE ? 3 : 2));
        SCOPED_TRACE(testing::Message()
                     << (kind == FAKE_AIO_WRITE ? "write " : "read ") << n << kWayNames[way]);
        WriteFileBytes(Path(c.file), original);
        model = before;
        bool ok = Run(
            c,
            [&] {
              FakeAIOMgr_FailNth(kind, n, EIO, way == FROM_THEN_ON);
              fakeAIOMgrControl.shortWriteSucceeds = way == SHORT;
            },
            &model);
        uint32 faults = fakeAIOMgrControl.numFaults;
        if (faults == 0) {
          continue;  // this run took fewer requests of the kind
        }
        EXPECT_FALSE(ok) << "a failure was reported as success";
        ExpectDisk(c, model);
        if (HasFatalFailure()) {
          return;
        }
      }
    }
  }
}

// A table that finds no room at the end of the file (entries hold 32-bit
// sectors) fails the write that needs it and the one waiting for it, and
// leaves the directory as it was; once there is room it is made.
TEST_F(OnDemandTableTest, TableWithoutRoomFailsItsRequestsAndTheirWaiters) {
  const OnDemandFile &f = kOnDemand[0];
  MakeOnDemand(f);
  UseFake(true);
  DiskHandle h = Open(f.name);
  ASSERT_NE(h, nullptr);
  WarmUp(h);
  SparseExtent *extent = TopExtent(h);
  uint64 end = extent->lastSector;
  extent->lastSector = 0x100000000ull - f.grain;
  fakeAIOMgrControl.completeLater = TRUE;
  std::vector<uint8> a = Pattern(kTable1, 4, 1);
  std::vector<uint8> b = Pattern(kTable1 + 64, 4, 2);
  RequestOutcome da, db;
  da.returned = DiskLib_Write(h, kTable1, 4, a.data(), OnRequestDone, &da.done);
  db.returned = DiskLib_Write(h, kTable1 + 64, 4, b.data(), OnRequestDone, &db.done);
  ASSERT_EQ(DiskLib_Wait(h), 0u);
  fakeAIOMgrControl.completeLater = FALSE;
  for (const RequestOutcome *o : {&da, &db}) {
    EXPECT_EQ(DISKLIB_ERROR_TYPE(o->returned), DISKLIBERR_ASYNC);
    EXPECT_EQ(o->done.calls, 1);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(o->done.err), DISKLIBERR_NOSPACE);
  }
  EXPECT_EQ(GDCacheGetGDE(extent->metaData->gdCache, 1), 0u);
  EXPECT_FALSE(GTCacheGTIsCached(extent->metaData->gtCache, 1));
  EXPECT_EQ(extent->lastSector, 0x100000000ull - f.grain);
  extent->lastSector = end;
  ASSERT_EQ(Write(h, {kTable1, 4, 3}), 0u);
  EXPECT_NE(FileGDE1(f), 0u);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  UseFake(false);
  h = Open(f.name);
  Model m;
  Add(&m, kWarmUp);
  Add(&m, {kTable1, 4, 3});
  ExpectModel(h, kTable1 + 512, m);
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

// A write into an allocated grain of a compressed disk rewrites its record
// by a read, then a write: an I/O manager that completes later than its
// calls cannot take that, and the write is refused as read-only without a
// change to the disk.
TEST_F(GrainAllocTest, CompressedRewriteThroughAnAsynchronousManagerIsRefused) {
  DiskHandle h = OpenNewCompressed("z.dsk");
  ASSERT_EQ(Write(h, {0, 128, 1}), 0u);
  uint64 size = ReadFileBytes(Path("z.dsk")).size();
  fakeAIOMgrControl.completeLater = TRUE;
  std::vector<uint8> b = Pattern(4, 2, 2);
  RequestOutcome o;
  o.returned = DiskLib_Write(h, 4, 2, b.data(), OnRequestDone, &o.done);
  ASSERT_EQ(DiskLib_Wait(h), 0u);
  fakeAIOMgrControl.completeLater = FALSE;
  EXPECT_EQ(o.done.calls, 1);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(o.done.err), DISKLIBERR_RDONLY);
  EXPECT_EQ(ReadFileBytes(Path("z.dsk")).size(), size);
  Model m;
  Add(&m, {0, 128, 1});
  ExpectModel(h, 2048, m);
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

// Rewrites of the last record of a compressed disk, longer and shorter
// than it, go past the end of the file and come back: under every write
// policy the record keeps its place, both tables in the file point at it
// when the write returns, and the file ends with it, as long as a record
// written over in place would leave it.
TEST_F(GrainAllocTest, CompressedRewriteKeepsTheRecordInItsPlace) {
  for (DiskLibMetaDataWritePolicyType policy :
       {DISKLIB_WRITE_METADATA_ON_EVERY_CHANGE, DISKLIB_WRITE_METADATA_ON_FLUSH}) {
    SCOPED_TRACE(policy);
    diskLibMiscOptions.gtWritePolicy = policy;
    diskLibMiscOptions.rgtWritePolicy = policy;
    DiskHandle h = OpenNewCompressed("z.dsk");
    ASSERT_EQ(Write(h, {0, 128, 1}), 0u);
    std::vector<uint8> grain(128 * 512, 0);
    // Writes into grain 1 (sectors 128 to 255): the first makes it, the
    // others rewrite its record, longer (noise) and shorter (zeros).
    struct Step {
      uint64 at;
      std::vector<uint8> data;
    } steps[] = {{128, Pattern(128, 8, 2)},
                 {136, Pattern(136, 8, 3)},
                 {192, testSupport::Pattern(64 * 512, 5)},
                 {128, std::vector<uint8>(128 * 512, 0)},
                 {200, testSupport::Pattern(20 * 512, 6)},
                 {130, Pattern(130, 2, 4)}};
    uint32 place = 0;
    for (Step &step : steps) {
      SCOPED_TRACE(step.at);
      ASSERT_EQ(DiskLib_Write(h, step.at, step.data.size() / 512, step.data.data(), NULL, NULL),
                0u);
      std::copy(step.data.begin(), step.data.end(), grain.begin() + (step.at - 128) * 512);
      EXPECT_EQ(Read(h, 128, 128), grain);
      SparseFileView v(Path("z.dsk"));
      if (place == 0) {
        place = v.GTEOfSector(128);
      }
      EXPECT_EQ(v.GTEOfSector(128), place);
      EXPECT_EQ(v.GTEOfSector(128, true), place);
      uint32 length = GetLE32(v.b, (uint64)place * 512);
      EXPECT_EQ(v.b.size(), (place + (4 + length + 511) / 512) * 512)
          << "the file ends with the record";
    }
    ASSERT_EQ(DiskLib_Close(h), 0u);
    ExpectSoundEntries(Path("z.dsk"), true);
    sparseTest::ExpectDiskClean(Path("z.dsk"));
    ASSERT_EQ(unlink(Path("z.dsk").c_str()), 0);
  }
}

// Rewriting the last record of a compressed disk where the new, larger
// record would end beyond the last sector that entries can hold fails with
// the no-space error, as a new grain there does, and leaves the old record
// and the end of the file as they were.
TEST_F(GrainAllocTest, CompressedRewriteWithoutRoomIsNoSpace) {
  DiskHandle h = OpenNewCompressed("z.dsk");
  ASSERT_EQ(Write(h, {0, 128, 1}), 0u);
  SparseExtent *extent = TopExtent(h);
  GTCache *gtCache = extent->metaData->gtCache;
  uint32 record = GTCacheGetGTE(gtCache, 0, 0);
  uint64 end = extent->lastSector;
  ASSERT_GT(end, record);
  // The record moves to the last place entries can reach (the file grows
  // sparse to 2 TiB); it compresses well, the noise written over it not.
  uint64 recordSectors = end - record;
  uint64 moved = 0xFFFFFFFFull - recordSectors;
  std::vector<uint8> bytes = ReadFileBytes(Path("z.dsk"));
  {
    std::fstream f(Path("z.dsk"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((std::streamoff)(moved * 512));
    f.write(reinterpret_cast<const char *>(&bytes[record * 512]),
            (std::streamsize)(recordSectors * 512));
    ASSERT_TRUE(f.good());
  }
  GTCacheSetGTE(gtCache, 0, 0, (uint32)moved);
  extent->lastSector = moved + recordSectors;
  std::vector<uint8> noise = testSupport::Pattern(128 * 512, 7);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Write(h, 0, 128, noise.data(), NULL, NULL)),
            DISKLIBERR_NOSPACE);
  EXPECT_EQ(extent->lastSector, moved + recordSectors);
  EXPECT_EQ(GTCacheGetGTE(gtCache, 0, 0), moved);
  Model m;
  Add(&m, {0, 128, 1});
  ExpectModel(h, 2048, m);
  GTCacheSetGTE(gtCache, 0, 0, record);
  extent->lastSector = end;
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

}  // namespace
