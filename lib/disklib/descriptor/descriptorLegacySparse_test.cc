// Legacy sparse descriptors stored back into their members' headers, with
// the real sparse kind.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "dataKeys.h"
#include "descriptor.h"
#include "diskLibFileTestFixture.h"
#include "legacyDiskTestUtil.h"
#include "linkInt.h"
#include "logCapture.h"

namespace {

class DescriptorLegacySparseTest : public DiskLibFileTest {
 protected:
  void SetUp() override {
    DiskLibFileTest::SetUp();
    sparseTest::MakeLegacyDisk(Path("l.vd"), 4096);
    DiskLibDataKeys *keys = DiskLibDataKeysCreate();
    CryptoSectorCipherCtx *cipher = NULL;
    ASSERT_EQ(DescriptorOpen(Path("l.vd").c_str(), &desc_, 0, NULL, keys, &extents_, &cipher), 0u);
    DiskLibDataKeysDestroy(keys);
    ASSERT_EQ(desc_->type, DESCRIPTOR_LEGACYSPARSE);
  }
  void TearDown() override {
    if (desc_ != NULL) {
      EXPECT_EQ(LinkExtentListClose(LinkExtentListOf(extents_)), 0u);
      DescriptorFree(desc_);
    }
    DiskLibFileTest::TearDown();
  }

  DescriptorInfo *desc_ = NULL;
  DiskLibObject *extents_ = NULL;
};

// A record without a value the headers need is incomplete: nothing is
// stored, with a warning, and the write succeeds; a missing adapter is one
// of those values.
TEST_F(DescriptorLegacySparseTest, IncompleteRecordStoresNothingAndSucceeds) {
  const char *const required[] = {"adapterType", "virtualHWVersion", "geometry.cylinders",
                                  "geometry.heads", "geometry.sectors"};
  for (const char *id : required) {
    SCOPED_TRACE(id);
    char *kept = DDBGet(desc_->ddb, id);
    ASSERT_NE(kept, nullptr);
    DDBUnset(desc_->ddb, id);
    desc_->CID = 0x1234;  // would reach the headers if anything were stored
    desc_->hasChanged = TRUE;
    std::string before = ReadAll(Path("l.vd"));
    testSupport::LogCapture log;
    EXPECT_EQ(DescriptorWrite(desc_, extents_), 0u);
    EXPECT_TRUE(
        log.Warned("DISKLIB-DSCPTR:Attempt to write incomplete descriptor aborted.  Bad.\n"))
        << log.warnings();
    EXPECT_EQ(ReadAll(Path("l.vd")), before);
    DDBSet(desc_->ddb, id, "%s", kept);
    free(kept);
  }
}

TEST_F(DescriptorLegacySparseTest, UnknownAdapterFailsTheWrite) {
  DDBSet(desc_->ddb, "adapterType", "%s", "floppy");
  desc_->hasChanged = TRUE;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DescriptorWrite(desc_, extents_)), DISKLIBERR_INVAL);
  EXPECT_TRUE(desc_->hasChanged);
  DDBSet(desc_->ddb, "adapterType", "%s", "ide");
  EXPECT_EQ(DescriptorWrite(desc_, extents_), 0u);
  EXPECT_FALSE(desc_->hasChanged);
}

}  // namespace
