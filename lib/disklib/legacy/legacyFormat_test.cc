/*
 * Tests the header codec against headers built byte by byte at literal offsets, so a wrong offset
 * constant cannot cancel itself out between encoding and decoding. A hand-made header is decoded
 * and compared field by field, then decoded and encoded again and compared as bytes. The capacity
 * and form functions are tested on records filled directly in memory, without the codec. Flags
 * 0x1B and 0x1A recur throughout: they differ only in the root bit, which selects the base or the
 * child form.
 */
#include "legacyFormat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sparseTestFiles.h"

namespace {

// Values go in at literal byte offsets, independently of the codec under
// test.
using sparseTest::PutLE;

// Bit 0 of `flags` decides which form goes into the shared bytes from 32 on; the rest of the
// header is the same for both.
std::vector<uint8> HandMadeLegacyHeader(uint32 flags) {
  // The zero fill also supplies the terminators of the strings copied in below without their NUL.
  std::vector<uint8> b(2048, 0);
  memcpy(b.data(), "COWD", 4);
  PutLE(b, 4, 3, 4);
  PutLE(b, 8, flags, 4);
  PutLE(b, 12, 4096, 4);
  PutLE(b, 16, 16, 4);
  PutLE(b, 20, 4, 4);
  PutLE(b, 24, 1, 4);
  PutLE(b, 28, 9, 4);
  if (flags & 1) {
    // 64 * 2 * 32 is 4096, the same as the sector count at byte 12.
    PutLE(b, 32, 64, 4);
    PutLE(b, 36, 2, 4);
    PutLE(b, 40, 32, 4);
  } else {
    memcpy(&b[32], "parent.dsk", 10);
    PutLE(b, 1056, 77, 4);
  }
  PutLE(b, 1060, 7, 4);
  memcpy(&b[1064], "disk name", 9);
  memcpy(&b[1124], "a description", 13);
  PutLE(b, 1636, 6, 4);
  memcpy(&b[1640], "scsi", 4);
  PutLE(b, 1648, 1, 4);
  PutLE(b, 1652, 2, 4);
  PutLE(b, 1656, 10, 4);
  PutLE(b, 1660, 11, 4);
  PutLE(b, 1664, 12, 4);
  PutLE(b, 1668, 8000, 4);
  PutLE(b, 1672, 5, 4);
  PutLE(b, 1676, 0x3FF800, 4);
  PutLE(b, 1680, 2, 4);
  PutLE(b, 1684, 99, 4);
  // Marks the last byte of the pad, so a pad copied too short or to the wrong place is noticed.
  b[2047] = 0x77;
  return b;
}

TEST(LegacyHeaderTest, DecodeReadsRootAndChildForms) {
  LegacySparseHeader h;
  std::vector<uint8> root = HandMadeLegacyHeader(0x1B);
  ASSERT_EQ(LegacyHeader_Decode(root.data(), root.size(), &h), 0u);
  EXPECT_EQ(h.magicNumber, LEGACY_MAGICNUMBER);
  EXPECT_EQ(h.version, 3u);
  EXPECT_EQ(h.flags, 0x1Bu);
  EXPECT_EQ(h.numSectors, 4096u);
  EXPECT_EQ(h.grainSize, 16u);
  EXPECT_EQ(h.rootOffset, 4u);
  EXPECT_EQ(h.numRootEntries, 1u);
  EXPECT_EQ(h.freeSector, 9u);
  EXPECT_EQ(h.u.root.cylinders, 64u);
  EXPECT_EQ(h.u.root.heads, 2u);
  EXPECT_EQ(h.u.root.sectors, 32u);
  EXPECT_EQ(h.generation, 7u);
  EXPECT_STREQ(h.name, "disk name");
  EXPECT_STREQ(h.description, "a description");
  EXPECT_EQ(h.savedGeneration, 6u);
  EXPECT_STREQ(h.driveType, "scsi");
  EXPECT_EQ(h.diskNum, 1u);
  EXPECT_EQ(h.numDisks, 2u);
  EXPECT_EQ(h.totalCylinders, 10u);
  EXPECT_EQ(h.totalHeads, 11u);
  EXPECT_EQ(h.totalSectors, 12u);
  EXPECT_EQ(h.totalCapacity, 8000u);
  EXPECT_EQ(h.sequenceNumber, 5u);
  EXPECT_EQ(h.singleCOWDiskSize, 0x3FF800u);
  EXPECT_EQ(h.virtualHWVersion, 2u);
  EXPECT_EQ(h.toolsVersion, 99u);
  EXPECT_EQ(h.pad[kLegacyHeaderPadSize - 1], 0x77);

  // Decodes over the record that held the base disk, so the child's name has to replace the bytes
  // left there.
  std::vector<uint8> child = HandMadeLegacyHeader(0x1A);
  ASSERT_EQ(LegacyHeader_Decode(child.data(), child.size(), &h), 0u);
  EXPECT_STREQ(h.u.child.parentFileName, "parent.dsk");
  EXPECT_EQ(h.u.child.parentGeneration, 77u);
}

TEST(LegacyHeaderTest, EncodeWritesBackTheSameBytes) {
  // Both forms are needed: only the base form makes the encoder write the geometry over the name's
  // first bytes.
  for (uint32 flags : {0x1Bu, 0x1Au}) {
    std::vector<uint8> b = HandMadeLegacyHeader(flags);
    LegacySparseHeader h;
    ASSERT_EQ(LegacyHeader_Decode(b.data(), b.size(), &h), 0u);
    // The filler is not zero, so a byte that the encoder skipped would differ from the original.
    std::vector<uint8> out(2048, 0xEE);
    LegacyHeader_Encode(&h, out.data());
    EXPECT_EQ(out, b) << "flags " << flags;
  }
}

TEST(LegacyHeaderTest, ShortBufferOrWrongMagicIsInvalid) {
  std::vector<uint8> b = HandMadeLegacyHeader(0x1B);
  LegacySparseHeader h;
  // One byte short with the magic still right, so only the length can be the reason. Below, the
  // length is right and the magic wrong.
  EXPECT_EQ(DISKLIB_ERROR_TYPE(LegacyHeader_Decode(b.data(), 2047, &h)), DISKLIBERR_INVAL);
  memcpy(b.data(), "OMUL", 4);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(LegacyHeader_Decode(b.data(), b.size(), &h)), DISKLIBERR_INVAL);
}

struct CapacityCase {
  const char *what;
  uint32 flags;
  uint32 numSectors, cylinders, heads, sectors, totalCapacity, singleCOWDiskSize;
  SectorType start;
  SectorType expected;
};

TEST(LegacyHeaderTest, CapacityFollowsTheFormAndTheMultiFileFields) {
  // The child with BIG has max(6000, 5000) - 1000 = 5000 sectors. In the capped case 5000 are left
  // but one file holds 3000, and in the last case the start, 6000, is past the total of 5000.
  const CapacityCase cases[] = {
      {"base without BIG ignores numSectors", 0x1B & ~0x8u, 999, 10, 4, 8, 0, 0, 0, 320},
      {"child without BIG", 0x12, 999, 0, 0, 0, 5000, 0, 0, 999},
      {"base with BIG", 0x1B, 999, 0, 0, 0, 5000, 0x3FF800, 1000, 4000},
      {"child with BIG takes the larger", 0x1A, 6000, 0, 0, 0, 5000, 0x3FF800, 1000, 5000},
      {"capped at the single file size", 0x1B, 0, 0, 0, 0, 5000, 3000, 0, 3000},
      {"start beyond the disk", 0x1B, 0, 0, 0, 0, 5000, 3000, 6000, 0},
  };
  for (const CapacityCase &c : cases) {
    // Starts from zeros, so fields that a case does not set cannot affect its result.
    LegacySparseHeader h{};
    h.flags = c.flags;
    h.numSectors = c.numSectors;
    // The geometry columns are used for base disks only; in the child rows they are zero.
    if (c.flags & LEGACY_FLAG_ROOT) {
      h.u.root.cylinders = c.cylinders;
      h.u.root.heads = c.heads;
      h.u.root.sectors = c.sectors;
    }
    h.totalCapacity = c.totalCapacity;
    h.singleCOWDiskSize = c.singleCOWDiskSize;
    EXPECT_EQ(LegacyHeader_Capacity(&h, c.start), c.expected) << c.what;
  }
}

TEST(LegacyHeaderTest, FormFollowsTheRootFlagAndTheMultiFileFields) {
  // Both forms are filled at once, which works because `u` is a struct and not a union. Each form
  // must then ignore the values of the other.
  LegacySparseHeader h{};
  h.u.root = {10, 4, 8};
  h.totalCylinders = 100;
  h.totalHeads = 16;
  h.totalSectors = 63;
  // Leaves no NUL in the field, so an unbounded read would run on into the parent generation.
  memset(h.u.child.parentFileName, 'p', sizeof h.u.child.parentFileName);
  h.u.child.parentGeneration = 77;

  h.flags = LEGACY_FLAG_ROOT;
  LegacyDiskForm root = LegacyHeader_Form(&h);
  EXPECT_TRUE(root.isRoot);
  EXPECT_EQ(root.geometry.cylinders, 10u);
  EXPECT_EQ(root.geometry.heads, 4u);
  EXPECT_EQ(root.geometry.sectors, 8u);
  EXPECT_EQ(root.parentGeneration, 0u);
  EXPECT_EQ(root.parentFileName, "");

  h.flags = LEGACY_FLAG_ROOT | LEGACY_FLAG_BIG;
  LegacyDiskForm big = LegacyHeader_Form(&h);
  EXPECT_EQ(big.geometry.cylinders, 100u);
  EXPECT_EQ(big.geometry.heads, 16u);
  EXPECT_EQ(big.geometry.sectors, 63u);

  // A parent name that fills its field has no terminator in the file.
  h.flags = LEGACY_FLAG_BIG;
  LegacyDiskForm child = LegacyHeader_Form(&h);
  EXPECT_FALSE(child.isRoot);
  EXPECT_EQ(child.geometry.cylinders, 0u);
  EXPECT_EQ(child.parentGeneration, 77u);
  EXPECT_EQ(child.parentFileName, std::string(kLegacyParentFileNameSize, 'p'));
  // Only the first ten bytes change and the rest stay 'p', so the name must end at the first NUL.
  strcpy(h.u.child.parentFileName, "parent.vd");
  EXPECT_EQ(LegacyHeader_Form(&h).parentFileName, "parent.vd");
}

}  // namespace
