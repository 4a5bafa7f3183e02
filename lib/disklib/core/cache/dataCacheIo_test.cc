// The data cache's request path: cached copies stay equal to what the
// chain holds when writes, reads and failures overlap in flight, and the
// same requests give the same data with the cache and without it.

#include <gtest/gtest.h>

#include <cerrno>
#include <random>

#include "aioMgrFake.h"
#include "dataCacheTestFixture.h"
#include "diskLibFileTestFixture.h"
#include "logCapture.h"
#include "sparseDiskTestFixture.h"

namespace {

const DiskLibError kEio = DiskLib_MakeErrorFromSystem(EIO);

class DataCacheIoTest : public DataCacheTest {
 protected:
  // Reads the page, which the cache keeps.
  void Keep(uint64 page) {
    ReadOk(page * 8, 8);
    ASSERT_NE(Entry(page), nullptr);
    ASSERT_TRUE(Entry(page)->flags & DATACACHE_FLAG_VALID);
  }
  std::vector<uint8> PageBytes(uint64 page) {
    const DataCacheEntry *e = Entry(page);
    const uint8 *p = static_cast<const uint8 *>(e->pageData.iov_base);
    return std::vector<uint8>(p, p + e->numBytes);
  }
};

TEST_F(DataCacheIoTest, ReadAfterWriteSeesTheWrite) {
  Open();
  Keep(12);
  ASSERT_EQ(Write(98, Bytes(2, 0x5A)), 0u);
  EXPECT_EQ(PageBytes(12), OnDisk(96, 8));
  int reads = ChainReads();
  std::vector<uint8> got = ReadOk(96, 8);
  EXPECT_EQ(got, OnDisk(96, 8));
  EXPECT_EQ(got[2 * 512], 0x5A);
  EXPECT_EQ(ChainReads(), reads);
}

TEST_F(DataCacheIoTest, ReadBehindAWriteInFlightWaitsForIt) {
  Open();
  Keep(12);
  auto w = StartWrite(98, Bytes(2, 0x5A));
  testSupport::LogCapture capture;
  auto r = StartRead(96, 8);
  EXPECT_EQ(r->calls, 0);
  EXPECT_TRUE(capture.Logged(": Write active: /fake/top.dsk: 12:CHV [ W:98:2 *R:96:8 ]\n"))
      << capture.logs();
  // A read of other bytes of the page does not wait.
  auto other = StartRead(96, 2);
  EXPECT_EQ(other->calls, 1);
  FakeChainComplete(InFlight(FALSE, 98));
  EXPECT_EQ(w->err, 0u);
  EXPECT_EQ(r->calls, 1);
  EXPECT_EQ(r->err, 0u);
  EXPECT_EQ(r->buf, OnDisk(96, 8));
  EXPECT_EQ(r->buf[2 * 512], 0x5A);
}

TEST_F(DataCacheIoTest, WriteLandingOnAPageBeingReadIsLaidOverIt) {
  for (Bool readFirst : {TRUE, FALSE}) {
    SCOPED_TRACE(readFirst ? "read completes first" : "write completes first");
    SetUp();
    Open();
    std::vector<uint8> before = OnDisk(96, 8);
    auto r = StartRead(96, 8);  // the page is being read
    auto w = StartWrite(98, Bytes(2, 0x5A));
    ASSERT_EQ(fakeChain.inFlight.size(), 2u);
    if (readFirst) {
      FakeChainComplete(InFlight(TRUE, 96));
      FakeChainComplete(InFlight(FALSE, 98));
    } else {
      FakeChainComplete(InFlight(FALSE, 98));
      FakeChainComplete(InFlight(TRUE, 96));
    }
    EXPECT_EQ(r->err | w->err, 0u);
    // The read gets what the chain returned: the bytes from before the
    // write when it was answered first.
    EXPECT_EQ(r->buf, readFirst ? before : OnDisk(96, 8));
    // The page holds the write either way, and serves the next read.
    EXPECT_EQ(PageBytes(12), OnDisk(96, 8));
    int reads = ChainReads();
    EXPECT_EQ(ReadOk(96, 8), OnDisk(96, 8));
    EXPECT_EQ(ChainReads(), reads);
    TearDown();
  }
}

TEST_F(DataCacheIoTest, PageReadWhileAWriteToItIsInFlightTakesTheWrite) {
  // The write meets no page and goes on to the chain; a read then keeps the
  // page, and the chain answers the read with the bytes from before.
  diskLibMiscOptions.dataCacheMaxReadAheadSize = 0;
  Open();
  std::vector<uint8> before = OnDisk(96, 8);
  auto w = StartWrite(98, Bytes(2, 0x5A));
  auto r = StartRead(96, 2);
  FakeChainComplete(InFlight(TRUE, 96));
  FakeChainComplete(InFlight(FALSE, 98));
  EXPECT_EQ(r->err | w->err, 0u);
  EXPECT_EQ(r->buf, std::vector<uint8>(before.begin(), before.begin() + 2 * 512));
  EXPECT_EQ(OnDisk(98, 1)[0], 0x5A);
  EXPECT_EQ(PageBytes(12), OnDisk(96, 8));
  int reads = ChainReads();
  EXPECT_EQ(ReadOk(96, 8), OnDisk(96, 8));
  EXPECT_EQ(ChainReads(), reads);
}

TEST_F(DataCacheIoTest, FailedWriteDropsThePagesItTouched) {
  Open();
  Keep(12);
  Keep(13);
  Keep(14);
  std::vector<uint8> before = OnDisk(96, 24);
  fakeChain.writeError = kEio;
  EXPECT_EQ(Write(100, Bytes(8, 0x11)), kEio);
  fakeChain.writeError = 0;
  EXPECT_EQ(Entry(12), nullptr);
  EXPECT_EQ(Entry(13), nullptr);
  EXPECT_NE(Entry(14), nullptr);  // not touched
  int reads = ChainReads();
  EXPECT_EQ(ReadOk(96, 16), std::vector<uint8>(before.begin(), before.begin() + 16 * 512));
  EXPECT_GT(ChainReads(), reads);
}

TEST_F(DataCacheIoTest, ReaderBehindAFailedWriteGetsTheChainsBytes) {
  Open();
  Keep(12);
  std::vector<uint8> before = OnDisk(96, 8);
  fakeChain.writeError = kEio;
  auto w = StartWrite(98, Bytes(2, 0x5A));
  auto r = StartRead(96, 8);
  int reads = ChainReads();
  ASSERT_EQ(DiskLib_Wait(h_), 0u);
  EXPECT_EQ(w->err, kEio);
  EXPECT_EQ(r->err, 0u);
  EXPECT_EQ(r->buf, before);  // read again, not the failed write's bytes
  EXPECT_EQ(ChainReads(), reads + 1);
  ASSERT_NE(Entry(12), nullptr);
  EXPECT_EQ(PageBytes(12), before);
}

TEST_F(DataCacheIoTest, FailedWriteOnAPageBeingReadLeavesItUnknown) {
  Open();
  auto r = StartRead(96, 8);
  fakeChain.writeError = kEio;
  auto w = StartWrite(98, Bytes(2, 0x5A));
  FakeChainComplete(InFlight(FALSE, 98));
  fakeChain.writeError = 0;
  FakeChainComplete(InFlight(TRUE, 96));
  EXPECT_EQ(w->err, kEio);
  EXPECT_EQ(r->err, 0u);
  EXPECT_EQ(r->buf, OnDisk(96, 8));
  EXPECT_EQ(Entry(12), nullptr);  // dropped: nobody waited for it
  int reads = ChainReads();
  EXPECT_EQ(ReadOk(96, 8), OnDisk(96, 8));
  EXPECT_EQ(ChainReads(), reads + 1);
}

// A write of `n` zero sectors marked by the zero-data mark.
DiskLibError WriteZeroMark(DiskHandle h, SectorType start, SectorType n,
                           DiskLibCompletionCB cb = NULL, void *cbData = NULL) {
  struct iovec mark = {IOV_ZERO_BASE, 0};
  VMIOVec v = {FALSE, start, n, n * DISKLIB_SECTOR_SIZE, 1, &mark, NULL};
  return DiskLib_RWv(h, &v, cb, cbData);
}

TEST_F(DataCacheIoTest, ZeroMarkWritesDropPagesAndNeverUseTheirAddress) {
  Open();
  Keep(12);
  Keep(13);
  ASSERT_EQ(WriteZeroMark(h_, 96, 16), 0u);
  EXPECT_EQ(fakeChain.requests.back().startSector, 96u);
  EXPECT_EQ(fakeChain.requests.back().numSectors, 16u);
  EXPECT_EQ(Entry(12), nullptr);
  EXPECT_EQ(Entry(13), nullptr);
  EXPECT_EQ(ReadOk(96, 16), Bytes(16, 0));

  // Over a page being read: the page is not trusted until it is read again.
  auto r = StartRead(160, 8);
  Request w;
  ASSERT_EQ(DISKLIB_ERROR_TYPE(WriteZeroMark(h_, 162, 2, Done, &w)), DISKLIBERR_ASYNC);
  FakeChainComplete(InFlight(TRUE, 160));
  EXPECT_EQ(r->calls, 1);
  auto after = StartRead(160, 8);  // waits behind the write
  EXPECT_EQ(after->calls, 0);
  FakeChainComplete(InFlight(FALSE, 162));
  ASSERT_EQ(DiskLib_Wait(h_), 0u);
  EXPECT_EQ(w.err, 0u);
  EXPECT_EQ(after->err, 0u);
  EXPECT_EQ(after->buf, OnDisk(160, 8));
  EXPECT_EQ(std::vector<uint8>(after->buf.begin() + 2 * 512, after->buf.begin() + 4 * 512),
            Bytes(2, 0));
}

TEST_F(DataCacheIoTest, PageReadFailureFallsBackToTheRequestsOwnSectors) {
  Open();
  fakeChain.readableEnd = 101;  // the chain cannot read past sector 100
  testSupport::LogCapture capture;
  // The page read reaches past what the chain can read, so the request
  // reads its own sectors.
  EXPECT_EQ(ReadOk(97, 3), OnDisk(97, 3));
  EXPECT_TRUE(capture.Logged("DISKLIB-CACHE :ReadDone: '/fake/top.dsk' page 12 error "));
  EXPECT_EQ(Entry(12), nullptr);
  // Sectors the chain cannot read fail as they do without the cache.
  std::vector<uint8> out;
  EXPECT_EQ(Read(96, 5, &out), 0u);
  EXPECT_EQ(Read(100, 2, &out), kEio);
}

TEST_F(DataCacheIoTest, ChainRefusingAtOnceIsLoggedAndReported) {
  Open();
  fakeChain.mode = FakeRWv::kSyncFailure;
  fakeChain.error = kEio;
  testSupport::LogCapture capture;
  std::vector<uint8> out;
  EXPECT_EQ(Read(96, 8, &out), kEio);
  EXPECT_TRUE(capture.Logged("DISKLIB-CACHE :DoRWv: '/fake/top.dsk' R(96:8) error " +
                             std::to_string((int)kEio) + "\n"))
      << capture.logs();
  EXPECT_EQ(Entry(12), nullptr);
}

// A chain that refuses writes at once, without completing them (as a
// read-only remote disk does), fails the write whether or not it met a page,
// drops the pages it met and leaves nothing of it in flight.
TEST_F(DataCacheIoTest, WriteRefusedAtOnceFailsAndDropsThePagesItMet) {
  Open();
  Keep(12);
  Keep(20);
  std::vector<uint8> before = OnDisk(96, 8);
  fakeChain.mode = FakeRWv::kSyncFailure;
  fakeChain.error = kEio;
  {
    testSupport::LogCapture capture;
    EXPECT_EQ(Write(98, Bytes(2, 0x5A)), kEio);
    EXPECT_TRUE(capture.Logged("DISKLIB-CACHE :DoRWv: '/fake/top.dsk' W(98:2) error " +
                               std::to_string((int)kEio) + "\n"))
        << capture.logs();
  }
  EXPECT_EQ(Entry(12), nullptr);
  EXPECT_EQ(Write(400, Bytes(2, 0x5A)), kEio);  // meets no page
  Request async;
  std::vector<uint8> data = Bytes(1, 0x5A);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Write(h_, 401, 1, data.data(), Done, &async)),
            DISKLIBERR_ASYNC);
  EXPECT_EQ(async.calls, 1);
  EXPECT_EQ(async.err, kEio);
  EXPECT_EQ(Cache()->numOutstanding, 0u);
  EXPECT_TRUE(!DblLnkLst_IsLinked(&Cache()->writesInFlight));
  EXPECT_NE(Entry(20), nullptr);  // not met
  fakeChain.mode = FakeRWv::kLater;
  fakeChain.error = 0;
  EXPECT_EQ(ReadOk(96, 8), before);
  EXPECT_EQ(ReadOk(160, 8), OnDisk(160, 8));
}

TEST_F(DataCacheIoTest, WritesOverPagesNotCachedGoStraightToTheChain) {
  Open();
  Keep(12);
  std::vector<uint8> data = Bytes(3, 0x33);
  ASSERT_EQ(Write(400, data), 0u);
  const FakeRequest &last = fakeChain.requests.back();
  EXPECT_EQ(last.startSector, 400u);
  EXPECT_EQ(last.numSectors, 3u);
  EXPECT_EQ(OnDisk(400, 3), data);
  EXPECT_EQ(Cache()->numOutstanding, 0u);
}

TEST_F(DataCacheIoTest, WritesDropReadAheadPagesInsteadOfUpdatingThem) {
  fakeChain.mode = FakeRWv::kInline;
  Open();
  for (uint64 page = 0; page < 4; page++) {
    ReadOk(page * 8, 8);
  }
  DataCacheEntry *ahead = Entry(5);
  ASSERT_NE(ahead, nullptr);
  ASSERT_FALSE(ahead->flags & DATACACHE_FLAG_CACHED);
  ASSERT_EQ(Write(41, Bytes(1, 0x44)), 0u);
  EXPECT_EQ(Entry(5), nullptr);
  EXPECT_EQ(ReadOk(40, 8), OnDisk(40, 8));
}

// The data below changes in a page held idle, a page being read and a page
// being written; the cache is told, and none of them serves the older
// bytes afterwards, whatever its read in flight brought.
TEST_F(DataCacheIoTest, InvalidatedPagesNeverServeTheOlderBytes) {
  Open();
  Keep(12);
  Keep(30);
  auto inRead = StartRead(160, 8);           // page 20 is being read
  auto w = StartWrite(242, Bytes(2, 0x5A));  // page 30: a write in flight
  BitVector *bv = BitVector_Alloc((int)(kCapacity / 8));
  for (uint32 page : {12u, 20u, 30u}) {
    BitVector_Set(bv, page);
  }
  DataCache_InvalidateChunks(h_, 8, bv);
  BitVector_Free(bv);
  EXPECT_EQ(Entry(12), nullptr);
  auto behindWrite = StartRead(240, 8);
  EXPECT_EQ(behindWrite->calls, 0);
  // The read in flight brings the bytes from before the change.
  FakeChainComplete(InFlight(TRUE, 160));
  EXPECT_EQ(inRead->err, 0u);
  for (SectorType s : {96u, 160u, 240u}) {
    std::fill_n(disk_.begin() + (long)(s * DISKLIB_SECTOR_SIZE), 8 * DISKLIB_SECTOR_SIZE, 0xC3);
  }
  auto afterRead = StartRead(160, 8);
  ASSERT_EQ(DiskLib_Wait(h_), 0u);
  EXPECT_EQ(w->err, 0u);
  EXPECT_EQ(afterRead->buf, OnDisk(160, 8));
  EXPECT_EQ(behindWrite->buf, OnDisk(240, 8));
  EXPECT_EQ(behindWrite->buf[2 * 512], 0x5A);
  EXPECT_EQ(behindWrite->buf[0], 0xC3);
  for (SectorType s : {96u, 160u, 240u}) {
    EXPECT_EQ(ReadOk(s, 8), OnDisk(s, 8)) << s;
  }
  // Without marks nothing changes; everything goes with InvalidateAll.
  DataCache_InvalidateChunks(h_, 8, NULL);
  EXPECT_NE(Entry(20), nullptr);
  DataCache_InvalidateAll(h_);
  EXPECT_EQ(Cache()->cacheList.pageCnt + RA().raList.pageCnt, 0u);
}

TEST_F(DataCacheIoTest, SplitAndMergedReadsAreCountedByTheHandle) {
  Open();
  fakeChain.setSplit = TRUE;
  uint32 split = h_->numSplitIOs;
  ReadOk(96, 8);
  EXPECT_EQ(h_->numSplitIOs, split + 1);
  fakeChain.setSplit = FALSE;
  fakeChain.setMerged = TRUE;
  uint32 merged = h_->numMergedIOs;
  ReadOk(200, 8);
  EXPECT_EQ(h_->numMergedIOs, merged + 1);
}

/*
 * The same requests with the cache and without it.
 */

struct Outcome {
  std::vector<std::vector<uint8>> reads;
  std::vector<uint8> disk;
};

// Splits `bytes` into one to three entries of any lengths.
std::vector<struct iovec> Scatter(uint8 *bytes, size_t size, std::mt19937 *rng) {
  std::vector<struct iovec> entries;
  size_t pieces = 1 + (*rng)() % 3;
  size_t at = 0;
  for (size_t i = 1; i < pieces && at + 1 < size; i++) {
    size_t len = 1 + (*rng)() % (size - at - 1);
    entries.push_back({bytes + at, len});
    at += len;
  }
  entries.push_back({bytes + at, size - at});
  return entries;
}

class DataCacheDifferentialTest : public DataCacheTest {
 protected:
  // Runs `batches` batches of requests from `seed`: each batch submits up to
  // four requests over sectors no other request of the batch touches (pages
  // may be shared), and the chain answers them in a random order; in some
  // batches every write fails.
  Outcome Run(Bool cache, uint32 seed, int batches) {
    SetUp();
    diskLibMiscOptions.dataCacheMaxSize = cache ? 256 : 0;
    diskLibMiscOptions.dataCacheMaxReadAheadSize = 64;
    EXPECT_EQ(DiskLib_Open("disk.dsk", 0, NULL, &h_), 0u);
    EXPECT_EQ(h_->dataCache != NULL, cache);
    std::vector<uint8> model = disk_;
    std::mt19937 rng(seed);
    std::mt19937 order(seed + 1000);  // the chain's order of answers
    Outcome out;
    SectorType next = 0;  // where a sequential request goes on
    for (int b = 0; b < batches; b++) {
      struct Op {
        Bool read;
        Bool zero;
        SectorType start, n;
        std::vector<uint8> buf;
        std::vector<struct iovec> entries;
        VMIOVec v;
        Request r;
      };
      std::vector<std::unique_ptr<Op>> ops;
      // Now and then every write of a batch fails.
      Bool failWrites = rng() % 10 == 0;
      fakeChain.writeError = failWrites ? kEio : 0;
      size_t count = 1 + rng() % 4;
      for (size_t i = 0; i < count; i++) {
        auto op = std::make_unique<Op>();
        uint32 kind = rng() % 10;
        op->n = kind == 0 ? 128 + rng() % 96 : 1 + rng() % 24;
        op->start = kind < 3 ? next : (kind < 7 ? rng() % 512 : rng() % (kCapacity - op->n));
        op->start = std::min(op->start, kCapacity - op->n);
        Bool clash = FALSE;
        for (const auto &o : ops) {
          clash |= op->start < o->start + o->n && o->start < op->start + op->n;
        }
        if (clash) {
          continue;
        }
        next = op->start + op->n;
        op->read = rng() % 2 == 0;
        op->zero = !op->read && rng() % 8 == 0;
        op->buf.resize(op->n * DISKLIB_SECTOR_SIZE);
        for (uint8 &x : op->buf) {
          x = op->read ? 0xEE : (uint8)rng();
        }
        if (op->zero) {
          op->entries = {{IOV_ZERO_BASE, 0}};
        } else {
          op->entries = Scatter(op->buf.data(), op->buf.size(), &rng);
        }
        op->v = {op->read,
                 op->start,
                 op->n,
                 op->n * DISKLIB_SECTOR_SIZE,
                 (uint32)op->entries.size(),
                 op->entries.data(),
                 NULL};
        EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_RWv(h_, &op->v, Done, &op->r)), DISKLIBERR_ASYNC);
        ops.push_back(std::move(op));
      }
      while (!fakeChain.inFlight.empty()) {
        FakeChainComplete(order() % fakeChain.inFlight.size());
      }
      for (const auto &op : ops) {
        EXPECT_EQ(op->r.calls, 1);
        if (!op->read && failWrites) {
          EXPECT_EQ(op->r.err, kEio);
          continue;
        }
        EXPECT_EQ(op->r.err, 0u);
        uint8 *at = model.data() + op->start * DISKLIB_SECTOR_SIZE;
        if (op->read) {
          if (!std::equal(op->buf.begin(), op->buf.end(), at)) {
            size_t bad = std::mismatch(op->buf.begin(), op->buf.end(), at).first - op->buf.begin();
            ADD_FAILURE() << (cache ? "cache " : "no cache ") << "batch " << b << " read "
                          << op->start << "+" << op->n << " first bad sector "
                          << op->start + bad / 512;
            for (const auto &o : ops) {
              ADD_FAILURE() << (o->read ? "R " : o->zero ? "Z " : "W ") << o->start << "+" << o->n;
            }
          }
          out.reads.push_back(op->buf);
        } else if (op->zero) {
          std::fill(at, at + op->buf.size(), 0);
        } else {
          std::copy(op->buf.begin(), op->buf.end(), at);
        }
      }
    }
    EXPECT_EQ(DiskLib_Close(h_), 0u);
    EXPECT_TRUE(disk_ == model);
    out.disk = disk_;
    TearDown();
    return out;
  }
};

TEST_F(DataCacheDifferentialTest, RandomRequestsGiveTheSameDataWithAndWithoutTheCache) {
  for (uint32 seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Outcome with = Run(TRUE, seed, 400);
    Outcome without = Run(FALSE, seed, 400);
    ASSERT_EQ(with.reads.size(), without.reads.size());
    EXPECT_TRUE(with.reads == without.reads);
    EXPECT_TRUE(with.disk == without.disk);
  }
}

// The same on monolithic sparse disks on real files, through the whole
// stack: one disk is used with the cache, its copy without it.
class DataCacheSparseDiskTest : public DiskLibFileTest {};

TEST_F(DataCacheSparseDiskTest, RandomRequestsGiveTheSameDataWithAndWithoutTheCache) {
  constexpr SectorType kSectors = 8192;
  std::vector<DiskHandle> handles;
  for (const char *name : {"on.dsk", "off.dsk"}) {
    sparseTest::MakeSparseDisk(Path(name), name, sparseTest::Spec(kSectors, 64));
    diskLibMiscOptions.dataCacheMaxSize = std::string(name) == "on.dsk" ? 512 : 0;
    DiskHandle h = NULL;
    ASSERT_EQ(DiskLib_Open(Path(name).c_str(), 0, NULL, &h), 0u);
    EXPECT_EQ(h->dataCache != NULL, std::string(name) == "on.dsk");
    handles.push_back(h);
  }
  std::vector<uint8> model(kSectors * DISKLIB_SECTOR_SIZE, 0);
  std::mt19937 rng(7);
  SectorType next = 0;
  for (int i = 0; i < 3000; i++) {
    uint32 kind = rng() % 10;
    SectorType n = kind == 0 ? 64 + rng() % 200 : 1 + rng() % 16;
    SectorType start = kind < 4 ? next : (kind < 8 ? rng() % 1024 : rng() % kSectors);
    start = std::min(start, kSectors - n);
    next = start + n;
    uint8 *at = model.data() + start * DISKLIB_SECTOR_SIZE;
    if (rng() % 3 == 0) {
      std::vector<uint8> data(n * DISKLIB_SECTOR_SIZE);
      for (uint8 &x : data) {
        x = (uint8)rng();
      }
      for (DiskHandle h : handles) {
        ASSERT_EQ(DiskLib_Write(h, start, n, data.data(), NULL, NULL), 0u);
      }
      std::copy(data.begin(), data.end(), at);
      continue;
    }
    for (DiskHandle h : handles) {
      std::vector<uint8> got(n * DISKLIB_SECTOR_SIZE, 0xEE);
      ASSERT_EQ(DiskLib_Read(h, start, n, got.data(), NULL, NULL), 0u);
      ASSERT_TRUE(std::equal(got.begin(), got.end(), at)) << i << ": " << start << "+" << n;
    }
  }
  for (DiskHandle h : handles) {
    ASSERT_EQ(DiskLib_Close(h), 0u);
  }
  // Both files hold the same disk.
  diskLibMiscOptions.dataCacheMaxSize = 0;
  for (const char *name : {"on.dsk", "off.dsk"}) {
    DiskHandle h = NULL;
    ASSERT_EQ(DiskLib_Open(Path(name).c_str(), DISKLIB_OPEN_READ_ONLY, NULL, &h), 0u);
    std::vector<uint8> all(model.size());
    ASSERT_EQ(DiskLib_Read(h, 0, kSectors, all.data(), NULL, NULL), 0u);
    EXPECT_TRUE(all == model) << name;
    ASSERT_EQ(DiskLib_Close(h), 0u);
  }
}

// A close asked for from the completion of one of the handle's requests,
// delivered inside another call that is still running on the handle (the
// request's own call, whose manager completes inside it; a performance hint
// whose flush of the deferred grain tables waits for the file, which also
// completes another read of the cache), is carried out when that call
// ends: no completion reaches memory the close freed, and every request is
// answered once.
TEST_F(DataCacheSparseDiskTest, CloseFromACompletionInsideAnotherCallWaitsForItsEnd) {
  constexpr SectorType kSectors = 8192;
  FakeAIOMgr_Reset();
  ASSERT_TRUE(AIOMgr_AddMgr(&gFakeAIOMgr));
  diskLibMiscOptions.defaultUnbufAioMgr = "Fake";
  diskLibMiscOptions.defaultSimpleAioMgr = "Fake";
  diskLibMiscOptions.gtWritePolicy = DISKLIB_WRITE_METADATA_ON_FLUSH;
  diskLibMiscOptions.rgtWritePolicy = DISKLIB_WRITE_METADATA_ON_FLUSH;
  diskLibMiscOptions.dataCacheMaxReadAheadSize = 0;
  struct Reader {
    DiskHandle close = NULL;  // closed by the completion, when set
    std::vector<uint8> buf = std::vector<uint8>(8 * DISKLIB_SECTOR_SIZE, 0xEE);
    int calls = 0;
    DiskLibError err = 0xFFFFFFFF;
    DiskLibError closeErr = 0xFFFFFFFF;
  };
  auto done = [](void *data, DiskLibError err) {
    auto *r = static_cast<Reader *>(data);
    r->calls++;
    r->err = err;
    if (r->close != NULL) {
      r->closeErr = DiskLib_Close(r->close);
    }
  };
  for (bool hint : {false, true}) {
    SCOPED_TRACE(hint ? "inside a performance hint's wait" : "inside the request's own call");
    std::string name = hint ? "hint.dsk" : "own.dsk";
    sparseTest::MakeSparseDisk(Path(name.c_str()), name, sparseTest::Spec(kSectors, 128));
    DiskHandle h = NULL;
    ASSERT_EQ(DiskLib_Open(Path(name.c_str()).c_str(), 0, NULL, &h), 0u);
    ASSERT_NE(h->dataCache, nullptr);
    std::vector<uint8> a = sparseTest::Pattern(1000, 8, 1);
    std::vector<uint8> b = sparseTest::Pattern(3000, 8, 2);
    ASSERT_EQ(DiskLib_Write(h, 1000, 8, a.data(), NULL, NULL), 0u);
    ASSERT_EQ(DiskLib_Write(h, 3000, 8, b.data(), NULL, NULL), 0u);
    Reader first, second;
    first.close = h;
    if (!hint) {
      EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Read(h, 1000, 8, first.buf.data(), done, &first)),
                DISKLIBERR_ASYNC);
    } else {
      // A new grain whose table is left for the next flush.
      std::vector<uint8> c = sparseTest::Pattern(5000, 8, 3);
      Reader write;
      ASSERT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Write(h, 5000, 8, c.data(), done, &write)),
                DISKLIBERR_ASYNC);
      ASSERT_EQ(write.calls, 1);
      fakeAIOMgrControl.completeLater = TRUE;
      EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Read(h, 1000, 8, first.buf.data(), done, &first)),
                DISKLIBERR_ASYNC);
      EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Read(h, 3000, 8, second.buf.data(), done, &second)),
                DISKLIBERR_ASYNC);
      EXPECT_EQ(first.calls + second.calls, 0);
      EXPECT_EQ(DiskLib_SetPerformanceHint(h, DISKLIB_NORMAL_USAGE), 0u);
      fakeAIOMgrControl.completeLater = FALSE;
      EXPECT_EQ(second.calls, 1);
      EXPECT_EQ(second.err, 0u);
      EXPECT_EQ(second.buf, b);
    }
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(first.err, 0u);
    EXPECT_EQ(first.buf, a);
    EXPECT_EQ(first.closeErr, 0u);
    EXPECT_FALSE(DiskLibHandleIsValid(h)) << "the handle was closed when the call ended";
  }
}

}  // namespace
