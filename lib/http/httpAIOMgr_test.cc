// The "Http" I/O manager against a local nginx (started by the tests on
// 127.0.0.1 with a configuration they write; skipped without nginx).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "configTestHook.h"
#include "hostFaults.h"
#include "httpInt.h"
#include "scriptedServer.h"
#include "serverProcess.h"

namespace {

using testSupport::FreePort;
using testSupport::LocalNginx;
using testSupport::TempDir;

// 3145851 bytes: the extra 123 keep the end of the file off any round block boundary.
constexpr size_t kFileSize = (3 << 20) + 123;

// A fixed seed gives the same bytes in every run, so a mismatch can be reproduced.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (char &c : s) {
    c = (char)gen();
  }
  return s;
}

struct Completion {
  int calls = 0;
  uint64 bytes = 0;
  // Starts as a value no finished read reports, so a completion that never ran cannot pass for a
  // success.
  AIOMgrError err = AIOERR_ASYNC;
  AIOMgrRequestId id = 0;
  // When set, several completions share one list, which records the order they ran in.
  std::vector<AIOMgrRequestId> *order = NULL;
};
// data must point to a Completion that lives until the read is done. It counts calls rather than
// setting a flag, so that a double completion shows.
void OnDone(void *data, AIOMgrRequestId id, uint64 bytes, AIOMgrError err) {
  auto *c = static_cast<Completion *>(data);
  c->calls++;
  c->bytes = bytes;
  c->err = err;
  c->id = id;
  if (c->order != NULL) {
    c->order->push_back(id);
  }
}

class HttpAIOMgrTest : public ::testing::Test {
 protected:
  // Idle connections are closed after this long.
  static constexpr int kKeepaliveSeconds = 1;

  // Members are initialized in this order, and root_ is built from dir_, so dir_ has to stay
  // first.
  TempDir dir_;
  std::string root_ = dir_.File("root");
  std::string file_ = RandomBytes(kFileSize, 29);
  LocalNginx *nginx_ = NULL;
  AIOHandle h_ = NULL;

  void SetUp() override {
    // HttpChooseTarget reads these variables, so a proxy set on the developer's machine would
    // divert the requests.
    unsetenv("http_proxy");
    unsetenv("https_proxy");
    mkdir(root_.c_str(), 0755);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // nginx starts.
    std::ofstream(root_ + "/disk.bin", std::ios::binary) << file_;
    nginx_ = new LocalNginx(dir_.path(), root_, kKeepaliveSeconds);
    // The skip leaves before poll and the manager are set up; TearDown still runs and checks for
    // that.
    if (!nginx_->started()) {
      GTEST_SKIP() << nginx_->whyNot();
    }
    Poll_InitDefault();
    ASSERT_TRUE(AIOMgr_Init());
    ASSERT_TRUE(AIOMgr_AddMgr(&gHttpAIOMgr));
  }
  // Undoes SetUp in reverse: the handle goes while its manager and server still exist, then the
  // manager, poll and nginx. A test that closes the handle itself must set h_ to NULL, or it would
  // be closed twice.
  void TearDown() override {
    if (h_ != NULL) {
      AIOMgr_Close(h_);
    }
    if (Poll_IsInitialized()) {
      AIOMgr_Cleanup();
      Poll_Exit();
    }
    delete nginx_;  // stops nginx
    unsetenv("http_proxy");
    ConfigTestHook_Clear();
  }
  AIOMgrError Open(const std::string &url) {
    return AIOMgr_Open(&h_, url.c_str(), FILEIO_ACCESS_READ, AIO_OPEN, "Http");
  }
  // Reaches into the manager's private data so that tests can watch the connection's generation.
  HttpConnection *Conn() const {
    return static_cast<HttpAIOHandle *>(h_->hdr.clientData)->connection;
  }
  // A synchronous read through `pieces` entries.
  AIOMgrError Read(uint64 offset, uint64 count, int pieces, std::string *out) {
    // The filler makes it visible whether a failed read touched the buffer.
    out->assign(count, '\xEE');
    std::vector<struct iovec> v;
    uint64 at = 0;
    for (int i = 0; i < pieces; i++) {
      // The last piece takes the remainder: 10 bytes in 3 pieces are 3, 3 and 4. One byte in 3
      // pieces gives lengths 0, 0 and 1, so empty entries are covered too.
      uint64 n = i + 1 == pieces ? count - at : count / pieces;
      v.push_back({out->data() + at, (size_t)n});
      at += n;
    }
    // No callback, so the result is the outcome of the read itself.
    return AIOMgr_Queue(h_, v.data(), (uint32)v.size(), OP_READ, offset, count, 7, NULL, NULL);
  }
};

TEST_F(HttpAIOMgrTest, RegistryOrderAndSize) {
  ASSERT_NE(aioMgrMgr.list, nullptr);
  // SetUp adds this manager after AIOMgr_Init, and it is expected in front of the two that are
  // already there.
  EXPECT_STREQ(aioMgrMgr.list->hdr.iface->name, "Http");
  EXPECT_STREQ(aioMgrMgr.list->next->hdr.iface->name, "Unbuf");
  EXPECT_STREQ(aioMgrMgr.list->next->next->hdr.iface->name, "Simple");
  ASSERT_EQ(Open(nginx_->Url("disk.bin")), (AIOMgrError)AIOERR_SUCCESS);
  uint64 size = 0;
  EXPECT_EQ(AIOMgr_GetSize(h_, &size), (AIOMgrError)AIOERR_SUCCESS);
  EXPECT_EQ(size, kFileSize);
  EXPECT_TRUE(AIOMgr_IsHandleAsync(h_));
  EXPECT_TRUE(AIOMgr_SupportsFileSize(h_, 1ull << 40));
}

TEST_F(HttpAIOMgrTest, RandomRangesMatchTheFile) {
  ASSERT_EQ(Open(nginx_->Url("disk.bin")), (AIOMgrError)AIOERR_SUCCESS);
  std::mt19937 gen(5);
  for (int i = 0; i < 200; i++) {
    uint64 count = 1 + gen() % 70000;
    // The largest offset is kFileSize - count, so the range ends at the last byte at the latest.
    uint64 offset = gen() % (kFileSize - count + 1);
    // One piece is read straight into the buffer, two or three go through the bounce buffer.
    int pieces = 1 + (int)(gen() % 3);
    std::string got;
    ASSERT_EQ(Read(offset, count, pieces, &got), (AIOMgrError)AIOERR_SUCCESS)
        << offset << "+" << count;
    ASSERT_EQ(got, file_.substr(offset, count)) << offset << "+" << count;
  }
  std::string got;
  // The smallest range at the far end, where an error of one in the inclusive range would show.
  ASSERT_EQ(Read(kFileSize - 1, 1, 1, &got), (AIOMgrError)AIOERR_SUCCESS);
  EXPECT_EQ(got, file_.substr(kFileSize - 1));
  // The number grows with every reconnect, so 1 after 201 reads means the first connection served
  // them all.
  EXPECT_EQ(Conn()->generation, 1u) << "one kept-alive connection";
}

TEST_F(HttpAIOMgrTest, PipelinedReadsCompleteInsideWait) {
  ASSERT_EQ(Open(nginx_->Url("disk.bin")), (AIOMgrError)AIOERR_SUCCESS);
  constexpr int kReads = 64;
  std::mt19937 gen(11);
  std::vector<Completion> done(kReads);
  std::vector<std::string> bufs(kReads);
  std::vector<uint64> offsets(kReads);
  std::vector<AIOMgrRequestId> order;
  for (int i = 0; i < kReads; i++) {
    uint64 count = 1 + gen() % 65536;
    offsets[i] = gen() % (kFileSize - count + 1);
    bufs[i].assign(count, '\0');
    done[i].order = &order;
    // Every third read is scattered over two entries.
    struct iovec v[2] = {{bufs[i].data(), (size_t)count / 2},
                         {bufs[i].data() + count / 2, (size_t)(count - count / 2)}};
    uint32 n = i % 3 == 0 && count > 1 ? 2 : 1;
    // With one entry the first has to cover the whole read, since the second is not passed.
    if (n == 1) {
      v[0].iov_len = count;
    }
    // v ends with this round of the loop while the read is still waiting. That works because
    // HttpAIOMgrQueue copies the entries.
    ASSERT_EQ(AIOMgr_Queue(h_, v, n, OP_READ, offsets[i], count, i, OnDone, &done[i]),
              (AIOMgrError)AIOERR_ASYNC);
  }
  for (const Completion &c : done) {
    ASSERT_EQ(c.calls, 0) << "reads complete only inside the wait";
  }
  EXPECT_TRUE(AIOMgr_Wait(h_, NULL, NULL));
  // The first wait finished all the reads, so a second one finds nothing to do.
  EXPECT_FALSE(AIOMgr_Wait(h_, NULL, NULL));
  ASSERT_EQ(order.size(), (size_t)kReads);
  for (int i = 0; i < kReads; i++) {
    EXPECT_EQ(order[i], (AIOMgrRequestId)i) << "replies in the order of the requests";
    EXPECT_EQ(done[i].calls, 1);
    EXPECT_EQ(done[i].err, (AIOMgrError)AIOERR_SUCCESS);
    EXPECT_EQ(done[i].bytes, bufs[i].size());
    EXPECT_EQ(bufs[i], file_.substr(offsets[i], bufs[i].size())) << i;
  }
}

TEST_F(HttpAIOMgrTest, ReconnectsAfterNginxClosesAnIdleConnection) {
  ASSERT_EQ(Open(nginx_->Url("disk.bin")), (AIOMgrError)AIOERR_SUCCESS);
  std::string got;
  ASSERT_EQ(Read(100, 1000, 1, &got), (AIOMgrError)AIOERR_SUCCESS);
  uint32 before = Conn()->generation;
  // 1.5 seconds, longer than the 1 second nginx keeps an idle connection. The next read thus meets
  // a closed connection and has to reconnect unnoticed by the caller.
  std::this_thread::sleep_for(std::chrono::milliseconds(kKeepaliveSeconds * 1000 + 500));
  ASSERT_EQ(Read(5000, 3000, 1, &got), (AIOMgrError)AIOERR_SUCCESS);
  EXPECT_EQ(got, file_.substr(5000, 3000));
  EXPECT_GT(Conn()->generation, before) << "the idle connection was closed by nginx";

  // The same for pipelined reads.
  before = Conn()->generation;
  std::this_thread::sleep_for(std::chrono::milliseconds(kKeepaliveSeconds * 1000 + 500));
  Completion c[2];
  std::string bufs[2] = {std::string(10, '\0'), std::string(20000, '\0')};
  for (int i = 0; i < 2; i++) {
    struct iovec v = {bufs[i].data(), bufs[i].size()};
    // The two reads start at 0 and 1000000, so bytes taken from the wrong place would not match.
    ASSERT_EQ(AIOMgr_Queue(h_, &v, 1, OP_READ, 1000000 * i, bufs[i].size(), i, OnDone, &c[i]),
              (AIOMgrError)AIOERR_ASYNC);
  }
  EXPECT_TRUE(AIOMgr_Wait(h_, NULL, NULL));
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(c[i].err, (AIOMgrError)AIOERR_SUCCESS);
    EXPECT_EQ(bufs[i], file_.substr(1000000 * i, bufs[i].size()));
  }
  EXPECT_GT(Conn()->generation, before);
}

TEST_F(HttpAIOMgrTest, WriteIsRefusedWithoutCallingTheCallback) {
  ASSERT_EQ(Open(nginx_->Url("disk.bin")), (AIOMgrError)AIOERR_SUCCESS);
  char buf[16] = {};
  struct iovec v = {buf, sizeof buf};
  Completion c;
  // HttpAIOMgrQueue makes this error from EPERM. The literal pins the numeric value that callers
  // see.
  EXPECT_EQ(AIOMgr_Queue(h_, &v, 1, OP_WRITE, 0, sizeof buf, 1, OnDone, &c), 0x102u);
  // Other failures do go to the callback, so this difference is checked on its own.
  EXPECT_EQ(c.calls, 0);
  EXPECT_EQ(AIOMgr_Queue(h_, &v, 1, OP_WRITE, 0, sizeof buf, 1, NULL, NULL), 0x102u);
}

TEST_F(HttpAIOMgrTest, ReadPastTheEndIsAnErrorAndLaterReadsWork) {
  ASSERT_EQ(Open(nginx_->Url("disk.bin")), (AIOMgrError)AIOERR_SUCCESS);
  std::string got;
  // Wholly past the end (416) and partly past it (a shorter 206).
  EXPECT_EQ(AIOMgr_ErrorType(Read(kFileSize + 10, 100, 1, &got)), AIOERR_SYSTEM);
  // Only 10 of the 100 bytes exist. The shorter reply counts as a failure as a whole, and the
  // untouched filler shows that none of its bytes were stored.
  EXPECT_EQ(AIOMgr_ErrorType(Read(kFileSize - 10, 100, 1, &got)), AIOERR_SYSTEM);
  EXPECT_EQ(got, std::string(100, '\xEE'));
  // The refused ranges must not leave the handle unusable or the replies out of step.
  ASSERT_EQ(Read(0, 512, 1, &got), (AIOMgrError)AIOERR_SUCCESS);
  EXPECT_EQ(got, file_.substr(0, 512));

  // Pipelined: the middle read fails alone.
  Completion c[3];
  std::string bufs[3] = {std::string(100, '\0'), std::string(100, '\xEE'), std::string(100, '\0')};
  // kFileSize is the first offset past the last byte, so the middle read has nothing to return
  // while its neighbours lie inside the file.
  uint64 offsets[3] = {0, kFileSize, 200};
  for (int i = 0; i < 3; i++) {
    struct iovec v = {bufs[i].data(), 100};
    ASSERT_EQ(AIOMgr_Queue(h_, &v, 1, OP_READ, offsets[i], 100, i, OnDone, &c[i]),
              (AIOMgrError)AIOERR_ASYNC);
  }
  AIOMgr_Wait(h_, NULL, NULL);
  EXPECT_EQ(c[0].err, (AIOMgrError)AIOERR_SUCCESS);
  EXPECT_EQ(AIOMgr_ErrorType(c[1].err), AIOERR_SYSTEM);
  EXPECT_EQ(bufs[1], std::string(100, '\xEE'));
  EXPECT_EQ(c[2].err, (AIOMgrError)AIOERR_SUCCESS);
  EXPECT_EQ(bufs[2], file_.substr(200, 100));
}

TEST_F(HttpAIOMgrTest, MissingFileGivesNotFound) {
  // Opening only connects, so it succeeds; the missing file shows when the size or data is asked
  // for.
  ASSERT_EQ(Open(nginx_->Url("missing.bin")), (AIOMgrError)AIOERR_SUCCESS);
  uint64 size = 0;
  EXPECT_EQ(AIOMgr_GetSize(h_, &size), AIOMgr_MakeErrorFromSystem(ENOENT));
  std::string got;
  EXPECT_EQ(Read(0, 10, 1, &got), AIOMgr_MakeErrorFromSystem(ENOENT));
}

TEST_F(HttpAIOMgrTest, ForcedSyncModeCompletesInsideQueue) {
  ASSERT_EQ(Open(nginx_->Url("disk.bin")), (AIOMgrError)AIOERR_SUCCESS);
  AIOMgr_ForceSyncMode(h_, FALSE);  // forces whatever the argument
  EXPECT_FALSE(AIOMgr_IsHandleAsync(h_));
  std::string buf(300, '\0');
  struct iovec v = {buf.data(), buf.size()};
  Completion c;
  // Returns AIOERR_ASYNC although the callback has already run, as the next check shows.
  EXPECT_EQ(AIOMgr_Queue(h_, &v, 1, OP_READ, 40, 300, 9, OnDone, &c), (AIOMgrError)AIOERR_ASYNC);
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(c.id, 9u);
  EXPECT_EQ(c.err, (AIOMgrError)AIOERR_SUCCESS);
  EXPECT_EQ(buf, file_.substr(40, 300));
  // Nothing was left queued, so there is nothing to wait for.
  EXPECT_FALSE(AIOMgr_Wait(h_, NULL, NULL));
}

TEST_F(HttpAIOMgrTest, ClosingWithReadsInFlightCompletesThemOnce) {
  ASSERT_EQ(Open(nginx_->Url("disk.bin")), (AIOMgrError)AIOERR_SUCCESS);
  std::string buf(100, '\0');
  struct iovec v = {buf.data(), buf.size()};
  Completion c;
  ASSERT_EQ(AIOMgr_Queue(h_, &v, 1, OP_READ, 0, 100, 1, OnDone, &c), (AIOMgrError)AIOERR_ASYNC);
  // No wait was made, so the read is still open. Closing must complete it, since the caller would
  // otherwise never learn that buf is free again.
  AIOMgr_Close(h_);
  // Keeps TearDown from closing the handle again.
  h_ = NULL;
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(c.err, AIOMgr_MakeErrorFromSystem(ECANCELED));
}

TEST_F(HttpAIOMgrTest, OpenFailures) {
  // Nothing listens on the free port, so the connect is refused.
  std::string refused = "http://127.0.0.1:" + std::to_string(FreePort()) + "/disk.bin";
  EXPECT_EQ(Open(refused), AIOMgr_MakeErrorFromSystem(ECONNREFUSED));
  // The scheme has no default port in ParseUrl and the URL gives none, so it fails before any
  // connection.
  EXPECT_EQ(Open("ftp://127.0.0.1/disk.bin"), AIOMgr_MakeErrorFromSystem(EINVAL));
  // The CR and LF would start a header line of their own in the request; HasForbiddenBytes rejects
  // them.
  EXPECT_EQ(Open(nginx_->Url("disk.bin\r\nX-Injected: yes")), AIOMgr_MakeErrorFromSystem(EINVAL));
  EXPECT_EQ(h_, nullptr);
}

TEST_F(HttpAIOMgrTest, ReadsGoThroughTheProxyOfTheEnvironment) {
  // nginx serves absolute URLs as a proxy would receive them; the URL's own
  // port has no server.
  std::string url = "http://127.0.0.1:" + std::to_string(FreePort()) + "/disk.bin";
  // The lone "/" at the end counts as no path, so HttpChooseTarget accepts the proxy.
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(nginx_->port()) + "/").c_str(), 1);
  ASSERT_EQ(Open(url), (AIOMgrError)AIOERR_SUCCESS);
  std::string got;
  ASSERT_EQ(Read(77, 777, 1, &got), (AIOMgrError)AIOERR_SUCCESS);
  EXPECT_EQ(got, file_.substr(77, 777));
  AIOMgr_Close(h_);
  h_ = NULL;
  ConfigTestHook_Set("http.useProxy", "FALSE");
  // The same URL now goes to its own port, where nothing listens. The refusal shows that the read
  // above went through the proxy.
  EXPECT_EQ(Open(url), AIOMgr_MakeErrorFromSystem(ECONNREFUSED));
  ConfigTestHook_Clear();
  // A proxy with a real path is one HttpChooseTarget refuses, so the open fails with EINVAL.
  setenv("http_proxy", "http://127.0.0.1:3128/cache", 1);
  EXPECT_EQ(Open(url), AIOMgr_MakeErrorFromSystem(EINVAL));
}

// A server that held one request for the whole request timeout is not
// asked again on that handle: its later reads and size queries fail at
// once with ETIMEDOUT, synchronous or not. Another handle asks anew.
TEST(HttpAIOMgrTimeoutTest, HandleWhoseRequestTimedOutFailsLaterRequestsAtOnce) {
  // No fixture here: the scripted server replaces nginx, so the test does its own setup and
  // cleanup.
  unsetenv("http_proxy");
  // Keeps the wait for the held request short.
  ConfigTestHook_Set("http.requestTimeout", "1");
  Poll_InitDefault();
  ASSERT_TRUE(AIOMgr_Init());
  ASSERT_TRUE(AIOMgr_AddMgr(&gHttpAIOMgr));
  std::string file = RandomBytes(4096, 3);
  testSupport::ScriptedServer server(
      [&](const testSupport::ScriptedRequest &r, int index) {
        // Request 0 is served, request 1 gets an empty reply and is left hanging, and later ones
        // would be served again. Later failures on the handle therefore come from its own flag and
        // not from the server.
        return index == 1 ? testSupport::ScriptedReply{""}
                          : testSupport::ScriptedServer::Partial(file, r);
      },
      false, true);
  std::string url = server.Url("f");
  AIOHandle h = NULL;
  ASSERT_EQ(AIOMgr_Open(&h, url.c_str(), FILEIO_ACCESS_READ, AIO_OPEN, "Http"), AIOERR_SUCCESS);
  std::string buf(512, '\0');
  struct iovec v = {buf.data(), buf.size()};
  EXPECT_EQ(AIOMgr_Queue(h, &v, 1, OP_READ, 0, buf.size(), 0, NULL, NULL), AIOERR_SUCCESS);
  const AIOMgrError timedOut = AIOMgr_MakeErrorFromSystem(ETIMEDOUT);
  // This read waits out the timeout and sets the flag; the one after it fails on the flag alone.
  EXPECT_EQ(AIOMgr_Queue(h, &v, 1, OP_READ, 512, buf.size(), 0, NULL, NULL), timedOut);
  EXPECT_EQ(AIOMgr_Queue(h, &v, 1, OP_READ, 1024, buf.size(), 0, NULL, NULL), timedOut);
  Completion c;
  // The failure reaches the callback inside this call, so the wait after it is not needed for the
  // completion and its result is ignored.
  EXPECT_EQ(AIOMgr_Queue(h, &v, 1, OP_READ, 1024, buf.size(), 7, OnDone, &c), AIOERR_ASYNC);
  (void)AIOMgr_Wait(h, NULL, NULL);
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(c.err, timedOut);
  uint64 size = 0;
  EXPECT_EQ(AIOMgr_GetSize(h, &size), timedOut);
  // The first read and the one that timed out. The two later reads and the size query sent
  // nothing.
  EXPECT_EQ(server.requests().size(), 2u);
  AIOMgr_Close(h);

  ASSERT_EQ(AIOMgr_Open(&h, url.c_str(), FILEIO_ACCESS_READ, AIO_OPEN, "Http"), AIOERR_SUCCESS);
  // The flag belongs to the handle, so the new one starts without it and its request is served.
  EXPECT_EQ(AIOMgr_Queue(h, &v, 1, OP_READ, 1024, buf.size(), 0, NULL, NULL), AIOERR_SUCCESS);
  EXPECT_EQ(buf, file.substr(1024, 512));
  AIOMgr_Close(h);
  AIOMgr_Cleanup();
  Poll_Exit();
  ConfigTestHook_Clear();
}

}  // namespace
