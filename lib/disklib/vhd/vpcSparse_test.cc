// Dynamic VHD images opened as disks and as extents.

#include "vpcSparse.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "aioMgrFake.h"
#include "bitvector.h"
#include "diskLibMaint.h"
#include "logCapture.h"
#include "vhdDiskTestFixture.h"

namespace {

using testSupport::LogCapture;
using vhdTest::kBlockBytes;
using vhdTest::kBlockSectors;
using vhdTest::kSector;

constexpr size_t kNodeSize = 40;  // room for the link's node behind the extent

// What the fake I/O manager was asked to read, in order.
std::vector<std::pair<uint64, uint64>> reads;  // byte offset, bytes

void ObserveReads(AIOMgrOpType op, uint64 offset, uint64 numBytes) {
  if (op == OP_READ) {
    reads.emplace_back(offset, numBytes);
  }
}

// A bitmap with every bit set but those of `clear`.
std::vector<uint8> BitmapWithout(std::initializer_list<uint32> clear) {
  std::vector<uint8> bitmap(kSector, 0xFF);
  for (uint32 s : clear) {
    bitmap[s / 8] &= (uint8) ~(0x80 >> (s % 8));
  }
  return bitmap;
}

class VpcSparseTest : public VhdDiskTest {
 protected:
  // Extent reads go through the fake manager, which records them; the
  // disk has no data cache, whose pages would read more, or nothing.
  void UseFakeManager() {
    diskLibMiscOptions.dataCacheMaxSize = 0;
    FakeAIOMgr_Reset();
    ASSERT_TRUE(AIOMgr_AddMgr(&gFakeAIOMgr));
    diskLibMiscOptions.defaultUnbufAioMgr = "Fake";
    fakeAIOMgrControl.observe = ObserveReads;
    reads.clear();
  }

  DiskLibError OpenExtent(const std::string &line, DiskLibObject **extent) {
    return vpcSparseExtentInterface.Open(0, PERM_RW, line.c_str(), dir_.path().c_str(), kNodeSize,
                                         0, 0, NULL, extent);
  }

  // Two blocks: block 0 unallocated, block 1 holding `data` from its
  // sector 0.
  vhdTest::DynamicSpec SecondBlockOnly(const std::vector<uint8> &data) {
    vhdTest::DynamicSpec spec;
    spec.blocks[1].data = data;
    return spec;
  }
};

TEST_F(VpcSparseTest, DynamicImageReadsBlocksAndHoles) {
  std::vector<uint8> data = vhdTest::Pattern(20 * kSector, 4);
  ASSERT_TRUE(vhdTest::WriteDynamic(Path("d.vhd"), SecondBlockOnly(data)));
  ASSERT_EQ(Open("d.vhd"), 0u);
  EXPECT_EQ(Capacity(), 2 * kBlockSectors);
  std::vector<uint8> want(2 * kBlockBytes, 0);
  std::copy(data.begin(), data.end(), want.begin() + kBlockBytes);
  EXPECT_EQ(Read(0, 2 * kBlockSectors), want);
  EXPECT_EQ(DBValue("geometry.cylinders"), "16");  // 8192 / 496
  EXPECT_EQ(DBValue("geometry.heads"), "16");
  EXPECT_EQ(DBValue("geometry.sectors"), "31");
  EXPECT_EQ(DBValue("adapterType"), "buslogic");
}

TEST_F(VpcSparseTest, UnallocatedBlockIssuesNoRead) {
  ASSERT_TRUE(vhdTest::WriteDynamic(Path("d.vhd"), SecondBlockOnly(vhdTest::Pattern(kSector, 5))));
  UseFakeManager();
  ASSERT_EQ(Open("d.vhd"), 0u);
  reads.clear();
  EXPECT_EQ(Read(0, kBlockSectors), std::vector<uint8>(kBlockBytes, 0));
  EXPECT_TRUE(reads.empty());
}

TEST_F(VpcSparseTest, ReadAcrossABlockBoundaryIsSplit) {
  vhdTest::DynamicSpec spec;
  spec.blocks[0].data = vhdTest::Pattern(kBlockBytes, 6);
  spec.blocks[1].data = vhdTest::Pattern(kBlockBytes, 7);
  ASSERT_TRUE(vhdTest::WriteDynamic(Path("d.vhd"), spec));
  UseFakeManager();
  ASSERT_EQ(Open("d.vhd"), 0u);
  reads.clear();
  std::vector<uint8> want(spec.blocks[0].data.end() - 6 * kSector, spec.blocks[0].data.end());
  want.insert(want.end(), spec.blocks[1].data.begin(), spec.blocks[1].data.begin() + 10 * kSector);
  EXPECT_EQ(Read(kBlockSectors - 6, 16), want);
  // Block 0 at sector 4 (after the table), block 1 after it. Block 0's
  // bitmap was read by the open, which reads sector 0 (its geometry check).
  const uint64 b0 = 4, b1 = b0 + 1 + kBlockSectors;
  const std::vector<std::pair<uint64, uint64>> kWant = {
      {(b0 + 1 + kBlockSectors - 6) * kSector, 6 * kSector},
      {b1 * kSector, kSector},
      {(b1 + 1) * kSector, 10 * kSector},
  };
  EXPECT_EQ(reads, kWant);
  // The bitmaps stay loaded.
  reads.clear();
  EXPECT_EQ(Read(kBlockSectors - 6, 16), want);
  EXPECT_EQ(reads.size(), 2u);
}

TEST_F(VpcSparseTest, ClearedBitmapBitReadsAsZeros) {
  vhdTest::DynamicSpec spec;
  spec.blocks[0].data = vhdTest::Pattern(16 * kSector, 8);
  spec.blocks[0].bitmap = BitmapWithout({3, 9, 15});
  ASSERT_TRUE(vhdTest::WriteDynamic(Path("d.vhd"), spec));
  ASSERT_EQ(Open("d.vhd"), 0u);
  std::vector<uint8> want = spec.blocks[0].data;
  for (uint32 s : {3, 9, 15}) {
    std::fill(want.begin() + s * kSector, want.begin() + (s + 1) * kSector, 0);
  }
  EXPECT_EQ(Read(0, 16), want);
  std::vector<uint8> tail(want.begin() + 8 * kSector, want.end());
  EXPECT_EQ(Read(8, 8), tail);
}

void CountDone(void *data, DiskLibError err) {
  auto *results = static_cast<std::vector<DiskLibError> *>(data);
  results->push_back(err);
}

TEST_F(VpcSparseTest, RequestsWaitingForOneBitmapAllGetIt) {
  // Block 1 (the open reads sector 0, so block 0's bitmap would be loaded).
  vhdTest::DynamicSpec spec = SecondBlockOnly(vhdTest::Pattern(8 * kSector, 9));
  spec.blocks[1].bitmap = BitmapWithout({1});
  ASSERT_TRUE(vhdTest::WriteDynamic(Path("d.vhd"), spec));
  UseFakeManager();
  ASSERT_EQ(Open("d.vhd"), 0u);
  fakeAIOMgrControl.completeLater = TRUE;
  reads.clear();
  std::vector<uint8> a(4 * kSector, 0xAA), b(4 * kSector, 0xBB);
  std::vector<DiskLibError> results;
  EXPECT_EQ(
      DISKLIB_ERROR_TYPE(DiskLib_Read(handle_, kBlockSectors, 4, a.data(), CountDone, &results)),
      DISKLIBERR_ASYNC);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(
                DiskLib_Read(handle_, kBlockSectors + 4, 4, b.data(), CountDone, &results)),
            DISKLIBERR_ASYNC);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(DiskLib_Wait(handle_), 0u);
  ASSERT_EQ(results, (std::vector<DiskLibError>{0, 0}));
  std::vector<uint8> want = spec.blocks[1].data;
  std::fill(want.begin() + kSector, want.begin() + 2 * kSector, 0);
  a.insert(a.end(), b.begin(), b.end());
  EXPECT_EQ(a, want);
  // Each asked for the bitmap (block 1, the only one, lies right after the
  // table: its bitmap at sector 4); the second copy was dropped.
  EXPECT_EQ(std::count(reads.begin(), reads.end(), std::make_pair(4 * kSector, kSector)), 2);
}

struct RefusedImage {
  const char *what;
  void (*change)(vhdTest::DynamicSpec *spec);
  const char *reason;
};

const RefusedImage kRefusedImages[] = {
    {"blocks of 1 MiB", [](vhdTest::DynamicSpec *s) { s->blockSize = 1024 * 1024; },
     "Unsupported block table position or block size."},
    {"blocks of 4 MiB", [](vhdTest::DynamicSpec *s) { s->blockSize = 4 * 1024 * 1024; },
     "Unsupported block table position or block size."},
    {"table elsewhere", [](vhdTest::DynamicSpec *s) { s->tableOffset = 2048; },
     "Unsupported block table position or block size."},
    {"table past the end",
     [](vhdTest::DynamicSpec *s) {
       s->blocks.clear();
       s->clumpCount = 0x1000;
       s->fileSectors = 4;
     },
     "Block table beyond the end of the file."},
    {"entry past the end", [](vhdTest::DynamicSpec *s) { s->entryOverrides[1] = 0x00100000; },
     "Block table entry beyond the end of the file."},
    {"entry whose data runs past the end",
     [](vhdTest::DynamicSpec *s) { s->entryOverrides[1] = 4 + 1 + 4096 + 1; },
     "Block table entry beyond the end of the file."},
    {"capacity beyond the table", [](vhdTest::DynamicSpec *s) { s->capacity = 3 * kBlockBytes; },
     "Capacity beyond the block table."},
    // Damaged structures: their checksums do not hold.
    {"stale footer copy checksum", [](vhdTest::DynamicSpec *s) { s->staleCopyChecksum = true; },
     "Footer copy checksum mismatch: the footer copy is damaged."},
    {"stale dynamic header checksum",
     [](vhdTest::DynamicSpec *s) { s->staleHeaderChecksum = true; },
     "Dynamic header checksum mismatch: the dynamic header is damaged."},
    // Blocks that would read metadata or another block's data as their own
    // (block 0 lies at sector 4, right after the table, its footer behind
    // it at sector 4101).
    {"entry into the footer copy", [](vhdTest::DynamicSpec *s) { s->entryOverrides[1] = 0; },
     "Block table entry inside the footer copy, the dynamic header or the table."},
    {"entry into the dynamic header", [](vhdTest::DynamicSpec *s) { s->entryOverrides[1] = 2; },
     "Block table entry inside the footer copy, the dynamic header or the table."},
    {"entry into the table", [](vhdTest::DynamicSpec *s) { s->entryOverrides[1] = 3; },
     "Block table entry inside the footer copy, the dynamic header or the table."},
    {"entry over the footer at the end", [](vhdTest::DynamicSpec *s) { s->entryOverrides[0] = 5; },
     "Block table entry over the footer at the end of the file."},
    {"two entries for one block", [](vhdTest::DynamicSpec *s) { s->entryOverrides[1] = 4; },
     "Block table entries overlap: two blocks share sectors of the file."},
    {"entry inside another block",
     [](vhdTest::DynamicSpec *s) {
       // Block 2 behind block 0; block 1 begins in block 0's data.
       s->clumpCount = 3;
       s->capacity = 3 * kBlockBytes;
       s->blocks[2].data = vhdTest::Pattern(kSector, 11);
       s->entryOverrides[1] = 4 + 1 + 100;
     },
     "Block table entries overlap: two blocks share sectors of the file."},
};

TEST_F(VpcSparseTest, ImagesThisReaderCannotReadAreInvalidDisks) {
  for (const RefusedImage &c : kRefusedImages) {
    SCOPED_TRACE(c.what);
    vhdTest::DynamicSpec spec;
    spec.blocks[0].data = vhdTest::Pattern(kSector, 10);
    c.change(&spec);
    ASSERT_TRUE(vhdTest::WriteDynamic(Path("d.vhd"), spec));
    LogCapture log;
    EXPECT_EQ(DISKLIB_ERROR_TYPE(Open("d.vhd")), DISKLIBERR_INVALIDDISK);
    EXPECT_TRUE(log.Logged(c.reason)) << log.logs();
    EXPECT_TRUE(log.Logged("Failed to open first VPC sparse member."));
  }
}

TEST_F(VpcSparseTest, BlocksApartFromTheMetadataAndEachOtherOpen) {
  // The first block right after the table, the others back to back, the
  // last one right before the footer: each holds its own data.
  vhdTest::DynamicSpec spec;
  spec.clumpCount = 3;
  spec.capacity = 3 * kBlockBytes;
  for (uint32 b : {0u, 2u, 1u}) {
    spec.blocks[b].data = vhdTest::Pattern(kSector, (uint8)(20 + b));
  }
  ASSERT_TRUE(vhdTest::WriteDynamic(Path("d.vd"), spec));
  ASSERT_EQ(Open("d.vd"), 0u);
  for (uint32 b : {0u, 1u, 2u}) {
    EXPECT_EQ(Read(b * kBlockSectors, 1), vhdTest::Pattern(kSector, (uint8)(20 + b)));
  }
}

TEST_F(VpcSparseTest, CapacityIsTheCurrentSize) {
  vhdTest::DynamicSpec spec;
  spec.capacity = kBlockBytes + 8 * kSector;
  spec.originalSize = 2 * kBlockBytes;
  ASSERT_TRUE(vhdTest::WriteDynamic(Path("d.vhd"), spec));
  ASSERT_EQ(Open("d.vhd"), 0u);
  EXPECT_EQ(Capacity(), kBlockSectors + 8);
}

TEST_F(VpcSparseTest, FailedBitmapReadFailsOnlyItsRequest) {
  // Block 1 (the open reads sector 0, so block 0's bitmap would be loaded).
  ASSERT_TRUE(vhdTest::WriteDynamic(Path("d.vhd"), SecondBlockOnly(vhdTest::Pattern(kSector, 11))));
  ASSERT_EQ(Open("d.vhd"), 0u);
  // The image loses its blocks after it was opened.
  ASSERT_EQ(truncate(Path("d.vhd").c_str(), 4 * kSector), 0);
  LogCapture log;
  DiskLibError err = 0;
  EXPECT_TRUE(Read(kBlockSectors, 1, &err).empty());
  EXPECT_EQ(DISKLIB_ERROR_TYPE(err), DISKLIBERR_IOMGR);
  EXPECT_TRUE(log.Logged("DISKLIB-VPCSPARSE: \"" + Path("d.vhd") +
                         "\" : failed to load sector map cache entry 1.\n"))
      << log.logs();
  // Unallocated blocks still read.
  EXPECT_EQ(Read(0, 1), std::vector<uint8>(kSector, 0));
}

TEST_F(VpcSparseTest, WritesAreRefusedReadOnly) {
  ASSERT_TRUE(vhdTest::WriteDynamic(Path("d.vhd"), SecondBlockOnly(vhdTest::Pattern(kSector, 12))));
  ASSERT_EQ(Open("d.vhd", 0), 0u);
  std::vector<uint8> buf(kSector, 0x55);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Write(handle_, 0, 1, buf.data(), NULL, NULL)),
            DISKLIBERR_PERMISSIONS);
  diskLibMiscOptions.ignorePermissions = TRUE;
  for (SectorType sector : {SectorType(0), kBlockSectors}) {
    EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Write(handle_, sector, 1, buf.data(), NULL, NULL)),
              DISKLIBERR_RDONLY);
  }
  diskLibMiscOptions.ignorePermissions = FALSE;
  EXPECT_EQ(Read(kBlockSectors, 1), vhdTest::Pattern(kSector, 12));
}

// What a special processor was handed: first sector, sectors, content.
struct Handed {
  SectorType start;
  SectorType sectors;
  DiskLibDataContent content;
  bool operator==(const Handed &) const = default;
};
std::vector<Handed> handed;

DiskLibError RecordPart(DiskLibObject *, DiskLibObject *, DiskLibObject *, VMIOVec *iov,
                        CompletionRecord *cr, DiskLibDataContent content, Token *, Bool) {
  handed.push_back({iov->startSector, iov->numSectors, content});
  uint64 bytes = iov->numBytes;
  IOV_Free(iov);
  DiskLinkCompletionRecordUpdate(cr, bytes, DiskLib_MakeError(DISKLIBERR_SUCCESS, 0));
  return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

TEST_F(VpcSparseTest, PartsGoToASpecialProcessorWithTheirContent) {
  vhdTest::DynamicSpec spec;
  spec.clumpCount = 3;
  spec.capacity = 3 * kBlockBytes;
  spec.blocks[1].data = vhdTest::Pattern(kSector, 13);
  ASSERT_TRUE(vhdTest::WriteDynamic(Path("d.vhd"), spec));
  DiskLibObject *extent = NULL;
  ASSERT_EQ(OpenExtent("\"d.vhd\"", &extent), 0u);
  EXPECT_EQ(VpcSparseGetClumpStatus(extent, 0), CLUMP_ABSENT);
  EXPECT_EQ(VpcSparseGetClumpStatus(extent, 1), SECTOR_MAP_ABSENT);
  EXPECT_EQ(VpcSparseGetClumpStatus(extent, 3), CLUMP_ABSENT);

  std::vector<uint8> buf((kBlockSectors + 20) * kSector);
  VMIOVec local;
  struct iovec entry;
  IOV_MakeSingleIOV(&local, &entry, kBlockSectors - 10, kBlockSectors + 20, kSector, buf.data(),
                    TRUE);
  CompletionRecord cr = {};
  cr.numBytes = local.numBytes;
  const VpcProcessChunkSpecial special = {PROCESS_DEFRAG, RecordPart};
  handed.clear();
  EXPECT_EQ(DISKLIB_ERROR_TYPE(VpcSparseExtentRWvInt(extent, NULL, NULL, IOV_Duplicate(&local), &cr,
                                                     NULL, &special, FALSE)),
            DISKLIBERR_ASYNC);
  EXPECT_EQ(cr.numBytes, 0u);
  const std::vector<Handed> kWant = {
      {kBlockSectors - 10, 10, CONTENT_NOT_HERE},
      {kBlockSectors, kBlockSectors, CONTENT_HERE},
      {2 * kBlockSectors, 10, CONTENT_NOT_HERE},
  };
  EXPECT_EQ(handed, kWant);
  EXPECT_EQ(VpcSparseGetClumpStatus(extent, 1), SECTOR_MAP_PRESENT);
  EXPECT_EQ(VpcSparseGetClumpIndex(2 * kBlockSectors - 1), 1u);

  // A transfer that spans blocks (as a read-cache fill does) reads what
  // is stored and zeros for the rest.
  std::vector<uint8> bytes(kSector);
  EXPECT_EQ(VpcSparseRWBlock(extent, (4 + 1) * kSector, bytes.data(), bytes.size(), TRUE), 0u);
  EXPECT_EQ(bytes, vhdTest::Pattern(kSector, 13));
  std::fill(buf.begin(), buf.end(), 0xAA);
  IOV_MakeSingleIOV(&local, &entry, kBlockSectors - 2, 4, kSector, buf.data(), TRUE);
  cr = {};
  cr.numBytes = local.numBytes;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(vpcSparseExtentInterface.DoRWv(extent, NULL, &local, &cr)),
            DISKLIBERR_ASYNC);
  EXPECT_EQ(cr.numBytes, 0u);
  EXPECT_EQ(cr.currentError, 0u);
  std::vector<uint8> want(4 * kSector, 0);
  std::copy(bytes.begin(), bytes.end(), want.begin() + 2 * kSector);
  EXPECT_EQ(std::vector<uint8>(buf.begin(), buf.begin() + 4 * kSector), want);
  EXPECT_EQ(vpcSparseExtentInterface.Close(extent), 0u);
}

TEST_F(VpcSparseTest, BitmapLoadedForATransferThatFoundItMissing) {
  vhdTest::DynamicSpec spec;
  spec.blocks[0].data = vhdTest::Pattern(2 * kSector, 14);
  spec.blocks[0].bitmap = BitmapWithout({0});
  ASSERT_TRUE(vhdTest::WriteDynamic(Path("d.vhd"), spec));
  DiskLibObject *extent = NULL;
  ASSERT_EQ(OpenExtent("\"d.vhd\"", &extent), 0u);
  std::vector<uint8> buf(2 * kSector, 0xAA);
  VMIOVec local;
  struct iovec entry;
  IOV_MakeSingleIOV(&local, &entry, 0, 2, kSector, buf.data(), TRUE);
  CompletionRecord cr = {};
  cr.numBytes = local.numBytes;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(vpcSparseExtentInterface.DoRWv(extent, NULL, &local, &cr)),
            DISKLIBERR_ASYNC);
  EXPECT_EQ(cr.numBytes, 0u);
  std::vector<uint8> want = spec.blocks[0].data;
  std::fill(want.begin(), want.begin() + kSector, 0);
  EXPECT_EQ(buf, want);
  EXPECT_EQ(VpcSparseGetClumpStatus(extent, 0), SECTOR_MAP_PRESENT);
  EXPECT_EQ(vpcSparseExtentInterface.Close(extent), 0u);
}

TEST_F(VpcSparseTest, ChunkQueriesOnImagesAreRefusedNotReached) {
  // Neither kind keeps chunks: both public chunk calls fail with
  // DISKLIBERR_INVAL instead of stopping the program, on a disk opened for
  // writing (a read-only one is refused before its extents are asked).
  vhdTest::FixedSpec fixed;
  ASSERT_TRUE(vhdTest::WriteFixed(Path("f.vd"), fixed));
  ASSERT_TRUE(vhdTest::WriteDynamic(Path("d.vd"), SecondBlockOnly(vhdTest::Pattern(kSector, 15))));
  for (const char *name : {"f.vd", "d.vd"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(Open(name, 0), 0u);
    uint64 chunkSize = 0;
    BitVector *bv = NULL;
    EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_GetAllocatedSectorChunks(handle_, 0, 0, &chunkSize, &bv)),
              DISKLIBERR_INVAL);
    EXPECT_EQ(bv, nullptr);
    BitVector *marks = BitVector_Alloc(64);
    BitVector_Set(marks, 0);
    EXPECT_EQ(
        DISKLIB_ERROR_TYPE(DiskLib_InvalidateSectorChunks(handle_, 0, 0, NULL, NULL, 128, marks)),
        DISKLIBERR_INVAL);
    BitVector_Free(marks);
    EXPECT_EQ(Read(0, 1).size(), kSector);
    ASSERT_EQ(DiskLib_Close(handle_), 0u);
    handle_ = NULL;
  }
}

}  // namespace
