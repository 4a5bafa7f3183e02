#include <gtest/gtest.h>

#include "diskLib.h"

namespace {

TEST(DiskLibReencryptTest, RefusesBeforeInitAndForHandleThatIsNotOpen) {
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_ReencryptDescriptor(NULL, NULL)), DISKLIBERR_NOINIT);
  ASSERT_TRUE(DiskLib_Init());
  EXPECT_EQ(DiskLib_ReencryptDescriptor(NULL, NULL), (DiskLibError)DISKLIBERR_INVAL);
  DiskLib_Exit();
}

}  // namespace
