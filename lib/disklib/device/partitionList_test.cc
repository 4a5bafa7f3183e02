#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "diskLibDevice.h"

namespace {

TEST(PartitionListTest, NameThatIsNoBlockDeviceIsInvalidDevice) {
  std::string regular = testing::TempDir() + "partitionListRegular";
  FILE *f = fopen(regular.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  const char *names[] = {NULL, "/no/such/device", regular.c_str(), "/dev/null"};
  for (const char *name : names) {
    SCOPED_TRACE(name == NULL ? "(null)" : name);
    DiskLibPartitionList *list = reinterpret_cast<DiskLibPartitionList *>(1);
    DiskLibError err = DiskLib_GetPartitionListFromDevice(name, &list);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(err), DISKLIBERR_INVALIDDEVICE);
    EXPECT_EQ(list, nullptr);
  }
  remove(regular.c_str());
  DiskLib_FreePartitionList(NULL);
}

}  // namespace
