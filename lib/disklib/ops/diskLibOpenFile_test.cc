// Disks on real files opened through the whole stack: handle, chain, link,
// descriptor reader, extent-type map and the extent kinds.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "descriptor.h"
#include "diskLibInfo.h"
#include "diskLibFileTestFixture.h"
#include "diskLibInt.h"
#include "hostFaults.h"
#include "sparseExtent.h"

namespace {

// Builds small disks from hand-written descriptor text, opens them through the library and checks
// the information reported and the sectors moved. The extent line given to Descriptor() picks the
// extent kind: sparse, zero or flat. CreateMonolithicSparse() puts that text inside the extent
// itself, while WriteFile() gives it a file of its own. ExpectRootDisk() repeats values from the
// text, so the two change together, and so do kCap and the 2048 written out in the extent lines.
constexpr SectorType kCap = 2048;
constexpr uint64 kDescSectors = 20;

class DiskLibOpenFileTest : public DiskLibFileTest {
 protected:
  static void WriteFile(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string Descriptor(const std::string &createType, const std::string &extentLine) {
    return "# Disk DescriptorFile\n"
           "version=1\n"
           "CID=0000002a\n"
           "parentCID=ffffffff\n"
           "createType=\"" +
           createType +
           "\"\n"
           "\n"
           "# Extent description\n" +
           extentLine +
           "\n"
           "\n"
           "#DDB\n"
           "\n"
           "ddb.adapterType = \"ide\"\n";
  }

  // A new monolithic sparse extent whose embedded area holds its descriptor.
  void CreateMonolithicSparse(const std::string &path) {
    DiskLibExtentCreateParam ecp = {};
    ecp.backingFile = path.c_str();
    ecp.perm = PERM_RW;
    ecp.length = kCap;
    ecp.type = TYPE_SPARSE;
    ecp.u.sparse.grainSize = 128;
    ecp.u.sparse.embeddedDescSize = kDescSectors;
    ecp.u.sparse.slt = SLTYPE_NOLEGACY;
    ASSERT_EQ(SparseExtentCreate(&ecp, NULL, 0, NULL), 0u);
    std::string text = Descriptor("monolithicSparse", "RW 2048 SPARSE \"mono.dsk\"");
    // The extent was given the size of its descriptor area in sectors, but this call takes bytes:
    // 20 * 512 = 10240, starting at byte 512, just behind the header sector.
    ASSERT_EQ(
        DescriptorWriteFromBuffer(path.c_str(), 512, kDescSectors * 512, text.data(), text.size()),
        0u);
  }

  // The information of a one-link root disk made from Descriptor().
  static void ExpectRootDisk(DiskHandle h, DiskLibCreateType createType, uint64 minSpaceUsed) {
    DiskLibInfo *info = NULL;
    ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
    EXPECT_EQ(info->capacity, kCap);
    EXPECT_EQ(info->CID, 0x2au);
    EXPECT_EQ(info->parentCID, DISKLIB_NO_PARENT_CID);
    EXPECT_EQ(info->createType, createType);
    EXPECT_EQ(info->numLinks, 1);
    // The sparse disk passes 20 * 512 = 10240, its descriptor area alone; the zero disk passes 0,
    // as its extent names no file.
    EXPECT_GE(info->spaceUsed, minSpaceUsed);
    DiskLib_FreeInfo(info);
  }
};

TEST_F(DiskLibOpenFileTest, MonolithicSparseOpensThroughItsEmbeddedDescriptor) {
  std::string path = Path("mono.dsk");
  CreateMonolithicSparse(path);
  // Each round closes its handle before the next one opens the disk, so the locking open does not
  // compete with an earlier handle.
  for (uint32 flags : {0u, (uint32)DISKLIB_OPEN_READ_ONLY, (uint32)DISKLIB_OPEN_LOCK}) {
    SCOPED_TRACE(flags);
    DiskHandle h = NULL;
    ASSERT_EQ(DiskLib_Open(path.c_str(), flags, NULL, &h), 0u);
    ExpectRootDisk(h, CREATETYPE_MONOLITHICSPARSE, kDescSectors * 512);
    EXPECT_EQ(DBValue(h, "adapterType"), "ide");
    EXPECT_EQ(DiskLib_Close(h), 0u);
  }
}

TEST_F(DiskLibOpenFileTest, DamagedSparseExtentFailsTheOpenAndLeavesNothingOpen) {
  std::string path = Path("mono.dsk");
  CreateMonolithicSparse(path);
  // The grain directory offset now points past the end of the file.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(56);
  // Read as a little-endian 64-bit number this is 0x10000000, or 268435456, far beyond a file for
  // a 1 MiB disk.
  const char far[8] = {0, 0, 0, 0x10, 0, 0, 0, 0};
  f.write(far, sizeof far);
  // Closing flushes the stream, so the open below sees the damaged header.
  f.close();
  DiskHandle h = NULL;
  EXPECT_NE(DiskLib_Open(path.c_str(), 0, NULL, &h), 0u);
  EXPECT_EQ(h, nullptr);
}

TEST_F(DiskLibOpenFileTest, ZeroExtentReadsZeros) {
  std::string path = Path("zero.dsk");
  WriteFile(path, Descriptor("custom", "RW 2048 ZERO"));
  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), 0u);
  ExpectRootDisk(h, CREATETYPE_CUSTOM, 0);
  // The buffer starts as 0xAA so that the zeros must come from the read, which covers the last
  // sectors, 2040 to 2047.
  std::vector<uint8> buf(8 * 512, 0xAA);
  EXPECT_EQ(DiskLib_Read(h, kCap - 8, 8, buf.data(), NULL, NULL), 0u);
  EXPECT_EQ(buf, std::vector<uint8>(buf.size(), 0));
  EXPECT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(DiskLibOpenFileTest, FlatExtentWritesReachTheFileAndReadBack) {
  std::string path = Path("flat.dsk");
  WriteFile(Path("flat-flat.dsk"), std::string(kCap * 512, '\0'));
  WriteFile(path, Descriptor("monolithicFlat", "RW 2048 FLAT \"flat-flat.dsk\" 0"));
  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), 0u);
  std::vector<uint8> out(2 * 512);
  for (size_t i = 0; i < out.size(); i++) {
    // The pattern starts 1, 8, 15 and, 7 being odd, runs through all 256 byte values, so it cannot
    // be mistaken for the zero-filled file.
    out[i] = (uint8)(i * 7 + 1);
  }
  ASSERT_EQ(DiskLib_Write(h, 100, 2, out.data(), NULL, NULL), 0u);
  std::vector<uint8> in(out.size(), 0);
  ASSERT_EQ(DiskLib_Read(h, 100, 2, in.data(), NULL, NULL), 0u);
  EXPECT_EQ(in, out);
  EXPECT_EQ(DiskLib_Close(h), 0u);

  std::ifstream data(Path("flat-flat.dsk"), std::ios::binary);
  // The extent starts at offset 0 of its file, so disk sector 100 lies at byte 51200.
  data.seekg(100 * 512);
  std::vector<char> stored(out.size());
  data.read(stored.data(), (std::streamsize)stored.size());
  EXPECT_EQ(memcmp(stored.data(), out.data(), out.size()), 0);
}

}  // namespace
