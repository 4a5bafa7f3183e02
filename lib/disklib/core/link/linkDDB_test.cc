// The disk database of a disk on real files: values and ids that the
// descriptor text cannot hold are refused before they are kept, and a set
// whose write fails is taken back, so that neither fails every later write
// of the descriptor.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fileOpsTestFixture.h"
#include "logCapture.h"

namespace {

constexpr SectorType kCapacity = 2048;

class LinkDDBTest : public FileOpsTest {
 protected:
  void SetUp() override {
    FileOpsTest::SetUp();
    ASSERT_EQ(CreateSparse(Path("m.vd"), CREATETYPE_MONOLITHICSPARSE, kCapacity), 0u);
    ASSERT_EQ(DiskLib_Open(Path("m.vd").c_str(), 0, NULL, &disk_), 0u);
  }
  void TearDown() override {
    if (disk_ != NULL) {
      EXPECT_EQ(DiskLib_Close(disk_), 0u);
    }
    FileOpsTest::TearDown();
  }

  // The value of `id` after the disk is closed and opened again.
  std::string Reopened(const char *id) {
    EXPECT_EQ(DiskLib_Close(disk_), 0u);
    disk_ = NULL;
    EXPECT_EQ(DiskLib_Open(Path("m.vd").c_str(), 0, NULL, &disk_), 0u);
    char *value = NULL;
    EXPECT_EQ(DiskLib_DBGet(disk_, id, &value), 0u);
    std::string result = value != NULL ? value : "(none)";
    free(value);
    return result;
  }

  DiskHandle disk_ = NULL;
};

struct RefusedCase {
  const char *what;
  const char *id;
  const char *value;
};

TEST_F(LinkDDBTest, WhatTheTextCannotHoldIsRefusedAndLaterWritesWork) {
  const RefusedCase cases[] = {
      {"a line end in the value", "note", "one\ntwo"},
      {"a carriage return in the value", "note", "one\rtwo"},
      {"an id with =", "a=b", "1"},
      {"an id with a blank", "a b", "1"},
      {"an id with a double quote", "a\"b", "1"},
      {"an id with a line end", "a\nCID", "1"},
      {"an empty id", "", "1"},
      // The reader takes these two ids as the create type and the parent.
      {"the create type's id", "createType", "monolithicFlat"},
      {"the parent's id", "ParentFileName", "other.vd"},
  };
  for (const RefusedCase &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_DBSet(disk_, c.id, c.value)), DISKLIBERR_INVAL);
    char *value = NULL;
    ASSERT_EQ(DiskLib_DBGet(disk_, c.id, &value), 0u);
    EXPECT_EQ(value, nullptr);
    // The next set, a write and the close still work.
    ASSERT_EQ(DiskLib_DBSet(disk_, "comment", "fine"), 0u);
    EXPECT_EQ(Reopened("comment"), "fine");
  }
  DiskLibInfo *info = NULL;
  ASSERT_EQ(DiskLib_GetInfo(disk_, &info), 0u);
  EXPECT_EQ(info->createType, CREATETYPE_MONOLITHICSPARSE);
  DiskLib_FreeInfo(info);
}

TEST_F(LinkDDBTest, ValueThatDoesNotFitTheEmbeddedAreaIsTakenBack) {
  ASSERT_EQ(DiskLib_DBSet(disk_, "comment", "before"), 0u);
  std::string big(40 * 512, 'b');
  testSupport::LogCapture log;
  EXPECT_NE(DiskLib_DBSet(disk_, "comment", big.c_str()), 0u);
  EXPECT_NE(DiskLib_DBSet(disk_, "big", big.c_str()), 0u);
  EXPECT_TRUE(log.Logged("does not fit its area")) << log.logs();
  char *value = NULL;
  ASSERT_EQ(DiskLib_DBGet(disk_, "comment", &value), 0u);
  EXPECT_STREQ(value, "before");
  free(value);
  ASSERT_EQ(DiskLib_DBGet(disk_, "big", &value), 0u);
  EXPECT_EQ(value, nullptr);
  ASSERT_EQ(DiskLib_DBSet(disk_, "after", "1"), 0u);
  EXPECT_EQ(Reopened("after"), "1");
  EXPECT_EQ(Reopened("comment"), "before");
}

TEST_F(LinkDDBTest, ParentHintWithALineEndIsRefusedBeforeItIsKept) {
  DiskLibInfo *info = NULL;
  ASSERT_EQ(DiskLib_GetInfo(disk_, &info), 0u);
  free(info->parentFileNameHint);
  info->parentFileNameHint = strdup("p.vd\nRW 1 ZERO");
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_SetInfo(disk_, info)), DISKLIBERR_INVAL);
  DiskLib_FreeInfo(info);
  ASSERT_EQ(DiskLib_DBSet(disk_, "comment", "fine"), 0u);
  EXPECT_EQ(Reopened("comment"), "fine");
  ASSERT_EQ(DiskLib_GetInfo(disk_, &info), 0u);
  EXPECT_EQ(info->parentFileNameHint, nullptr);
  DiskLib_FreeInfo(info);
}

TEST_F(LinkDDBTest, KeyIdOnADiskWithoutKeysIsRefused) {
  DiskLibInfo *info = NULL;
  ASSERT_EQ(DiskLib_GetInfo(disk_, &info), 0u);
  ASSERT_EQ(info->keyID, 0u);
  info->keyID = 0x1234abcd;
  testSupport::LogCapture log;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_SetInfo(disk_, info)), DISKLIBERR_NOTENCRYPTED);
  EXPECT_TRUE(log.Logged("Refused to change the data key id")) << log.logs();
  // The rest of the record is written as before.
  info->keyID = 0;
  info->CID = 0x0badcafe;
  EXPECT_EQ(DiskLib_SetInfo(disk_, info), 0u);
  DiskLib_FreeInfo(info);
  // The disk still opens, names no key and keeps the new content id.
  EXPECT_EQ(Reopened("adapterType"), "ide");
  EXPECT_EQ(ReadFile(Path("m.vd")).find("keyID="), std::string::npos);
  ASSERT_EQ(DiskLib_GetInfo(disk_, &info), 0u);
  EXPECT_EQ(info->keyID, 0u);
  EXPECT_EQ(info->CID, 0x0badcafeu);
  DiskLib_FreeInfo(info);
}

}  // namespace
