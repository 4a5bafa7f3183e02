// Descriptors whose extents share a file, opened through the whole stack
// with the real extent kinds: two writers of the same bytes or metadata
// are refused, whatever the spelling of the file's name; flat extents over
// separate bytes of one file open.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fileOpsTestFixture.h"
#include "logCapture.h"

namespace {

constexpr SectorType kCap = 2048;

class DescriptorSharedFilesTest : public FileOpsTest {
 protected:
  void SetUp() override {
    FileOpsTest::SetUp();
    // A split sparse disk of one extent file, which the cases name as
    // "s.vd".
    ASSERT_EQ(CreateSparse(Path("x.vd"), CREATETYPE_2GBMAXEXTENTSPARSE, kCap), 0u);
    ASSERT_EQ(rename(Path("x-s001.vd").c_str(), Path("s.vd").c_str()), 0);
    WriteFile(Path("f.vd"), std::string(400 * 512, 'f'));
    ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("s.vd", Path("link.vd").c_str()), 0);
    ASSERT_EQ(link(Path("s.vd").c_str(), Path("hard.vd").c_str()), 0);
    ASSERT_EQ(symlink("f.vd", Path("flink.vd").c_str()), 0);
  }

  // Opens (read-write) the descriptor d.vd holding `extentLines`; closes
  // what opened.
  DiskLibError OpenWith(const std::string &extentLines, const char *padding = "") {
    WriteFile(Path("d.vd"), Descriptor("custom", {extentLines}) + padding);
    DiskHandle h = NULL;
    DiskLibError err = DiskLib_Open(Path("d.vd").c_str(), 0, NULL, &h);
    if (h != NULL) {
      EXPECT_EQ(DiskLib_Close(h), 0u);
    }
    return err;
  }
};

struct SharedCase {
  const char *what;
  const char *lines;
};

TEST_F(DescriptorSharedFilesTest, OneSparseFileOnTwoLinesIsRefused) {
  std::string before = ReadFile(Path("s.vd"));
  const std::string full = "RW 2048 SPARSE \"" + Path("s.vd") + "\"\n";
  const SharedCase cases[] = {
      {"the same name", "RW 2048 SPARSE \"s.vd\"\nRW 2048 SPARSE \"s.vd\"\n"},
      {"a dot", "RW 2048 SPARSE \"s.vd\"\nRW 2048 SPARSE \"./s.vd\"\n"},
      {"a way through another directory", "RW 2048 SPARSE \"s.vd\"\nRW 2048 SPARSE "
                                          "\"sub/../s.vd\"\n"},
      {"a symbolic link", "RW 2048 SPARSE \"link.vd\"\nRW 2048 SPARSE \"s.vd\"\n"},
      {"a hard link", "RW 2048 SPARSE \"s.vd\"\nRW 2048 SPARSE \"hard.vd\"\n"},
      {"its full path", nullptr},
      {"a read-only line: the sparse kind writes its metadata all the same",
       "RW 2048 SPARSE \"s.vd\"\nRDONLY 2048 SPARSE \"./s.vd\"\n"},
      {"a flat line over the sparse file", "RW 2048 SPARSE \"s.vd\"\nRW 1 FLAT \"s.vd\" 0\n"},
  };
  for (const SharedCase &c : cases) {
    SCOPED_TRACE(c.what);
    std::string lines = c.lines != nullptr ? c.lines : "RW 2048 SPARSE \"s.vd\"\n" + full;
    testSupport::LogCapture log;
    EXPECT_EQ(DISKLIB_ERROR_TYPE(OpenWith(lines)), DISKLIBERR_INVALIDDISK);
    EXPECT_TRUE(log.Logged("would both write the same bytes of")) << log.logs();
    EXPECT_EQ(ReadFile(Path("s.vd")), before);
  }
  // Each name alone opens.
  EXPECT_EQ(OpenWith("RW 2048 SPARSE \"link.vd\"\n"), 0u);
}

TEST_F(DescriptorSharedFilesTest, FlatLinesOverSeparateBytesOfOneFileOpen) {
  EXPECT_EQ(OpenWith("RW 100 FLAT \"f.vd\" 0\nRW 100 FLAT \"./flink.vd\" 100\n"
                     "RDONLY 100 FLAT \"f.vd\" 300\n"),
            0u);
  // One reader over bytes a writer writes is no second writer.
  EXPECT_EQ(OpenWith("RW 100 FLAT \"f.vd\" 0\nRDONLY 100 FLAT \"f.vd\" 50\n"), 0u);
  EXPECT_EQ(OpenWith("RDONLY 100 FLAT \"f.vd\" 0\nNOACCESS 100 FLAT \"f.vd\" 0\n"), 0u);
}

TEST_F(DescriptorSharedFilesTest, TwoWritersOfTheSameFlatBytesAreRefused) {
  const SharedCase cases[] = {
      {"the same range", "RW 100 FLAT \"f.vd\" 0\nRW 100 FLAT \"flink.vd\" 0\n"},
      {"one sector in common", "RW 100 FLAT \"f.vd\" 0\nRW 100 FLAT \"f.vd\" 99\n"},
      {"one range inside the other", "RW 300 FLAT \"f.vd\" 0\nRW 10 FLAT \"sub/../f.vd\" 20\n"},
      {"the first and the last of three lines",
       "RW 50 FLAT \"f.vd\" 200\nRW 100 FLAT \"f.vd\" 0\nRW 150 FLAT \"f.vd\" 100\n"},
  };
  for (const SharedCase &c : cases) {
    SCOPED_TRACE(c.what);
    testSupport::LogCapture log;
    EXPECT_EQ(DISKLIB_ERROR_TYPE(OpenWith(c.lines)), DISKLIBERR_INVALIDDISK);
    EXPECT_TRUE(log.Logged("would both write the same bytes of")) << log.logs();
  }
}

TEST_F(DescriptorSharedFilesTest, AnExtentThatWritesTheDescriptorFileIsRefused) {
  // The descriptor file is long enough to hold the extent's sector.
  const std::string padding(1024, '\n');
  testSupport::LogCapture log;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(OpenWith("RW 1 FLAT \"d.vd\" 0\n", padding.c_str())),
            DISKLIBERR_INVALIDDISK);
  EXPECT_TRUE(log.Logged("would write the descriptor file itself")) << log.logs();
  EXPECT_EQ(OpenWith("RDONLY 1 FLAT \"d.vd\" 0\n", padding.c_str()), 0u);
}

TEST_F(DescriptorSharedFilesTest, LegacyPlainTextNamingOneFileTwiceIsRefused) {
  // Every file of a plain legacy disk is read from its byte 0.
  WriteFile(Path("plain.txt"), "DRIVETYPE ide\nACCESS f.vd 0 100\nACCESS flink.vd 100 100\n");
  DiskHandle h = NULL;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Open(Path("plain.txt").c_str(), 0, NULL, &h)),
            DISKLIBERR_INVALIDDISK);
  EXPECT_EQ(h, nullptr);
}

}  // namespace
