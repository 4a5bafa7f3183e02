/*
 * Checks sizing, growth, sorting and copying of arrays of fixed-width elements. The fixture owns
 * one array and destroys it after each test, even when an ASSERT returns early; further arrays are
 * destroyed by the tests that create them. Elements reads an array back through its count and
 * addresses, so comparisons see the elements in use and not the spare capacity.
 */
#include "dynarray.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

int CompareInts(const void *a, const void *b) {
  int x = *static_cast<const int *>(a);
  int y = *static_cast<const int *>(b);
  // Comparing avoids x - y, which can overflow for ints far apart.
  return (x > y) - (x < y);
}

std::vector<int> Elements(const DynArray *a) {
  std::vector<int> out;
  for (uint32 i = 0; i < DynArray_Count(a); i++) {
    out.push_back(*static_cast<int *>(DynArray_AddressOf(a, i)));
  }
  return out;
}

class DynArrayTest : public ::testing::Test {
 protected:
  void TearDown() override { DynArray_Destroy(&a_); }
  // Zeroed so that TearDown frees a null pointer when a test does not use it.
  DynArray a_{};
};

TEST_F(DynArrayTest, InitReservesRoomForCount) {
  ASSERT_TRUE(DynArray_Init(&a_, 3, sizeof(int)));
  EXPECT_EQ(DynArray_Count(&a_), 3u);
  // Three ints need far less, but the first allocation is 1024 bytes, room for 256 four-byte ints.
  EXPECT_EQ(DynArray_AllocCount(&a_), 1024u / sizeof(int));
  EXPECT_NE(DynArray_AddressOf(&a_, 2), nullptr);
  EXPECT_EQ(DynArray_AddressOf(&a_, 3), nullptr);
}

TEST_F(DynArrayTest, ArraysOfNoBytesHaveNoElementsAndNoStorage) {
  const struct {
    uint32 count;
    uint32 width;
  } cases[] = {{0, 8}, {5, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.width);
    DynArray a;
    // Both cases come to zero bytes, so nothing is allocated.
    ASSERT_TRUE(DynArray_Init(&a, c.count, c.width));
    EXPECT_EQ(DynArray_Count(&a), 0u);
    EXPECT_EQ(DynArray_AllocCount(&a), 0u);
    EXPECT_EQ(DynArray_AddressOf(&a, 0), nullptr);
    DynArray_Destroy(&a);
  }
}

TEST_F(DynArrayTest, SetCountGrowsAndKeepsElements) {
  ASSERT_TRUE(DynArray_Init(&a_, 2, sizeof(int)));
  *static_cast<int *>(DynArray_AddressOf(&a_, 0)) = 10;
  *static_cast<int *>(DynArray_AddressOf(&a_, 1)) = 11;
  ASSERT_TRUE(DynArray_SetCount(&a_, 1000));
  EXPECT_EQ(DynArray_Count(&a_), 1000u);
  EXPECT_GE(DynArray_AllocCount(&a_), 1000u);
  EXPECT_EQ(*static_cast<int *>(DynArray_AddressOf(&a_, 1)), 11);
  ASSERT_TRUE(DynArray_SetCount(&a_, 2));
  EXPECT_EQ(Elements(&a_), (std::vector<int>{10, 11}));
  ASSERT_TRUE(DynArray_Trim(&a_));
  // SetCount kept the larger storage; trimming cuts it to the two ints in use.
  EXPECT_EQ(DynArray_AllocCount(&a_), 2u);
}

TEST_F(DynArrayTest, CountWhoseByteSizeOverflowsIsRefused) {
  ASSERT_TRUE(DynArray_Init(&a_, 1, 16));
  // The refusal comes before the size is changed, so the count stays 1.
  EXPECT_FALSE(DynArray_SetCount(&a_, 0x10000000));
  EXPECT_EQ(DynArray_Count(&a_), 1u);
}

TEST_F(DynArrayTest, QSortOrdersTheElementsInUse) {
  const int values[] = {5, -1, 3, 3, 0};
  ASSERT_TRUE(DynArray_Init(&a_, ARRAYSIZE(values), sizeof(int)));
  memcpy(DynArray_AddressOf(&a_, 0), values, sizeof values);
  DynArray_QSort(&a_, CompareInts);
  EXPECT_EQ(Elements(&a_), (std::vector<int>{-1, 0, 3, 3, 5}));
}

TEST_F(DynArrayTest, CopyDuplicatesTheElements) {
  ASSERT_TRUE(DynArray_Init(&a_, 2, sizeof(int)));
  *static_cast<int *>(DynArray_AddressOf(&a_, 0)) = 7;
  *static_cast<int *>(DynArray_AddressOf(&a_, 1)) = 8;
  DynArray copy;
  // A count of 0 sets the width but allocates nothing, which leaves the copy ready to receive new
  // storage.
  ASSERT_TRUE(DynArray_Init(&copy, 0, sizeof(int)));
  ASSERT_TRUE(DynArray_Copy(&a_, &copy));
  *static_cast<int *>(DynArray_AddressOf(&a_, 0)) = 1;
  // Still 7 and not 1, since the copy has storage of its own.
  EXPECT_EQ(Elements(&copy), (std::vector<int>{7, 8}));
  DynArray_Destroy(&copy);
}

}  // namespace
