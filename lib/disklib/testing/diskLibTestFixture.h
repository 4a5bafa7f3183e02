// The fixture of the handle and request tests: the library started with the
// fake chain kind, and one open disk.
#ifndef DISKLIB_TEST_FIXTURE_H
#define DISKLIB_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include "diskLibInt.h"
#include "diskLibTestChain.h"

class DiskLibFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeChain = FakeChainControl();
    diskLibChain = &fakeChainInterface;
    ASSERT_TRUE(DiskLib_Init());
    ASSERT_EQ(DiskLib_Open("disk.dsk", 0, NULL, &handle_), 0u);
  }

  void TearDown() override {
    while (diskLib.initCount > 0) {
      DiskLib_Exit();
    }
    diskLibChain = &chainInterface;
  }

  DiskHandle handle_ = NULL;
};

#endif
