/*
 * Tests the sparse bitmap from outside and from within. The first fixture drives single cases and
 * looks straight into the nodes to check counts, splitting and collapsing. The second applies
 * random changes to the bitmap and to a plain set model at once, then compares results, memory
 * size and tree shape. Both fixtures create the bitmap as a member and free it in TearDown, which
 * also runs after a failed assertion.
 */
#include "bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "bitmapInt.h"
#include "panicTestUtil.h"

namespace {

constexpr uint32 kL1Span = 1u << 14;    // bits under one level-1 entry
constexpr uint32 kRootSpan = 1u << 23;  // bits under one root entry
constexpr size_t kNodeSize = sizeof(BitmapNode);
constexpr size_t kLeafSize = sizeof(BitmapLeaf);

// 4 bytes of counts, 4 of padding and 512 * 8 of entries: this holds only where pointers have 8
// bytes.
static_assert(kNodeSize == 4104, "two counts, padding and 512 pointer entries");
static_assert(kLeafSize == 2052, "two counts and 512 bit words");

class BitmapTest : public ::testing::Test {
 protected:
  void TearDown() override { Bitmap_Free(&bm_); }

  // The casts do not check the entry. Use these only while the region of i is mixed; a uniform
  // entry is 0 or all ones, not an address.
  const BitmapNode *Level1(uint32 i) const { return (const BitmapNode *)bm_->u[BitmapC0(i)]; }
  const BitmapLeaf *Level2(uint32 i) const { return (const BitmapLeaf *)Level1(i)->u[BitmapC1(i)]; }

  void SetRange(uint32 first, uint32 count, int value) {
    // Comparing with != lets a range end at the top of the index space, where first + count wraps
    // to 0.
    for (uint32 i = first; i != first + count; i++) {
      Bitmap_Set(bm_, i, value);
    }
  }

  Bitmap *bm_ = Bitmap_CreateEmpty();
};

TEST_F(BitmapTest, SizeCountsEveryNodeFromTheRoot) {
  EXPECT_EQ(Bitmap_Size(bm_), kNodeSize);
  EXPECT_EQ(bm_->counts[0], 512);
  EXPECT_EQ(Bitmap_Set(bm_, 0, 1), 0);
  // One set bit splits a root entry into a level-1 node and one of its entries into a leaf: 2 *
  // 4104 + 2052 = 10260 bytes.
  EXPECT_EQ(Bitmap_Size(bm_), 2 * kNodeSize + kLeafSize);
  EXPECT_EQ(Bitmap_Set(bm_, 0, 0), 1);
  EXPECT_EQ(Bitmap_Size(bm_), kNodeSize);  // cleared again: collapsed
}

TEST_F(BitmapTest, FullWordRaisesTheOnesCountOfItsNode) {
  // This is root entry 7, level-1 entry 3 and, as 64 / 32 = 2, word 2 of the leaf.
  const uint32 base = 7 * kRootSpan + 3 * kL1Span + 64;
  SetRange(base, 31, 1);
  EXPECT_EQ(Level2(base)->u[2], 0x7FFFFFFFu);
  // A word with mixed bits is in neither count, so 511 zero words remain and no full one.
  EXPECT_EQ(Level2(base)->counts[0], 511);
  EXPECT_EQ(Level2(base)->counts[1], 0);
  Bitmap_Set(bm_, base + 31, 1);
  EXPECT_EQ(Level2(base)->u[2], 0xFFFFFFFFu);
  EXPECT_EQ(Level2(base)->counts[0], 511);
  EXPECT_EQ(Level2(base)->counts[1], 1);
}

TEST_F(BitmapTest, FullLevel2NodeCollapsesIntoItsParentAndEmptiesAgain) {
  const uint32 base = 2 * kRootSpan + 9 * kL1Span;
  // The 16384 bits are all 512 words of one leaf. The last one set frees the leaf, while its
  // parent stays because its other entries are 0.
  SetRange(base, kL1Span, 1);
  EXPECT_EQ(Level1(base)->u[9], BITMAP_ALL_ONES);
  EXPECT_EQ(Level1(base)->counts[0], 511);
  EXPECT_EQ(Level1(base)->counts[1], 1);
  EXPECT_EQ(Bitmap_Size(bm_), 2 * kNodeSize);

  // The first clear splits the all-ones entry into a leaf again. The last one empties that leaf
  // and then the level-1 node, so both are freed.
  SetRange(base, kL1Span, 0);
  EXPECT_EQ(bm_->u[2], 0u);
  EXPECT_EQ(bm_->counts[0], 512);
  EXPECT_EQ(Bitmap_Size(bm_), kNodeSize);
}

TEST_F(BitmapTest, FullRootRegionCollapsesAndClearingOneBitSplitsItAgain) {
  const uint32 c0 = 5;
  const uint32 base = c0 * kRootSpan;
  // Over 8 million single sets fill all 512 leaves below one root entry; each leaf collapses in
  // turn and the level-1 node goes with the last.
  SetRange(base, kRootSpan, 1);
  EXPECT_EQ(bm_->u[c0], BITMAP_ALL_ONES);
  EXPECT_EQ(bm_->counts[0], 511);
  EXPECT_EQ(bm_->counts[1], 1);
  EXPECT_EQ(Bitmap_Size(bm_), kNodeSize);

  // Entry 300 of level 1, word 17 of its leaf, bit 9.
  const uint32 hole = base + 300 * kL1Span + 17 * 32 + 9;
  EXPECT_EQ(Bitmap_Set(bm_, hole, 0), 1);
  EXPECT_EQ(Bitmap_Size(bm_), 2 * kNodeSize + kLeafSize);
  EXPECT_EQ(bm_->counts[0], 511);
  // The root entry now points to a node, so it left the count of ones without joining the zeros.
  // The same happens one level down, hence 511 there.
  EXPECT_EQ(bm_->counts[1], 0);
  EXPECT_EQ(Level1(hole)->counts[0], 0);
  EXPECT_EQ(Level1(hole)->counts[1], 511);
  EXPECT_EQ(Level2(hole)->counts[0], 0);
  EXPECT_EQ(Level2(hole)->counts[1], 511);
  EXPECT_EQ(Level2(hole)->u[17], ~(1u << 9));

  // Every other bit of the region is still set.
  EXPECT_EQ(Bitmap_Next(bm_, base - 1, 0), hole);
  // From the hole on, the rest of the region is ones, so the next 0 is the first bit of the next
  // root region.
  EXPECT_EQ(Bitmap_Next(bm_, hole, 0), base + kRootSpan);
  EXPECT_EQ(Bitmap_Next(bm_, base - 1, 1), base);
  EXPECT_EQ(Bitmap_Next(bm_, hole - 1, 1), hole + 1);
  EXPECT_EQ(Bitmap_Get(bm_, hole), 0);
  EXPECT_EQ(Bitmap_Get(bm_, hole - 1), 1);
  EXPECT_EQ(Bitmap_Get(bm_, base + kRootSpan - 1), 1);

  EXPECT_EQ(Bitmap_Set(bm_, hole, 1), 0);
  EXPECT_EQ(bm_->u[c0], BITMAP_ALL_ONES);
  EXPECT_EQ(Bitmap_Size(bm_), kNodeSize);
}

TEST_F(BitmapTest, NextOnAnEmptyBitmap) {
  for (uint32 i : {0u, 5u, kRootSpan - 1, 0xFFFFFFFEu}) {
    SCOPED_TRACE(i);
    // When no later bit has the value, Bitmap_Next returns its start index.
    EXPECT_EQ(Bitmap_Next(bm_, i, 1), i);
    EXPECT_EQ(Bitmap_Next(bm_, i, 0), i + 1);
  }
}

TEST_F(BitmapTest, NextFromTheLastIndexDoesNotWrapToZero) {
  // Bit 0 is set so that a search wrapping past the last index would find it and return 0 instead
  // of the start.
  Bitmap_Set(bm_, 0, 1);
  EXPECT_EQ(Bitmap_Next(bm_, 0xFFFFFFFF, 1), 0xFFFFFFFFu);
  EXPECT_EQ(Bitmap_Next(bm_, 0xFFFFFFFF, 0), 0xFFFFFFFFu);
  Bitmap_Set(bm_, 0xFFFFFFFF, 1);
  EXPECT_EQ(Bitmap_Next(bm_, 0xFFFFFFFE, 1), 0xFFFFFFFFu);
  EXPECT_EQ(Bitmap_Next(bm_, 0xFFFFFFFE, 0), 0xFFFFFFFEu);
}

TEST_F(BitmapTest, SetReportsThePreviousValue) {
  struct Step {
    uint32 i;
    int value;
    int previous;
  };
  // The steps share one bitmap and depend on their order: each previous value is what the step
  // before left at that index.
  const Step steps[] = {
      {42, 1, 0}, {42, 1, 1}, {42, 7, 1},  // any non-zero value is 1
      {42, 0, 1}, {42, 0, 0}, {0xFFFFFFFF, 1, 0},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.i);
    EXPECT_EQ(Bitmap_Set(bm_, s.i, s.value), s.previous);
    EXPECT_EQ(Bitmap_Get(bm_, s.i), s.value != 0);
  }
}

TEST_F(BitmapTest, CollapseIntoAFullRootCountPanics) {
  // Build a level-1 node one bit short of all ones under root entry 0, then
  // claim that every root entry is already all ones.
  Bitmap_Set(bm_, 1, 1);
  BitmapNode *l1 = (BitmapNode *)bm_->u[0];
  BitmapLeaf *l2 = (BitmapLeaf *)l1->u[0];
  for (uint32 &w : l2->u) {
    w = BITMAP_WORD_ONES;
  }
  // Only bit 0 is missing in the whole region. Setting it fills the word, the leaf and the level-1
  // node, so one call collapses all the way to the root.
  l2->u[0] = ~1u;
  l2->counts[0] = 0;
  l2->counts[1] = 511;
  for (uint32 c1 = 1; c1 < BITMAP_ENTRIES; c1++) {
    l1->u[c1] = BITMAP_ALL_ONES;
  }
  l1->counts[0] = 0;
  l1->counts[1] = 511;
  // A root count of 512 leaves no room for the entry that is about to become uniform, which is
  // what the VERIFY in Bitmap_Set checks.
  bm_->counts[1] = 512;
  EXPECT_PANIC(Bitmap_Set(bm_, 0, 1), "ASSERT .*bitmap.cc:[0-9]+ bugNr=0\n");
  bm_->counts[1] = 0;
}

TEST(BitmapFreeTest, FreeClearsThePointerAndIgnoresNull) {
  Bitmap *bm = Bitmap_CreateEmpty();
  Bitmap_Set(bm, 12345, 1);
  // The two indices lie under root entries 0 and 511, so freeing has to walk separate branches.
  Bitmap_Set(bm, 0xFFFFFFF0, 1);
  Bitmap_Free(&bm);
  EXPECT_EQ(bm, nullptr);
  Bitmap_Free(&bm);
  Bitmap_Free(NULL);
}

// ---------------------------------------------------------------------------
// Randomized comparison against a set of the indices whose bit is 1.

// Checks that every node's counts match its entries and that no node below
// the root is one uniform value.
void CheckTree(const Bitmap *bm) {
  // Generic because leaves hold 32-bit words and nodes hold pointer-sized entries, each with its
  // own all-ones value. A failed ASSERT leaves only the lambda, so the walk goes on and the caller
  // has to look for the failure.
  auto check = [](const auto *node, auto ones, bool isRoot) {
    int zeros = 0, full = 0;
    for (auto e : node->u) {
      zeros += e == 0;
      full += e == ones;
    }
    ASSERT_EQ(node->counts[0], zeros);
    ASSERT_EQ(node->counts[1], full);
    // The root is exempt: in an empty bitmap it is uniformly 0 and still exists.
    if (!isRoot) {
      ASSERT_LT(zeros, BITMAP_ENTRIES);
      ASSERT_LT(full, BITMAP_ENTRIES);
    }
  };
  check(bm, BITMAP_ALL_ONES, true);
  for (uintptr_t e0 : bm->u) {
    if (BitmapEntryIsNode(e0)) {
      const BitmapNode *l1 = (const BitmapNode *)e0;
      check(l1, BITMAP_ALL_ONES, false);
      for (uintptr_t e1 : l1->u) {
        if (BitmapEntryIsNode(e1)) {
          check((const BitmapLeaf *)e1, BITMAP_WORD_ONES, false);
        }
      }
    }
  }
}

// Keeps the set indices plus the number of ones in each root and level-1 region, from which Size
// derives the nodes the bitmap should have.
class BitmapModel {
 public:
  int Get(uint32 i) const { return ones_.count(i) != 0; }

  void Set(uint32 i, int value) {
    // delta is 1, 0 or -1. Repeating a value must not touch the region counts, or they would drift
    // from the set.
    int delta = (value != 0) - Get(i);
    if (delta == 0) {
      return;
    }
    if (delta > 0) {
      ones_.insert(i);
    } else {
      ones_.erase(i);
    }
    perRoot_[i >> 23] += delta;
    perL1_[i >> 14] += delta;
  }

  uint32 Next(uint32 i, int value) const {
    if (value) {
      auto it = ones_.upper_bound(i);
      return it == ones_.end() ? i : *it;
    }
    // Walks along the run of ones after i: with 6 and 7 set and i = 5, j goes 6, 7, 8. j has 64
    // bits so that it can pass the last index, and min only keeps the lookup key in range.
    uint64 j = (uint64)i + 1;
    for (auto it = ones_.lower_bound((uint32)std::min<uint64>(j, 0xFFFFFFFF));
         it != ones_.end() && *it == j; ++it) {
      j++;
    }
    return j > 0xFFFFFFFF ? i : (uint32)j;
  }

  // One node per region that is neither all zeros nor all ones.
  size_t Size() const {
    size_t size = kNodeSize;
    for (const auto &[c0, n] : perRoot_) {
      size += (n > 0 && n < kRootSpan) ? kNodeSize : 0;
    }
    for (const auto &[c01, n] : perL1_) {
      // c01 >> 9 turns a level-1 region number into its root number. The lookup with at() finds an
      // entry because Set updates both maps together.
      size += (n > 0 && n < kL1Span && perRoot_.at(c01 >> 9) < kRootSpan) ? kLeafSize : 0;
    }
    return size;
  }

 private:
  std::set<uint32> ones_;
  std::map<uint32, int64> perRoot_;
  std::map<uint32, int64> perL1_;
};

class BitmapModelTest : public ::testing::Test {
 protected:
  void TearDown() override { Bitmap_Free(&bm_); }

  void SetBoth(uint32 i, int value) {
    // The bitmap changes first, so the model still knows the previous value to compare with. value
    // must be 0 or 1 here, as it is compared directly with what Bitmap_Get returns.
    ASSERT_EQ(Bitmap_Set(bm_, i, value), model_.Get(i)) << i;
    model_.Set(i, value);
    ASSERT_EQ(Bitmap_Get(bm_, i), value) << i;
  }

  void CheckNext(uint32 i) {
    for (int value : {0, 1}) {
      ASSERT_EQ(Bitmap_Next(bm_, i, value), model_.Next(i, value)) << i << " for " << value;
    }
  }

  void CheckAll(std::mt19937_64 &rng, const std::vector<uint32> &probes) {
    ASSERT_EQ(Bitmap_Size(bm_), model_.Size());
    CheckTree(bm_);
    for (uint32 p : probes) {
      CheckNext(p);
      ASSERT_EQ(Bitmap_Get(bm_, p), model_.Get(p)) << p;
    }
    for (int n = 0; n < 8; n++) {
      // These probes draw from the same generator as the changes, so adding or removing a check
      // alters the later sequence.
      CheckNext((uint32)rng());
    }
  }

  Bitmap *bm_ = Bitmap_CreateEmpty();
  BitmapModel model_;
};

TEST_F(BitmapModelTest, SetGetNextAndSizeMatchASetModel) {
  // A fixed seed makes each run repeat the same changes; it is printed and traced so that a
  // failure shows it.
  const uint64 seed = 20240611;
  printf("bitmap model seed %llu\n", (unsigned long long)seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);

  // Cluster bases: both ends of the index space, level boundaries, and a few
  // random places.
  std::vector<uint32> bases = {0,
                               0xFFFFFFFF - 300,
                               kRootSpan - 150,
                               kL1Span - 100,
                               0x80000000 - 40,
                               37 * kRootSpan + 5 * kL1Span - 70};
  for (int n = 0; n < 4; n++) {
    bases.push_back((uint32)rng());
  }
  std::vector<uint32> probes = {0,          1,          31,        32, kL1Span - 1, kRootSpan - 1,
                                0x7FFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF};
  for (uint32 b : bases) {
    probes.push_back(b);
    // For base 0 this wraps to the last index, which is a useful probe too.
    probes.push_back(b - 1);
  }

  for (int round = 0; round < 6; round++) {
    // Scattered and clustered single-bit changes.
    for (int step = 0; step < 20000; step++) {
      uint32 i;
      switch (rng() % 4) {
        case 0:
          i = (uint32)rng();
          break;
        default:
          // Three of four changes fall within 400 indices of a base, so words fill and empty
          // often. Near the top of the index space the sum wraps to low indices.
          i = bases[rng() % bases.size()] + (uint32)(rng() % 400);
          break;
      }
      // Two of three changes set the bit, which lets the clusters grow dense.
      SetBoth(i, (int)(rng() % 3 != 0));
      // A fatal assertion inside a helper returns only from that helper, so the loop must stop
      // itself.
      if (HasFatalFailure()) {
        return;
      }
      if (step % 2000 == 0) {
        CheckAll(rng, probes);
        if (HasFatalFailure()) {
          return;
        }
      }
    }

    // Fill a whole level-2 region in random order so that it collapses,
    // then sometimes empty it again.
    const uint32 regions[] = {0, 0xFFFFFFFF - kL1Span + 1, (uint32)rng() & ~(kL1Span - 1)};
    // Six rounds use each of the three slots twice: once left full, in an even round, and once
    // emptied again, in an odd one. The random slot is drawn anew each round and masked down to a
    // level-1 boundary.
    const uint32 region = regions[round % 3];
    std::vector<uint32> order(kL1Span);
    std::iota(order.begin(), order.end(), region);
    // In random order the words become full at scattered times, and the leaf collapses only with
    // the last bit.
    std::shuffle(order.begin(), order.end(), rng);
    for (uint32 i : order) {
      SetBoth(i, 1);
      if (HasFatalFailure()) {
        return;
      }
    }
    // Both edges of the region join the probes for the remaining rounds as well.
    probes.push_back(region);
    probes.push_back(region + kL1Span - 1);
    CheckAll(rng, probes);
    if (round % 2 == 1) {
      std::shuffle(order.begin(), order.end(), rng);
      for (uint32 i : order) {
        SetBoth(i, 0);
        if (HasFatalFailure()) {
          return;
        }
      }
    }
    CheckAll(rng, probes);
    if (HasFatalFailure()) {
      return;
    }
  }
}

}  // namespace
