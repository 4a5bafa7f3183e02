/*
 * Exercises the entry cache, the grain table cache and the redundant table lookup in memory,
 * without opening an extent file. The entry cache tests build a bare GCache and look into its
 * table to tell released cells from private entries. The other tests share a fixture whose
 * metadata, header and extent are filled by hand, with just the fields these calls use. Waiters
 * report through a global list, so a test that uses them clears it first.
 */
#include "sparseCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "sparseExtent.h"

namespace {

GCache *NewCache(uint32 n, uint32 size) {
  GCacheInit init = {GCACHE_DIRECT_MAPPED, n, size};
  return GCache_Init(&init);
}

TEST(GCacheTest, ReleasedEntryReadsZerosAndWriteGetsPrivateCopy) {
  GCache *c = NewCache(4, 2048);
  GCache_AddEntry(c, 1, NULL, NULL);
  GCache_AddEntry(c, 2, NULL, NULL);
  // A mark in a neighbouring entry, read back at the end, shows that releasing entry 1 and writing
  // to it leave entry 2 alone.
  static_cast<uint8 *>(GCache_GetPtrToEntryWrite(c, 2))[5] = 9;
  void *zero = GCache_NullCheck(c, 1);
  EXPECT_EQ(c->table[1], GCACHE_RELEASED);
  EXPECT_EQ(GCache_GetPtrToEntryRead(c, 1), zero);
  EXPECT_TRUE(GCache_IsEntryCached(c, 1));
  EXPECT_EQ(static_cast<uint32 *>(GCache_GetPtrToEntryRead(c, 1))[7], 0u);
  EXPECT_EQ(c->table[1], GCACHE_RELEASED) << "reading must not allocate";
  auto *w = static_cast<uint8 *>(GCache_GetPtrToEntryWrite(c, 1));
  EXPECT_NE(w, zero);
  EXPECT_EQ(w[100], 0);
  w[0] = 1;
  EXPECT_EQ(static_cast<uint8 *>(zero)[0], 0) << "the shared zero entry stays zero";
  EXPECT_EQ(static_cast<uint8 *>(GCache_GetPtrToEntryRead(c, 2))[5], 9);
  EXPECT_FALSE(GCache_IsEntryCached(c, 0));
  GCache_Exit(c);
}

TEST(GCacheTest, NullCheckKeepsEntryWithLastByteSet) {
  // A scan in 8-byte words covers 2048 exactly, leaves 7 bytes over at 2047 and finds no whole
  // word in 6, so the last byte tests the tail of each case.
  for (uint32 size : {2048u, 2047u, 6u}) {
    SCOPED_TRACE(size);
    GCache *c = NewCache(2, size);
    GCache_AddEntry(c, 0, NULL, NULL);
    auto *e = static_cast<uint8 *>(GCache_GetPtrToEntryWrite(c, 0));
    e[size - 1] = 1;
    void *zero = GCache_NullCheck(c, 0);
    EXPECT_NE(zero, nullptr);
    EXPECT_EQ(c->table[0], e);
    GCache_Exit(c);
  }
}

TEST(GCacheTest, PinCountDoesNotWrapAtAByte) {
  GCache *c = NewCache(1, 512);
  // A count kept in one byte would be back at 0 after 256 pins, and the entry would look unpinned.
  for (int i = 0; i < 256; i++) {
    GCache_Ref(c, 0);
  }
  EXPECT_TRUE(GCache_IsReffed(c, 0));
  for (int i = 0; i < 255; i++) {
    GCache_Unref(c, 0);
  }
  EXPECT_TRUE(GCache_IsReffed(c, 0));
  GCache_Unref(c, 0);
  EXPECT_FALSE(GCache_IsReffed(c, 0));
  GCache_Exit(c);
}

TEST(GCacheTest, AddEntryCallsCallbackWithZeroedAlignedEntry) {
  GCache *c = NewCache(2, 2048);
  void *seen = NULL;
  // The lambda captures nothing, so it converts to the plain callback type and gets `seen` through
  // clientData.
  GCache_AddEntry(
      c, 1, [](void *data, void *entry) { *static_cast<void **>(data) = entry; }, &seen);
  EXPECT_EQ(seen, c->table[1]);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(seen) % 4096, 0u);
  GCache_Exit(c);
}

// Entries come from blocks of several and go back to the cache when
// released, dropped or replaced: every entry handed out is page-aligned,
// apart from every other entry in use, and zeroed, also when its bytes
// served another index before.
TEST(GCacheTest, EntriesAreAlignedApartAndZeroedWhenReused) {
  constexpr uint32 kCount = 70;  // more than one block of 2048-byte entries
  GCache *c = NewCache(kCount, 2048);
  for (uint32 i = 0; i < kCount; i++) {
    GCache_AddEntry(c, i, NULL, NULL);
    auto *e = static_cast<uint8 *>(GCache_GetPtrToEntryWrite(c, i));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(e) % 4096, 0u) << i;
    EXPECT_EQ(e[0] | e[2047], 0) << i;
    // The values 1 to 70 are nonzero and differ per entry: an overlap would show up below as a
    // changed last byte, and reused memory is left dirty.
    memset(e, (int)i + 1, 2048);
  }
  for (uint32 i = 0; i < kCount; i++) {
    for (uint32 j = i + 1; j < kCount; j++) {
      // The difference is taken from the larger address, since an unsigned result would wrap the
      // other way round.
      uintptr_t a = reinterpret_cast<uintptr_t>(c->table[i]);
      uintptr_t b = reinterpret_cast<uintptr_t>(c->table[j]);
      ASSERT_GE(a > b ? a - b : b - a, 2048u) << i << " " << j;
    }
    EXPECT_EQ(static_cast<uint8 *>(c->table[i])[2047], (uint8)(i + 1)) << i;
  }
  GCache_RemoveEntry(c, 3);  // dropped
  // Only an all-zero entry is released, so the fill value 5 has to go first.
  memset(GCache_GetPtrToEntryWrite(c, 4), 0, 2048);
  (void)GCache_NullCheck(c, 4);       // released: all zero
  GCache_AddEntry(c, 5, NULL, NULL);  // replaced
  // By now the memory of three entries has gone back, two of them still holding their fill bytes,
  // so an entry reused without clearing would fail the count below.
  GCache_AddEntry(c, 3, NULL, NULL);
  for (uint32 i : {3u, 4u, 5u}) {
    auto *e = static_cast<uint8 *>(GCache_GetPtrToEntryWrite(c, i));
    EXPECT_EQ(std::count(e, e + 2048, 0), 2048) << i;
  }
  GCache_Exit(c);
}

// The fields must be set before GTCacheInit reads them. Eight slots of 2048 bytes hold 512 entries
// of 4 bytes each. The directory array stays NULL until a test supplies one, and the destructor
// frees only the table cache.
struct Fixture {
  GDCache gd = {};
  GrainMetaData md = {};
  SparseExtentHeader hdr = {};
  SparseExtent extent = {};
  Fixture() {
    gd.numGDEs = 8;
    md.gdCache = &gd;
    md.gtSize = 512 * 4;
    md.numGTEsPerGT = 512;
    md.grainSize = 128;
    GTCacheInit(&md);
    extent.metaData = &md;
    extent.header = &hdr;
  }
  ~Fixture() { GTCacheExit(md.gtCache); }
};

std::vector<int> calls;
// The clientData pointer carries a plain number and is never dereferenced.
void Waiter(void *data) {
  calls.push_back((int)(intptr_t)data);
}

TEST(GTCacheTest, WaitersAreCalledOldestFirstAndOthersStayListed) {
  Fixture f;
  GTCache *c = f.md.gtCache;
  calls.clear();
  GTCacheNotifyRequest(c, 3, Waiter, (void *)1);
  // A waiter of another slot sits between those of slot 3, so taking them out has to relink around
  // it. It is never called; the fixture's destructor frees it.
  GTCacheNotifyRequest(c, 5, Waiter, (void *)99);
  GTCacheNotifyRequest(c, 3, Waiter, (void *)2);
  GTCacheNotifyRequest(c, 3, Waiter, (void *)3);
  GTCacheNotify(c, 3);
  EXPECT_TRUE(calls.empty()) << "a slot that is not valid calls nobody";
  GTCacheSetValid(c, 3);
  GTCacheNotify(c, 3);
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(GTCacheNeedNotify(c, 3));
  EXPECT_TRUE(GTCacheNeedNotify(c, 5));
}

TEST(GTCacheTest, StatusAndContentOfASector) {
  Fixture f;
  GTCache *c = f.md.gtCache;
  DiskLibDataContent content = CONTENT_HERE;
  uint64 perTable = 512 * 128;
  EXPECT_EQ(GTCacheGetGTStatus(&f.extent, perTable * 2, &content), GT_CACHE_ENTRY_IS_ABSENT);
  GTCacheAllocateSlot(c, 2, NULL, NULL);
  EXPECT_EQ(GTCacheGetGTStatus(&f.extent, perTable * 2, &content), GT_CACHE_ENTRY_IS_LOADING);
  GTCacheSetValid(c, 2);
  // Entry 0 keeps the zero it was created with, so the three entries cover the three content
  // classes.
  GTCacheSetGTE(c, 2, 1, 1);
  GTCacheSetGTE(c, 2, 2, 4096);
  struct {
    uint64 sector;
    DiskLibDataContent want;
  } cases[] = {{perTable * 2 + 5, CONTENT_NOT_HERE},
               {perTable * 2 + 128, CONTENT_ZEROS},
               {perTable * 2 + 256 + 127, CONTENT_HERE}};
  // Offset 5 lies in entry 0, offset 128 starts entry 1, and offset 383 is the last sector of
  // entry 2, as 383 / 128 = 2.
  for (const auto &k : cases) {
    EXPECT_EQ(GTCacheGetGTStatus(&f.extent, k.sector, &content), GT_CACHE_ENTRY_IS_PRESENT);
    EXPECT_EQ(content, k.want) << k.sector;
  }
}

// The redundant table's place is computed in 64 bits: it never wraps onto
// the start of the file, and a place before the file's start is 0.
TEST(GDCacheTest, RedundantPlaceIsComputedIn64Bits) {
  Fixture f;
  uint32 entries[8] = {0, 151};
  // The array lives on the stack, which works because the fixture never frees the directory.
  f.gd.gd = entries;
  f.hdr.rgdOffset = 21;
  f.hdr.gdOffset = 150;
  // Entry 0 would give 0 - 150 + 21 = -129, a place before the file's start.
  EXPECT_EQ(GDCacheGetRGDE(&f.extent, 0), 0u);
  EXPECT_EQ(GDCacheGetRGDE(&f.extent, 1), 22u);
  // Arithmetic in 32 bits would drop the high part and give 22 again.
  f.hdr.rgdOffset = ((uint64)1 << 32) + 21;
  EXPECT_EQ(GDCacheGetRGDE(&f.extent, 1), ((uint64)1 << 32) + 22);
  EXPECT_FALSE(GDCacheGTExists(&f.gd, 0));
  EXPECT_TRUE(GDCacheGTExists(&f.gd, 1));
}

}  // namespace
