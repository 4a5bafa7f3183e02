/*
 * Checks a growable byte buffer through its C-style calls: how its capacity grows, what a refused
 * request leaves behind, and who owns the block after a copy, an attach or a detach. A fixture
 * initialises one buffer before each test and destroys it afterwards, so a test has to leave that
 * buffer in a state that can be destroyed. Capacities are compared as exact numbers, which pins
 * the growth policy as well as the contents.
 */
#include "dynbuf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class DynBufTest : public ::testing::Test {
 protected:
  void SetUp() override { DynBuf_Init(&b_); }
  void TearDown() override { DynBuf_Destroy(&b_); }

  // Takes its length from the recorded size and not from a terminator, so zero bytes in the buffer
  // would count too.
  std::string Contents() const {
    return std::string(static_cast<const char *>(DynBuf_Get(&b_)), DynBuf_GetSize(&b_));
  }

  DynBuf b_;
};

TEST_F(DynBufTest, InitGivesAnEmptyBuffer) {
  EXPECT_EQ(DynBuf_Get(&b_), nullptr);
  EXPECT_EQ(DynBuf_GetSize(&b_), 0u);
  EXPECT_EQ(DynBuf_GetAllocatedSize(&b_), 0u);
}

TEST_F(DynBufTest, AppendingZeroBytesAllocatesNothing) {
  EXPECT_TRUE(DynBuf_Append(&b_, "x", 0));
  EXPECT_EQ(DynBuf_Get(&b_), nullptr);
  EXPECT_EQ(DynBuf_GetAllocatedSize(&b_), 0u);
}

// One append and the size and capacity expected right after it; the steps run in order on the same
// buffer, so each builds on the one before.
struct GrowthStep {
  size_t append;
  uint32 expectedSize;
  uint32 expectedAllocated;
};

// Growth doubles the capacity unless the new size needs more, in which case it takes exactly that
// size. From 4096, doubling gives 8192, too little for 14025, so 14025 is reserved; one byte more
// then doubles it to 28050.
TEST_F(DynBufTest, CapacityStartsAt1024AndDoubles) {
  const GrowthStep steps[] = {
      {1, 1, 1024},       {1023, 1024, 1024},    {1, 1025, 2048},   {1000, 2025, 2048},
      {2000, 4025, 4096}, {10000, 14025, 14025}, {1, 14026, 28050},
  };
  std::string expected;
  for (const GrowthStep &s : steps) {
    SCOPED_TRACE(s.expectedSize);
    // The fill letter depends on the length so far (sizes 0, 1 and 1024 give 'a', 'b' and 'k'), so
    // a chunk copied to the wrong offset shows up in the final comparison.
    std::string chunk(s.append, (char)('a' + expected.size() % 26));
    ASSERT_TRUE(DynBuf_Append(&b_, chunk.data(), chunk.size()));
    expected += chunk;
    EXPECT_EQ(DynBuf_GetSize(&b_), s.expectedSize);
    EXPECT_EQ(DynBuf_GetAllocatedSize(&b_), s.expectedAllocated);
  }
  EXPECT_EQ(Contents(), expected);
}

TEST_F(DynBufTest, FirstLargeAppendReservesExactlyItsSize) {
  std::string chunk(5000, 'z');
  ASSERT_TRUE(DynBuf_Append(&b_, chunk.data(), chunk.size()));
  EXPECT_EQ(DynBuf_GetAllocatedSize(&b_), 5000u);
}

TEST_F(DynBufTest, EnlargePastFourGigabytesFailsAndKeepsTheBuffer) {
  ASSERT_TRUE(DynBuf_Append(&b_, "abc", 3));
  void *data = DynBuf_Get(&b_);
  // The cast makes the sum 64 bits wide; in 32 bits it would wrap to 0 and ask for nothing.
  EXPECT_FALSE(DynBuf_Enlarge(&b_, (size_t)UINT32_MAX + 1));
  EXPECT_EQ(DynBuf_Get(&b_), data);
  EXPECT_EQ(DynBuf_GetAllocatedSize(&b_), 1024u);
  EXPECT_EQ(Contents(), "abc");
}

TEST_F(DynBufTest, AppendWhoseSizeWouldWrapFails) {
  ASSERT_TRUE(DynBuf_Append(&b_, "abc", 3));
  // Pretend the buffer is nearly 4 GiB long; no byte past the real ones is
  // touched because the append must fail before copying.
  DynBuf_SetSize(&b_, UINT32_MAX - 4);
  // 4294967291 + 10 is 2^32 + 5. Cut to 32 bits that is 5, which would seem to fit in the 1024
  // bytes allocated.
  EXPECT_FALSE(DynBuf_Append(&b_, "0123456789", 10));
  EXPECT_EQ(DynBuf_GetSize(&b_), UINT32_MAX - 4);
  EXPECT_EQ(DynBuf_GetAllocatedSize(&b_), 1024u);
  // Restores the true length before the fixture destroys the buffer.
  DynBuf_SetSize(&b_, 3);
}

TEST_F(DynBufTest, AppendOfItsOwnBytesSurvivesTheMove) {
  std::string first(1024, 'q');
  ASSERT_TRUE(DynBuf_Append(&b_, first.data(), first.size()));
  // The buffer is exactly full, so this append has to grow it while the source pointer still
  // refers to the block being replaced.
  ASSERT_TRUE(DynBuf_Append(&b_, DynBuf_Get(&b_), 1024));
  EXPECT_EQ(Contents(), first + first);
}

TEST_F(DynBufTest, TrimShrinksToTheSizeInUse) {
  ASSERT_TRUE(DynBuf_Append(&b_, "hello", 5));
  ASSERT_TRUE(DynBuf_Trim(&b_));
  EXPECT_EQ(DynBuf_GetAllocatedSize(&b_), 5u);
  EXPECT_EQ(Contents(), "hello");

  // With no bytes in use, trimming gives up the block altogether and the data pointer returns to
  // NULL.
  DynBuf_SetSize(&b_, 0);
  ASSERT_TRUE(DynBuf_Trim(&b_));
  EXPECT_EQ(DynBuf_GetAllocatedSize(&b_), 0u);
  EXPECT_EQ(DynBuf_Get(&b_), nullptr);
}

TEST_F(DynBufTest, AllocGetCopiesTheBytesInUse) {
  ASSERT_TRUE(DynBuf_Append(&b_, "abcd", 4));
  char *copy = static_cast<char *>(DynBuf_AllocGet(&b_));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, DynBuf_Get(&b_));
  EXPECT_EQ(memcmp(copy, "abcd", 4), 0);
  free(copy);

  DynBuf empty;
  DynBuf_Init(&empty);
  // An empty buffer still yields a non-NULL block, which the caller has to free like any other.
  void *none = DynBuf_AllocGet(&empty);
  EXPECT_NE(none, nullptr);
  free(none);
}

TEST_F(DynBufTest, AttachAdoptsAndDetachHandsBack) {
  ASSERT_TRUE(DynBuf_Append(&b_, "old", 3));
  char *block = static_cast<char *>(malloc(6));
  memcpy(block, "fresh!", 6);
  DynBuf_Attach(&b_, 6, block);  // frees the old data
  EXPECT_EQ(DynBuf_Get(&b_), block);
  EXPECT_EQ(DynBuf_GetSize(&b_), 6u);
  EXPECT_EQ(DynBuf_GetAllocatedSize(&b_), 6u);
  ASSERT_TRUE(DynBuf_Append(&b_, "x", 1));
  EXPECT_EQ(Contents(), "fresh!x");
  // Doubling starts from the attached block's 6 bytes; the 1024-byte minimum does not apply once
  // there is a capacity.
  EXPECT_EQ(DynBuf_GetAllocatedSize(&b_), 12u);

  // Detaching clears just the data pointer: size 7 and capacity 12 stay readable, and the block
  // now belongs to the test.
  void *taken = DynBuf_Detach(&b_);
  EXPECT_EQ(DynBuf_Get(&b_), nullptr);
  EXPECT_EQ(DynBuf_GetSize(&b_), 7u);
  EXPECT_EQ(DynBuf_GetAllocatedSize(&b_), 12u);
  EXPECT_EQ(memcmp(taken, "fresh!x", 7), 0);
  free(taken);
  // Resets the stale size and capacity left by the detach before the fixture's destroy runs.
  DynBuf_Init(&b_);
}

TEST_F(DynBufTest, CopyMakesAnIndependentBufferOfTheSameShape) {
  ASSERT_TRUE(DynBuf_Append(&b_, "abc", 3));
  DynBuf copy;
  DynBuf_Init(&copy);
  ASSERT_TRUE(DynBuf_Copy(&b_, &copy));
  EXPECT_NE(DynBuf_Get(&copy), DynBuf_Get(&b_));
  EXPECT_EQ(DynBuf_GetSize(&copy), 3u);
  EXPECT_EQ(DynBuf_GetAllocatedSize(&copy), 1024u);
  EXPECT_EQ(memcmp(DynBuf_Get(&copy), "abc", 3), 0);
  // Growing the copy up to its capacity must stay in its own allocation.
  std::string fill(1021, 'f');
  // 3 + 1021 is 1024, the copied capacity, so this append fills the block without growing it.
  ASSERT_TRUE(DynBuf_Append(&copy, fill.data(), fill.size()));
  EXPECT_EQ(Contents(), "abc");
  DynBuf_Destroy(&copy);

  DynBuf emptyCopy;
  DynBuf_Init(&emptyCopy);
  DynBuf empty;
  DynBuf_Init(&empty);
  ASSERT_TRUE(DynBuf_Copy(&empty, &emptyCopy));
  EXPECT_EQ(DynBuf_Get(&emptyCopy), nullptr);
  EXPECT_EQ(DynBuf_GetAllocatedSize(&emptyCopy), 0u);
}

}  // namespace
