// The VHD layout as this library reads it: geometry, byte order, header
// decoding and the probes that tell fixed and dynamic images from other
// files.

#include "vpcUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "hostFaults.h"
#include "vhdTestFiles.h"
#include "vpcFlat.h"
#include "vpcSparse.h"

namespace {

using testSupport::TempDir;
using vhdTest::kSector;

// One row of the table: a capacity in sectors and the geometry expected for it.
struct GeometryCase {
  SectorType capacity;
  DiskGeometry want;  // cylinders, heads, sectors
};

// Cylinders are the capacity divided by heads times sectors, rounded down. At 507905 sectors the
// band becomes 16 heads of 63 sectors, so 507905 / 1008 = 503.9 gives 503.
TEST(VpcUtilCalcGeometry, BandsOfHeadsAndSectors) {
  // The rows pair the last capacity of a band with the first of the next. Up to 128 heads a band
  // ends where it reaches 1024 cylinders, as 1024 * 16 * 31 = 507904, so a limit off by one sector
  // fails here. The last row holds 16065 (255 * 63) times 2^32 sectors: its 2^32 cylinders wrap to
  // 0 in 32 bits.
  const GeometryCase kCases[] = {
      {0, {0, 16, 31}},
      {507904, {1024, 16, 31}},
      {507905, {503, 16, 63}},
      {1032192, {1024, 16, 63}},
      {1032193, {512, 32, 63}},
      {2064384, {1024, 32, 63}},
      {2064385, {512, 64, 63}},
      {4128768, {1024, 64, 63}},
      {4128769, {512, 128, 63}},
      {8257536, {1024, 128, 63}},
      {8257537, {514, 255, 63}},
      // 2^32 sectors and more keep 255 heads; cylinders are 32 bits.
      {1ull << 32, {267349, 255, 63}},
      {16065ull << 32, {0, 255, 63}},
  };
  for (const GeometryCase &c : kCases) {
    SCOPED_TRACE(c.capacity);
    DiskGeometry geo;
    VpcUtilCalcGeometry(c.capacity, &geo);
    EXPECT_EQ(geo.cylinders, c.want.cylinders);
    EXPECT_EQ(geo.heads, c.want.heads);
    EXPECT_EQ(geo.sectors, c.want.sectors);
  }
}

TEST(VpcUtilByteOrder, ReversalOfFieldsLoadedInHostOrder) {
  EXPECT_EQ(VpcUtilReverseBigEndianUint32(0x11223344u), 0x44332211u);
  EXPECT_EQ(VpcUtilReverseBigEndianUint64(0x1122334455667788ull), 0x8877665544332211ull);
  EXPECT_EQ(VpcUtilReverseBigEndianUint32(VpcUtilReverseBigEndianUint32(0xDEADBEEF)), 0xDEADBEEFu);
}

TEST(VpcUtilDecode, FooterFieldsAtTheirPlaces) {
  // The two sizes differ, so a decoder that swapped bytes 40-47 and 48-55 would fail. The current
  // size needs more than 32 bits and has distinct bytes, which also shows a truncated or
  // unreversed load.
  std::vector<uint8> footer = vhdTest::Footer(3, 0x123456789A00ull, 0x42000ull);
  VpcFlatHeader h;
  VpcUtilDecodeFooter(footer.data(), &h);
  EXPECT_EQ(std::string(h.connectixSig, 8), "conectix");
  EXPECT_EQ(h.capacityBytes, 0x42000ull);
  EXPECT_EQ(h.capacityBytesAgain, 0x123456789A00ull);
  EXPECT_EQ(h.diskType, 3u);
  EXPECT_TRUE(VpcUtilIsFooterOfType(h, kVpcDiskTypeDynamic));
  EXPECT_FALSE(VpcUtilIsFooterOfType(h, kVpcDiskTypeFixed));
  // Only the eighth byte of the cookie changes and the type stays 3, so a comparison that stopped
  // short of eight bytes would still accept this footer.
  footer[7] = 'y';
  VpcUtilDecodeFooter(footer.data(), &h);
  EXPECT_FALSE(VpcUtilIsFooterOfType(h, kVpcDiskTypeDynamic));
}

TEST(VpcUtilChecksum, OnesComplementOfEveryOtherByte) {
  // "conectix" sums to 861 (0x35D); the checksum field itself never counts.
  std::vector<uint8> footer(512, 0);
  memcpy(footer.data(), "conectix", 8);
  // The field is filled with two values to show that it is left out of the sum: counting four 0xFF
  // bytes would add 1020. The result is the complement of 0x35D, 0xFFFFFCA2, both times.
  for (uint8 fill : {0x00, 0xFF}) {
    std::fill(footer.begin() + 64, footer.begin() + 68, fill);
    EXPECT_EQ(VpcUtilChecksum(footer.data(), footer.size(), 64), 0xFFFFFCA2u);
  }
  // The loop leaves 0xFF in the checksum field, so the stored value is 0xFFFFFFFF and does not
  // match.
  EXPECT_FALSE(VpcUtilIsFooter(footer.data()));
  // The checksum is stored big-endian, most significant byte first.
  const uint8 stored[4] = {0xFF, 0xFF, 0xFC, 0xA2};
  std::copy(stored, stored + 4, footer.begin() + 64);
  EXPECT_TRUE(VpcUtilIsFooter(footer.data()));
  VpcFlatHeader h;
  VpcUtilDecodeFooter(footer.data(), &h);
  EXPECT_TRUE(h.checksumHolds);

  // Any other byte changed, or another cookie, and it is no footer.
  footer[100] = 1;
  EXPECT_FALSE(VpcUtilIsFooter(footer.data()));
  VpcUtilDecodeFooter(footer.data(), &h);
  EXPECT_FALSE(h.checksumHolds);
  std::vector<uint8> other = vhdTest::Footer(2, 4096, 4096);
  EXPECT_TRUE(VpcUtilIsFooter(other.data()));
  other[0] = 'C';
  // With the checksum made to fit the changed byte, the cookie is the one thing left to refuse.
  vhdTest::PutChecksum(&other, 64);
  EXPECT_FALSE(VpcUtilIsFooter(other.data()));

  // The dynamic header's checksum covers its 1024 bytes ("cxsparse" sums to
  // 873, 0x369), the field at 36 left out.
  std::vector<uint8> header(1024, 0);
  memcpy(header.data(), "cxsparse", 8);
  const uint8 headerSum[4] = {0xFF, 0xFF, 0xFC, 0x96};
  std::copy(headerSum, headerSum + 4, header.begin() + 36);
  EXPECT_TRUE(VpcUtilDynamicHeaderChecksumHolds(header.data()));
  // The last of the 1024 bytes lies beyond the 512 header bytes that the probe reads, so this
  // fails if the sum covers only that first half.
  header[1023] = 1;
  EXPECT_FALSE(VpcUtilDynamicHeaderChecksumHolds(header.data()));
}

// Runs the probes on real files between DiskLib_Init and DiskLib_Exit. handle_ is the one open
// file, or NULL; a test may leave it open, and TearDown then closes it before the library shuts
// down.
class VpcProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(DiskLib_Init()); }
  void TearDown() override {
    if (handle_ != NULL) {
      AIOMgr_Close(handle_);
    }
    DiskLib_Exit();
  }

  // Opens `path` for the probes.
  void OpenFile(const std::string &path) {
    // Overwrites handle_, so an earlier file must be closed first. A failed assertion here leaves
    // only this helper; the calling test runs on.
    ASSERT_EQ(AIOMgr_Open(&handle_, path.c_str(), FILEIO_ACCESS_READ, AIO_OPEN, "Simple"), 0u);
  }

  // What the two probes answered for the same file.
  struct Probes {
    DiskLibError flatErr;
    Bool isFlat;
    DiskLibError sparseErr;
    Bool isSparse;
  };
  // Runs both probes on one handle, then closes it and resets handle_ so that TearDown does not
  // close it a second time.
  Probes Probe(const std::string &path) {
    OpenFile(path);
    // The flags start without a value. The short-file test reads them after an error, so a probe
    // must store its answer even when it fails.
    Probes p;
    VpcFlatHeader flat;
    VpcSparseHeader sparse;
    p.flatErr = VpcFlatExtentHeaderReadFromHandle(handle_, &flat, &p.isFlat);
    p.sparseErr = VpcSparseExtentHeaderReadFromHandle(handle_, &sparse, &p.isSparse);
    AIOMgr_Close(handle_);
    handle_ = NULL;
    return p;
  }

  TempDir dir_;
  AIOHandle handle_ = NULL;
};

TEST_F(VpcProbeTest, FixedAndDynamicImagesAreTold) {
  vhdTest::FixedSpec fixed;
  ASSERT_TRUE(vhdTest::WriteFixed(dir_.File("f.vhd"), fixed));
  Probes p = Probe(dir_.File("f.vhd"));
  EXPECT_EQ(p.flatErr, 0u);
  EXPECT_TRUE(p.isFlat);
  EXPECT_EQ(p.sparseErr, 0u);
  EXPECT_FALSE(p.isSparse);

  vhdTest::DynamicSpec dynamic;
  ASSERT_TRUE(vhdTest::WriteDynamic(dir_.File("d.vhd"), dynamic));
  p = Probe(dir_.File("d.vhd"));
  EXPECT_EQ(p.flatErr, 0u);
  EXPECT_FALSE(p.isFlat);
  EXPECT_EQ(p.sparseErr, 0u);
  EXPECT_TRUE(p.isSparse);

  // Probe has closed the file, so it is opened again for the calls that take a handle.
  OpenFile(dir_.File("d.vhd"));
  uint32 disks = 0, extents = 0;
  EXPECT_TRUE(VpcSparseExtentIsSparseExtent(handle_, &disks, &extents));
  EXPECT_EQ(disks, 1u);
  EXPECT_EQ(extents, 1u);
  EXPECT_FALSE(VpcFlatExtentIsFlatExtent(handle_, &disks, &extents));
  VpcSparseHeader h;
  Bool isSparse;
  ASSERT_EQ(VpcSparseExtentHeaderReadFromHandle(handle_, &h, &isSparse), 0u);
  // The table follows the footer copy and the full dynamic header: 512 + 1024 = 1536.
  EXPECT_EQ(h.tableOffset, 1536u);
  EXPECT_EQ(h.clumpCount, 2u);
  EXPECT_EQ(h.blockSize, 2u * 1024 * 1024);
  // Two blocks of 2 MiB, in agreement with the two table entries above.
  EXPECT_EQ(h.footer.capacityBytesAgain, 2 * vhdTest::kBlockBytes);
}

// 511 bytes is one short of a footer and also less than the 1024 bytes the dynamic probe needs.
TEST_F(VpcProbeTest, ShortFilesAreInvalidForBothProbes) {
  std::ofstream(dir_.File("short"), std::ios::binary) << std::string(511, 'x');
  Probes p = Probe(dir_.File("short"));
  EXPECT_EQ(DISKLIB_ERROR_TYPE(p.flatErr), DISKLIBERR_INVAL);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(p.sparseErr), DISKLIBERR_INVAL);
  EXPECT_FALSE(p.isFlat);
  EXPECT_FALSE(p.isSparse);
  OpenFile(dir_.File("short"));
  // 7 is a marker: a probe that does not find its kind must leave the counts alone.
  uint32 disks = 7, extents = 7;
  EXPECT_FALSE(VpcFlatExtentIsFlatExtent(handle_, &disks, &extents));
  EXPECT_FALSE(VpcSparseExtentIsSparseExtent(handle_, &disks, &extents));
  EXPECT_EQ(disks, 7u);
}

// A footer with a sound cookie is not enough: the type must be the kind's own, and a dynamic image
// also needs the cookie of its second header.
TEST_F(VpcProbeTest, OtherDiskTypesAndCookiesAreNeither) {
  struct Case {
    const char *what;
    uint32 fixedType;
    uint32 dynamicType;
    const char *dynamicCookie;
  } kCases[] = {
      {"differencing", 4, 4, "cxsparse"},
      {"no type", 0, 0, "cxsparse"},
      {"dynamic header cookie wrong", 2, 3, "cxsparsf"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    vhdTest::FixedSpec fixed;
    fixed.diskType = c.fixedType;
    ASSERT_TRUE(vhdTest::WriteFixed(dir_.File("f"), fixed));
    vhdTest::DynamicSpec dynamic;
    dynamic.diskType = c.dynamicType;
    ASSERT_TRUE(vhdTest::WriteDynamic(dir_.File("d"), dynamic));
    if (std::string(c.dynamicCookie) != "cxsparse") {
      // Opening for both input and output keeps the existing contents; output alone would truncate
      // the image. Byte 512 is where the dynamic header starts.
      std::fstream f(dir_.File("d"), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(512);
      f.write(c.dynamicCookie, 8);
    }
    Probes p = Probe(dir_.File("d"));
    EXPECT_FALSE(p.isSparse);
    EXPECT_FALSE(p.isFlat);
    // The last case leaves the fixed image at type 2, which the fixed probe rightly accepts, so
    // that file is not checked there.
    if (c.fixedType != 2) {
      p = Probe(dir_.File("f"));
      EXPECT_FALSE(p.isFlat);
      EXPECT_FALSE(p.isSparse);
    }
  }
}

}  // namespace
