// The fixture of tests on disks made of real files: the library started,
// a temporary directory, and helpers to read what lies on the host.
#ifndef DISKLIB_FILE_TEST_FIXTURE_H
#define DISKLIB_FILE_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "diskLibInfo.h"
#include "diskLibInt.h"
#include "hostFaults.h"

class DiskLibFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(DiskLib_Init()); }
  void TearDown() override {
    while (diskLib.initCount > 0) {
      DiskLib_Exit();
    }
  }

  std::string Path(const char *name) const { return dir_.File(name); }

  // The whole content of a host file ("" when it cannot be read).
  static std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The disk database value of `id` ("(none)" when absent).
  static std::string DBValue(DiskHandle h, const char *id) {
    char *value = NULL;
    EXPECT_EQ(DiskLib_DBGet(h, id, &value), 0u);
    std::string result = value != NULL ? value : "(none)";
    free(value);
    return result;
  }

  testSupport::TempDir dir_;
};

#endif
