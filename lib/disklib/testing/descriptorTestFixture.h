// The fixture of the descriptor tests: the library started, an in-memory
// extent kind in the flat, zero and sparse slots of the extent map, a
// temporary directory and helpers that build descriptor and sparse extent
// files from the formats' rules.
#ifndef DESCRIPTOR_TEST_FIXTURE_H
#define DESCRIPTOR_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dataKeys.h"
#include "descriptor.h"
#include "hostFaults.h"
#include "linkInt.h"

// What the fake extent kind saw at each open.
struct FakeExtentOpen {
  uint32 flags;
  DiskLibPermission perm;
  std::string extentLine;  // "(null)" for NULL
  std::string directory;
  uint64 startSector;
  uint64 length;
};

struct FakeExtentControl {
  std::vector<FakeExtentOpen> opens;
  int failAt = -1;  // the open with this index fails
  int open = 0;     // objects not closed yet
};

extern FakeExtentControl fakeExtents;
extern const ExtentInterface fakeExtentInterface;

namespace descriptorTest {
// One package of an encrypted descriptor: a 4-byte little-endian length and
// the bytes.
std::string Package(const std::string &bytes);
}  // namespace descriptorTest

class DescriptorTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string Path(const std::string &name) const { return dir_.File(name); }
  static void WriteFile(const std::string &path, const std::string &bytes);
  static std::string ReadFile(const std::string &path);

  // A file shaped as a sparse extent: the 512-byte header with the magic
  // and the descriptor area at sector 1 of `areaSectors` sectors holding
  // `text` and zeros, then one sector of 0xEE standing for the metadata.
  static void WriteSparseFile(const std::string &path, uint64 areaSectors, const std::string &text);

  // DescriptorOpen of `path` with no keys; the extents stay open until
  // Close().
  DiskLibError Open(const std::string &path, uint32 flags = 0);
  void Close();

  // DescriptorDetermineType of `name` with no open flags, into type_,
  // offset_ and length_ (set to values no detection gives first).
  DiskLibError Determine(const std::string &name);

  DescriptorInfo *desc_ = NULL;
  DiskLibObject *extents_ = NULL;
  DescriptorType type_ = DESCRIPTOR_THIRDPARTY;
  uint64 offset_ = 99;
  uint64 length_ = 99;
  testSupport::TempDir dir_;
  // The real tables of the kinds the fake stands in for, put back after.
  const ExtentInterface *savedInterfaces_[TYPE_THIRDPARTY] = {};
};

#endif
