/*
 * Checks the product record through its public calls: default answers, values after a set, and the
 * text form in both directions. The record is shared by the whole process, so the fixture clears
 * it around each test and no test depends on another's values. Within a test order matters, since
 * later steps build on what earlier calls stored.
 */
#include "productState.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

class ProductStateTest : public ::testing::Test {
 protected:
  void SetUp() override { ProductState_Reset(); }
  void TearDown() override { ProductState_Reset(); }
};

// For results the caller owns: copies, then frees, so an expectation can use the text without
// leaking it.
std::string Take(char *text) {
  std::string s = text;
  free(text);
  return s;
}

TEST_F(ProductStateTest, UnsetRecordAnswersTheDefaults) {
  EXPECT_STREQ(ProductState_GetName(), "Tarnex Pellix");
  EXPECT_STREQ(ProductState_GetVersion(), "e.x.p");
  EXPECT_EQ(ProductState_GetProduct(), 1u);
  EXPECT_EQ(ProductState_GetBuildNumber(), 51348u);
  EXPECT_STREQ(ProductState_GetBuildNumberString(), "build-51348");
  EXPECT_STREQ(ProductState_GetFullVersion(), "e.x.p build-51348");
  EXPECT_STREQ(ProductState_GetRegistryPath(), "SOFTWARE\\Tarnex, Inc.\\Tarnex Pellix");
  unsigned major, minor, micro;
  ProductState_GetVersionNumber(&major, &minor, &micro);
  EXPECT_EQ(major, 6u);
  EXPECT_EQ(minor, 0u);
  EXPECT_EQ(micro, 0u);
  EXPECT_TRUE(ProductState_IsProduct(1));
  EXPECT_FALSE(ProductState_IsProduct(6));
  // 31 selects all five items.
  EXPECT_EQ(Take(ProductState_Serialize((ProductStateSerializationFlags)31)),
            "product=1;name=Tarnex Pellix;version=e.x.p;buildnumber=51348;capabilities=0;");
}

TEST_F(ProductStateTest, SetValuesAnswer) {
  // The capabilities need more than 32 bits: 3 * 2^32 = 12884901888, which would expose narrowing
  // on output.
  ProductState_Set(4, "Tool", "2.5.1", 7, 0x300000000ull);
  EXPECT_STREQ(ProductState_GetName(), "Tool");
  EXPECT_STREQ(ProductState_GetBuildNumberString(), "build-00007");
  EXPECT_STREQ(ProductState_GetFullVersion(), "2.5.1 build-00007");
  unsigned major, minor, micro;
  ProductState_GetVersionNumber(&major, &minor, &micro);
  EXPECT_EQ(major * 100 + minor * 10 + micro, 251u);
  EXPECT_EQ(Take(ProductState_GetRegistryPathForProduct("X")), "SOFTWARE\\Tarnex, Inc.\\X");
  EXPECT_EQ(Take(ProductState_Serialize(PRODUCTSTATE_FLAG_CAPABILITIES)),
            "capabilities=12884901888;");
}

TEST_F(ProductStateTest, DeserializeTakesKnownItems) {
  EXPECT_EQ(ProductState_Deserialize("name=a#3Bb;"), PRODUCTSTATE_FLAG_NAME);
  EXPECT_STREQ(ProductState_GetName(), "a;b");
  EXPECT_STREQ(ProductState_GetVersion(), "e.x.p");
  // The last four items must be ignored: an unknown key, a key in the wrong case, an empty value
  // and an unparsable number, which leaves the earlier 99 in place.
  int taken = ProductState_Deserialize(
      "product=2;version=1.2.3;buildnumber=99;capabilities=5;unknown=1;Name=x;name=;"
      "buildnumber=junk");
  EXPECT_EQ(taken, PRODUCTSTATE_FLAG_PRODUCT | PRODUCTSTATE_FLAG_VERSION |
                       PRODUCTSTATE_FLAG_BUILDNUMBER | PRODUCTSTATE_FLAG_CAPABILITIES);
  EXPECT_EQ(ProductState_GetProduct(), 2u);
  EXPECT_STREQ(ProductState_GetName(), "a;b");
  EXPECT_EQ(ProductState_GetBuildNumber(), 99u);
  EXPECT_EQ(ProductState_GetCapabilities(), 5u);
  // A name with the escape byte and the separator survives a round trip.
  ProductState_Set(1, "x#y;z", "v", 1, 0);
  std::string text = Take(ProductState_Serialize(PRODUCTSTATE_FLAG_NAME));
  EXPECT_EQ(text, "name=x#23y#3Bz;");
  // Cleared so the name below can only come from the text.
  ProductState_Reset();
  ProductState_Deserialize(text.c_str());
  EXPECT_STREQ(ProductState_GetName(), "x#y;z");
}

}  // namespace
