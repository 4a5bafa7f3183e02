#include "productState.h"

#include <gtest/gtest.h>

namespace {

TEST(ProductStateTest, UnsetRecordAnswersTheDefaults) {
  EXPECT_STREQ(ProductState_GetName(), "Tarnex Pellix");
  EXPECT_STREQ(ProductState_GetVersion(), "e.x.p");
}

}  // namespace
