/*
 * Exercises creating, opening, closing and querying sparse extents by comparing the raw bytes of
 * real files with the offsets and values the format calls for. The usual path is to build create
 * parameters, create the file, perhaps patch its bytes while it is closed, open it, and read the
 * bytes again after the open or the close. A second fixture sends I/O through a fake manager that
 * counts writes and syncs and can fail a chosen one, which makes the order of table writes, syncs
 * and clean marks visible. Library options and the fake's counters are global, so a test sets
 * those it depends on before it opens an extent.
 */
#include "sparseExtent.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "aioMgrFake.h"
#include "extentInfo.h"
#include "grainCompress.h"
#include "hostFaults.h"
#include "log.h"
#include "logCapture.h"
#include "sparseCache.h"
#include "sparseTestUtil.h"
#include "sparseUtil.h"

namespace {

using sparseTest::GetLE32;
using sparseTest::GetLE64;
using sparseTest::ReadFileBytes;
using sparseTest::WriteFileBytes;

// 2^21 sectors are 1 GiB. With 128-sector grains and 512 entries per table, one table covers 65536
// sectors, so this capacity needs 32 tables. The sector numbers written out in the tests below
// depend on that count.
constexpr uint64 kCap = (uint64)1 << 21;

// Drops the detail part of an error, such as a system error number, and keeps its type. Tests that
// care about the detail compare the whole DiskLibError instead.
DiskLibErrorType Kind(DiskLibError err) {
  return DISKLIB_ERROR_TYPE(err);
}

// Gives each test its own directory and an initialised library. The helpers come in pairs: Ecp or
// LegacyEcp feeds Create, and Open or OpenOk then opens the file that Create made at path_.
class SparseExtentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DiskLib_Init());
    path_ = dir_.File("disk.dsk");
  }
  void TearDown() override {
    // Initialisation is counted, so one exit may not be enough. The loop runs until the count is
    // zero, or the next test would start on top of this one's state.
    while (diskLib.initCount > 0) {
      DiskLib_Exit();
    }
    AIOMgr_Init();
  }

  DiskLibExtentCreateParam Ecp(uint64 cap = kCap, uint64 grain = 128, uint64 desc = 20) {
    DiskLibExtentCreateParam ecp = {};
    // The parameter borrows path_'s buffer. Assigning path_ later can leave this pointer dangling,
    // so set path_ first and call Ecp afterwards.
    ecp.backingFile = path_.c_str();
    ecp.perm = PERM_RW;
    ecp.length = cap;
    ecp.type = TYPE_SPARSE;
    ecp.u.sparse.grainSize = grain;
    ecp.u.sparse.embeddedDescSize = desc;
    ecp.u.sparse.slt = SLTYPE_NOLEGACY;
    return ecp;
  }
  // The magic of a legacy base disk of 40960 sectors.
  static LegacyCreateMagic RootMagic() {
    LegacyCreateMagic root = {};
    root.isRoot = TRUE;
    root.totalCapacity = 40960;
    return root;
  }
  DiskLibExtentCreateParam LegacyEcp(LegacyCreateMagic *m, uint64 cap = 40960) {
    // With 16-sector grains a table covers 16 * 512 = 8192 sectors, so the default 40960 sectors
    // need 5 tables. The descriptor size is 0 because a legacy extent with an embedded descriptor
    // is refused.
    DiskLibExtentCreateParam ecp = Ecp(cap, 16, 0);
    ecp.u.sparse.slt = SLTYPE_LEGACY;
    // Only the pointer is stored, so the magic must outlive the returned parameter.
    ecp.u.sparse.legacyMagic = m;
    return ecp;
  }
  void Create(const DiskLibExtentCreateParam &ecp) {
    // A failed ASSERT returns from this helper but not from the test that called it, which goes on
    // to its next statement.
    ASSERT_EQ(SparseExtentCreate(&ecp, NULL, 0, NULL), 0u);
  }
  DiskLibError Open(uint32 flags, DiskLibObject **obj, const char *line = "\"disk.dsk\"") {
    *obj = NULL;
    // The name in the line is relative and is resolved against the directory argument. The result
    // pointer is cleared first so that a test can see whether a failed open left it alone.
    return SparseExtentOpen(flags, PERM_RW, line, dir_.path().c_str(), sizeof(void *), 0, 0, NULL,
                            obj);
  }
  // Returns NULL when the open failed, after recording the failure, so callers assert on the
  // pointer before using it. They must also close the extent themselves through its hdr.
  SparseExtent *OpenOk(uint32 flags) {
    DiskLibObject *obj = NULL;
    EXPECT_EQ(Open(flags, &obj), 0u);
    return obj == NULL ? NULL : SparseExtentFromObject(obj);
  }
  std::vector<uint8> Bytes() { return ReadFileBytes(path_); }
  // Rewrites header fields (current format) of the file.
  void PatchHeader(uint32 version, uint32 flags) {
    // The whole file is read, changed at bytes 4 and 8 and written back, so call this only while
    // no extent has the file open.
    std::vector<uint8> b = Bytes();
    ByteOrder_PutLE32(&b[4], version);
    ByteOrder_PutLE32(&b[8], flags);
    WriteFileBytes(path_, b);
  }

  testSupport::TempDir dir_;
  std::string path_;
};

// The offsets follow from each other. One header sector and 20 descriptor sectors put the
// redundant directory at 21; its 32 entries take one sector and its 32 tables 128 sectors, so the
// directory in use lands at 150. Its own tables end at 279, which is rounded up to a whole
// 128-sector grain: 384.
TEST_F(SparseExtentTest, CurrentLayoutMatchesTheFormatRules) {
  Create(Ecp());
  std::vector<uint8> b = Bytes();
  ASSERT_EQ(b.size(), 384u * 512);
  EXPECT_EQ(memcmp(b.data(), "OMUL", 4), 0);
  EXPECT_EQ(GetLE32(b, 4), 1u);  // version
  EXPECT_EQ(GetLE32(b, 8), 3u);  // line check + redundant
  EXPECT_EQ(GetLE64(b, 12), kCap);
  EXPECT_EQ(GetLE64(b, 20), 128u);
  EXPECT_EQ(GetLE64(b, 28), 1u);    // descriptorOffset
  EXPECT_EQ(GetLE64(b, 36), 20u);   // descriptorSize
  EXPECT_EQ(GetLE32(b, 44), 512u);  // numGTEsPerGT
  EXPECT_EQ(GetLE64(b, 48), 21u);   // rgdOffset
  EXPECT_EQ(GetLE64(b, 56), 150u);  // gdOffset
  EXPECT_EQ(GetLE64(b, 64), 384u);  // overHead
  EXPECT_EQ(b[72], 0);
  // These four line-end bytes change if a transfer converts line endings, which makes such damage
  // detectable from the header.
  EXPECT_EQ(b[73], '\n');
  EXPECT_EQ(b[74], ' ');
  EXPECT_EQ(b[75], '\r');
  EXPECT_EQ(b[76], '\n');
  // The compression algorithm is a 16-bit field, low byte first, and 0 means none. Later tests
  // change byte 77 alone to choose another one.
  EXPECT_EQ(b[77] | b[78] << 8, 0);
  for (size_t i = 79; i < 512; i++) {
    ASSERT_EQ(b[i], 0) << i;
  }
  // 32 directory entries in one sector, then 32 tables of 4 sectors.
  for (uint32 i = 0; i < 32; i++) {
    // A directory entry holds the sector number at which its table starts. The last one in use,
    // entry 31, is 151 + 124 = 275.
    EXPECT_EQ(GetLE32(b, 21 * 512 + i * 4), 22 + 4 * i) << "RGDE " << i;
    EXPECT_EQ(GetLE32(b, 150 * 512 + i * 4), 151 + 4 * i) << "GDE " << i;
  }
  for (size_t i = 512; i < 21 * 512; i++) {
    ASSERT_EQ(b[i], 0) << "descriptor area " << i;
  }
  for (size_t i = 22 * 512; i < 150 * 512; i++) {
    ASSERT_EQ(b[i], 0) << "redundant tables " << i;
  }
  for (size_t i = 151 * 512; i < b.size(); i++) {
    ASSERT_EQ(b[i], 0) << "tables and fill " << i;
  }
  DiskLibExtentCreateParam ecp = Ecp();
  // The size predicted from the parameters alone must match the file that was really made, because
  // space requests are built from the prediction.
  EXPECT_EQ(SparseExtentOverheadInSectors(&ecp), 384u);
}

// A new extent's tables are reserved, not written, where the file system
// can reserve space; where it cannot, their zeros are written. Both give
// the same file, byte for byte: the header and directories as the format's
// rules place them and tables that read as zeros.
TEST_F(SparseExtentTest, NewTablesReadAsZerosWhetherReservedOrWritten) {
  LegacyCreateMagic root = RootMagic();
  struct Case {
    const char *what;
    DiskLibExtentCreateParam ecp;
    Bool redundant;
    uint64 gdSector;   // of the directory in use
    uint64 gtSectors;  // of every table
  } cases[] = {
      {"redundant, with a descriptor", Ecp(), TRUE, 150, 4},
      {"one copy in use", Ecp(kCap, 128, 0), FALSE, 130, 4},
      // 2^26 sectors of 128-sector grains: 1024 tables behind 8 directory
      // sectors, 4104 sectors a copy.
      {"a larger disk", Ecp((uint64)1 << 26, 128, 0), TRUE, 1 + 4104, 4},
      {"legacy", LegacyEcp(&root), TRUE, 4, 4},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    diskLibMiscOptions.redundantGrainMetadata = c.redundant;
    std::vector<uint8> made[2];
    // The first pass lets the reservation succeed and the second makes it fail with EOPNOTSUPP,
    // which forces the fallback of writing zeros. Both results are kept for the comparison after
    // the loop.
    for (int refused = 0; refused < 2; refused++) {
      testSupport::FileIOHostWatch watch(refused ? EOPNOTSUPP : 0);
      Create(c.ecp);
      made[refused] = Bytes();
      uint64 numGDEs = SparseUtil_NumGDEsFromEcp(&c.ecp);
      // Entries are 4 bytes and the directory is rounded up to whole sectors: 32 entries take 1
      // sector, 1024 take 8.
      uint64 gdSectors = (numGDEs * 4 + 511) / 512;
      uint64 tableBytes = numGDEs * c.gtSectors * 512;
      Bool current = c.ecp.u.sparse.slt == SLTYPE_NOLEGACY;
      uint64 copies = current ? 2 : 1;
      // Each directory copy has its tables reserved in one call. Current extents have two copies
      // even when the option leaves one unused; legacy extents have one.
      EXPECT_EQ(watch.reservations(), copies);
      if (refused) {
        EXPECT_GE(watch.bytesWritten(), copies * tableBytes) << "the zeros are written";
      } else {
        // The header, the descriptor area, the directories, the last byte.
        uint64 rest = (current ? 1 + c.ecp.u.sparse.embeddedDescSize : 4) + copies * gdSectors;
        // For the first case this is 1 + 20 + 2 = 23 sectors and one byte, or 11777 bytes. The
        // single byte extends the file to its grain-aligned end. A legacy file has no such fill,
        // so its 4 header sectors and 1 directory sector are the whole count.
        EXPECT_EQ(watch.bytesWritten(), rest * 512 + (current ? 1 : 0)) << "tables written";
      }
      const std::vector<uint8> &b = made[refused];
      uint64 gd = c.gdSector;
      // Starts at the directory in use and steps back over one directory and its tables to the
      // redundant copy, for example from 150 to 150 - (1 + 128) = 21. The step after the last copy
      // may wrap around zero, but its result is not used.
      for (uint64 copy = 0; copy < copies; copy++, gd -= gdSectors + numGDEs * c.gtSectors) {
        for (uint64 i = 0; i < numGDEs; i++) {
          ASSERT_EQ(GetLE32(b, gd * 512 + i * 4), gd + gdSectors + i * c.gtSectors) << i;
        }
        uint64 from = (gd + gdSectors) * 512;
        // Must stay fatal: the iterators below would run past the end of a shorter file.
        ASSERT_GE(b.size(), from + tableBytes);
        EXPECT_TRUE(std::all_of(b.begin() + (ptrdiff_t)from,
                                b.begin() + (ptrdiff_t)(from + tableBytes),
                                [](uint8 v) { return v == 0; }))
            << "tables of the directory at " << gd;
      }
      // Create refuses an existing file, so each pass has to remove the one it made.
      ASSERT_EQ(unlink(path_.c_str()), 0);
    }
    EXPECT_TRUE(made[0] == made[1]) << "reserved and written tables give different files";
  }
}

// On a file system that fills up, a new extent whose tables do not fit is
// not made (no-space error, no file); one that was made keeps its tables'
// space: writing them never fails for want of room, whether the space was
// reserved or its zeros written.
TEST_F(SparseExtentTest, TablesOfANewExtentKeepTheirSpaceOnAFullFileSystem) {
  // The size is chosen to lie between the two disks below: 8 MiB of tables cannot fit in it, 1 MiB
  // can. Where no tmpfs can be mounted, the test is skipped instead of failing.
  testSupport::TmpfsMount fs("4m");
  if (!fs.mounted()) {
    GTEST_SKIP() << fs.whyNot();
  }
  diskLibMiscOptions.redundantGrainMetadata = TRUE;
  std::string filler = fs.path() + "/filler";
  for (int refused = 0; refused < 2; refused++) {
    SCOPED_TRACE(refused ? "zeros written" : "space reserved");
    testSupport::FileIOHostWatch watch(refused ? EOPNOTSUPP : 0);
    // This comes before the calls to Ecp because the parameters keep a pointer into path_.
    path_ = fs.path() + "/disk.dsk";
    // 2^27 sectors: 2048 tables of 2 KiB a copy, 8 MiB in all.
    DiskLibExtentCreateParam big = Ecp((uint64)1 << 27, 128, 0);
    EXPECT_EQ(SparseExtentCreate(&big, NULL, 0, NULL), DiskLib_MakeErrorFromSystem(ENOSPC));
    EXPECT_NE(access(path_.c_str(), F_OK), 0);

    // 2^24 sectors: 256 tables, 1 MiB in all; then the file system fills.
    DiskLibExtentCreateParam ecp = Ecp((uint64)1 << 24, 128, 0);
    Create(ecp);
    FILE *f = fopen(filler.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::vector<char> block(4096, 'x');
    // The flush after each block matters. Without it stdio would buffer the data, and running out
    // of space would show up late or not until the file is closed.
    while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
    }
    fclose(f);
    FileIODescriptor fd;
    ASSERT_EQ(
        FileIO_Open(&fd, path_.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE, FILEIO_OPEN),
        FILEIO_SUCCESS);
    // One full copy of the tables, 256 * 2048 bytes or 1024 sectors, in a non-zero pattern so that
    // real data replaces the zeros. The first copy fills sectors 3 to 1026, then comes a 2-sector
    // directory, so the second copy starts at 1029.
    std::vector<uint8> table(256 * 2048, 0xA5);
    // The redundant tables behind the 2-sector directory at 1, the tables
    // behind the one at 1027.
    for (uint64 gt : {(uint64)3, (uint64)1029}) {
      EXPECT_EQ(FileIO_Pwrite(&fd, table.data(), table.size(), gt * 512), FILEIO_SUCCESS) << gt;
    }
    FileIO_Close(&fd);
    // Both files go, so that the second pass starts with the file system's full 4 MiB again.
    ASSERT_EQ(unlink(filler.c_str()), 0);
    ASSERT_EQ(unlink(path_.c_str()), 0);
  }
}

// Bit 0 is the line check, bit 1 the redundant tables and bit 16 compression, which also raises
// the version to 3. The compressed case has the redundancy option on and still expects bit 1 to be
// clear, so compression overrides the option.
TEST_F(SparseExtentTest, FlagsFollowRedundancyOptionAndCompression) {
  struct Case {
    const char *what;
    Bool redundant;
    uint32 compress;
    uint32 flags;
    uint32 version;
  } cases[] = {
      {"redundant", TRUE, 0, 0x3, 1},
      {"not redundant", FALSE, 0, 0x1, 1},
      {"compressed", TRUE, DISKLIB_COMP_DEFLATE, 0x10001, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    diskLibMiscOptions.redundantGrainMetadata = c.redundant;
    DiskLibExtentCreateParam ecp = Ecp(kCap, 128, 0);
    ecp.u.sparse.compressAlgorithm = (DiskLibCompressAlgorithm)c.compress;
    Create(ecp);
    std::vector<uint8> b = Bytes();
    EXPECT_EQ(GetLE32(b, 8), c.flags);
    EXPECT_EQ(GetLE32(b, 4), c.version);
    EXPECT_EQ(b[77], c.compress);
    EXPECT_EQ(GetLE64(b, 28), 0u);
    EXPECT_EQ(GetLE64(b, 48), 1u);
    // Both directory copies are written whatever the flags say.
    EXPECT_EQ(GetLE32(b, 1 * 512), 2u);
    // Without a descriptor the redundant directory moves up to sector 1 and its tables to 2. The
    // directory in use follows at 2 + 128 = 130, with its first table at 131.
    EXPECT_EQ(GetLE32(b, 130 * 512), 131u);
    ASSERT_EQ(unlink(path_.c_str()), 0);
  }
}

// A file left behind by a failed create would make the next attempt fail because the file exists,
// so the path must be free again afterwards.
TEST_F(SparseExtentTest, UnknownCompressionFailsAndLeavesNoFile) {
  DiskLibExtentCreateParam ecp = Ecp();
  ecp.u.sparse.compressAlgorithm = (DiskLibCompressAlgorithm)7;
  testSupport::LogCapture capture;
  EXPECT_EQ(Kind(SparseExtentCreate(&ecp, NULL, 0, NULL)), DISKLIBERR_CMPUNSUP);
  EXPECT_TRUE(capture.Warned("DISKLIB-SPARSE: Unsupported compression algorithm 7.\n"));
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

// The cleanup after a failed create must not remove or truncate a file that the call did not make
// itself. Comparing the contents covers both.
TEST_F(SparseExtentTest, CreateOverExistingFileFailsAndKeepsIt) {
  WriteFileBytes(path_, {1, 2, 3});
  DiskLibExtentCreateParam ecp = Ecp();
  EXPECT_EQ(Kind(SparseExtentCreate(&ecp, NULL, 0, NULL)), DISKLIBERR_FILEEXISTS);
  EXPECT_EQ(Bytes(), (std::vector<uint8>{1, 2, 3}));
}

// The table changes one property of a valid parameter at a time. A length of 2^32 is the first
// that does not fit in 32 bits, and 96 passes the minimum grain of 8 but is not a power of two.
// The checks after the loop cover fields that are valid for one layout and not for the other.
TEST_F(SparseExtentTest, CreateParamValidity) {
  LegacyCreateMagic magic = {};
  struct Case {
    const char *what;
    DiskLibExtentCreateParam ecp;
    DiskLibErrorType want;
  } cases[] = {
      {"current", Ecp(), DISKLIBERR_SUCCESS},
      {"legacy", LegacyEcp(&magic), DISKLIBERR_SUCCESS},
      {"length of 2^32", Ecp((uint64)1 << 32), DISKLIBERR_INVAL},
      {"grain below 8", Ecp(kCap, 4), DISKLIBERR_INVAL},
      {"grain not a power of two", Ecp(kCap, 96), DISKLIBERR_INVAL},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Kind(SparseExtentIsCreateParamValid(&c.ecp)), c.want) << c.what;
  }
  DiskLibExtentCreateParam e = Ecp();
  e.u.sparse.legacyMagic = &magic;
  EXPECT_EQ(Kind(SparseExtentIsCreateParamValid(&e)), DISKLIBERR_INVAL) << "magic on current";
  e = LegacyEcp(NULL);
  EXPECT_EQ(Kind(SparseExtentIsCreateParamValid(&e)), DISKLIBERR_INVAL) << "legacy without magic";
  e = LegacyEcp(&magic);
  e.u.sparse.embeddedDescSize = 1;
  EXPECT_EQ(Kind(SparseExtentIsCreateParamValid(&e)), DISKLIBERR_INVAL) << "legacy descriptor";
  e = Ecp();
  e.u.sparse.dynamicAllocGT = TRUE;
  EXPECT_EQ(Kind(SparseExtentIsCreateParamValid(&e)), DISKLIBERR_INVAL) << "current on demand";
  e.u.sparse.grainSize = 0;
  // Create applies the same rules itself, so a caller that skipped the validity check still gets
  // an error, not a division by a zero grain size.
  EXPECT_EQ(Kind(SparseExtentCreate(&e, NULL, 0, NULL)), DISKLIBERR_INVAL);
  e = Ecp();
  EXPECT_EQ(SparseExtentEmbeddedDescriptorOffset(&e), 1u);
  e = LegacyEcp(&magic);
  EXPECT_EQ(SparseExtentEmbeddedDescriptorOffset(&e), 5u);
}

// Covers both shapes of the legacy header. A root and a child share most fields but use the bytes
// from 32 on differently: a root stores three numbers there, a child the name of its parent.
TEST_F(SparseExtentTest, LegacyRootAndChildLayouts) {
  LegacyCreateMagic root = {};
  root.isRoot = TRUE;
  root.driveType = "scsi-too-long";
  root.generation = 7;
  root.toolsVersion = 5;
  root.u.root = {100, 16, 63};
  root.diskNum = 1;
  root.numDisks = 2;
  root.totalCapacity = 100800;
  DiskLibExtentCreateParam ecp = LegacyEcp(&root);
  // 40960 sectors / (16 x 512) = 5 entries: 1 directory sector, 5 tables.
  uint64 overhead = 4 + 1 + 5 * 4;
  EXPECT_EQ(SparseExtentOverheadInSectors(&ecp), overhead);
  Create(ecp);
  std::vector<uint8> b = Bytes();
  ASSERT_EQ(b.size(), overhead * 512);
  EXPECT_EQ(memcmp(b.data(), "COWD", 4), 0);
  EXPECT_EQ(GetLE32(b, 4), 3u);
  // The root and child flags differ in bit 0 alone: 0x1B for a root and 0x1A for a child.
  EXPECT_EQ(GetLE32(b, 8), 0x1Bu);
  EXPECT_EQ(GetLE32(b, 12), 40960u);
  EXPECT_EQ(GetLE32(b, 16), 16u);
  EXPECT_EQ(GetLE32(b, 20), 4u);
  EXPECT_EQ(GetLE32(b, 24), 5u);
  EXPECT_EQ(GetLE32(b, 28), overhead);
  EXPECT_EQ(GetLE32(b, 32), 40960u);
  EXPECT_EQ(GetLE32(b, 36), 1u);
  EXPECT_EQ(GetLE32(b, 40), 1u);
  // The generation is stored twice, at 1060 and 1636. A writable open compares this pair, as a
  // later test shows.
  EXPECT_EQ(GetLE32(b, 1060), 7u);
  EXPECT_EQ(GetLE32(b, 1636), 7u);
  // The field is 8 bytes, from 1640 to 1647, so the 13-character name is cut to 7 characters and a
  // terminating zero. The next field starts at 1648 and must not be overwritten.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&b[1640])), "scsi-to");
  EXPECT_EQ(GetLE32(b, 1648), 1u);
  EXPECT_EQ(GetLE32(b, 1652), 2u);
  EXPECT_EQ(GetLE32(b, 1656), 100u);
  EXPECT_EQ(GetLE32(b, 1660), 16u);
  EXPECT_EQ(GetLE32(b, 1664), 63u);
  EXPECT_EQ(GetLE32(b, 1668), 100800u);
  EXPECT_EQ(GetLE32(b, 1672), 0u);
  // The magic left singleCOWDiskSize and virtualHWVersion at zero, and the header gets the
  // defaults 0x3FF800 and 2 in their place. The child below sets both and has them stored
  // unchanged.
  EXPECT_EQ(GetLE32(b, 1676), 0x3FF800u);
  EXPECT_EQ(GetLE32(b, 1680), 2u);
  EXPECT_EQ(GetLE32(b, 1684), 5u);
  for (uint32 i = 0; i < 5; i++) {
    EXPECT_EQ(GetLE32(b, 4 * 512 + i * 4), 5 + 4 * i);
  }
  ASSERT_EQ(unlink(path_.c_str()), 0);

  LegacyCreateMagic child = {};
  child.driveType = "ide";
  // Twice the extent's own length of 40960. The child's header takes its capacity from here, and
  // the directory grows with it: 81920 / 8192 = 10 entries.
  child.totalCapacity = 81920;
  child.u.child.parentGeneration = 3;
  strcpy(child.u.child.parentFileName, "parent.dsk");
  child.singleCOWDiskSize = 1000;
  child.virtualHWVersion = 4;
  ecp = LegacyEcp(&child);
  Create(ecp);
  b = Bytes();
  EXPECT_EQ(GetLE32(b, 8), 0x1Au);
  EXPECT_EQ(GetLE32(b, 12), 81920u);
  EXPECT_EQ(GetLE32(b, 24), 10u) << "a child's directory spans the whole disk";
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&b[32])), "parent.dsk");
  EXPECT_EQ(GetLE32(b, 1056), 3u);
  EXPECT_EQ(GetLE32(b, 1676), 1000u);
  EXPECT_EQ(GetLE32(b, 1680), 4u);
}

// Byte 72 is the unclean mark: 1 while a writer has the file open, 0 after a proper close. A file
// found with 1 was not closed in order. The checks in between confirm what the open derived from
// the header.
TEST_F(SparseExtentTest, WritableOpenMarksUncleanAndCloseMarksClean) {
  Create(Ecp());
  SparseExtent *e = OpenOk(0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(Bytes()[72], 1);
  EXPECT_EQ(e->lastSector, 384u);
  EXPECT_EQ(e->metaData->gdCache->numGDEs, 32);
  // Entry 31 points at 151 + 4 * 31 = 275, the same value as in the file, so the cache holds the
  // directory in use and not the redundant one.
  EXPECT_EQ(GDCacheGetGDE(e->metaData->gdCache, 31), 151u + 124);
  EXPECT_EQ(e->metaData->gtSize, 2048u);
  // -1 means that no table has been touched yet, since 0 is a valid table number.
  EXPECT_EQ(e->metaData->policy.lastGTTouched, -1);
  EXPECT_EQ(e->compressor, nullptr);
  EXPECT_EQ(SparseExtentClose(&e->hdr), 0u);
  EXPECT_EQ(Bytes()[72], 0);
}

// The whole file is compared, not just the mark, so that any write by a read-only open or its
// close is caught.
TEST_F(SparseExtentTest, ReadOnlyOpenAndCloseWriteNothing) {
  Create(Ecp());
  std::vector<uint8> before = Bytes();
  SparseExtent *e = OpenOk(DISKLIB_OPEN_READ_ONLY);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(SparseExtentClose(&e->hdr), 0u);
  EXPECT_EQ(Bytes(), before);
}

// Two different errors are expected: a version above 3 is refused as such, while version 3 with an
// unknown high flag, here bit 17, is an unsupported feature. Bit 16 is known and therefore
// accepted, even though the file names no algorithm.
TEST_F(SparseExtentTest, HeaderTestsRefuseWhatTheyMust) {
  struct Case {
    const char *what;
    uint32 version;
    uint32 flags;
    DiskLibErrorType want;
  } cases[] = {
      {"version above 3", 4, 0x3, DISKLIBERR_UNSUPPORTEDDISKVERSION},
      {"unknown incompatible flag", 3, 0x20001, DISKLIBERR_UNSUPPORTEDFEATURE},
      {"compressed version 3", 3, 0x10001, DISKLIBERR_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Create(Ecp());
    PatchHeader(c.version, c.flags);
    DiskLibObject *obj = NULL;
    EXPECT_EQ(Kind(Open(DISKLIB_OPEN_READ_ONLY, &obj)), c.want);
    if (obj != NULL) {
      EXPECT_EQ(SparseExtentClose(obj), 0u);
    }
    ASSERT_EQ(unlink(path_.c_str()), 0);
  }
}

// High flags have a meaning from version 3 on. In a version 2 file 0x10007 is cut to its low half,
// 0x7, which also removes the compression bit, so no compressor is set. The corrected flags are
// already in the file while it is open, together with the unclean mark.
TEST_F(SparseExtentTest, OldVersionDropsHighFlagsAndStoresThemWithUncleanMark) {
  Create(Ecp());
  PatchHeader(2, 0x10007);
  testSupport::LogCapture capture;
  SparseExtent *e = OpenOk(0);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(capture.Warned("DISKLIB-SPARSE: Dropping incompatible flags from disk whose "
                             "version pre-dates incompatible flags.\n"));
  EXPECT_EQ(e->header->flags, 0x7u);
  EXPECT_EQ(e->compressor, nullptr);
  std::vector<uint8> b = Bytes();
  EXPECT_EQ(GetLE32(b, 8), 0x7u);
  EXPECT_EQ(b[72], 1);
  EXPECT_EQ(SparseExtentClose(&e->hdr), 0u);
}

TEST_F(SparseExtentTest, DamagedOrTruncatedHeaderFailsWithoutCrash) {
  Create(Ecp());
  std::vector<uint8> good = Bytes();
  struct Case {
    const char *what;
    size_t offset;  // patched as a 64-bit (or 32-bit at 44) field
    uint64 value;
    // Holds the wanted size plus one, so that 0 can mean no change: 1 gives an empty file and 100
    // leaves 99 bytes.
    size_t truncate;  // 0: keep the size
    DiskLibErrorType want;
  } cases[] = {
      {"empty file", 0, 0, 1, DISKLIBERR_INVALIDDISK},
      {"cut inside the header", 0, 0, 100, DISKLIBERR_INVALIDDISK},
      {"not a sparse file", 0, 0x1234, 0, DISKLIBERR_INVALIDDISK},
      {"grain size 0", 20, 0, 0, DISKLIBERR_INVALIDDISK},
      {"grain size not a power of two", 20, 100, 0, DISKLIBERR_INVALIDDISK},
      {"huge grain size", 20, (uint64)1 << 40, 0, DISKLIBERR_INVALIDDISK},
      {"no entries per table", 44, 0, 0, DISKLIBERR_INVALIDDISK},
      {"directory larger than the file", 12, (uint64)1 << 50, 0, DISKLIBERR_INVALIDDISK},
      {"directory beyond the file", 56, 100000, 0, DISKLIBERR_INVALIDDISK},
  };
  // Each case starts again from the good image and damages one thing. A capacity of 2^50 sectors
  // would need 2^34 directory entries, or 64 GiB, far more than the file holds, so the size must
  // be checked before memory is set aside for it. Sector 100000 lies well past the 384 sectors of
  // the file.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8> b = good;
    if (c.offset == 44) {
      ByteOrder_PutLE32(&b[c.offset], (uint32)c.value);
    } else {
      ByteOrder_PutLE64(&b[c.offset], c.value);
    }
    if (c.truncate != 0) {
      b.resize(c.truncate - 1);
    }
    WriteFileBytes(path_, b);
    // Writable and read-only opens must both refuse the file with the same error and leave the
    // object pointer NULL.
    for (uint32 flags : {0u, (uint32)DISKLIB_OPEN_READ_ONLY}) {
      DiskLibObject *obj = NULL;
      EXPECT_EQ(Kind(Open(flags, &obj)), c.want) << flags;
      EXPECT_EQ(obj, nullptr);
    }
  }
}

TEST_F(SparseExtentTest, BadExtentLineOrMissingFile) {
  DiskLibObject *obj = NULL;
  EXPECT_EQ(Kind(Open(0, &obj, "no quotes")), DISKLIBERR_INVAL);
  EXPECT_EQ(Kind(Open(0, &obj, "\"one quote")), DISKLIBERR_INVAL);
  // A well-formed line whose name is too long is refused as an invalid argument; it must not be
  // cut to fit or overrun a buffer.
  std::string longName = "\"" + std::string(1100, 'a') + "\"";
  EXPECT_EQ(Kind(Open(0, &obj, longName.c_str())), DISKLIBERR_INVAL);
  testSupport::LogCapture capture;
  // A missing file fails the unbuffered open and then the fallback to the Simple manager. The
  // system error survives into the result, and the full path is recorded as the last broken file.
  EXPECT_EQ(Open(0, &obj, "\"missing.dsk\""),
            DiskLib_MakeErrorFromAIOMgr(AIOMgr_MakeErrorFromSystem(ENOENT)));
  EXPECT_EQ(std::string(diskLibLastBrokenFile), dir_.File("missing.dsk"));
  EXPECT_TRUE(capture.Logged("DISKLIB-SPARSE: Opening unbuffered failed; trying Simple.\n"));
}

// A manager that refuses files above 1 MiB.
Bool SmallSupportsFileSize(AIOHandle, uint64 size) {
  return size <= (1u << 20);
}
// A global because the manager list is given its address, so it has to outlive the test body. It
// is a copy of the fake manager with its name and its size check replaced.
AIOMgrInterface smallAIOMgr;

// The new file has 384 sectors, or 192 KiB, which this manager accepts. Fully grown it would
// exceed 1 GiB, which it refuses. A writable open has to allow for that growth and fails, a
// read-only one does not, and turning the option off lets the writable open through as well.
TEST_F(SparseExtentTest, SizeCheckRefusesFileSystemsTooSmall) {
  smallAIOMgr = gFakeAIOMgr;
  smallAIOMgr.name = "Small";
  smallAIOMgr.SupportsFileSize = SmallSupportsFileSize;
  FakeAIOMgr_Reset();
  ASSERT_TRUE(AIOMgr_AddMgr(&smallAIOMgr));
  diskLibMiscOptions.defaultUnbufAioMgr = "Small";
  Create(Ecp());
  DiskLibObject *obj = NULL;
  DiskLibError err = Open(0, &obj);
  EXPECT_EQ(Kind(err), DISKLIBERR_FILEIO);
  EXPECT_EQ(err, DiskLib_MakeErrorFromFileIO(FILEIO_WRITE_ERROR_FBIG));
  EXPECT_EQ(Bytes()[72], 0) << "refused before marking";
  // Read-only needs only the present size.
  ASSERT_EQ(Open(DISKLIB_OPEN_READ_ONLY, &obj), 0u);
  EXPECT_TRUE(SparseExtentFromObject(obj)->unbuffered);
  EXPECT_EQ(SparseExtentClose(obj), 0u);
  diskLibMiscOptions.sparseMaxFileSizeCheck = FALSE;
  ASSERT_EQ(Open(0, &obj), 0u);
  EXPECT_EQ(SparseExtentClose(obj), 0u);
}

// Fills primary table i with entries i+1000, i+1001, ... on disk.
void FillPrimaryTables(std::vector<uint8> *b) {
  for (uint32 i = 0; i < 32; i++) {
    for (uint32 t = 0; t < 512; t++) {
      // Table i starts at sector 151 + 4 * i, which holds only for the layout made by Ecp() with
      // its default arguments. The values differ from table to table, so a copy that lands in the
      // wrong table is noticed.
      ByteOrder_PutLE32(&(*b)[(151 + 4 * i) * 512 + t * 4], i + 1000 + t);
    }
  }
}

// The stored redundancy bit is brought in line with the option on each writable open, and the
// tables with it. Switching off clears the bit and zeroes the redundant tables, so no stale copy
// remains; switching on fills them from the primary tables before the copy is relied on.
TEST_F(SparseExtentTest, RedundancyFollowsTheOptionAtWritableOpen) {
  Create(Ecp());
  std::vector<uint8> b = Bytes();
  FillPrimaryTables(&b);
  for (uint32 i = 0; i < 32; i++) {  // stale redundant tables
    // Byte 8 is entry 2 of each redundant table. The primary tables hold different values there,
    // so leftovers are visible in both directions.
    ByteOrder_PutLE32(&b[(22 + 4 * i) * 512 + 8], 77);
  }
  WriteFileBytes(path_, b);
  // The tables' entries point nowhere and the redundant ones are stale: the
  // consistency check of a writable open would refuse the file.
  diskLibMiscOptions.disableSparseChecker = TRUE;

  diskLibMiscOptions.redundantGrainMetadata = FALSE;
  SparseExtent *e = OpenOk(0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(SparseExtentClose(&e->hdr), 0u);
  b = Bytes();
  EXPECT_EQ(GetLE32(b, 8), 0x1u);
  for (size_t i = 22 * 512; i < 150 * 512; i++) {
    ASSERT_EQ(b[i], 0) << "redundant tables are zeroed " << i;
  }
  EXPECT_EQ(GetLE32(b, 21 * 512), 22u) << "the redundant directory stays";

  diskLibMiscOptions.redundantGrainMetadata = TRUE;
  e = OpenOk(0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(SparseExtentClose(&e->hdr), 0u);
  b = Bytes();
  EXPECT_EQ(GetLE32(b, 8), 0x3u);
  // 128 sectors are all 32 tables of 4 sectors each, compared in one go because both copies keep
  // the same order.
  EXPECT_EQ(memcmp(&b[22 * 512], &b[151 * 512], 128 * 512), 0) << "tables copied";

  // A read-only open leaves the flags alone.
  diskLibMiscOptions.redundantGrainMetadata = FALSE;
  e = OpenOk(DISKLIB_OPEN_READ_ONLY);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(SparseExtentClose(&e->hdr), 0u);
  EXPECT_EQ(GetLE32(Bytes(), 8), 0x3u);
}

TEST_F(SparseExtentTest, CompressedExtentGetsItsCompressor) {
  DiskLibExtentCreateParam ecp = Ecp();
  ecp.u.sparse.compressAlgorithm = DISKLIB_COMP_DEFLATE;
  Create(ecp);
  SparseExtent *e = OpenOk(DISKLIB_OPEN_READ_ONLY);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->compressor, &deflateCompressor);
  EXPECT_EQ(SparseExtentClose(&e->hdr), 0u);

  std::vector<uint8> b = Bytes();
  // The compression flag stays set and just the algorithm changes. An unknown algorithm is refused
  // at open, before any grain could be read with the wrong method.
  b[77] = 9;
  WriteFileBytes(path_, b);
  DiskLibObject *obj = NULL;
  EXPECT_EQ(Kind(Open(DISKLIB_OPEN_READ_ONLY, &obj)), DISKLIBERR_CMPUNSUP);
  b[77] = 0;  // flag without algorithm: plain grains
  WriteFileBytes(path_, b);
  e = OpenOk(DISKLIB_OPEN_READ_ONLY);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->compressor, nullptr);
  EXPECT_EQ(SparseExtentClose(&e->hdr), 0u);
}

// The mark is set by hand first, so that a close which wrongly cleared it would show. An extent
// opened without I/O has no metadata, and nothing was checked or repaired, so its close has no
// right to declare the file clean.
TEST_F(SparseExtentTest, NoIOOpenHasNoMetadataAndKeepsUncleanMark) {
  Create(Ecp());
  std::vector<uint8> b = Bytes();
  b[72] = 1;
  WriteFileBytes(path_, b);
  SparseExtent *e = OpenOk(DISKLIB_OPEN_NO_IO);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->metaData, nullptr);
  EXPECT_EQ(SparseExtentClose(&e->hdr), 0u);
  EXPECT_EQ(Bytes()[72], 1);
}

// The file is patched to look interrupted: the inconsistent flag is set and the second generation
// reads 9 against 4 in the first. The open clears the flag and restores the second from the first.
TEST_F(SparseExtentTest, LegacyWritableOpenRestoresTheGenerationPair) {
  LegacyCreateMagic root = {};
  root.isRoot = TRUE;
  root.generation = 4;
  Create(LegacyEcp(&root));
  std::vector<uint8> b = Bytes();
  ByteOrder_PutLE32(&b[8], 0x1B | LEGACY_FLAG_INCONSISTENT);
  ByteOrder_PutLE32(&b[1636], 9);
  WriteFileBytes(path_, b);
  SparseExtent *e = OpenOk(0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->metaData->numGTEsPerGT, 512u);
  EXPECT_EQ(e->metaData->grainSize, 16u);
  EXPECT_EQ(e->metaData->gdOffset, 4u);
  b = Bytes();
  EXPECT_EQ(GetLE32(b, 8), 0x1Bu);
  EXPECT_EQ(GetLE32(b, 1636), 4u);
  EXPECT_EQ(SparseExtentClose(&e->hdr), 0u);
  // 4 header sectors, 1 directory sector and 5 tables of 4 sectors make 25, the end of the file,
  // as no grain was added.
  EXPECT_EQ(GetLE32(Bytes(), 28), 25u) << "freeSector follows the end of file";
}

// Runs the same queries against different kinds of open. The capacity is known even without I/O,
// but the grain size comes from the metadata, which such an open does not load, so 0 is expected
// there.
TEST_F(SparseExtentTest, InfoReportsTheFileAndSetInfoRenamesIt) {
  LegacyCreateMagic root = RootMagic();
  struct Case {
    const char *what;
    DiskLibExtentCreateParam ecp;
    uint32 flags;
    SectorType length;
    uint32 grainSize;
    DiskLibCompressAlgorithm compress;
  } cases[] = {
      {"current", Ecp(), 0, kCap, 128, DISKLIB_COMP_NONE},
      {"deflate", Ecp(), DISKLIB_OPEN_READ_ONLY, kCap, 128, DISKLIB_COMP_DEFLATE},
      {"no I/O: no metadata", Ecp(), DISKLIB_OPEN_NO_IO, kCap, 0, DISKLIB_COMP_NONE},
      {"legacy", LegacyEcp(&root), DISKLIB_OPEN_READ_ONLY, 40960, 16, DISKLIB_COMP_NONE},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.ecp.u.sparse.compressAlgorithm = c.compress;
    Create(c.ecp);
    SparseExtent *e = OpenOk(c.flags);
    ASSERT_NE(e, nullptr);
    ExtentInfo *info = NULL;
    ASSERT_EQ(SparseExtentGetInfo(&e->hdr, &info), 0u);
    EXPECT_EQ(std::string(info->fileName), path_);
    EXPECT_EQ(info->length, c.length);
    EXPECT_EQ(info->spaceUsed, Bytes().size());
    EXPECT_EQ(info->extentType, TYPE_SPARSE);
    EXPECT_EQ(info->grainSize, c.grainSize);
    EXPECT_EQ(info->compressAlgorithm, c.compress);

    ExtentInfo rename = {};
    rename.fileName = const_cast<char *>("/elsewhere/disk.dsk");
    // This changes the name held by the open extent and does not move the file: the unlink at the
    // end of the round still finds it at path_.
    EXPECT_EQ(SparseExtentSetInfo(&e->hdr, &rename), 0u);
    EXPECT_STREQ(e->backingFile, "/elsewhere/disk.dsk");
    // The info and its file name are separate allocations, both owned by the caller. The name has
    // to be freed first, while info can still be read.
    free(info->fileName);
    free(info);
    EXPECT_EQ(SparseExtentClose(&e->hdr), 0u);
    ASSERT_EQ(unlink(path_.c_str()), 0);
  }
}

// An extent line that ends after its kind (no name at all), or whose name
// lacks its closing quote, is refused before any file is opened.
TEST_F(SparseExtentTest, LineWithoutANameIsInvalid) {
  // The cast on NULL gives all elements of the braced list the same type, which the loop needs to
  // deduce one.
  for (const char *line : {(const char *)NULL, "", "\"disk.dsk", "disk.dsk"}) {
    SCOPED_TRACE(line == NULL ? "(none)" : line);
    DiskLibObject *obj = NULL;
    EXPECT_EQ(Open(0, &obj, line), DiskLib_MakeError(DISKLIBERR_INVAL, 0));
    EXPECT_EQ(obj, nullptr);
  }
}

// Starts each test with a fresh file and the fake manager as the default for unbuffered opens, so
// that the writes and syncs of open and close can be counted, observed or made to fail.
class SparseCloseTest : public SparseExtentTest {
 protected:
  void SetUp() override {
    // The base class comes first because the library must be initialised, and path_ set, before a
    // manager is added and a file created.
    SparseExtentTest::SetUp();
    FakeAIOMgr_Reset();
    ASSERT_TRUE(AIOMgr_AddMgr(&gFakeAIOMgr));
    diskLibMiscOptions.defaultUnbufAioMgr = "Fake";
    Create(Ecp());
  }
  // Opens writable and changes entry 3 of table 2 in the cache.
  SparseExtent *OpenWithDirtyTable() {
    SparseExtent *e = OpenOk(0);
    GrainMetaData *md = e->metaData;
    uint32 *gt = GTCacheAllocateSlotSync(md->gtCache, 2);
    GTCacheSetValid(md->gtCache, 2);
    // 384 is the first sector behind the metadata, where a first grain would be placed.
    gt[3] = 384;
    // The primary and the redundant table are tracked in separate lists, out of 32 tables each.
    // Close writes what the lists name, so table 2 has to be in both for both copies to be
    // updated.
    SparseExtentUpdateDirtyGT(&md->policy.dirtyGTList, 32, 2, TRUE);
    SparseExtentUpdateDirtyGT(&md->policy.dirtyRGTList, 32, 2, TRUE);
    return e;
  }
};

TEST_F(SparseCloseTest, TablesReachTheFileBeforeTheCleanMark) {
  SparseExtent *e = OpenWithDirtyTable();
  uint32 writesBefore = fakeAIOMgrControl.numWrites;
  EXPECT_EQ(SparseExtentClose(&e->hdr), 0u);
  EXPECT_EQ(fakeAIOMgrControl.numWrites, writesBefore + 3);  // GT, RGT, header
  std::vector<uint8> b = Bytes();
  // Table 2 starts 8 sectors after the first table of its copy, and entry 3 is at byte 12 within
  // it.
  EXPECT_EQ(GetLE32(b, (151 + 8) * 512 + 12), 384u);
  EXPECT_EQ(GetLE32(b, (22 + 8) * 512 + 12), 384u);
  EXPECT_EQ(b[72], 0);
}

// Writes seen by the fake manager: (byte offset, syncs done before it).
std::vector<std::pair<uint64, uint32>> writesWithSyncs;
// The callback has no argument for a context, so it appends to a global, which a test must clear
// before it installs the callback. Pairing each offset with the sync count shows which writes a
// sync separates.
void ObserveWithSyncs(AIOMgrOpType op, uint64 offset, uint64) {
  if (op == OP_WRITE) {
    writesWithSyncs.push_back({offset, fakeAIOMgrControl.numSyncs});
  }
}

// The unclean mark is synced before anything else is written; the tables
// are synced before the clean mark, and the clean mark after it.
TEST_F(SparseCloseTest, SyncsAroundTheUncleanAndTheCleanMark) {
  writesWithSyncs.clear();
  fakeAIOMgrControl.observe = ObserveWithSyncs;
  SparseExtent *e = OpenWithDirtyTable();
  ASSERT_EQ(writesWithSyncs.size(), 1u);
  EXPECT_EQ(writesWithSyncs[0], std::make_pair((uint64)0, 0u)) << "the unclean mark";
  EXPECT_EQ(fakeAIOMgrControl.numSyncs, 1u);
  EXPECT_EQ(SparseExtentClose(&e->hdr), 0u);
  fakeAIOMgrControl.observe = NULL;
  // Read in order: the unclean mark at offset 0 before any sync, the primary table at sector 159
  // and the redundant one at sector 30 after the first sync, and the clean mark after the second.
  // The third sync follows the clean mark, so it appears in the count alone.
  std::vector<std::pair<uint64, uint32>> want = {
      {0, 0}, {(151 + 8) * 512, 1}, {(22 + 8) * 512, 1}, {0, 2}};
  EXPECT_TRUE(writesWithSyncs == want);
  EXPECT_EQ(fakeAIOMgrControl.numSyncs, 3u);
  EXPECT_EQ(Bytes()[72], 0);
}

// The clean mark may be written only once the tables are known to be on disk. When the sync fails,
// close returns the error and byte 72 stays 1, so the next open can tell that the tables need
// checking.
TEST_F(SparseCloseTest, FailedSyncLeavesTheUncleanMark) {
  SparseExtent *e = OpenWithDirtyTable();
  fakeAIOMgrControl.failSyncs = TRUE;
  EXPECT_EQ(SparseExtentClose(&e->hdr),
            DiskLib_MakeErrorFromAIOMgr(AIOMgr_MakeErrorFromSystem(EIO)));
  EXPECT_EQ(Bytes()[72], 1);
}

TEST_F(SparseCloseTest, FailedTableWriteLeavesTheUncleanMark) {
  for (uint32 failing : {1u, 2u}) {  // the primary or the redundant table
    SCOPED_TRACE(failing);
    SparseExtent *e = OpenWithDirtyTable();
    // Counted from the writes already done, since the open itself wrote the unclean mark. Close
    // writes the primary table first and the redundant one second.
    fakeAIOMgrControl.failWriteNumber = fakeAIOMgrControl.numWrites + failing;
    fakeAIOMgrControl.failErrno = ENOSPC;
    DiskLibError err = SparseExtentClose(&e->hdr);
    EXPECT_EQ(err, DiskLib_MakeErrorFromAIOMgr(AIOMgr_MakeErrorFromSystem(ENOSPC)));
    EXPECT_EQ(Bytes()[72], 1);
    // Switched off before the file is recreated, so that the failure cannot hit a later write.
    fakeAIOMgrControl.failWriteNumber = 0;
    // The next round starts from a sound file (this one needs a repair).
    ASSERT_EQ(unlink(path_.c_str()), 0);
    Create(Ecp());
  }
}

TEST_F(SparseCloseTest, FailedHeaderWriteIsTheResult) {
  SparseExtent *e = OpenOk(0);
  // No table was changed, so the next write is the header with the clean mark. Its failure must
  // reach the caller although no table data is lost.
  fakeAIOMgrControl.failWriteNumber = fakeAIOMgrControl.numWrites + 1;
  testSupport::LogCapture capture;
  EXPECT_NE(SparseExtentClose(&e->hdr), 0u);
  EXPECT_TRUE(capture.Warned("DISKLIB-SPARSE: Failed to write out header: "));
}

// A writer whose unclean mark did not reach the file would leave a file
// that reads as clean after a crash, so it never checks its tables: the
// open fails instead, having written nothing else.
TEST_F(SparseCloseTest, FailedUncleanMarkFailsTheOpen) {
  std::vector<uint8> before = Bytes();
  // The write case runs first because it leaves the file as it was. The sync case may leave the
  // mark in the file, so the bytes are not compared there.
  for (bool sync : {false, true}) {
    SCOPED_TRACE(sync ? "sync" : "write");
    FakeAIOMgr_FailNth(sync ? FAKE_AIO_SYNC : FAKE_AIO_WRITE, 1, ENOSPC, FALSE);
    testSupport::LogCapture capture;
    DiskLibObject *obj = NULL;
    EXPECT_EQ(Open(0, &obj), DiskLib_MakeErrorFromAIOMgr(AIOMgr_MakeErrorFromSystem(ENOSPC)));
    EXPECT_EQ(obj, nullptr);
    EXPECT_TRUE(capture.Warned("DISKLIB-SPARSE: Failed to mark disk as unclean : "));
    // Saved before the reset below clears the counter. A count of 1 shows that the open stopped
    // after trying the mark.
    uint32 writes = fakeAIOMgrControl.numWrites;
    FakeAIOMgr_Reset();
    EXPECT_EQ(writes, 1u);
    if (!sync) {
      EXPECT_TRUE(Bytes() == before);
    }
  }
}

// The block declares no counters (only its end marker): its log prints
// nothing.
TEST(SparseStatsTest, BlockWithoutCountersLogsNothing) {
  // No fixture is used, as printing the block needs no library set-up and no file.
  testSupport::LogCapture log;
  sparse_StatsLog(3, Log);
  EXPECT_EQ(log.logs(), "");
}

}  // namespace
