// The fixture of the chain and link tests: the library started with the
// real chain, links whose descriptors and extents live in memory.
#ifndef DISKLIB_CHAIN_TEST_FIXTURE_H
#define DISKLIB_CHAIN_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include <vector>

#include "chainInt.h"
#include "diskLibInfo.h"
#include "memExtentTest.h"
#include "requestOutcome.h"

inline DiskLibErrorType Kind(DiskLibError e) {
  return DISKLIB_ERROR_TYPE(e);
}

// Swaps the global descriptor operations for the in-memory ones during each test and puts the file
// ones back afterwards. memStore is also global, so it is emptied at both ends to keep tests
// independent.
class ChainFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    memStore.Reset();
    diskLinkDescriptorOps = &memDescriptorOps;
    ASSERT_TRUE(DiskLib_Init());
  }
  void TearDown() override {
    // A test may have called DiskLib_Init again, so exit is repeated until the count is zero.
    while (diskLib.initCount > 0) {
      DiskLib_Exit();
    }
    diskLinkDescriptorOps = &diskLinkFileDescriptorOps;
    memStore.Reset();
  }

  // base (root) <- mid <- top, each of `sectors` sectors.
  void MakeThree(uint64 sectors = 4096) {
    // Each child's fourth argument repeats its parent's third, which ties the links together. The
    // parent is named once relatively and once by full path.
    memStore.Add("/d/base", {sectors}, 0x100);
    memStore.Add("/d/mid", {sectors}, 0x200, 0x100, "base");
    memStore.Add("/d/top", {sectors}, 0x300, 0x200, "/d/mid");
  }

  // A failed open is recorded without ending the test, so the caller still gets h back.
  DiskHandle Open(const char *name, uint32 flags = DISKLIB_OPEN_FOLLOW_PARENTS) {
    DiskHandle h = NULL;
    EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Open(name, flags, NULL, &h)), DISKLIBERR_SUCCESS);
    return h;
  }

  static DiskLibError Read(DiskHandle h, uint64 start, uint64 n, std::vector<uint8> *out) {
    // The 0xAA fill makes bytes that the read left untouched recognisable.
    out->assign(n * 512, 0xAA);
    return DiskLib_Read(h, start, n, out->data(), NULL, NULL);
  }
  static DiskLibError Write(DiskHandle h, uint64 start, std::vector<uint8> data) {
    return DiskLib_Write(h, start, data.size() / 512, data.data(), NULL, NULL);
  }
  static std::vector<uint8> Bytes(uint64 sectors, uint8 b) {
    return std::vector<uint8>(sectors * 512, b);
  }
  static ChainLink *Node(DiskHandle h, int i) { return DiskChainNthLink(ChainOf(h->hdr), i); }
};

#endif
