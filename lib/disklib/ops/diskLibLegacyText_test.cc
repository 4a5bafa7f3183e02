// Legacy text disks opened through the library: their flat files and
// device ranges carry the data, and closing after a write rewrites only
// the text's version lines.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "byteOrder.h"
#include "diskLibFileTestFixture.h"
#include "diskLibOps.h"
#include "legacyDiskTestUtil.h"
#include "partitionImages.h"

namespace {

// Builds legacy disks by hand, opens them with DiskLib_Open and checks that sector numbers of the
// disk reach the right bytes of the files or device behind it. Each test writes its backing data
// first, reads and writes through the handle, and closes it. The plain and raw tests then inspect
// the files directly, so their checks depend on the close, and for the raw disk also on the loop
// device being detached. The sparse test reads back through the open handle instead.
class DiskLibLegacyTextTest : public DiskLibFileTest {
 protected:
  // Binary mode keeps line ends as given, and the stream closes on return, so the bytes are in the
  // file before the library opens it.
  static void Write(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
  }
  static std::vector<uint8> Sector(uint8 byte) { return std::vector<uint8>(512, byte); }
};

TEST_F(DiskLibLegacyTextTest, PlainDiskReadsAndWritesItsFiles) {
  Write(Path("a.dat"), std::string(4 * 512, 'a'));
  Write(Path("b.dat"), std::string(2 * 512, 'b'));
  // The geometry 1 * 1 * 6 gives the same six sectors as the two files, 4 + 2. One file name is
  // quoted and the other bare, so both forms are parsed.
  const std::string text = "#vm|VERSION 3\n"
                           "DRIVETYPE ide\n"
                           "CYLINDERS 1\nHEADS 1\nSECTORS 6\n"
                           "ACCESS \"a.dat\" 0 4\n"
                           "ACCESS b.dat 4 2\n";
  Write(Path("plain.txt"), text);

  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(Path("plain.txt").c_str(), 0, NULL, &h), 0u);
  DiskLibInfo *info = NULL;
  ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
  EXPECT_EQ(info->capacity, 6u);
  EXPECT_EQ(info->createType, CREATETYPE_LEGACYPLAIN);
  DiskLib_FreeInfo(info);
  std::vector<uint8> buf(512);
  // Sector 4 is the first one of b.dat, just past the four sectors of a.dat.
  ASSERT_EQ(DiskLib_Read(h, 4, 1, buf.data(), NULL, NULL), 0u);
  EXPECT_EQ(buf, Sector('b'));
  std::vector<uint8> x = Sector('x');
  // Sector 3 is the last of a.dat; sector 5 is the second of b.dat, at byte 512 of that file.
  ASSERT_EQ(DiskLib_Write(h, 3, 1, x.data(), NULL, NULL), 0u);
  ASSERT_EQ(DiskLib_Write(h, 5, 1, x.data(), NULL, NULL), 0u);
  ASSERT_EQ(DiskLib_Close(h), 0u);

  EXPECT_EQ(ReadAll(Path("a.dat")), std::string(3 * 512, 'a') + std::string(512, 'x'));
  EXPECT_EQ(ReadAll(Path("b.dat")), std::string(512, 'b') + std::string(512, 'x'));
  // Only the version line moved to the end; nothing else changed.
  EXPECT_EQ(ReadAll(Path("plain.txt")),
            "DRIVETYPE ide\nCYLINDERS 1\nHEADS 1\nSECTORS 6\nACCESS \"a.dat\" 0 4\n"
            "ACCESS b.dat 4 2\n#vm|VERSION 3\n");
}

TEST_F(DiskLibLegacyTextTest, RawDiskReachesOnlyItsRanges) {
  constexpr SectorType kCapacity = 2048;
  Write(Path("dev.img"), std::string(kCapacity * 512, '\0'));
  // Held by pointer, so that the device can be detached before the test ends.
  auto loop = std::make_unique<testSupport::LoopDevice>(Path("dev.img"));
  // A system that cannot provide a loop device skips the test rather than failing it.
  if (loop->path().empty()) {
    GTEST_SKIP() << loop->whyNot();
  }
  Write(Path("raw.txt"), "DEVICE " + loop->path() + "\nACCESS 100 199\nRDONLY 300 309\n");
  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(Path("raw.txt").c_str(), 0, NULL, &h), 0u);
  DiskLibInfo *info = NULL;
  ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
  // The capacity is that of the device, not the end of the last range in the text.
  EXPECT_EQ(info->capacity, kCapacity);
  EXPECT_EQ(info->createType, CREATETYPE_LEGACYSAFERAW);
  DiskLib_FreeInfo(info);
  std::vector<uint8> x = Sector('x');
  ASSERT_EQ(DiskLib_Write(h, 150, 1, x.data(), NULL, NULL), 0u);
  EXPECT_NE(DiskLib_Write(h, 50, 1, x.data(), NULL, NULL), 0u);   // a gap
  EXPECT_NE(DiskLib_Write(h, 305, 1, x.data(), NULL, NULL), 0u);  // read only
  ASSERT_EQ(DiskLib_Close(h), 0u);
  loop.reset();  // detached: the image holds what reached the device
  std::string image = ReadAll(Path("dev.img"));
  EXPECT_EQ(image.substr(150 * 512, 512), std::string(512, 'x'));
  // An error code alone would not prove that a refused write stayed off the device, so the image
  // is checked at both places.
  EXPECT_EQ(image.substr(50 * 512, 512), std::string(512, '\0'));
  EXPECT_EQ(image.substr(305 * 512, 512), std::string(512, '\0'));
}

// A legacy sparse set carries no text: its descriptor comes from the
// members' headers, the last member holding what the others leave.
TEST_F(DiskLibLegacyTextTest, LegacySparseSetOfThreeMembersEndsWithTheRemainder) {
  // Sectors in a full member; the set has two of these and a shorter third.
  constexpr SectorType kMember = 4192256;
  std::string name = Path("set.dsk");
  SectorType made = 0;
  // The helper reports through fatal assertions, which would otherwise end only the helper and let
  // the test go on.
  ASSERT_NO_FATAL_FAILURE(sparseTest::MakeLegacyDisk(name, 9000000, ADAPTER_IDE, &made));
  // Whole units of 16 * 63 = 1008 sectors: 9000000 / 1008 is 8928 after truncation, and 8928 *
  // 1008 = 8999424.
  const SectorType capacity = 9000000 / (16 * 63) * (16 * 63);
  ASSERT_EQ(made, capacity);
  const std::string last = ReadAll(Path("set-03.dsk"));
  // The field read next takes bytes 12 to 15, so the file must have at least 16.
  ASSERT_GE(last.size(), 16u);
  // The last member's size is 8999424 - 2 * 4192256 = 614912 sectors.
  EXPECT_EQ(ByteOrder_GetLE32(reinterpret_cast<const uint8 *>(last.data()) + 12),
            capacity - 2 * kMember);

  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(name.c_str(), 0, NULL, &h), 0u);
  DiskLibInfo *info = NULL;
  ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
  EXPECT_EQ(info->capacity, capacity);
  EXPECT_EQ(info->createType, CREATETYPE_LEGACYSPARSE);
  DiskLib_FreeInfo(info);
  std::vector<uint8> x = Sector('x'), back(512);
  // The last sector of the first member, the first of the third and the last of the disk: an error
  // of one in the member limits would show here.
  for (SectorType sector : {kMember - 1, 2 * kMember, capacity - 1}) {
    ASSERT_EQ(DiskLib_Write(h, sector, 1, x.data(), NULL, NULL), 0u) << sector;
    ASSERT_EQ(DiskLib_Read(h, sector, 1, back.data(), NULL, NULL), 0u) << sector;
    EXPECT_EQ(back, x);
  }
  // Valid sectors end at capacity - 1, so the first one past them is refused.
  EXPECT_NE(DiskLib_Write(h, capacity, 1, x.data(), NULL, NULL), 0u);
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

}  // namespace
