/*
 * Checks the header codec and the layout arithmetic against values worked out by hand. The codec
 * tests start from one header built byte by byte, decode it, and compare the fields or the bytes
 * encoded from them, so an offset that is wrong in both directions still shows. The arithmetic
 * tests feed literal inputs and expected results, mostly in tables, including zero divisors and
 * products beyond 64 bits. Each test builds its own data, so their order does not matter.
 */
#include "sparseFormat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sparseTestFiles.h"

namespace {

// Values go in at literal byte offsets, independently of the codec under
// test.
using sparseTest::PutLE;

// The numbers form one consistent layout: the descriptor takes sectors 1 to 20, the redundant
// directory and its tables 21 to 149, the primary copy starts at 150, and grains start at 384.
std::vector<uint8> HandMadeSparseHeader() {
  std::vector<uint8> b(512, 0);
  memcpy(b.data(), "OMUL", 4);
  PutLE(b, 4, 1, 4);
  PutLE(b, 8, 0x3, 4);
  // Eight different bytes make a wrong byte order or a shifted offset visible; the lowest, 0x08,
  // lands at byte 12.
  PutLE(b, 12, 0x0102030405060708ull, 8);  // capacity at an unaligned offset
  PutLE(b, 20, 128, 8);
  PutLE(b, 28, 1, 8);
  PutLE(b, 36, 20, 8);
  PutLE(b, 44, 512, 4);
  PutLE(b, 48, 21, 8);
  PutLE(b, 56, 150, 8);
  PutLE(b, 64, 384, 8);
  b[72] = 1;
  b[73] = '\n';
  b[74] = ' ';
  b[75] = '\r';
  b[76] = '\n';
  // Not one of the values listed for this field, which Decode accepts because it judges only
  // length and magic. Its two bytes differ, so swapping them would be noticed.
  PutLE(b, 77, 0x0201, 2);
  b[511] = 0x5A;  // pad bytes are kept as read
  return b;
}

TEST(SparseHeaderTest, DecodeReadsEveryFieldAtItsPackedOffset) {
  std::vector<uint8> b = HandMadeSparseHeader();
  SparseExtentHeader h;
  ASSERT_EQ(SparseHeader_Decode(b.data(), b.size(), &h), 0u);
  EXPECT_EQ(h.magicNumber, SPARSE_MAGICNUMBER);
  EXPECT_EQ(h.version, 1u);
  EXPECT_EQ(h.flags, 0x3u);
  EXPECT_EQ(h.capacity, 0x0102030405060708ull);
  EXPECT_EQ(h.grainSize, 128u);
  EXPECT_EQ(h.descriptorOffset, 1u);
  EXPECT_EQ(h.descriptorSize, 20u);
  EXPECT_EQ(h.numGTEsPerGT, 512u);
  EXPECT_EQ(h.rgdOffset, 21u);
  EXPECT_EQ(h.gdOffset, 150u);
  EXPECT_EQ(h.overHead, 384u);
  EXPECT_EQ(h.uncleanShutdown, 1);
  EXPECT_EQ(h.singleEndLineChar, '\n');
  EXPECT_EQ(h.nonEndLineChar, ' ');
  EXPECT_EQ(h.doubleEndLineChar1, '\r');
  EXPECT_EQ(h.doubleEndLineChar2, '\n');
  EXPECT_EQ(h.compressAlgorithm, 0x0201);
  EXPECT_EQ(h.pad[kSparseHeaderPadSize - 1], 0x5A);
}

TEST(SparseHeaderTest, EncodeWritesBackTheSameBytes) {
  std::vector<uint8> b = HandMadeSparseHeader();
  SparseExtentHeader h;
  ASSERT_EQ(SparseHeader_Decode(b.data(), b.size(), &h), 0u);
  // The 0xEE fill occurs nowhere in the hand-made header, so a byte that Encode failed to write
  // would break the comparison.
  std::vector<uint8> out(512, 0xEE);
  SparseHeader_Encode(&h, out.data());
  EXPECT_EQ(out, b);
}

TEST(SparseHeaderTest, ChangingOneFieldChangesOnlyItsBytes) {
  std::vector<uint8> b = HandMadeSparseHeader();
  SparseExtentHeader h;
  ASSERT_EQ(SparseHeader_Decode(b.data(), b.size(), &h), 0u);
  // Five significant bytes: little-endian puts 0xEE at byte 56 and 0xAA at byte 60, inside the
  // field's range of 56 to 63 that the loop skips.
  h.gdOffset = 0xAABBCCDDEEull;
  std::vector<uint8> out(512);
  SparseHeader_Encode(&h, out.data());
  for (size_t i = 0; i < 512; i++) {
    if (i < 56 || i >= 64) {
      EXPECT_EQ(out[i], b[i]) << "byte " << i;
    }
  }
  EXPECT_EQ(out[56], 0xEE);
  EXPECT_EQ(out[60], 0xAA);
}

TEST(SparseHeaderTest, ShortBufferOrWrongMagicIsInvalid) {
  std::vector<uint8> b = HandMadeSparseHeader();
  SparseExtentHeader h;
  // A known pattern in every byte lets the last check prove that neither failed call stored
  // anything.
  memset(&h, 0x11, sizeof h);
  // One byte short with a correct magic, so only the length can cause the failure; the next call
  // has the full length and only a wrong magic.
  EXPECT_EQ(DISKLIB_ERROR_TYPE(SparseHeader_Decode(b.data(), 511, &h)), DISKLIBERR_INVAL);
  b[0] = 'X';
  EXPECT_EQ(DISKLIB_ERROR_TYPE(SparseHeader_Decode(b.data(), b.size(), &h)), DISKLIBERR_INVAL);
  EXPECT_EQ(h.capacity, 0x1111111111111111ull);  // untouched
}

// One row of inputs followed by the expected result of each layout function; sizes are in sectors.
struct LayoutCase {
  const char *what;
  uint64 capacity;
  uint64 grainSize;
  uint32 numGTEsPerGT;
  uint64 descriptorSize;
  uint64 numGDEs, gdSectors, gtSectors, metaSectors, gdOnlySectors, overHead;
};

TEST(SparseArithmeticTest, LayoutSizesMatchTheFormatRules) {
  // The row with 129 directory entries shows every rounding: 516 bytes take 2 sectors, the
  // metadata is 2 + 129 x 4 = 518, and 1 + 2 x 518 = 1037 rounds up to 65 grains of 16, which is
  // 1040. Capacity 0 still needs the header sector, hence one whole grain of overhead.
  const LayoutCase cases[] = {
      {"capacity 0 has no directory", 0, 128, 512, 0, 0, 0, 4, 0, 0, 128},
      {"capacity 1 has one entry", 1, 128, 512, 0, 1, 1, 4, 5, 1, 128},
      {"monolithic with descriptor", 1ull << 21, 128, 512, 20, 32, 1, 4, 129, 1, 384},
      {"partial last table", (1ull << 16) + 1, 128, 512, 0, 2, 1, 4, 9, 1, 128},
      {"128 entries fill one sector", 4096, 8, 128, 0, 4, 1, 1, 5, 1, 16},
      {"100 entries round up to a sector", 800, 8, 100, 0, 1, 1, 1, 2, 1, 8},
      {"129 directory entries take two sectors", 129ull * 512 * 16, 16, 512, 0, 129, 2, 4, 518, 2,
       1040},
      {"zero grain size has no directory", 4096, 0, 512, 0, 0, 0, 4, 0, 0, 0},
      {"zero entries per table has no directory", 4096, 8, 0, 0, 0, 0, 0, 0, 0, 8},
      {"a huge span covers everything with one entry", ~0ull, 1ull << 60, 512, 0, 1, 1, 4, 5, 1,
       1ull << 60},
  };
  for (const LayoutCase &c : cases) {
    // Names the row in a failure message, since the expectations are shared by all rows.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SparseUtilNumGDEs(c.capacity, c.grainSize, c.numGTEsPerGT), c.numGDEs);
    EXPECT_EQ(SparseUtilGDSizeInSectors(c.capacity, c.grainSize, c.numGTEsPerGT), c.gdSectors);
    EXPECT_EQ(SparseUtil_GTSizeInSectors(c.numGTEsPerGT), c.gtSectors);
    EXPECT_EQ(SparseUtilGrainMetadataSizeInSectors(c.capacity, c.grainSize, c.numGTEsPerGT, FALSE),
              c.metaSectors);
    EXPECT_EQ(SparseUtilGrainMetadataSizeInSectors(c.capacity, c.grainSize, c.numGTEsPerGT, TRUE),
              c.gdOnlySectors);
    EXPECT_EQ(
        SparseUtil_OverHeadInSectors(c.capacity, c.grainSize, c.numGTEsPerGT, c.descriptorSize),
        c.overHead);
  }
}

TEST(SparseArithmeticTest, CeilingNeverOverflows) {
  // Adding b - 1 before dividing would wrap to 0 here.
  EXPECT_EQ(SparseUtil_NumGTEs(~0ull, 2), (1ull << 63));
  EXPECT_EQ(SparseUtil_NumGTEs(10, 5), 2u);
  EXPECT_EQ(SparseUtil_NumGTEs(11, 5), 3u);
  EXPECT_EQ(SparseUtil_NumGTEs(0, 5), 0u);
  EXPECT_EQ(SparseUtil_NumGTEs(7, 0), 0u);
}

TEST(SparseArithmeticTest, CanonicalTablePositionsFollowTheirDirectory) {
  // gdOffset 150, one directory sector, four sectors per table.
  EXPECT_EQ(SparseUtil_ComputeGDE(150, 1, 4, 0), 151u);
  EXPECT_EQ(SparseUtil_ComputeGDE(21, 1, 4, 0), 22u);
  // The last of 32 tables: 150 + 1 + 4 x 31 = 275. It ends at sector 279, the unrounded overhead
  // of the same layout.
  EXPECT_EQ(SparseUtil_ComputeGDE(150, 1, 4, 31), 275u);
}

TEST(SparseArithmeticTest, VersionComesFromTheFlags) {
  const struct {
    uint32 flags;
    uint32 version;
  } cases[] = {
      {0x0, 1},     {0x1, 1},     {0x3, 1},        {0x7, 2},     {0x4, 2},
      {0x10001, 3}, {0x10003, 3}, {0x80000000, 3}, {0x10007, 3},
  };
  // 0x80000000 checks that the top bit counts as incompatible too, and 0x10007 that such a flag
  // wins over MAGIC_GTE.
  for (const auto &c : cases) {
    EXPECT_EQ(SparseUtil_CalculateVersionGivenFlags(c.flags), c.version) << std::hex << c.flags;
  }
}

TEST(SparseArithmeticTest, HeadersTakeOneAndFourSectors) {
  EXPECT_EQ(SparseUtil_HdrNumSectors(), 1u);
  EXPECT_EQ(SparseUtil_LegacyHdrNumSectors(), 4u);
}

}  // namespace
