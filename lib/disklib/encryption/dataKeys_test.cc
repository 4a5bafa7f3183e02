#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dataKeys.h"
#include "hostFaults.h"
#include "panicTestUtil.h"

namespace {

TEST(DataKeys, EmptyListHasNoKeys) {
  DiskLibDataKeys *keys = DiskLibDataKeysCreate();
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(keys->keyList, nullptr);
  EXPECT_EQ(DiskLibDataKeysGetCipherCtx(keys, 0), nullptr);
  EXPECT_EQ(DiskLibDataKeysGetCipherCtx(keys, 0x1234), nullptr);
  DiskLibDataKeysDestroy(keys);
  DiskLibDataKeysDestroy(NULL);
}

struct Completion {
  int calls = 0;
  AIOMgrRequestId id = 99;
  uint64 bytes = 0;
  AIOMgrError err = 0xFF;
};

void OnDone(void *data, AIOMgrRequestId id, uint64 bytes, AIOMgrError err) {
  auto *c = static_cast<Completion *>(data);
  c->calls++;
  c->id = id;
  c->bytes = bytes;
  c->err = err;
}

class CipherRWvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(AIOMgr_Init());
    ASSERT_EQ(AIOMgr_Open(&h_, dir_.File("f").c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                          AIO_OPEN_CREATE, "Simple"),
              0u);
  }
  void TearDown() override {
    AIOMgr_Close(h_);
    AIOMgr_Cleanup();
  }
  testSupport::TempDir dir_;
  AIOHandle h_ = NULL;
};

TEST_F(CipherRWvTest, WithoutCipherItIsAPlainQueue) {
  char out[1000];
  memset(out, 'x', sizeof out);
  struct iovec v = {out, sizeof out};
  // Without a callback the result is the transfer's.
  EXPECT_EQ(CryptoSectorCipherCtxRWv(NULL, h_, &v, 1, OP_WRITE, 512, sizeof out, NULL, NULL, 1),
            0u);

  // With one, the callback gets the result under request id 0, the bytes
  // as asked (no rounding to sectors).
  char in[1000] = {};
  struct iovec r = {in, sizeof in};
  Completion c;
  EXPECT_EQ(AIOMgr_ErrorType(
                CryptoSectorCipherCtxRWv(NULL, h_, &r, 1, OP_READ, 512, sizeof in, OnDone, &c, 1)),
            AIOERR_ASYNC);
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(c.id, 0u);
  EXPECT_EQ(c.bytes, sizeof in);
  EXPECT_EQ(c.err, 0u);
  EXPECT_EQ(memcmp(in, out, sizeof in), 0);

  // A failure reaches the caller unchanged.
  char past[512];
  struct iovec p = {past, sizeof past};
  EXPECT_NE(CryptoSectorCipherCtxRWv(NULL, h_, &p, 1, OP_READ, 1 << 20, sizeof past, NULL, NULL, 0),
            0u);
}

}  // namespace
