// Descriptors found in VHD images and network names: detection in the
// kinds' order and the records synthesised for them.

#include <gtest/gtest.h>

#include <string>

#include "descriptorTestFixture.h"
#include "logCapture.h"
#include "vhdTestFiles.h"

namespace {

class DescriptorSynthesisedTest : public DescriptorTest {
 protected:
  // Hides the base method to add two checks to each detection, refused files included: these
  // descriptors have no text area, so offset and length must both be 0.
  DiskLibError Determine(const std::string &name) {
    DiskLibError err = DescriptorTest::Determine(name);
    EXPECT_EQ(offset_, 0u);
    EXPECT_EQ(length_, 0u);
    return err;
  }
};

// Detection is tried on one image of each kind, on a file that fits two kinds, and on two files
// that fit none.
TEST_F(DescriptorSynthesisedTest, VhdImagesAreDetectedAfterTheSparseKinds) {
  vhdTest::FixedSpec fixed;
  ASSERT_TRUE(vhdTest::WriteFixed(Path("f.vhd"), fixed));
  EXPECT_EQ(Determine(Path("f.vhd")), 0u);
  EXPECT_EQ(type_, DESCRIPTOR_VPCFLAT);

  vhdTest::DynamicSpec dynamic;
  ASSERT_TRUE(vhdTest::WriteDynamic(Path("d.vhd"), dynamic));
  EXPECT_EQ(Determine(Path("d.vhd")), 0u);
  EXPECT_EQ(type_, DESCRIPTOR_VPCSPARSE);

  // A file that is both a legacy sparse extent and ends in a fixed
  // image's footer is the legacy sparse extent.
  std::string both = "COWD" + std::string(2044, '\0');
  // The text before the footer is 4 + 2044 = 2048 bytes, a whole number of 512-byte sectors, so
  // the footer lies in the last sector, where a fixed image has it.
  std::vector<uint8> footer = vhdTest::Footer(2, 2048, 2048);
  both.append(footer.begin(), footer.end());
  WriteFile(Path("both"), both);
  EXPECT_EQ(Determine(Path("both")), 0u);
  EXPECT_EQ(type_, DESCRIPTOR_LEGACYSPARSE);

  // The same writer with another disk type gives a footer that is no fixed image. The second file
  // is one byte short of a 512-byte sector.
  fixed.diskType = 4;
  ASSERT_TRUE(vhdTest::WriteFixed(Path("diff.vhd"), fixed));
  WriteFile(Path("short.vhd"), std::string(511, '\0'));
  for (const char *name : {"diff.vhd", "short.vhd"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(Determine(Path(name))), DISKLIBERR_INVALIDDISK);
  }
}

TEST_F(DescriptorSynthesisedTest, VhdDescriptorsComeFromTheImage) {
  const struct {
    const char *name;
    DiskLibExtentType type;
    bool dynamic;
  } kCases[] = {{"f.vhd", TYPE_VPCFLAT, false}, {"d.vhd", TYPE_VPCSPARSE, true}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.dynamic) {
      vhdTest::DynamicSpec spec;
      // 4096 * 512 is 2097152 bytes, so the entry and the link node must both say 4096 sectors.
      // The geometry expected below covers less, 8 * 16 * 31 = 3968, which shows that the size is
      // not derived from it.
      spec.capacity = 4096 * 512;
      ASSERT_TRUE(vhdTest::WriteDynamic(Path(c.name), spec));
    } else {
      vhdTest::FixedSpec spec;
      spec.capacity = 4096 * 512;
      ASSERT_TRUE(vhdTest::WriteFixed(Path(c.name), spec));
    }
    ASSERT_EQ(Open(Path(c.name)), 0u);
    EXPECT_EQ(desc_->type, c.dynamic ? DESCRIPTOR_VPCSPARSE : DESCRIPTOR_VPCFLAT);
    ASSERT_EQ(desc_->numExtents, 1);
    const ExtentDescriptor &e = desc_->extentDescriptor[0];
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(e.perm, PERM_RDONLY);
    EXPECT_EQ(e.size, 4096u);
    EXPECT_EQ(std::string(e.extentLine), " \"" + Path(c.name) + "\" ");
    EXPECT_EQ(desc_->createType, CREATETYPE_CUSTOM);
    EXPECT_EQ(desc_->CID, 0u);
    EXPECT_EQ(desc_->parentCID, DISKLIB_NO_PARENT_CID);
    const LinkExtent *node = LinkExtentOf(extents_);
    EXPECT_EQ(node->perm, PERM_RDONLY);
    EXPECT_EQ(node->length, 4096u);
    EXPECT_EQ(node->next, nullptr);
    for (const auto &[id, value] : {std::pair<const char *, const char *>{"virtualHWVersion", "6"},
                                    {"toolsVersion", "1"},
                                    {"adapterType", "buslogic"},
                                    {"geometry.cylinders", "8"},
                                    {"geometry.heads", "16"},
                                    {"geometry.sectors", "31"}}) {
      char *got = DDBGet(desc_->ddb, id);
      EXPECT_STREQ(got, value) << id;
      free(got);
    }
    // Nothing is written back.
    desc_->hasChanged = TRUE;
    std::string before = ReadFile(Path(c.name));
    EXPECT_EQ(DescriptorWrite(desc_, extents_), 0u);
    EXPECT_EQ(ReadFile(Path(c.name)), before);
    // The fixture holds one open descriptor at a time, so it is closed before the next case.
    Close();
  }
}

TEST_F(DescriptorSynthesisedTest, FailuresAreLoggedAndLeaveNothingOpen) {
  vhdTest::DynamicSpec spec;
  // This image passes detection as a dynamic one and fails only when the extent is opened, as the
  // logged message shows.
  spec.blockSize = 1024 * 1024;
  ASSERT_TRUE(vhdTest::WriteDynamic(Path("d.vhd"), spec));
  testSupport::LogCapture log;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Open(Path("d.vhd"))), DISKLIBERR_INVALIDDISK);
  EXPECT_TRUE(log.Logged("DISKLIB-DSCPTR: : \"" + Path("d.vhd") +
                         "\" : Failed to open first VPC sparse member.\n"));
  EXPECT_EQ(desc_, nullptr);
  // The name goes to the network kind without a file behind it. The error must be the extent's
  // own, not the DISKLIBERR_INVALIDDISK of a failed detection.
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Open("disk@server:902")), DISKLIBERR_NBD);
  EXPECT_TRUE(log.Logged("DISKLIB-DSCPTR: : \"disk@server:902\" : Failed to open NBD extent.\n"));
}

}  // namespace
