/*
 * Checks how a disk's kind is told from its name, its first lines or its binary structures, and
 * how length-prefixed packages are cut from a run of bytes. The kind tests write a file under the
 * fixture's path, call Determine on it and then compare type_, offset_ and length_, which describe
 * the latest call. The PackageCodec tests need no file and call UnpackageBytes directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "descriptorTestFixture.h"
#include "logCapture.h"

namespace {

using descriptorTest::Package;

typedef DescriptorTest DescriptorKindsTest;

struct TextKindCase {
  const char *what;
  const char *text;
  DiskLibErrorType kind;
  DescriptorType type;
};

// Comment, empty and blank lines are passed over up to the first meaningful line, so "version=1"
// on the fourth line still makes a normal descriptor. A legacy text needs exactly one of DEVICE
// and DRIVETYPE; with both, the kind stays invalid.
const TextKindCase kTextKinds[] = {
    {"normal", "# comment\n\n  \t\nversion=1\nRW 1 ZERO\n", DISKLIBERR_SUCCESS, DESCRIPTOR_NORMAL},
    {"normal with CRLF", "# comment\r\n\r\nversion=2\r\n", DISKLIBERR_SUCCESS, DESCRIPTOR_NORMAL},
    {"legacy plain", "#vm|VERSION 3\nDRIVETYPE ide\nACCESS \"a.dsk\" 0 100\n", DISKLIBERR_SUCCESS,
     DESCRIPTOR_LEGACY},
    {"legacy raw", "DEVICE /dev/disk1\nACCESS 0 100\n", DISKLIBERR_SUCCESS, DESCRIPTOR_LEGACY},
    {"legacy test sees both words", "DEVICE /dev/disk1\nDRIVETYPE ide\n", DISKLIBERR_INVALIDDISK,
     DESCRIPTOR_INVALID},
    {"other text", "hello=1\n", DISKLIBERR_INVALIDDISK, DESCRIPTOR_INVALID},
    {"empty file", "", DISKLIBERR_INVALIDDISK, DESCRIPTOR_INVALID},
};

TEST_F(DescriptorKindsTest, TextFilesByTheirFirstLines) {
  for (const TextKindCase &c : kTextKinds) {
    SCOPED_TRACE(c.what);
    WriteFile(Path("t"), c.text);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(Determine(Path("t"))), c.kind);
    EXPECT_EQ(type_, c.type);
    EXPECT_EQ(offset_, 0u);
    EXPECT_EQ(length_, 0u);
  }
}

TEST_F(DescriptorKindsTest, EmbeddedAreaOfASparseExtent) {
  WriteSparseFile(Path("s"), 20, "version=1\n");
  EXPECT_EQ(Determine(Path("s")), 0u);
  EXPECT_EQ(type_, DESCRIPTOR_NORMAL);
  // The header counts in sectors: an area at sector 1 with 20 sectors gives byte offset 512 and
  // length 10240, the whole area and not just the ten bytes of text.
  EXPECT_EQ(offset_, 512u);
  EXPECT_EQ(length_, 20u * 512);
}

TEST_F(DescriptorKindsTest, EncryptedPackagesInTheArea) {
  WriteSparseFile(Path("s"), 2, Package(std::string(24, 'h')) + Package("safe") + Package("c"));
  EXPECT_EQ(Determine(Path("s")), 0u);
  EXPECT_EQ(type_, DESCRIPTOR_ENCRYPTED);
  EXPECT_EQ(offset_, 512u);
}

TEST_F(DescriptorKindsTest, EncryptedFileOfItsOwn) {
  std::string bytes = Package(std::string(24, 'h')) + Package("safe") + Package("cipher");
  WriteFile(Path("e"), bytes);
  EXPECT_EQ(Determine(Path("e")), 0u);
  EXPECT_EQ(type_, DESCRIPTOR_ENCRYPTED);
  EXPECT_EQ(offset_, 0u);
  // No header bounds the packages here, so the length is that of the whole file: (4 + 24) + (4 +
  // 4) + (4 + 6) = 46 bytes.
  EXPECT_EQ(length_, bytes.size());
}

TEST_F(DescriptorKindsTest, FirstPackageOfWrongSizeIsNotEncrypted) {
  for (size_t size : {23u, 25u}) {
    WriteFile(Path("e"), Package(std::string(size, 'h')) + Package("safe"));
    EXPECT_EQ(DISKLIB_ERROR_TYPE(Determine(Path("e"))), DISKLIBERR_INVALIDDISK) << size;
  }
}

TEST_F(DescriptorKindsTest, LegacySparseHeader) {
  WriteFile(Path("c"), "COWD" + std::string(2044, '\0'));
  EXPECT_EQ(Determine(Path("c")), 0u);
  EXPECT_EQ(type_, DESCRIPTOR_LEGACYSPARSE);
  // A magic alone is no legacy disk.
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Open(Path("c"))), DISKLIBERR_INVALIDDISK);
}

TEST_F(DescriptorKindsTest, MissingFileIsNotFound) {
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Determine(Path("missing"))), DISKLIBERR_FILENOTFOUND);
}

TEST_F(DescriptorKindsTest, NetworkNamesAreKnownByTheirForm) {
  EXPECT_EQ(Determine("disk@server:902"), 0u);
  EXPECT_EQ(type_, DESCRIPTOR_NBD);
  testSupport::LogCapture log;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Determine("BLKLST://lun@host")), DISKLIBERR_NOTSUPPORTED);
  // The type is set before the unsupported kind is refused, so it can be checked even after the
  // failure.
  EXPECT_EQ(type_, DESCRIPTOR_BLKLST);
  EXPECT_TRUE(log.Logged("The block list protocol is not supported on this platform."));
}

struct UnpackCase {
  const char *what;
  std::string bytes;
  Bool ok;
  size_t packetSize;
};

TEST(PackageCodec, UnpackChecksTheLengthAgainstWhatRemains) {
  // In the huge case, 0xffffffff plus the 4 length bytes would wrap to 3 in 32 bits and seem to
  // fit.
  const UnpackCase cases[] = {
      {"shorter than a length", std::string("\x01\x00\x00", 3), FALSE, 0},
      {"length beyond the end", std::string("\x02\x00\x00\x00x", 5), FALSE, 0},
      {"empty package", std::string("\x00\x00\x00\x00", 4), TRUE, 0},
      {"exact", std::string("\x02\x00\x00\x00xy", 6), TRUE, 2},
      {"huge length", std::string("\xff\xff\xff\xffxy", 6), FALSE, 0},
  };
  for (const UnpackCase &c : cases) {
    SCOPED_TRACE(c.what);
    const uint8 *cursor = reinterpret_cast<const uint8 *>(c.bytes.data());
    size_t remaining = c.bytes.size();
    // Junk start values show that a failed call also resets both outputs, to null and 0.
    const uint8 *packet = reinterpret_cast<const uint8 *>(1);
    size_t size = 99;
    EXPECT_EQ(UnpackageBytes(&cursor, &remaining, &packet, &size), c.ok);
    EXPECT_EQ(size, c.packetSize);
    if (c.ok) {
      EXPECT_EQ(remaining, c.bytes.size() - 4 - c.packetSize);
    } else {
      EXPECT_EQ(packet, nullptr);
      EXPECT_EQ(remaining, c.bytes.size());
    }
  }
}

TEST(PackageCodec, PackagesRoundTrip) {
  std::string bytes = Package("abc") + Package("");
  // The count of 11 (4 + 3 + 4) keeps the embedded zero bytes, and the literal is split because
  // \x00abc would be read as a single hex escape.
  EXPECT_EQ(bytes, std::string("\x03\x00\x00\x00"
                               "abc"
                               "\x00\x00\x00\x00",
                               11));
  const uint8 *cursor = reinterpret_cast<const uint8 *>(bytes.data());
  size_t remaining = bytes.size();
  const uint8 *packet;
  size_t size;
  ASSERT_TRUE(UnpackageBytes(&cursor, &remaining, &packet, &size));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(packet), size), "abc");
  ASSERT_TRUE(UnpackageBytes(&cursor, &remaining, &packet, &size));
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(remaining, 0u);
}

}  // namespace
