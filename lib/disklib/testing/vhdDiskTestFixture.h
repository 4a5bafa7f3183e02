// The fixture of the VHD disk tests: the library started, a temporary
// directory for images made with vhdTestFiles.h, and helpers that open
// them as disks and read them.
#ifndef VHD_DISK_TEST_FIXTURE_H
#define VHD_DISK_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diskLibFileTestFixture.h"
#include "vhdTestFiles.h"

class VhdDiskTest : public DiskLibFileTest {
 protected:
  void TearDown() override {
    if (handle_ != NULL) {
      EXPECT_EQ(DiskLib_Close(handle_), 0u);
    }
    DiskLibFileTest::TearDown();
  }

  // Opens the image `name` as a disk (read only unless `flags` say else).
  DiskLibError Open(const char *name, uint32 flags = DISKLIB_OPEN_READ_ONLY) {
    return DiskLib_Open(Path(name).c_str(), flags, NULL, &handle_);
  }

  // Reads `n` sectors from `start` of the open disk; empty on failure.
  std::vector<uint8> Read(SectorType start, SectorType n, DiskLibError *err = NULL) {
    std::vector<uint8> buf(n * vhdTest::kSector, 0xAA);
    DiskLibError e = DiskLib_Read(handle_, start, n, buf.data(), NULL, NULL);
    if (err != NULL) {
      *err = e;
    }
    return e == 0 ? buf : std::vector<uint8>();
  }

  SectorType Capacity() {
    DiskLibInfo *info = NULL;
    EXPECT_EQ(DiskLib_GetInfo(handle_, &info), 0u);
    SectorType capacity = info != NULL ? info->capacity : 0;
    DiskLib_FreeInfo(info);
    return capacity;
  }

  std::string DBValue(const char *id) { return DiskLibFileTest::DBValue(handle_, id); }

  DiskHandle handle_ = NULL;
};

#endif
