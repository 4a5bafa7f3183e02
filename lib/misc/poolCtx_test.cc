/*
 * Exercises the object pools both through their calls and through the header hidden in front of
 * each object. The cases cover the order of reuse, the return of an object to its own pool,
 * alignment, freeing, and the panics on a bad header or size. Tests that take objects release them
 * before the last PoolCtx_FreeAll, because that call reaches only what is on the free list.
 */
#include "poolCtx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>

#include "panicTestUtil.h"
#include "poolCtxInt.h"
#include "testTools.h"

namespace {

TEST(PoolCtxTest, ReleaseThenGetReturnsTheSameObject) {
  PoolCtx pool;
  PoolCtx_Init(&pool, 24);
  void *a = PoolCtx_Get(&pool);
  void *b = PoolCtx_Get(&pool);
  EXPECT_NE(a, b);
  PoolCtx_Release(a);
  EXPECT_EQ(PoolCtx_Get(&pool), a);
  // The most recently released object comes back first.
  PoolCtx_Release(a);
  PoolCtx_Release(b);
  // The list now runs b, then a, so two gets empty it in that order.
  EXPECT_EQ(PoolCtx_Get(&pool), b);
  EXPECT_EQ(PoolCtx_Get(&pool), a);
  PoolCtx_Release(a);
  PoolCtx_Release(b);
  PoolCtx_FreeAll(&pool);
}

TEST(PoolCtxTest, ReleaseGoesToTheOwningPool) {
  PoolCtx small, large;
  PoolCtx_Init(&small, 8);
  PoolCtx_Init(&large, 1024);
  // PoolCtx_Release is given no pool, so a mix-up would let the 1024-byte pool hand out an 8-byte
  // object.
  void *s = PoolCtx_Get(&small);
  void *l = PoolCtx_Get(&large);
  memset(l, 0xAB, 1024);  // the whole size is usable
  PoolCtx_Release(l);
  PoolCtx_Release(s);
  EXPECT_EQ(PoolCtx_Get(&large), l);
  EXPECT_EQ(PoolCtx_Get(&small), s);
  PoolCtx_Release(s);
  PoolCtx_Release(l);
  PoolCtx_FreeAll(&small);
  PoolCtx_FreeAll(&large);
  EXPECT_EQ(small.free, nullptr);
  EXPECT_EQ(large.free, nullptr);
}

TEST(PoolCtxTest, ObjectsAreAlignedForAnyType) {
  PoolCtx pool;
  // Three bytes is no multiple of the alignment, so the object size cannot be what keeps the
  // addresses aligned.
  PoolCtx_Init(&pool, 3);
  void *objs[8];
  for (void *&o : objs) {
    o = PoolCtx_Get(&pool);
    EXPECT_EQ((uintptr_t)o % alignof(std::max_align_t), 0u);
    EXPECT_GE(alignof(std::max_align_t), 16u);
  }
  for (void *o : objs) {
    PoolCtx_Release(o);
  }
  PoolCtx_FreeAll(&pool);
}

// FreeAll frees what was released and nothing in use: an object in use
// keeps its bytes and its pool, and goes back to that pool later.
TEST(PoolCtxTest, FreeAllLeavesObjectsInUseValid) {
  constexpr int kSize = 1024 * 1024;
  PoolCtx pool;
  PoolCtx_Init(&pool, kSize);
  void *kept = PoolCtx_Get(&pool);
  memset(kept, 0x5A, kSize);
  void *released = PoolCtx_Get(&pool);
  PoolCtx_Release(released);
  // Taken after the release, so the drop measured below comes from PoolCtx_FreeAll alone.
  size_t held = testSupport::AllocatedBytes();
  PoolCtx_FreeAll(&pool);
  EXPECT_GE(held - testSupport::AllocatedBytes(), (size_t)kSize) << "the released one is freed";
  EXPECT_EQ(pool.free, nullptr);
  EXPECT_EQ(PoolObjHeaderOf(kept)->pool, &pool);
  const uint8 *bytes = static_cast<const uint8 *>(kept);
  EXPECT_EQ(std::count(bytes, bytes + kSize, 0x5A), kSize) << "the kept one is untouched";
  PoolCtx_Release(kept);
  EXPECT_EQ(pool.free, PoolObjHeaderOf(kept));
  EXPECT_EQ(PoolCtx_Get(&pool), kept);
  PoolCtx_Release(kept);
  PoolCtx_FreeAll(&pool);
}

TEST(PoolCtxTest, ReleaseIgnoresNull) {
  PoolCtx pool;
  PoolCtx_Init(&pool, 8);
  void *obj = PoolCtx_Get(&pool);
  PoolCtx_Release(obj);
  // Without the null check, the header would be looked for just below address zero.
  PoolCtx_Release(NULL);
  // The free list holds the one object as before.
  EXPECT_EQ(pool.free, PoolObjHeaderOf(obj));
  EXPECT_EQ(pool.free->next, nullptr);
  EXPECT_EQ(PoolCtx_Get(&pool), obj);
  EXPECT_EQ(pool.free, nullptr);
  PoolCtx_Release(obj);
  PoolCtx_FreeAll(&pool);
}

TEST(PoolCtxTest, FreeObjectNamingAnotherPoolPanics) {
  PoolCtx a, b;
  PoolCtx_Init(&a, 8);
  PoolCtx_Init(&b, 8);
  void *obj = PoolCtx_Get(&a);
  PoolCtx_Release(obj);
  PoolObjHeaderOf(obj)->pool = &b;  // a corrupted header
  EXPECT_PANIC((void)PoolCtx_Get(&a), "ASSERT .*poolCtx.cc:[0-9]+ bugNr=0\n");
  // PoolCtx_Get checks the owner before it unlinks, so the object is still on the list of a and
  // can be freed from there.
  PoolObjHeaderOf(obj)->pool = &a;
  PoolCtx_FreeAll(&a);
}

TEST(PoolCtxTest, NegativeSizePanics) {
  PoolCtx pool;
  // The size is checked before a field is set, so there is no pool to free afterwards.
  EXPECT_PANIC(PoolCtx_Init(&pool, -1), "ASSERT .*poolCtx.cc:[0-9]+ bugNr=0\n");
}

}  // namespace
