/*
 * Checks the geometry guess against a disk image partitioned by sfdisk and against boot records
 * built in memory. The table of cases pairs CHS bytes and sector numbers with the expected result,
 * covering a direct fit, maxed-out positions, tables that no geometry fits and tables without
 * usable entries. A last test breaks the signature of an otherwise filled table.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostFaults.h"
#include "partition.h"
#include "partitionImages.h"

namespace {

using testSupport::PutTableEntry;
using testSupport::TableEntry;

TEST(GeometryGuessTest, SfdiskImageGives255HeadsAnd63Sectors) {
  testSupport::TempDir dir;
  std::string image = dir.File("geo.img");
  ASSERT_EQ(testSupport::MakeSfdiskImage(image, 64 << 20, "label: dos\n,20M,83\n,,83\n"), "");
  uint8 mbr[512];
  ASSERT_TRUE(testSupport::ImageFileReader(const_cast<char *>(image.c_str()), 0, 1, mbr));
  DiskGeometry geo = {};
  ASSERT_EQ(GeometryGuess_Partition(mbr, 131072, &geo), 0);
  EXPECT_EQ(geo.heads, 255u);
  EXPECT_EQ(geo.sectors, 63u);
  // 64 MiB is 131072 sectors of 512 bytes; whole-number division by 63 and then 255 gives 8
  // cylinders.
  EXPECT_EQ(geo.cylinders, 131072u / 63 / 255);
}

// An MBR sector with `entries` in slots 0, 1, ...
std::vector<uint8> Mbr(std::initializer_list<TableEntry> entries) {
  std::vector<uint8> image(512, 0);
  testSupport::PutTableSignature(&image, 0);
  int slot = 0;
  for (const TableEntry &e : entries) {
    PutTableEntry(&image, 0, slot++, e);
  }
  return image;
}

// CHS bytes {head, sector | cyl bits, cyl} for a start and an end.
constexpr uint8 kChs16Heads[] = {1, 1, 0, 15, 63, 9};  // 63..10079 under 16/63
// The end bytes decode to head 254, sector 63 and cylinder 1023, since the top two bits of 0xFF
// add 768 to 255.
constexpr uint8 kMaxedOut[] = {1, 1, 0, 254, 0xFF, 0xFF};
// With start 63 and size 5000 the end is sector 5062, recorded as head 7, sector 5. From 5 up,
// only 9 sectors per track divides both 63 and 5058, and the start then leaves 6 tracks, which no
// head count from 8 up divides.
constexpr uint8 kNoSuchGeometry[] = {1, 1, 0, 7, 5, 3};

TEST(GeometryGuessTest, Cases) {
  struct Case {
    const char *what;
    std::vector<uint8> mbr;
    SectorType capacity;
    int result;
    DiskGeometry geo;
  } cases[] = {
      {"FirstGuessFits", Mbr({{0, 0x83, 63, 10080 - 63, kChs16Heads}}), 20160, 0, {20, 16, 63}},
      {"MaxedOutPastCylinder1023",
       Mbr({{0, 0x83, 63, 40000000, kMaxedOut}}),
       40000063,
       0,
       {40000063 / 63 / 255, 255, 63}},
      {"PlainLayout",
       Mbr({{0, 0x83, 2048, 1000000}, {0, 0x82, 1002048, 20000}}),
       2000000,
       0,
       {2000000 / 63 / 255, 255, 63}},
      {"NoGeometryFits", Mbr({{0, 0x83, 63, 5000, kNoSuchGeometry}}), 10000, -1, {}},
      {"NoEntries", Mbr({}), 10000, -1, {}},
      {"EntriesWithoutSizeDoNotCount", Mbr({{0, 0x83, 63, 0}}), 10000, -1, {}},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The sevens are markers: after a failed guess the cylinder count must still be 7, which shows
    // that it was not written.
    DiskGeometry geo = {7, 7, 7};
    EXPECT_EQ(GeometryGuess_Partition(c.mbr.data(), c.capacity, &geo), c.result);
    if (c.result == 0) {
      EXPECT_EQ(geo.cylinders, c.geo.cylinders);
      EXPECT_EQ(geo.heads, c.geo.heads);
      EXPECT_EQ(geo.sectors, c.geo.sectors);
    } else {
      EXPECT_EQ(geo.cylinders, 7u);
    }
  }
}

TEST(GeometryGuessTest, WithoutSignatureNothingIsGuessed) {
  std::vector<uint8> mbr = Mbr({{0, 0x83, 2048, 1000000}});
  // Byte 510 is the low half of the little-endian signature, so the table no longer reads as
  // 0xAA55 although its entry is still there.
  mbr[510] = 0;
  DiskGeometry geo = {};
  EXPECT_EQ(GeometryGuess_Partition(mbr.data(), 2000000, &geo), -1);
}

}  // namespace
