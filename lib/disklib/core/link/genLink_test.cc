// Links with generation files: writes raise the numbers of the chunks they
// touch, stale chunks of a child are found and invalidated, and disks too
// large for a generation file are refused. In-memory links, real
// generation files.

#include "chainTestFixture.h"
#include "genFileTestUtil.h"
#include "hostFaults.h"

namespace {

using namespace genFileTest;

class GenLinkTest : public ChainFixture {
 protected:
  // A disk of `sectors` sectors with a new generation file.
  MemDisk &AddGen(const std::string &name, uint64 sectors, DiskContentID cid,
                  DiskContentID parentCID = DISKLIB_NO_PARENT_CID, const std::string &hint = "") {
    MemDisk &d = memStore.Add(name, {sectors}, cid, parentCID, hint);
    d.genFilePath = dir_.File(name.substr(name.rfind('/') + 1) + ".gen");
    EXPECT_EQ(Kind(GenFileCreate(d.genFilePath.c_str())), DISKLIBERR_SUCCESS);
    return d;
  }
  // The numbers stored in a disk's generation file.
  uint16 Number(const std::string &disk, uint32 chunk) {
    std::vector<uint8> b = sparseTest::ReadFileBytes(memStore.disks.at(disk).genFilePath);
    return DirEntry(b, chunk / 512) == 0 ? 0 : GetLE16(b, NumberAt(chunk));
  }
  // A cache disk /d/child over a generation root /d/base.
  void MakeCachePair(uint64 sectors = 4096) {
    AddGen("/d/base", sectors, 0x100);
    AddGen("/d/child", sectors, 0x200, 0x100, "/d/base");
  }
  // The child names its parent's present content id, as a refreshed cache
  // does.
  void FollowBase() { memStore.disks["/d/child"].parentCID = memStore.disks["/d/base"].CID; }
  DiskLibError OpenChain(const char *name, DiskHandle *h,
                         uint32 flags = DISKLIB_OPEN_FOLLOW_PARENTS) {
    *h = NULL;
    return DiskLib_Open(name, flags, NULL, h);
  }
  void WriteAlone(const char *name, uint64 start, uint64 n) {
    DiskHandle h = Open(name, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Kind(Write(h, start, Bytes(n, 0x11))), DISKLIBERR_SUCCESS);
    ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
  }

  testSupport::TempDir dir_;
};

TEST_F(GenLinkTest, WriteRaisesTheNumbersOfEveryChunkItTouches) {
  AddGen("/d/base", 4096, 0x100);
  WriteAlone("/d/base", 100, 201);  // sectors 100 to 300
  EXPECT_EQ(Number("/d/base", 0), 1);
  EXPECT_EQ(Number("/d/base", 1), 1);
  EXPECT_EQ(Number("/d/base", 2), 1);
  EXPECT_EQ(Number("/d/base", 3), 0);
  WriteAlone("/d/base", 4095, 1);  // the last sector
  EXPECT_EQ(Number("/d/base", 31), 1);
  // Each run the link transfers raises its chunks once: sectors 0 to 99
  // are one run (none of them is held yet).
  WriteAlone("/d/base", 0, 100);
  EXPECT_EQ(Number("/d/base", 0), 2);
  EXPECT_EQ(Number("/d/base", 1), 1);
  // The chain reads the numbers back from its generation link.
  DiskHandle h = Open("/d/base", DISKLIB_OPEN_READ_ONLY);
  DiskLibGenChunks chunks{{{0, 0}, {2, 0}, {3, 0}}};
  ASSERT_EQ(Kind(DISKLIB_SLOT(ChainInterface, h->hdr, GetGenNumbers)(h->hdr, &chunks)),
            DISKLIBERR_SUCCESS);
  EXPECT_EQ(chunks.chunks[0].genNum, 2);
  EXPECT_EQ(chunks.chunks[1].genNum, 1);
  EXPECT_EQ(chunks.chunks[2].genNum, 0);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
}

TEST_F(GenLinkTest, NumberWrapsFromTheLargestToZero) {
  AddGen("/d/base", 1024, 0x100);
  SetNumbers(memStore.disks["/d/base"].genFilePath, {{4, 0xFFFF}});
  WriteAlone("/d/base", 4 * 128, 1);
  EXPECT_EQ(Number("/d/base", 4), 0);
}

TEST_F(GenLinkTest, FailedGenerationWriteFailsTheWriteBeforeAnyData) {
  AddGen("/d/base", 1024, 0x100);
  DiskHandle h = Open("/d/base", 0);
  ASSERT_NE(h, nullptr);
  DiskLibError err;
  {
    WritesRefused refused(memStore.disks["/d/base"].genFilePath);
    err = Write(h, 0, Bytes(8, 0x22));
  }
  EXPECT_NE(Kind(err), DISKLIBERR_SUCCESS);
  EXPECT_TRUE(memStore.Extent("/d/base").sectors.empty());
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
}

TEST_F(GenLinkTest, ChildWritesTakeTheParentsNumbersPlusOne) {
  MakeCachePair();
  WriteAlone("/d/base", 5 * 128, 1);
  WriteAlone("/d/base", 5 * 128, 1);
  FollowBase();
  DiskHandle h = Open("/d/child");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(Kind(Write(h, 5 * 128, Bytes(1, 0x33))), DISKLIBERR_SUCCESS);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
  EXPECT_EQ(Number("/d/base", 5), 2);
  EXPECT_EQ(Number("/d/child", 5), 3);
}

TEST_F(GenLinkTest, ParentWrittenSinceTheChildMakesItsChunksStale) {
  MakeCachePair();
  WriteAlone("/d/base", 5 * 128, 1);  // base 1
  FollowBase();
  DiskHandle h = Open("/d/child");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(Kind(Write(h, 5 * 128 + 3, Bytes(2, 0x44))), DISKLIBERR_SUCCESS);  // child 2
  ASSERT_EQ(Kind(Write(h, 9 * 128, Bytes(1, 0x45))), DISKLIBERR_SUCCESS);      // child 1
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
  // Not yet stale: the chain opens.
  h = Open("/d/child");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);

  WriteAlone("/d/base", 5 * 128, 1);  // base 2: not newer than the child's 2
  FollowBase();
  ASSERT_EQ(Kind(OpenChain("/d/child", &h)), DISKLIBERR_SUCCESS);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
  WriteAlone("/d/base", 5 * 128, 1);  // base 3
  FollowBase();
  EXPECT_EQ(Kind(OpenChain("/d/child", &h)), DISKLIBERR_INVCHILDGEN);
  EXPECT_EQ(h, nullptr);

  // Invalidate the stale chunks in the child's cache at once.
  DiskHandle parent = Open("/d/base", 0);
  DiskHandle child = Open("/d/child", 0);
  ASSERT_NE(parent, nullptr);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(Kind(DISKLIB_SLOT(ChainInterface, parent->hdr, CheckOrInvalidateGenCache)(
                parent->hdr, child->hdr, NULL, TRUE)),
            DISKLIBERR_SUCCESS);
  ASSERT_EQ(Kind(DiskLib_Close(child)), DISKLIBERR_SUCCESS);
  ASSERT_EQ(Kind(DiskLib_Close(parent)), DISKLIBERR_SUCCESS);
  MemExtentData &cache = memStore.Extent("/d/child");
  // A file that does not state its chunk size is read in 128-sector chunks.
  EXPECT_EQ(cache.invalidateChunkSize, 128u);
  EXPECT_EQ(cache.invalidatedChunks, std::vector<uint64>{5});
  EXPECT_EQ(cache.sectors.count(5 * 128 + 3), 0u);
  EXPECT_EQ(cache.sectors.count(9 * 128), 1u);
  EXPECT_EQ(Number("/d/child", 5), 0);
  EXPECT_EQ(Number("/d/child", 9), 1);
  ASSERT_EQ(Kind(OpenChain("/d/child", &h)), DISKLIBERR_SUCCESS);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
}

TEST_F(GenLinkTest, ChildTableTheParentLacksIsStaleWhole) {
  MakeCachePair(128 * 600);
  DiskHandle h = Open("/d/child", 0);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(Kind(Write(h, 520 * 128, Bytes(1, 0x55))), DISKLIBERR_SUCCESS);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
  DiskHandle parent = Open("/d/base", 0);
  DiskHandle child = Open("/d/child", 0);
  EXPECT_EQ(Kind(DISKLIB_SLOT(ChainInterface, parent->hdr, CheckOrInvalidateGenCache)(
                parent->hdr, child->hdr, NULL, FALSE)),
            DISKLIBERR_INVCHILDGEN);
  // The library's forwarder invalidates at once.
  EXPECT_EQ(Kind(DiskLib_CheckOrInvalidateGenCache(parent, child, NULL)), DISKLIBERR_SUCCESS);
  ASSERT_EQ(Kind(DiskLib_Close(child)), DISKLIBERR_SUCCESS);
  ASSERT_EQ(Kind(DiskLib_Close(parent)), DISKLIBERR_SUCCESS);
  // Table 1 holds chunks 512 to 1023; the disk ends at chunk 599.
  std::vector<uint64> want;
  for (uint64 c = 512; c < 600; c++) {
    want.push_back(c);
  }
  EXPECT_EQ(memStore.Extent("/d/child").invalidatedChunks, want);
}

/*
 * Disks too large for a generation file.
 */
constexpr uint64 kLargest = uint64(1) << 26;

// The largest disk whose every chunk has a place, and one sector more.
struct SizeCase {
  uint64 sectors;
  DiskLibErrorType expected;
};
constexpr SizeCase kSizeCases[] = {{kLargest, DISKLIBERR_SUCCESS},
                                   {kLargest + 1, DISKLIBERR_GENFILE}};

TEST_F(GenLinkTest, DiskBeyondTheLargestGenerationFileIsRefused) {
  for (const SizeCase &c : kSizeCases) {
    memStore.Reset();
    AddGen("/d/big", c.sectors, 0x100);
    DiskHandle h = NULL;
    EXPECT_EQ(Kind(OpenChain("/d/big", &h, 0)), c.expected) << c.sectors;
    if (h != NULL) {
      // The last sector's chunk has its place.
      EXPECT_EQ(Kind(Write(h, c.sectors - 1, Bytes(1, 0x66))), DISKLIBERR_SUCCESS);
      ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
      EXPECT_EQ(Number("/d/big", 524287), 1);
    }
    std::remove(memStore.disks["/d/big"].genFilePath.c_str());
  }
}

TEST_F(GenLinkTest, MakingALargeDiskGenerationAwareIsRefused) {
  for (const SizeCase &c : kSizeCases) {
    memStore.Reset();
    std::string name = dir_.File("disk");
    memStore.Add(name, {c.sectors}, 0x100);
    EXPECT_EQ(Kind(DiskLinkEnsureGenAware(name.c_str(), 0, NULL)), c.expected) << c.sectors;
    std::string gen = dir_.File("disk-gen");
    bool made = c.expected == DISKLIBERR_SUCCESS;
    // Stored by its name alone: it is found beside the descriptor.
    EXPECT_EQ(memStore.disks[name].genFilePath, made ? "disk-gen" : "");
    EXPECT_EQ(sparseTest::ReadFileBytes(gen).size(), made ? kFileSize : 0u);
    std::remove(gen.c_str());
  }
}

TEST_F(GenLinkTest, ThirdGenerationLinkOfAChainFailsTheOpen) {
  AddGen("/d/base", 1024, 0x100);
  AddGen("/d/child", 1024, 0x200, 0x100, "/d/base");
  AddGen("/d/top", 1024, 0x300, 0x200, "/d/child");
  DiskHandle h = NULL;
  EXPECT_EQ(Kind(OpenChain("/d/top", &h)), DISKLIBERR_INVGENATTACH);
  EXPECT_EQ(h, nullptr);
  // Two of them are a chain.
  EXPECT_EQ(Kind(OpenChain("/d/child", &h)), DISKLIBERR_SUCCESS);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
}

TEST_F(GenLinkTest, DamagedGenerationFileFailsTheOpen) {
  AddGen("/d/base", 1024, 0x100);
  sparseTest::TruncateTo(memStore.disks["/d/base"].genFilePath, 100);
  DiskHandle h = NULL;
  EXPECT_EQ(Kind(OpenChain("/d/base", &h)), DISKLIBERR_GENFILE);
  EXPECT_EQ(h, nullptr);
}

}  // namespace
