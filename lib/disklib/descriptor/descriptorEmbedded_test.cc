#include <gtest/gtest.h>

#include <string>

#include "descriptorTestFixture.h"
#include "logCapture.h"

namespace {

const char kEmbeddedText[] = "# Disk DescriptorFile\n"
                             "version=1\n"
                             "CID=0000002a\n"
                             "parentCID=ffffffff\n"
                             "createType=\"monolithicSparse\"\n"
                             "\n"
                             "# Extent description\n"
                             "RW 2048 SPARSE \"renamed.dsk\"\n"
                             "\n"
                             "# The Disk Data Base \n"
                             "#DDB\n"
                             "\n"
                             "ddb.adapterType = \"ide\"\n";

class DescriptorEmbeddedTest : public DescriptorTest {
 protected:
  std::string path_ = Path("mono.dsk");
};

TEST_F(DescriptorEmbeddedTest, AreaReadsExactlyItsLines) {
  // One sector: the zero fill after the text is shorter than a line, and
  // the metadata after the area holds no line end.
  for (uint64 sectors : {1u, 20u}) {
    SCOPED_TRACE(sectors);
    WriteSparseFile(path_, sectors, kEmbeddedText);
    ASSERT_EQ(Open(path_), 0u);
    EXPECT_EQ(desc_->type, DESCRIPTOR_NORMAL);
    EXPECT_EQ(desc_->offset, 512u);
    EXPECT_EQ(desc_->length, sectors * 512);
    EXPECT_EQ(desc_->CID, 42u);
    EXPECT_FALSE(desc_->hasChanged);
    ASSERT_EQ(desc_->numExtents, 1);
    char **ids = DDBEnumerate(desc_->ddb);
    ASSERT_NE(ids[0], nullptr);
    EXPECT_STREQ(ids[0], "adapterType");
    EXPECT_EQ(ids[1], nullptr);
    free(ids[0]);
    free(ids);
    // The extent is the file itself, whatever the line said.
    ASSERT_EQ(fakeExtents.opens.size(), 1u);
    EXPECT_EQ(fakeExtents.opens[0].extentLine, "\"mono.dsk\"");
    Close();
    fakeExtents.opens.clear();
  }
}

TEST_F(DescriptorEmbeddedTest, LastLineWithoutLineEndEndsAtTheZeroFill) {
  WriteSparseFile(path_, 2, "version=1\nRW 8 SPARSE \"x\"\nddb.last = \"yes\"");
  ASSERT_EQ(Open(path_), 0u);
  char *v = DDBGet(desc_->ddb, "last");
  EXPECT_STREQ(v, "yes");
  free(v);
  EXPECT_EQ(desc_->createType, CREATETYPE_MONOLITHICSPARSE);
}

TEST_F(DescriptorEmbeddedTest, LineRunningPastTheAreaIsDropped) {
  // A full area whose last line has no end: it runs into the metadata.
  std::string text = "version=1\nRW 8 SPARSE \"x\"\n";
  text += "ddb.cut = \"" + std::string(512 - text.size() - 11, 'c');
  ASSERT_EQ(text.size(), 512u);
  WriteSparseFile(path_, 1, text);
  ASSERT_EQ(Open(path_), 0u);
  char *v = DDBGet(desc_->ddb, "cut");
  EXPECT_EQ(v, nullptr);
  free(v);
}

TEST_F(DescriptorEmbeddedTest, OverlongLineInsideTheTextFailsTheOpen) {
  WriteSparseFile(path_, 8,
                  "version=1\nddb.x = \"" + std::string(2100, 'x') + "\"\nRW 8 SPARSE \"x\"\n");
  testSupport::LogCapture log;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Open(path_)), DISKLIBERR_INVALIDDISK);
  EXPECT_TRUE(log.Logged("Failed to parse embedded descriptor file in normal mode"));
}

TEST_F(DescriptorEmbeddedTest, ShorterRewriteLeavesNoTraceOfTheLongerText) {
  std::string longText = kEmbeddedText;
  longText += "comment = \"" + std::string(600, 'L') + "\"\n";  // dropped at rewrite
  WriteSparseFile(path_, 4, longText);
  std::string before = ReadFile(path_);
  ASSERT_EQ(Open(path_), 0u);
  desc_->hasChanged = TRUE;
  ASSERT_EQ(DescriptorWrite(desc_, extents_), 0u);

  std::string expectedText = "# Disk DescriptorFile\nversion=1\nCID=0000002a\nparentCID=ffffffff\n"
                             "createType=\"monolithicSparse\"\n\n# Extent description\n"
                             "RW 2048 SPARSE \"mono.dsk\"\n"
                             "\n# The Disk Data Base \n#DDB\n\nddb.adapterType = \"ide\"\n";
  std::string after = ReadFile(path_);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(0, 512), before.substr(0, 512));  // header untouched
  std::string area = after.substr(512, 4 * 512);
  EXPECT_EQ(area, expectedText + std::string(4 * 512 - expectedText.size(), '\0'));
  EXPECT_EQ(after.substr(5 * 512), before.substr(5 * 512));  // metadata untouched

  // And it reads back the same.
  Close();
  ASSERT_EQ(Open(path_), 0u);
  EXPECT_EQ(desc_->CID, 42u);
}

TEST_F(DescriptorEmbeddedTest, TextLongerThanTheAreaIsRefusedBeforeTheFileIsTouched) {
  WriteSparseFile(path_, 1, kEmbeddedText);
  std::string before = ReadFile(path_);
  ASSERT_EQ(Open(path_), 0u);
  ASSERT_EQ(DescriptorDBSet(desc_, "big", std::string(400, 'b').c_str()), 0u);
  testSupport::LogCapture log;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DescriptorWrite(desc_, extents_)), DISKLIBERR_INVAL);
  EXPECT_TRUE(desc_->hasChanged);
  EXPECT_TRUE(log.Logged("does not fit its area of 512 bytes"));
  EXPECT_EQ(ReadFile(path_), before);
}

TEST_F(DescriptorEmbeddedTest, WriteFromBufferRefusesAnOversizedText) {
  WriteSparseFile(path_, 1, "");
  std::string before = ReadFile(path_);
  std::string text(513, 't');
  EXPECT_EQ(DISKLIB_ERROR_TYPE(
                DescriptorWriteFromBuffer(path_.c_str(), 512, 512, text.data(), text.size())),
            DISKLIBERR_INVAL);
  EXPECT_EQ(ReadFile(path_), before);
  // Exactly the area's length fits.
  text.resize(512);
  EXPECT_EQ(DescriptorWriteFromBuffer(path_.c_str(), 512, 512, text.data(), text.size()), 0u);
  EXPECT_EQ(ReadFile(path_).substr(512, 512), text);
}

TEST_F(DescriptorEmbeddedTest, SparseExtentWithoutAreaIsNoDisk) {
  WriteSparseFile(path_, 0, "");
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Open(path_)), DISKLIBERR_INVALIDDISK);
}

TEST_F(DescriptorEmbeddedTest, AreaBeyondTheEndOfTheFileIsNoDisk) {
  WriteSparseFile(path_, 4, kEmbeddedText);
  std::string bytes = ReadFile(path_);
  WriteFile(path_, bytes.substr(0, 1024));
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Open(path_)), DISKLIBERR_INVALIDDISK);
}

}  // namespace
