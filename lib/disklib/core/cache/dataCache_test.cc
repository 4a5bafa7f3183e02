// The data cache: its setup, the pages reads keep, read-ahead, its logs and
// its teardown.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dataCacheTestFixture.h"
#include "logCapture.h"

namespace {

const DiskLibError kInval = DISKLIBERR_INVAL;

DataCacheConfigParams DefaultConfig() {
  const DiskLibMiscOptions &o = defaultDiskLibMiscOptions;
  return {o.dataCacheMaxSize,          o.dataCachePageSize,   o.dataCacheMinReadAheadSize,
          o.dataCacheMaxReadAheadSize, o.dataCacheMaxSeqRA,   o.dataCacheMaxRABusyCnt,
          o.dataCacheSeqThreshold,     o.dataCacheUseExtraRA, o.dataCacheUpdateFrequency};
}

// A handle without a cache, for calling DataCache_Init by hand.
class DataCacheInitTest : public DataCacheTest {
 protected:
  void SetUp() override {
    DataCacheTest::SetUp();
    diskLibMiscOptions.dataCacheMaxSize = 0;
    ASSERT_EQ(DiskLib_Open("disk.dsk", 0, NULL, &h_), 0u);
    ASSERT_EQ(h_->dataCache, nullptr);
  }
};

TEST_F(DataCacheInitTest, BadConfigurationsAreRefused) {
  const struct {
    const char *what;
    uint32 page;
    SectorType maxSize;
    uint32 maxRA;
    DiskLibError want;
  } cases[] = {
      {"page 0", 0, 2048, 512, kInval},
      {"page 3", 3, 2048, 512, kInval},
      {"page 256", 256, 4096, 512, kInval},
      {"page above the cache", 16, 8, 0, kInval},
      {"read-ahead below the page", 8, 2048, 4, kInval},
      {"read-ahead above the cache", 8, 2048, 4096, kInval},
      {"no read-ahead", 8, 2048, 0, 0},
      {"page 1", 1, 2048, 512, 0},
      {"page 128 filling the cache", 128, 128, 128, 0},
      {"defaults", 8, 2048, 512, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    DataCacheConfigParams config = DefaultConfig();
    config.dataCachePageSize = c.page;
    config.dataCacheMaxSize = c.maxSize;
    config.dataCacheMaxReadAheadSize = c.maxRA;
    // A flat chain keeps the page as configured.
    fakeChain.links = {{kCapacity, CREATETYPE_MONOLITHICFLAT, 0}};
    EXPECT_EQ(DataCache_Init(h_, &config), c.want);
    EXPECT_EQ(h_->dataCache != NULL, c.want == 0);
    EXPECT_TRUE(DataCache_Free(h_));
    EXPECT_EQ(h_->dataCache, nullptr);
  }
}

TEST_F(DataCacheInitTest, ChainThatCannotTellItsSizeLeavesNoCache) {
  fakeChain.infoError = DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
  testSupport::LogCapture capture;
  DataCacheConfigParams config = DefaultConfig();
  EXPECT_EQ(DataCache_Init(h_, &config), fakeChain.infoError);
  EXPECT_EQ(h_->dataCache, nullptr);
  EXPECT_TRUE(capture.Logged("DISKLIB-CACHE :Init: Failed to get info: " +
                             std::to_string((int)fakeChain.infoError) + "\n"));
}

TEST_F(DataCacheInitTest, DiskOfNoSectorsIsRefused) {
  fakeChain.links = {{0, CREATETYPE_MONOLITHICFLAT, 0}};
  DataCacheConfigParams config = DefaultConfig();
  EXPECT_EQ(DataCache_Init(h_, &config), kInval);
  EXPECT_EQ(h_->dataCache, nullptr);
}

TEST_F(DataCacheInitTest, PageShrinksToTheSmallestGrainOfASparseChain) {
  const struct {
    const char *what;
    std::vector<FakeChainLink> links;
    uint32 page;
    uint32 wantPage;
    uint32 wantPagesInGrain;
  } cases[] = {
      {"grain 16", {{kCapacity, CREATETYPE_MONOLITHICSPARSE, 16}}, 32, 16, 1},
      {"legacy sparse without a grain", {{kCapacity, CREATETYPE_LEGACYSPARSE, 0}}, 128, 64, 1},
      {"sparse without a grain", {{kCapacity, CREATETYPE_2GBMAXEXTENTSPARSE, 0}}, 8, 8, 16},
      {"flat", {{kCapacity, CREATETYPE_MONOLITHICFLAT, 0}}, 32, 32, 0},
      {"sparse parent of a flat child",
       {{kCapacity, CREATETYPE_MONOLITHICFLAT, 0}, {kCapacity, CREATETYPE_MONOLITHICSPARSE, 32}},
       64,
       32,
       1},
      {"smallest of two grains",
       {{kCapacity, CREATETYPE_MONOLITHICSPARSE, 64}, {kCapacity, CREATETYPE_MONOLITHICSPARSE, 16}},
       8,
       8,
       2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fakeChain.links = c.links;
    DataCacheConfigParams config = DefaultConfig();
    config.dataCachePageSize = c.page;
    ASSERT_EQ(DataCache_Init(h_, &config), 0u);
    EXPECT_EQ(config.dataCachePageSize, c.wantPage);  // the caller's copy too
    EXPECT_EQ(Cache()->stats.confParams.dataCachePageSize, c.wantPage);
    EXPECT_EQ(1u << Cache()->pageSizeShift, c.wantPage);
    EXPECT_EQ(Cache()->numPagesInGrain, c.wantPagesInGrain);
    EXPECT_TRUE(DataCache_Free(h_));
  }
}

TEST_F(DataCacheInitTest, DefaultConfigurationSizesTheCache) {
  DataCacheConfigParams config = DefaultConfig();
  config.dataCacheMaxRABusyCnt = 0;
  fakeChain.links = {{1001, CREATETYPE_MONOLITHICSPARSE, 128}};
  ASSERT_EQ(DataCache_Init(h_, &config), 0u);
  const DataCache &dc = *Cache();
  EXPECT_STREQ(dc.fileName, "/fake/top.dsk");
  EXPECT_EQ(dc.stats.confParams.dataCacheMaxRABusyCnt, 1u);  // 0 becomes 1
  EXPECT_EQ(dc.pageSizeShift, 3u);
  EXPECT_EQ(dc.cacheList.maxPageCnt, 256u);
  EXPECT_EQ(dc.freeEntries.maxPageCnt, 64u);
  EXPECT_EQ(dc.freeItems.maxPageCnt, 64u);
  EXPECT_EQ(dc.hashTableSize, 513u);
  EXPECT_EQ(dc.numPagesInGrain, 16u);
  EXPECT_EQ(dc.diskCapacity, 1001u);
  EXPECT_EQ(dc.pageCapacity, 126u);
  const DataCacheRAConfig &r = dc.readAheadInfo.raConfig;
  EXPECT_EQ(r.maxNumRAPages, 64u);
  EXPECT_EQ(r.maxPageIncr, 64u);
  EXPECT_EQ(r.maxPageLowerLimit, 64u);
  EXPECT_EQ(r.maxPageUpperLimit, 256u);
  EXPECT_EQ(r.maxDispatchRAPages, 16u);
  EXPECT_EQ(r.minNumRAPages, 0u);
  EXPECT_EQ(r.minReqNumSectors, 32u);
  EXPECT_EQ(r.seqThreshold, 1u);
  EXPECT_EQ(r.useExtraRA, 1);
  const DataCacheRAInfo &ra = dc.readAheadInfo;
  EXPECT_EQ(ra.numRAPages, 0u);
  EXPECT_EQ(ra.maxNumRAPages, 64u);
  EXPECT_EQ(ra.maxDispatchRAPages, 16u);
  EXPECT_EQ(ra.raList.maxPageCnt, 64u);
  const char *names[] = {"sr", "sra1", "sra", "sw", "rd", "wd", "f"};
  for (int i = 0; i <= DATACACHE_MAX_STAT; i++) {
    EXPECT_STREQ(dataCacheStatNames[i], names[i]);
  }
  EXPECT_TRUE(DataCache_Free(h_));
}

TEST_F(DataCacheInitTest, MinimumReadAheadWidensTheLimits) {
  DataCacheConfigParams config = DefaultConfig();
  config.dataCacheMinReadAheadSize = 256;  // 32 pages
  ASSERT_EQ(DataCache_Init(h_, &config), 0u);
  const DataCacheRAConfig &r = Cache()->readAheadInfo.raConfig;
  EXPECT_EQ(r.minNumRAPages, 32u);
  EXPECT_EQ(r.maxPageIncr, 64u);
  EXPECT_EQ(r.maxPageLowerLimit, 128u);
  EXPECT_EQ(r.maxDispatchRAPages, 32u);
  EXPECT_EQ(Cache()->readAheadInfo.numRAPages, 32u);
  EXPECT_EQ(Cache()->readAheadInfo.raList.maxPageCnt, 128u);
  EXPECT_TRUE(DataCache_Free(h_));
}

TEST_F(DataCacheTest, OptionsDecideAtOpenWhetherAHandleHasACache) {
  diskLibMiscOptions.dataCacheMaxSize = 0;
  ASSERT_EQ(DiskLib_Open("disk.dsk", 0, NULL, &h_), 0u);
  EXPECT_EQ(h_->dataCache, nullptr);
  diskLibMiscOptions.dataCacheMaxSize = 2048;  // too late for that handle
  EXPECT_EQ(ReadOk(8, 8), OnDisk(8, 8));
  EXPECT_EQ(h_->dataCache, nullptr);
  // A refused configuration leaves the handle without a cache, working.
  diskLibMiscOptions.dataCachePageSize = 3;
  DiskHandle refused = NULL;
  ASSERT_EQ(DiskLib_Open("disk.dsk", 0, NULL, &refused), 0u);
  EXPECT_EQ(refused->dataCache, nullptr);
  EXPECT_EQ(DiskLib_Close(refused), 0u);
}

TEST_F(DataCacheTest, AttachKeepsTheChildsConfiguration) {
  diskLibMiscOptions.dataCacheMaxSize = 512;
  DiskHandle parent = NULL;
  ASSERT_EQ(DiskLib_Open("parent.dsk", 0, NULL, &parent), 0u);
  diskLibMiscOptions.dataCacheMaxSize = 1024;
  Open();
  ASSERT_EQ(DiskLib_Attach(parent, h_), 0u);
  ASSERT_NE(Cache(), nullptr);
  EXPECT_EQ(Cache()->stats.confParams.dataCacheMaxSize, 1024u);
}

TEST_F(DataCacheTest, RequestsReachingPastTheEndCompleteOutOfRange) {
  fakeChain.links = {{1003, CREATETYPE_MONOLITHICSPARSE, 128}};
  disk_.resize(1003 * DISKLIB_SECTOR_SIZE);
  Open();
  std::vector<uint8> out;
  EXPECT_EQ(Read(1000, 3, &out), 0u);  // ends on the last sector
  EXPECT_EQ(out, OnDisk(1000, 3));
  int before = fakeChain.rwvs;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Read(1001, 3, &out)), DISKLIBERR_OUTOFRANGE);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Read(5000, 1, &out)), DISKLIBERR_OUTOFRANGE);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Write(1002, Bytes(2, 1))), DISKLIBERR_OUTOFRANGE);
  EXPECT_EQ(fakeChain.rwvs, before);
}

TEST_F(DataCacheTest, ShortLastPageIsCachedInAShortEntry) {
  fakeChain.links = {{1003, CREATETYPE_MONOLITHICSPARSE, 128}};
  disk_.resize(1003 * DISKLIB_SECTOR_SIZE);
  Open();
  EXPECT_EQ(ReadOk(1002, 1), OnDisk(1002, 1));
  DataCacheEntry *e = Entry(1002 / 8);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->numBytes, 3 * DISKLIB_SECTOR_SIZE);
  EXPECT_TRUE(e->flags & DATACACHE_FLAG_FREE);
  EXPECT_EQ(e->pageIov.numSectors, 3u);
  int reads = ChainReads();
  EXPECT_EQ(ReadOk(1000, 3), OnDisk(1000, 3));
  EXPECT_EQ(ChainReads(), reads);
}

TEST_F(DataCacheTest, FirstReadReadsWholePagesAndKeepsThem) {
  diskLibMiscOptions.dataCacheMaxReadAheadSize = 0;
  Open();
  EXPECT_EQ(ReadOk(100, 4), OnDisk(100, 4));
  // The chain was asked for the whole page.
  ASSERT_EQ(fakeChain.requests.size(), 1u);
  EXPECT_EQ(fakeChain.requests[0].startSector, 96u);
  EXPECT_EQ(fakeChain.requests[0].numSectors, 8u);
  ASSERT_NE(Entry(12), nullptr);
  EXPECT_TRUE(Entry(12)->flags & DATACACHE_FLAG_CACHED);
  EXPECT_TRUE(Entry(12)->flags & DATACACHE_FLAG_VALID);
  // Now the page serves every read of its sectors from memory.
  EXPECT_EQ(ReadOk(101, 2), OnDisk(101, 2));
  EXPECT_EQ(ReadOk(96, 8), OnDisk(96, 8));
  EXPECT_EQ(ReadOk(103, 1), OnDisk(103, 1));
  EXPECT_EQ(fakeChain.requests.size(), 1u);
}

TEST_F(DataCacheTest, ScatteredReadsKeepTheirPagesWithoutReadingAhead) {
  Open();
  const SectorType starts[] = {40, 400, 2000, 3000, 1200};
  for (SectorType s : starts) {
    EXPECT_EQ(ReadOk(s, 3), OnDisk(s, 3));
    EXPECT_EQ(fakeChain.requests.back().startSector, s / 8 * 8);
    EXPECT_EQ(fakeChain.requests.back().numSectors, 8u);
  }
  EXPECT_EQ(Cache()->cacheList.pageCnt, 5u);
  EXPECT_EQ(Cache()->readAheadInfo.raList.pageCnt, 0u);
  size_t requests = fakeChain.requests.size();
  for (SectorType s : starts) {
    EXPECT_EQ(ReadOk(s, 3), OnDisk(s, 3));
  }
  EXPECT_EQ(fakeChain.requests.size(), requests);
}

TEST_F(DataCacheTest, CacheHoldsNoMorePagesThanItsSize) {
  diskLibMiscOptions.dataCacheMaxSize = 64;  // 8 pages
  diskLibMiscOptions.dataCacheMaxReadAheadSize = 0;
  Open();
  for (int round = 0; round < 2; round++) {
    for (SectorType page = 0; page < 20; page++) {
      EXPECT_EQ(ReadOk(page * 8, 8), OnDisk(page * 8, 8));
      EXPECT_LE(Cache()->cacheList.pageCnt, 8u);
    }
  }
  // The most recently read pages stayed.
  EXPECT_NE(Entry(19), nullptr);
  EXPECT_EQ(Entry(0), nullptr);
  EXPECT_LE(Cache()->freeEntries.pageCnt, 64u);
}

TEST_F(DataCacheTest, ReadLargerThanTheCacheKeepsNoMoreMemoryThanTheCacheHolds) {
  diskLibMiscOptions.dataCacheMaxSize = 64;  // 8 pages
  diskLibMiscOptions.dataCacheMaxReadAheadSize = 0;
  Open();
  EXPECT_EQ(Cache()->maxBlockPages, 8u + 64);  // the pages and the parked entries
  EXPECT_EQ(ReadOk(0, 1024), OnDisk(0, 1024));
  EXPECT_LE(Cache()->blockPages, Cache()->maxBlockPages);
  EXPECT_EQ(ReadOk(2048, 8), OnDisk(2048, 8));
  EXPECT_LE(Cache()->cacheList.pageCnt, 8u);
  EXPECT_LE(Cache()->freeEntries.pageCnt, 64u);
  EXPECT_EQ(ReadOk(0, 1024), OnDisk(0, 1024));
  EXPECT_LE(Cache()->blockPages, Cache()->maxBlockPages);
}

TEST_F(DataCacheTest, LargeReadsGoThroughPages) {
  Open();
  EXPECT_EQ(ReadOk(256, 128), OnDisk(256, 128));
  EXPECT_EQ(fakeChain.requests[0].startSector, 256u);
  EXPECT_EQ(fakeChain.requests[0].numSectors, 128u);
  EXPECT_EQ(Cache()->cacheList.pageCnt, 16u);
  int reads = ChainReads();
  EXPECT_EQ(ReadOk(256, 128), OnDisk(256, 128));
  EXPECT_EQ(ReadOk(300, 2), OnDisk(300, 2));
  EXPECT_EQ(ChainReads(), reads);

  // A page of the range being read: the large read waits for it and reads
  // the pages on either side of it.
  auto first = StartRead(1300, 2);
  auto large = StartRead(1280, 128);
  EXPECT_EQ(large->calls, 0);
  EXPECT_EQ(fakeChain.inFlight.size(), 3u);
  InFlight(TRUE, 1280);
  InFlight(TRUE, 1304);
  ASSERT_EQ(DiskLib_Wait(h_), 0u);
  EXPECT_EQ(first->err, 0u);
  EXPECT_EQ(large->err, 0u);
  EXPECT_EQ(large->buf, OnDisk(1280, 128));
  EXPECT_EQ(Cache()->cacheList.pageCnt, 32u);
}

TEST_F(DataCacheTest, ZeroMarkReadsGoStraightToTheChain) {
  Open();
  fakeChain.disk = nullptr;  // the fake would fill the mark's "buffer"
  fakeChain.mode = FakeRWv::kInline;
  ReadOk(96, 8);  // the page is kept
  struct iovec mark = {IOV_ZERO_BASE, 0};
  VMIOVec v = {TRUE, 96, 8, 8 * DISKLIB_SECTOR_SIZE, 1, &mark, NULL};
  size_t requests = fakeChain.requests.size();
  EXPECT_EQ(DiskLib_RWv(h_, &v, NULL, NULL), 0u);
  ASSERT_EQ(fakeChain.requests.size(), requests + 1);
  EXPECT_EQ(fakeChain.requests.back().startSector, 96u);
}

/*
 * Read-ahead.
 */

// The chain's read-ahead reads so far: (first page, pages).
std::vector<std::pair<uint64, uint64>> ReadAheadRuns(size_t from) {
  std::vector<std::pair<uint64, uint64>> runs;
  for (size_t i = from; i < fakeChain.requests.size(); i++) {
    const FakeRequest &r = fakeChain.requests[i];
    if (r.read) {
      runs.emplace_back(r.startSector / 8, (r.numSectors + 7) / 8);
    }
  }
  return runs;
}

TEST_F(DataCacheTest, SequentialReadsGrowTheWindowInRunsThatKeepToGrains) {
  fakeChain.mode = FakeRWv::kInline;
  Open();
  const uint32 want[] = {0, 1, 2, 4, 8, 16, 32, 64, 64, 64};
  for (uint64 page = 0; page < 10; page++) {
    SCOPED_TRACE(page);
    EXPECT_EQ(ReadOk(page * 8, 8), OnDisk(page * 8, 8));
    EXPECT_EQ(RA().numRAPages, want[page]);
    // The window runs from the page after the read to numRAPages pages
    // further.
    EXPECT_EQ(RA().firstRAPage, page + 1);
    EXPECT_EQ(RA().lastRAPage, page + want[page]);
    EXPECT_EQ(RA().seqThreshold, 1u);  // the request's pages
  }
  // Every read-ahead read stays inside one grain (16 pages) and holds at
  // most maxDispatchRAPages pages.
  for (auto [first, pages] : ReadAheadRuns(1)) {
    EXPECT_LE(first % 16 + pages, 16u) << first;
    EXPECT_LE(pages, RA().maxDispatchRAPages);
  }
  // Further sequential reads come from pages read ahead: the chain reads
  // only pages ahead of the reader, as the window moves on.
  for (uint64 page = 10; page < 60; page++) {
    size_t requests = fakeChain.requests.size();
    EXPECT_EQ(ReadOk(page * 8, 8), OnDisk(page * 8, 8));
    for (auto [first, pages] : ReadAheadRuns(requests)) {
      EXPECT_GT(first, page);
    }
    EXPECT_EQ(RA().lastRAPage, page + 64);
  }
}

TEST_F(DataCacheTest, LargeSequentialReadsReadAhead) {
  fakeChain.mode = FakeRWv::kInline;
  Open();
  // The first read is not sequential: its window is empty, and the extra
  // read-ahead of its completion reads the grain after it.
  ReadOk(0, 128);
  EXPECT_EQ(RA().numRAPages, 0u);
  EXPECT_EQ(RA().useExtraRA, 0);
  EXPECT_EQ(RA().firstRAPage, 16u);
  EXPECT_EQ(RA().lastRAPage, 31u);
  const struct {
    uint32 numRAPages;
    uint64 lastRAPage;
  } want[] = {{16, 47}, {32, 79}, {64, 127}, {64, 143}};
  for (uint64 i = 1; i <= 4; i++) {
    SCOPED_TRACE(i);
    size_t requests = fakeChain.requests.size();
    EXPECT_EQ(ReadOk(i * 128, 128), OnDisk(i * 128, 128));
    EXPECT_EQ(RA().numRAPages, want[i - 1].numRAPages);
    EXPECT_EQ(RA().firstRAPage, (i + 1) * 16);
    EXPECT_EQ(RA().lastRAPage, want[i - 1].lastRAPage);
    // The read came from memory; the chain read ahead of it.
    for (auto [first, pages] : ReadAheadRuns(requests)) {
      EXPECT_GE(first, (i + 1) * 16);
      EXPECT_LE(pages, 16u);
    }
  }
}

TEST_F(DataCacheTest, RepeatingAReadDoesNotMoveTheWindow) {
  fakeChain.mode = FakeRWv::kInline;
  Open();
  for (uint64 page = 0; page < 5; page++) {
    ReadOk(page * 8, 8);
  }
  DataCacheRAInfo before = RA();
  size_t requests = fakeChain.requests.size();
  EXPECT_EQ(ReadOk(4 * 8, 8), OnDisk(32, 8));
  EXPECT_EQ(RA().numRAPages, before.numRAPages);
  EXPECT_EQ(ReadOk(4 * 8 + 2, 3), OnDisk(34, 3));  // inside the previous read
  EXPECT_EQ(RA().firstRAPage, before.firstRAPage);
  EXPECT_EQ(RA().lastRAPage, before.lastRAPage);
  EXPECT_EQ(fakeChain.requests.size(), requests);
}

TEST_F(DataCacheTest, AJumpResetsTheWindowAndDropsQueuedPages) {
  Open();
  for (uint64 page = 0; page < 5; page++) {
    ReadOk(page * 8, 8);
  }
  // One read-ahead read in flight at a time; the rest of the window waits.
  auto r = StartRead(5 * 8, 8);
  EXPECT_EQ(Cache()->stats.numBusyRAs, 1u);
  ASSERT_GT(Cache()->dispatchList.pageCnt, 0u);
  auto far = StartRead(3000, 8);
  EXPECT_EQ(RA().numRAPages, 0u);
  EXPECT_EQ(RA().maxNumRAPages, 64u);
  EXPECT_EQ(RA().firstRAPage, 3000u / 8 + 1);
  EXPECT_EQ(Cache()->dispatchList.pageCnt, 0u);
  ASSERT_EQ(DiskLib_Wait(h_), 0u);
  EXPECT_EQ(r->buf, OnDisk(40, 8));
  EXPECT_EQ(far->buf, OnDisk(3000, 8));
}

TEST_F(DataCacheTest, BudgetsBoundReadAheadInFlight) {
  // Reads dispatch read-ahead only when none is in flight, writes whenever
  // pages wait; each dispatch starts as many runs as the budgets allow.
  const struct {
    uint32 busy, seq;
    uint32 afterRead, afterWrite;
  } cases[] = {
      {1, 0, 1, 1},
      {2, 0, 1, 2},  // the second run continues the first: the write starts it
      {2, 1, 2, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.busy) + " " + std::to_string(c.seq));
    SetUp();
    diskLibMiscOptions.dataCacheMaxRABusyCnt = c.busy;
    diskLibMiscOptions.dataCacheMaxSeqRA = c.seq;
    Open();
    for (uint64 page = 0; page < 5; page++) {
      ReadOk(page * 8, 8);
    }
    // The window reaches over the grain boundary at page 16: two runs.
    auto r = StartRead(5 * 8, 8);
    EXPECT_EQ(Cache()->stats.numBusyRAs, c.afterRead);
    auto w = StartWrite(3000, Bytes(1, 0x77));
    EXPECT_EQ(Cache()->stats.numBusyRAs, c.afterWrite);
    ASSERT_EQ(DiskLib_Wait(h_), 0u);
    EXPECT_EQ(Cache()->stats.numBusyRAs, 0u);
    EXPECT_EQ(r->buf, OnDisk(40, 8));
    EXPECT_EQ(w->err, 0u);
    TearDown();
  }
}

TEST_F(DataCacheTest, SmallRequestsSizeTheWindowAfterThem) {
  Open();
  ReadOk(0, 1);
  // n = max(2, min(64, (1 x 16) >> 3)) = 2 pages
  EXPECT_EQ(RA().maxDispatchRAPages, 1u);
  EXPECT_EQ(RA().raList.maxPageCnt, 64u);  // 2n kept to the lower limit
  ReadOk(1, 1);
  EXPECT_EQ(RA().maxNumRAPages, 64u);  // the first read was not sequential
  ReadOk(2, 4);                        // 4 sectors: n = 8 pages
  EXPECT_EQ(RA().maxNumRAPages, 8u);
  EXPECT_EQ(RA().maxDispatchRAPages, 4u);
  ReadOk(6, 32);  // a large request after a small one: the configured state
  EXPECT_EQ(RA().maxNumRAPages, 64u);
  EXPECT_EQ(RA().maxDispatchRAPages, 16u);
}

TEST_F(DataCacheTest, ExtraReadAheadExtendsAnExhaustedWindowOnce) {
  fakeChain.mode = FakeRWv::kInline;
  Open();
  ReadOk(2048, 128);
  EXPECT_EQ(RA().useExtraRA, 0);
  EXPECT_EQ(RA().lastRAPage, 2048u / 8 + 16 + 15);
  auto runs = ReadAheadRuns(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].first, 2048u / 8 + 16);
  EXPECT_EQ(runs[0].second, 16u);
  // Once only: a read elsewhere leaves its window empty.
  size_t requests = fakeChain.requests.size();
  EXPECT_EQ(ReadOk(0, 128), OnDisk(0, 128));
  EXPECT_EQ(fakeChain.requests.size(), requests + 1);
  EXPECT_LT(RA().lastRAPage, RA().firstRAPage);
  // The pages read ahead serve a read; a hit does not extend the window.
  EXPECT_EQ(ReadOk(2048 + 128, 128), OnDisk(2048 + 128, 128));
  EXPECT_EQ(fakeChain.requests.size(), requests + 1);
}

/*
 * Logs.
 */

TEST_F(DataCacheTest, PrintShowsPagesFlagsAndWaiters) {
  Open();
  auto r = StartRead(98, 2);  // its page is being read
  testSupport::LogCapture capture;
  DataCachePrint(7, h_);
  EXPECT_TRUE(capture.Logged("DISKLIB-CACHE :7: Page cache /fake/top.dsk\n"
                             "DISKLIB-CACHE :Page cache list\n"
                             "DISKLIB-CACHE :12:CHB [ R:98:2 ]\n"
                             "DISKLIB-CACHE :Page read ahead list\n"))
      << capture.logs();
  DataCacheEntry *e = Entry(12);
  auto *item = DblLnkLst_Container(e->waitQueue.next, DataCacheWaitItem, waitList);
  DataCachePrintEntry(9, "tag", "name", e, item);
  EXPECT_TRUE(capture.Logged("DISKLIB-CACHE :9: tag: name: 12:CHB [ *R:98:2 ]\n"));
  ASSERT_EQ(DiskLib_Wait(h_), 0u);
}

TEST_F(DataCacheTest, LongListsAreBrokenIntoLines) {
  diskLibMiscOptions.dataCacheMaxSize = 16384;
  diskLibMiscOptions.dataCacheMaxReadAheadSize = 0;
  fakeChain.mode = FakeRWv::kInline;
  fakeChain.links = {{8192, CREATETYPE_MONOLITHICSPARSE, 128}};
  disk_.resize(8192 * DISKLIB_SECTOR_SIZE);
  Open();
  for (SectorType page = 0; page < 800; page++) {
    ReadOk(page * 8, 1);
  }
  testSupport::LogCapture capture;
  DataCachePrint(1, h_);
  // Every line is shorter than the limit; put back together, the lines give
  // the whole list.
  const std::string prefix = "DISKLIB-CACHE :";
  std::string list;
  size_t continued = 0;
  const std::string &logs = capture.logs();
  for (size_t pos = 0; pos < logs.size();) {
    size_t end = logs.find('\n', pos);
    std::string line = logs.substr(pos, end - pos);
    pos = end + 1;
    ASSERT_EQ(line.rfind(prefix, 0), 0u);
    EXPECT_LT(line.size() - prefix.size(), 4134u);
    EXPECT_LT(line.size() + 1, 4096u);  // the log keeps it whole
    if (line.rfind(prefix + "    ", 0) == 0) {
      continued++;
      list += line.substr(prefix.size() + 4);
    } else if (line.find(":CHV") != std::string::npos) {
      list += line.substr(prefix.size());
    }
  }
  EXPECT_GT(continued, 0u);
  std::string want;
  for (int page = 799; page >= 0; page--) {
    want += std::to_string(page) + ":CHV" + (page > 0 ? " " : "");
  }
  EXPECT_EQ(list, want);
}

/*
 * Teardown.
 */

TEST_F(DataCacheTest, CloseWaitsForTheCachesReadsBeforeFreeing) {
  Open();
  auto r = StartRead(96, 8);
  ASSERT_EQ(r->calls, 0);
  int waits = fakeChain.waits;
  EXPECT_EQ(DiskLib_Close(h_), 0u);
  EXPECT_EQ(fakeChain.waits, waits + 1);
  EXPECT_EQ(r->calls, 1);
  EXPECT_EQ(r->err, 0u);
  EXPECT_EQ(r->buf, OnDisk(96, 8));
  EXPECT_EQ(fakeChain.closes, 1);
}

TEST_F(DataCacheTest, CloseWithNothingOfTheCacheInFlightDoesNotWait) {
  Open();
  ReadOk(96, 8);
  int waits = fakeChain.waits;
  EXPECT_EQ(DiskLib_Close(h_), 0u);
  EXPECT_EQ(fakeChain.waits, waits);
}

// The chain's wait returns with one of the cache's reads still in flight
// (as a wait does that runs inside a completion its manager has already
// taken off its queue): the cache is not freed under the read, whose
// completion comes later and still finds the cache's pages and parameter
// blocks. The close waits for it, and is carried out when the next wait on
// the handle ends.
TEST_F(DataCacheTest, CloseWhoseWaitCannotFinishTheCachesReadsWaitsForThem) {
  Open();
  auto r = StartRead(96, 8);
  fakeChain.mode = FakeRWv::kNever;  // the chain's wait finishes nothing
  testSupport::LogCapture log;
  EXPECT_EQ(DiskLib_Close(h_), 0u);
  EXPECT_TRUE(log.Logged("DISKLIB-CACHE :Free: '/fake/top.dsk' 1 requests still outstanding"))
      << log.logs();
  EXPECT_EQ(fakeChain.closes, 0);
  EXPECT_TRUE(DiskLibHandleIsValid(h_));
  fakeChain.mode = FakeRWv::kLater;
  FakeChainComplete(0);
  EXPECT_EQ(r->calls, 1);
  EXPECT_EQ(r->err, 0u);
  EXPECT_EQ(r->buf, OnDisk(96, 8));
  EXPECT_EQ(DiskLib_Wait(h_), 0u);
  EXPECT_EQ(fakeChain.closes, 1);
  EXPECT_FALSE(DiskLibHandleIsValid(h_));
}

void FreeTheCache(void *data, DiskLibError err) {
  (void)err;
  EXPECT_TRUE(DataCache_Free(static_cast<DiskHandle>(data)));
}

TEST_F(DataCacheTest, CacheFreedFromACompletionFinishesDeliveringFirst) {
  Open();
  auto other = StartRead(96, 1);
  std::vector<uint8> buf(2 * DISKLIB_SECTOR_SIZE);
  ASSERT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Read(h_, 98, 2, buf.data(), FreeTheCache, h_)),
            DISKLIBERR_ASYNC);
  ASSERT_EQ(DiskLib_Wait(h_), 0u);
  EXPECT_EQ(h_->dataCache, nullptr);
  EXPECT_EQ(other->calls, 1);
  EXPECT_EQ(other->buf, OnDisk(96, 1));
  EXPECT_EQ(buf, OnDisk(98, 2));
  EXPECT_EQ(ReadOk(96, 8), OnDisk(96, 8));  // straight to the chain now
}

}  // namespace
