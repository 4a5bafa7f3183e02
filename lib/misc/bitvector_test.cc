/*
 * Checks the bit vector's rounding, range limits, bit layout, resizing and release through its
 * calls and its visible fields. Each test allocates and frees its own vectors, so no state passes
 * from one test to the next. BitVector_Resize takes the address of the pointer, and the tests go
 * on with the pointer it leaves there, since growing may move the block.
 */
#include "bitvector.h"

#include <gtest/gtest.h>

#include <climits>

#include "testTools.h"

namespace {

TEST(BitVectorTest, AllocRoundsUpToWholeWordsAndZeroes) {
  struct Case {
    int n;
    int roundedN;
  };
  const Case cases[] = {{0, 0}, {1, 32}, {32, 32}, {33, 64}, {1000, 1024}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.n);
    BitVector *bv = BitVector_Alloc(c.n);
    ASSERT_NE(bv, nullptr);
    EXPECT_EQ(bv->n, c.roundedN);
    EXPECT_EQ(bv->nwords, (uint32)c.roundedN / 32);
    for (uint32 w = 0; w < bv->nwords; w++) {
      EXPECT_EQ(bv->vector[w], 0u);
    }
    BitVector_Free(bv);
  }
}

TEST(BitVectorTest, OutOfRangeSizeIsRefusedNotOverflowed) {
  // INT_MAX would round up to 2147483648, one more than an int holds. A refused resize must leave
  // both the pointer and the size as they were.
  for (int n : {-1, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(BitVector_Alloc(n), nullptr);
    BitVector *bv = BitVector_Alloc(64);
    BitVector *before = bv;
    EXPECT_FALSE(BitVector_Resize(&bv, n));
    EXPECT_EQ(bv, before);
    EXPECT_EQ(bv->n, 64);
    BitVector_Free(bv);
  }
}

TEST(BitVectorTest, BitIIsBitIMod32OfWordIOver32) {
  BitVector *bv = BitVector_Alloc(96);
  BitVector_Set(bv, 0);
  // 33 is 32 + 1, so it sets bit 1 of word 1, value 2; 95 is 64 + 31, the top bit of word 2.
  BitVector_Set(bv, 33);
  BitVector_Set(bv, 95);
  EXPECT_EQ(bv->vector[0], 1u);
  EXPECT_EQ(bv->vector[1], 2u);
  EXPECT_EQ(bv->vector[2], 0x80000000u);
  EXPECT_TRUE(BitVector_Test(bv, 33));
  EXPECT_FALSE(BitVector_Test(bv, 34));
  BitVector_Clear(bv, 33);
  EXPECT_EQ(bv->vector[1], 0u);
  BitVector_Free(bv);
}

TEST(BitVectorTest, ResizeKeepsBitsAndZeroesAddedWords) {
  BitVector *bv = BitVector_Alloc(40);
  bv->vector[0] = 0xDEADBEEF;
  bv->vector[1] = 0x12345678;

  EXPECT_TRUE(BitVector_Resize(&bv, 63));  // same rounded size
  EXPECT_EQ(bv->n, 64);

  EXPECT_TRUE(BitVector_Resize(&bv, 32 * 1000));
  EXPECT_EQ(bv->n, 32000);
  EXPECT_EQ(bv->nwords, 1000u);
  EXPECT_EQ(bv->vector[0], 0xDEADBEEFu);
  EXPECT_EQ(bv->vector[1], 0x12345678u);
  for (uint32 w = 2; w < bv->nwords; w++) {
    ASSERT_EQ(bv->vector[w], 0u) << w;
  }

  EXPECT_TRUE(BitVector_Resize(&bv, 1));
  EXPECT_EQ(bv->n, 32);
  EXPECT_EQ(bv->nwords, 1u);
  EXPECT_EQ(bv->vector[0], 0xDEADBEEFu);

  // Growing again must not bring back the dropped word.
  EXPECT_TRUE(BitVector_Resize(&bv, 64));
  EXPECT_EQ(bv->vector[1], 0u);
  BitVector_Free(bv);
}

TEST(BitVectorTest, FreeGivesTheVectorBackAndIgnoresNull) {
  constexpr int kBits = 8 * 1024 * 1024;  // 1 MiB of words
  BitVector *bv = BitVector_Alloc(kBits);
  ASSERT_NE(bv, nullptr);
  size_t held = testSupport::AllocatedBytes();
  BitVector_Free(bv);
  // The block also holds the header, so the drop is at least the bytes of the words alone.
  EXPECT_GE(held - testSupport::AllocatedBytes(), (size_t)kBits / 8);
  held = testSupport::AllocatedBytes();
  BitVector_Free(NULL);
  EXPECT_EQ(testSupport::AllocatedBytes(), held);
}

}  // namespace
