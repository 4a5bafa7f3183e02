/*
 * Drives the sector request path against a fake chain that can answer at once, inside the call,
 * later or not at all. A table of these modes runs through both ways of asking, with a callback
 * and without, and compares the result, the number of callbacks and the handle's counters. Other
 * tests look at early refusals, vector copies and traces. The last groups leave the handle aside
 * and test transfer parameters with their completion records, the vector check and the empty
 * statistics block. Several tests rely on a leak checker or sanitizer to notice wrong ownership.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "diskLibInt.h"
#include "diskLibTestChain.h"
#include "diskLibTestFixture.h"
#include "log.h"
#include "logCapture.h"
#include "panicTestUtil.h"

namespace {

const DiskLibError kAsync = DISKLIBERR_ASYNC;
// The system's errno goes 16 bits up and the kind of error stays below it, the form in which
// results carry a lower layer's code.
const DiskLibError kEio = ((uint32)EIO << 16) | DISKLIBERR_SYSTEM;
const DiskLibError kNospc = ((uint32)ENOSPC << 16) | DISKLIBERR_SYSTEM;

struct Callback {
  int calls = 0;
  // Differs from success, which is 0, so a callback that never came cannot pass for a good result.
  DiskLibError err = 0xFFFFFFFF;
};

void OnDone(void *data, DiskLibError err) {
  auto *c = static_cast<Callback *>(data);
  c->calls++;
  c->err = err;
}

class DiskLibRWvTest : public DiskLibFixture {
 protected:
  DiskLibError Read(uint8 *buf, SectorType n, Callback *cb) {
    // A NULL cb also drops the function, which selects the waiting form of the call.
    return DiskLib_Read(handle_, 10, n, buf, cb != NULL ? OnDone : NULL, cb);
  }
  uint8 buf_[4 * 512] = {};
};

// One way for the chain to answer and what must come of it. A synchronous answer adds 0 to numIOs
// because DiskLib_RWv finishes such a request without the completion handler; the other modes add
// 1.
struct RWvCase {
  const char *what;
  FakeRWv mode;
  DiskLibError chainError;
  DiskLibError want;   // the result the caller gets
  uint32 numIOsAdded;  // completions through the handler
};

const RWvCase kRWvCases[] = {
    {"synchronous success", FakeRWv::kSyncSuccess, 0, 0, 0},
    {"synchronous failure", FakeRWv::kSyncFailure, kNospc, kNospc, 0},
    {"completion inside the call", FakeRWv::kInline, 0, 0, 1},
    {"failed completion inside the call", FakeRWv::kInline, kEio, kEio, 1},
    {"completion after the call", FakeRWv::kLater, 0, 0, 1},
    {"failed completion after the call", FakeRWv::kLater, kEio, kEio, 1},
};

TEST_F(DiskLibRWvTest, WithCallbackReturnsAsyncAndCallsBackOnce) {
  for (const RWvCase &c : kRWvCases) {
    SCOPED_TRACE(c.what);
    fakeChain.mode = c.mode;
    fakeChain.error = c.chainError;
    // The rows share one handle, so the counter is compared with its value before the request.
    uint32 numIOs = handle_->numIOs;
    Callback cb;
    EXPECT_EQ(Read(buf_, 4, &cb), kAsync);
    // The completion is still held back here; the wait is what lets it run.
    if (c.mode == FakeRWv::kLater) {
      EXPECT_EQ(cb.calls, 0);
      EXPECT_EQ(DiskLib_Wait(handle_), 0u);
    }
    EXPECT_EQ(cb.calls, 1);
    EXPECT_EQ(cb.err, c.want);
    EXPECT_EQ(handle_->numIOs, numIOs + c.numIOsAdded);
  }
}

TEST_F(DiskLibRWvTest, WithoutCallbackWaitsForTheResult) {
  for (const RWvCase &c : kRWvCases) {
    SCOPED_TRACE(c.what);
    fakeChain.mode = c.mode;
    fakeChain.error = c.chainError;
    uint32 numIOs = handle_->numIOs;
    EXPECT_EQ(Read(buf_, 4, NULL), c.want);
    // In the later mode, this shows that the call did the waiting itself and left nothing queued.
    EXPECT_TRUE(fakeChain.pending.empty());
    EXPECT_EQ(handle_->numIOs, numIOs + c.numIOsAdded);
  }
}

TEST_F(DiskLibRWvTest, ImmediateFailureIsLoggedOnce) {
  testSupport::LogCapture capture;
  fakeChain.mode = FakeRWv::kSyncFailure;
  fakeChain.error = kNospc;
  Callback cb;
  EXPECT_EQ(Read(buf_, 1, &cb), kAsync);
  EXPECT_EQ(cb.err, kNospc);
  const std::string &logs = capture.logs();
  // The id is left out of the pattern because ioCount is global and its value depends on the tests
  // run before.
  size_t first = logs.find("DISKLIB-LIB   : RWv failed ioId: #");
  ASSERT_NE(first, std::string::npos);
  // "RWv failed" begins 16 characters into the first match, so a search from 20 on cannot find
  // that one again.
  EXPECT_EQ(logs.find("RWv failed", first + 20), std::string::npos);
}

TEST_F(DiskLibRWvTest, ZeroSectorsSucceedWithoutTheChain) {
  Callback cb;
  EXPECT_EQ(Read(buf_, 0, &cb), kAsync);
  EXPECT_EQ(cb.calls, 1);
  EXPECT_EQ(cb.err, 0u);
  EXPECT_EQ(Read(buf_, 0, NULL), 0u);
  // Neither form of the call reached the chain.
  EXPECT_EQ(fakeChain.rwvs, 0);
}

TEST_F(DiskLibRWvTest, NotInitializedAnswersNoInit) {
  DiskLib_Exit();
  Callback cb;
  // The handle is NULL as well, so getting NOINIT proves that the library's state is tested before
  // the arguments.
  EXPECT_EQ(DiskLib_Read(NULL, 0, 1, buf_, OnDone, &cb), kAsync);
  EXPECT_EQ(cb.calls, 1);
  EXPECT_EQ(cb.err, (DiskLibError)DISKLIBERR_NOINIT);
  EXPECT_EQ(DiskLib_Read(NULL, 0, 1, buf_, NULL, NULL), (DiskLibError)DISKLIBERR_NOINIT);
  EXPECT_EQ(fakeChain.rwvs, 0);
}

TEST_F(DiskLibRWvTest, NullBufferIsInvalid) {
  Callback cb;
  EXPECT_EQ(DiskLib_Write(handle_, 0, 1, NULL, OnDone, &cb), kAsync);
  EXPECT_EQ(cb.err, (DiskLibError)DISKLIBERR_INVAL);
  EXPECT_EQ(DiskLib_Write(handle_, 0, 1, NULL, NULL, NULL), (DiskLibError)DISKLIBERR_INVAL);
  EXPECT_EQ(fakeChain.rwvs, 0);
}

TEST_F(DiskLibRWvTest, MissingHandleOrVectorIsInvalid) {
  Callback cb;
  EXPECT_EQ(DiskLib_RWv(handle_, NULL, OnDone, &cb), kAsync);
  EXPECT_EQ(cb.err, (DiskLibError)DISKLIBERR_INVAL);
  EXPECT_EQ(DiskLib_Read(NULL, 0, 1, buf_, NULL, NULL), (DiskLibError)DISKLIBERR_INVAL);
  EXPECT_EQ(fakeChain.rwvs, 0);
}

// The chain's last argument follows the direction of the request: TRUE for a read, FALSE for a
// write.
TEST_F(DiskLibRWvTest, ReadsAskForTheReadCacheWritesDoNot) {
  EXPECT_EQ(DiskLib_Read(handle_, 0, 1, buf_, NULL, NULL), 0u);
  EXPECT_TRUE(fakeChain.lastReadCache);
  EXPECT_EQ(DiskLib_Write(handle_, 0, 1, buf_, NULL, NULL), 0u);
  EXPECT_FALSE(fakeChain.lastReadCache);
}

// A vector of `n` one-sector entries over `data`.
std::vector<struct iovec> Entries(std::vector<uint8> &data, uint32 n) {
  // Sized before the pointers are taken, since assign may move the storage. The entries point into
  // data, so it must outlive them and keep its size.
  data.assign((size_t)n * 512, 0);
  std::vector<struct iovec> entries(n);
  for (uint32 i = 0; i < n; i++) {
    entries[i] = {data.data() + (size_t)i * 512, 512};
  }
  return entries;
}

// 128 entries still fit in the block, 129 is the first count that needs a separate copy, and 300
// is well past it. The modes cover both places that report a request and so free the copy:
// DiskLib_RWv itself and the completion handler.
TEST_F(DiskLibRWvTest, LongVectorsAreCopiedAsideAndFreedWhenReported) {
  for (FakeRWv mode : {FakeRWv::kSyncSuccess, FakeRWv::kInline, FakeRWv::kLater}) {
    for (uint32 n : {128u, 129u, 300u}) {
      SCOPED_TRACE(n);
      fakeChain.mode = mode;
      std::vector<uint8> data;
      std::vector<struct iovec> entries = Entries(data, n);
      VMIOVec v = {};
      v.read = TRUE;
      v.numSectors = n;
      v.numBytes = (uint64)n * 512;
      v.numEntries = n;
      v.entries = entries.data();
      Callback cb;
      EXPECT_EQ(DiskLib_RWv(handle_, &v, OnDone, &cb), kAsync);
      if (mode == FakeRWv::kLater) {
        EXPECT_EQ(DiskLib_Wait(handle_), 0u);
      }
      EXPECT_EQ(cb.calls, 1);
      // The chain must see the full vector wherever the copy lies.
      EXPECT_EQ(fakeChain.lastNumEntries, n);
      EXPECT_EQ(fakeChain.lastHadAllocEntries, n > 128);
      // The leak checker catches a separate copy that stays.
    }
  }
}

// One request completes as split and the next as merged, so numIOs reaches 2 while each special
// counter stops at 1.
TEST_F(DiskLibRWvTest, SplitAndMergedCompletionsAreCounted) {
  fakeChain.mode = FakeRWv::kInline;
  fakeChain.setSplit = TRUE;
  EXPECT_EQ(Read(buf_, 1, NULL), 0u);
  fakeChain.setSplit = FALSE;
  fakeChain.setMerged = TRUE;
  EXPECT_EQ(Read(buf_, 1, NULL), 0u);
  EXPECT_EQ(handle_->numIOs, 2u);
  EXPECT_EQ(handle_->numSplitIOs, 1u);
  EXPECT_EQ(handle_->numMergedIOs, 1u);
}

TEST_F(DiskLibRWvTest, TraceShowsTheRequestAndItsData) {
  testSupport::LogCapture capture;
  // Level 5 includes the output of the lower levels, so one request shows the request line, the
  // sector checksum and the dump.
  diskLibMiscOptions.traceLevel = 5;
  fakeChain.mode = FakeRWv::kInline;
  memcpy(buf_, "ABC", 3);
  EXPECT_EQ(DiskLib_Write(handle_, 7, 1, buf_, NULL, NULL), 0u);
  EXPECT_TRUE(capture.Logged("DISKLIB-LIB   : TRACE: write s: 7    n: 1 : 1\n"));
  // The checksum's value is left open; only the sector number is checked, 7 being the start sector
  // plus 0.
  EXPECT_TRUE(capture.Logged("DISKLIB-LIB   : CHECKSUM:  sector: 7     :     "));
  // "ABC" is 41 42 43; the 13 zero bytes after it appear as dots.
  EXPECT_TRUE(capture.Logged(
      "DISKLIB-LIB   : 41 42 43 00 00 00 00 00 00 00 00 00 00 00 00 00 ABC.............\n"));
}

TEST_F(DiskLibRWvTest, TraceLevelsOutsideOneToFiveTraceNothing) {
  fakeChain.mode = FakeRWv::kInline;
  // The values next to the valid range, 0 and 6, and a negative one.
  for (int level : {0, 6, -1}) {
    testSupport::LogCapture capture;
    diskLibMiscOptions.traceLevel = level;
    EXPECT_EQ(Read(buf_, 1, NULL), 0u);
    EXPECT_FALSE(capture.Logged("TRACE")) << level;
  }
}

TEST_F(DiskLibRWvTest, NoAnswerAfterTheWaitPanics) {
  // The chain accepts the request but never completes it, so the result is still the asynchronous
  // answer after the wait.
  fakeChain.mode = FakeRWv::kNever;
  EXPECT_PANIC((void)Read(buf_, 1, NULL), "NOT_REACHED .*diskLibRWv.cc:[0-9]+ bugNr=0");
}

#ifndef NDEBUG
// A chain that has completed any part of a request must not also return a failure, or the request
// would be finished twice. Only an assertion watches this, hence the limit to builds that have
// assertions.
TEST_F(DiskLibRWvTest, LowerLayerThatCompletesAndFailsIsCaught) {
  fakeChain.mode = FakeRWv::kBrokenProtocol;
  fakeChain.error = kEio;
  EXPECT_PANIC((void)Read(buf_, 1, NULL), "ASSERT .*diskLibRWv.cc");
}
#endif

// A parameter remembers how many bytes its transfer asked for. Moving 1024 of 4096 without an
// error becomes EIO, while an error from the manager is passed on even if the full 4096 were
// processed.
TEST(DiskLinkSafeQueueTest, TransferResultsCountTheRequestedBytes) {
  const struct {
    const char *what;
    uint64 processed;
    AIOMgrError err;
    DiskLibError want;
  } cases[] = {
      {"full success", 4096, AIOERR_SUCCESS, 0},
      {"short success is an I/O error", 1024, AIOERR_SUCCESS, kEio},
      {"nothing moved is an I/O error", 0, AIOERR_SUCCESS, kEio},
      {"manager error", 4096, AIOMgr_MakeErrorFromSystem(ENOSPC), kNospc},
      {"read-only", 0, AIOERR_RDONLY, DISKLIBERR_RDONLY},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Callback cb;
    CompletionRecord cr = {};
    cr.numBytes = 4096;
    cr.cb = OnDone;
    cr.cbData = &cb;
    DiskLinkSafeQueueCB(DiskLinkAllocSafeQueueParam(&cr, 4096), 1, c.processed, c.err);
    // The callback comes for short transfers too, so the record must count down the 4096 requested
    // bytes and not the bytes moved.
    EXPECT_EQ(cb.calls, 1);
    EXPECT_EQ(cb.err, c.want);
  }
}

// A record's first transfer in flight uses the record's own parameter place;
// one queued while it is in flight gets its own. Either may complete first,
// each counts its own bytes, and the place is free again for the next
// request on the record (the sanitizers check that nothing leaks).
TEST(DiskLinkSafeQueueTest, TransfersInFlightTogetherEachCountTheirBytes) {
  for (Bool firstCompletesFirst : {TRUE, FALSE}) {
    SCOPED_TRACE(firstCompletesFirst ? "first completes first" : "second completes first");
    Callback cb;
    CompletionRecord cr = {};
    // The sum of the two transfers below, 1024 + 2048, so the callback is due when both are done
    // and not before.
    cr.numBytes = 3072;
    cr.cb = OnDone;
    cr.cbData = &cb;
    SafeQueueParam *first = DiskLinkAllocSafeQueueParam(&cr, 1024);
    SafeQueueParam *second = DiskLinkAllocSafeQueueParam(&cr, 2048);
    EXPECT_EQ(first, &cr.transferPlace);
    EXPECT_NE(second, &cr.transferPlace);
    if (firstCompletesFirst) {
      DiskLinkSafeQueueCB(first, 1, 1024, AIOERR_SUCCESS);
      // 3072 - 1024: the second transfer is still out.
      EXPECT_EQ(cr.numBytes, 2048u);
      DiskLinkSafeQueueCB(second, 2, 2048, AIOERR_SUCCESS);
    } else {
      DiskLinkSafeQueueCB(second, 2, 2048, AIOERR_SUCCESS);
      // 3072 - 2048: the first transfer is still out and holds the record's place.
      EXPECT_EQ(cr.numBytes, 1024u);
      DiskLinkSafeQueueCB(first, 1, 1024, AIOERR_SUCCESS);
    }
    EXPECT_EQ(cb.calls, 1);
    EXPECT_EQ(cb.err, 0u);
    EXPECT_FALSE(cr.transferPlaceTaken);
    // The next request on the same record.
    cr.numBytes = 512;
    SafeQueueParam *next = DiskLinkAllocSafeQueueParam(&cr, 512);
    EXPECT_EQ(next, &cr.transferPlace);
    // Moves 100 of 512 bytes, to show that the reused place holds the new request's size.
    DiskLinkSafeQueueCB(next, 3, 100, AIOERR_SUCCESS);
    EXPECT_EQ(cb.calls, 2);
    EXPECT_EQ(cb.err, kEio) << "a short transfer through the record's place is still an error";
  }
}

// An allocated record freed by its own last count: the parameter in its
// place is given back before that (the sanitizers catch a late touch).
TEST(DiskLinkSafeQueueTest, RecordFreedByItsLastTransfer) {
  Callback cb;
  auto *cr = static_cast<CompletionRecord *>(calloc(1, sizeof(CompletionRecord)));
  ASSERT_NE(cr, nullptr);
  cr->numBytes = 4096;
  cr->cb = OnDone;
  cr->cbData = &cb;
  // Hands the record's memory to its last completion, so the test neither frees cr nor reads it
  // after the callback.
  cr->alloced = TRUE;
  DiskLinkSafeQueueCB(DiskLinkAllocSafeQueueParam(cr, 4096), 1, 4096, AIOERR_SUCCESS);
  EXPECT_EQ(cb.calls, 1);
}

TEST(DiskLibIOVTest, Validity) {
  // Left without values: the check reads addresses and lengths, not the data.
  uint8 data[1024];
  struct iovec two[2] = {{data, 512}, {data + 512, 512}};
  struct iovec zero[1] = {{IOV_ZERO_BASE, 0}};
  struct iovec nullBase[1] = {{NULL, 512}};
  struct iovec partial[1] = {{data, 700}};
  // Each invalid row with entries breaks one rule. 1000 bytes would still round up to 2 sectors,
  // so only the sum of 1024 gives that row away; in the next the sum is right but 1024 bytes make
  // 2 sectors, not 3. The marker row passes although its entry's length of 0 differs from 4096.
  const struct {
    const char *what;
    struct iovec *entries;
    uint32 numEntries;
    uint64 numBytes;
    SectorType numSectors;
    Bool valid;
  } cases[] = {
      {"consistent", two, 2, 1024, 2, TRUE},
      {"bytes do not add up", two, 2, 1000, 2, FALSE},
      {"sectors do not match", two, 2, 1024, 3, FALSE},
      {"partial sector rounds up", partial, 1, 700, 2, TRUE},
      {"zero marker", zero, 1, 4096, 8, TRUE},
      {"NULL base", nullBase, 1, 512, 1, FALSE},
      {"no entries", two, 0, 0, 0, FALSE},
  };
  for (const auto &c : cases) {
    VMIOVec v = {};
    v.entries = c.entries;
    v.numEntries = c.numEntries;
    v.numBytes = c.numBytes;
    v.numSectors = c.numSectors;
    EXPECT_EQ(DiskLibIOVIsValid(&v), c.valid) << c.what;
  }
  EXPECT_FALSE(DiskLibIOVIsValid(NULL));
}

// The block declares no counters (only its end marker): its log prints
// nothing.
TEST(DiskHandleStatsTest, BlockWithoutCountersLogsNothing) {
  testSupport::LogCapture log;
  diskHandle_StatsLog(3, Log);
  EXPECT_EQ(log.logs(), "");
}

}  // namespace
