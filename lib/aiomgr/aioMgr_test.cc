/*
 * Tests the manager registry, opening and using handles through the front end, the packing and
 * texts of error words, and the fault injection of the fake manager. The registry and the fake's
 * control block are globals, so the fixture resets both around each test and registers the
 * built-in managers. Tests that need a special manager copy the fake's table, change a slot or the
 * name and register the copy. The fake is steered by setting fakeAIOMgrControl before requests are
 * made, and its counters are read back afterwards. The error tests need no registry and use no
 * fixture.
 */
#include "aioMgr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "aioMgrFake.h"
#include "hostFaults.h"
#include "logCapture.h"

namespace {

using testSupport::LogCapture;
using testSupport::TempDir;

// Walks the list from its head, so the newest manager comes first. The names are copied and stay
// valid after a cleanup.
std::vector<std::string> RegisteredNames() {
  std::vector<std::string> names;
  for (AIOMgr *mgr = aioMgrMgr.list; mgr != NULL; mgr = mgr->next) {
    names.push_back(mgr->hdr.iface->name);
  }
  return names;
}

using Completion = AIOCompletionRecord;
// Short name for the callback that stores a request's outcome in the Completion passed as its
// cbData.
constexpr AIOMgrCompletionFn Record = AIOCompletion_Record;

class AIOMgrRegistryTest : public ::testing::Test {
 protected:
  // Must be declared before path_, because members are initialized in declaration order and path_
  // is built from it.
  TempDir dir_;
  std::string path_ = dir_.File("disk");

  void SetUp() override {
    // Clears settings and counters left by an earlier test before anything can be counted.
    FakeAIOMgr_Reset();
    ASSERT_TRUE(AIOMgr_Init());
  }
  void TearDown() override {
    // Cleanup comes before the reset because it runs the fake's Cleanup slot, which changes the
    // counters.
    AIOMgr_Cleanup();
    FakeAIOMgr_Reset();
  }
};

// ---- Registry ----

TEST_F(AIOMgrRegistryTest, InitRegistersTheBuiltInManagersNewestFirst) {
  // The built-in table lists Simple before Unbuf, but each registration goes to the head of the
  // list, so the order comes out reversed.
  EXPECT_EQ(RegisteredNames(), (std::vector<std::string>{"Unbuf", "Simple"}));
  ASSERT_TRUE(AIOMgr_AddMgr(&gFakeAIOMgr));
  EXPECT_EQ(RegisteredNames(), (std::vector<std::string>{"Fake", "Unbuf", "Simple"}));
  // Init again starts from the built-in ones, cleaning up the others.
  ASSERT_TRUE(AIOMgr_Init());
  EXPECT_EQ(RegisteredNames(), (std::vector<std::string>{"Unbuf", "Simple"}));
  // The one cleanup is that of the fake, run when the second Init emptied the list.
  EXPECT_EQ(fakeAIOMgrControl.numCleanups, 1u);
}

TEST_F(AIOMgrRegistryTest, ManagerObjectsCarryTheirHeaderAndData) {
  ASSERT_TRUE(AIOMgr_AddMgr(&gFakeAIOMgr));
  for (AIOMgr *mgr = aioMgrMgr.list; mgr != NULL; mgr = mgr->next) {
    SCOPED_TRACE(mgr->hdr.iface->name);
    EXPECT_EQ(mgr->hdr.type, AIO_OBJECT_MGR);
    EXPECT_TRUE(mgr->enabled);
    EXPECT_GE(mgr->hdr.size, (int32)sizeof(AIOMgr));
    EXPECT_GE((char *)mgr->hdr.clientData, (char *)(mgr + 1));
    // Equality is allowed here, because a manager without private data has its data pointer
    // exactly at the end of the object.
    EXPECT_LE((char *)mgr->hdr.clientData, (char *)mgr + mgr->hdr.size);
    EXPECT_EQ((uintptr_t)mgr->hdr.clientData % alignof(std::max_align_t), 0u);
  }
}

TEST_F(AIOMgrRegistryTest, InitAndCleanupOfEachManagerRunOnce) {
  ASSERT_TRUE(AIOMgr_AddMgr(&gFakeAIOMgr));
  EXPECT_EQ(fakeAIOMgrControl.numInits, 1u);
  EXPECT_EQ(fakeAIOMgrControl.numCleanups, 0u);
  AIOMgr_Cleanup();
  EXPECT_EQ(fakeAIOMgrControl.numInits, 1u);
  EXPECT_EQ(fakeAIOMgrControl.numCleanups, 1u);
  EXPECT_EQ(aioMgrMgr.list, nullptr);
  // The second cleanup finds an empty list, so the count must stay at one.
  AIOMgr_Cleanup();
  EXPECT_EQ(fakeAIOMgrControl.numCleanups, 1u);
}

TEST_F(AIOMgrRegistryTest, ManagerWhoseInitRefusesIsNotRegistered) {
  fakeAIOMgrControl.refuseInit = TRUE;
  EXPECT_FALSE(AIOMgr_AddMgr(&gFakeAIOMgr));
  EXPECT_EQ(fakeAIOMgrControl.numInits, 1u);
  EXPECT_EQ(RegisteredNames(), (std::vector<std::string>{"Unbuf", "Simple"}));
  AIOMgr_Cleanup();
  // The refused manager was freed without being listed, so the cleanup has nothing of it to clean
  // up.
  EXPECT_EQ(fakeAIOMgrControl.numCleanups, 0u);
}

// 0xFFFFFFF0 is 16 short of 2^32, so adding the record size in 32 bits would wrap to a small,
// acceptable number. The handle size is fine here, so the refusal comes from AllocateObject.
void HugeParameters(uint32 *mgrDataSize, uint32 *handleDataSize) {
  *mgrDataSize = 0xFFFFFFF0;
  *handleDataSize = 16;
}

// The opposite case: the manager size is fine, and AIOMgr_AddMgr refuses the handle size before it
// allocates anything.
void HugeHandleParameters(uint32 *mgrDataSize, uint32 *handleDataSize) {
  *mgrDataSize = 16;
  *handleDataSize = 0xFFFFFFF0;
}

TEST_F(AIOMgrRegistryTest, ManagerWithDataSizesOutOfRangeIsRefused) {
  for (auto params : {HugeParameters, HugeHandleParameters}) {
    // A local copy is enough because the refused table does not enter the registry, which would
    // otherwise keep its address.
    AIOMgrInterface huge = gFakeAIOMgr;
    huge.GetParameters = params;
    LogCapture capture;
    EXPECT_FALSE(AIOMgr_AddMgr(&huge));
    // Both refusals come before Init is called.
    EXPECT_EQ(fakeAIOMgrControl.numInits, 0u);
    EXPECT_TRUE(capture.Logged("refused"));
  }
}

TEST_F(AIOMgrRegistryTest, ManagersAreFoundByNameWithoutRegardToCase) {
  struct Case {
    const char *name;
    const AIOMgrInterface *iface;
  } cases[] = {
      {"Simple", &gSimpleAIOMgr}, {"simple", &gSimpleAIOMgr}, {"SIMPLE", &gSimpleAIOMgr},
      {NULL, &gSimpleAIOMgr},     {"unbuf", &gUnbufAIOMgr},
  };
  // All cases share one path, so after the first pass AIO_OPEN_CREATE meets an existing file and
  // must still succeed.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(default)");
    AIOHandle h = NULL;
    ASSERT_EQ(AIOMgr_Open(&h, path_.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                          AIO_OPEN_CREATE, c.name),
              (AIOMgrError)AIOERR_SUCCESS);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->hdr.iface, c.iface);
    EXPECT_EQ(h->hdr.type, AIO_OBJECT_HANDLE);
    EXPECT_GE((char *)h->hdr.clientData, (char *)(h + 1));
    // Strictly less, unlike the check on managers: both built-in managers keep private data in
    // each handle, so the pointer must lie inside the object.
    EXPECT_LT((char *)h->hdr.clientData, (char *)h + h->hdr.size);
    AIOMgr_Close(h);
  }
}

TEST_F(AIOMgrRegistryTest, UnknownManagerNameFailsAndLogs) {
  LogCapture capture;
  // A marker that is compared but not dereferenced; it shows that a failed open leaves the
  // caller's variable alone.
  AIOHandle h = reinterpret_cast<AIOHandle>(0x1234);
  EXPECT_EQ(AIOMgr_Open(&h, path_.c_str(), FILEIO_ACCESS_READ, AIO_OPEN_CREATE, "SanMp"),
            (AIOMgrError)AIOERR_INVALIDMGRTYPE);
  EXPECT_EQ(h, reinterpret_cast<AIOHandle>(0x1234));
  EXPECT_TRUE(
      capture.Logged("AIOMGR: Failed to open \"" + path_ + "\": aiomgr \"SanMp\" not found.\n"));
  // The manager is looked up before the path is used, so the file must not have been created.
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

TEST_F(AIOMgrRegistryTest, DisabledManagerIsNotFound) {
  AIOMgr *mgr = AIOMgr_EnableMgr(FALSE, &gSimpleAIOMgr);
  ASSERT_NE(mgr, nullptr);
  EXPECT_EQ(mgr->hdr.iface, &gSimpleAIOMgr);
  AIOHandle h = NULL;
  EXPECT_EQ(AIOMgr_Open(&h, path_.c_str(), FILEIO_ACCESS_READ, AIO_OPEN_CREATE, "Simple"),
            (AIOMgrError)AIOERR_INVALIDMGRTYPE);
  // Getting the same record back shows that disabling keeps the manager registered.
  EXPECT_EQ(AIOMgr_EnableMgr(TRUE, &gSimpleAIOMgr), mgr);
  ASSERT_EQ(AIOMgr_Open(&h, path_.c_str(), FILEIO_ACCESS_READ, AIO_OPEN_CREATE, "Simple"),
            (AIOMgrError)AIOERR_SUCCESS);
  AIOMgr_Close(h);
  // The fake was not added in this test, so there is nothing to enable, and the call does not
  // register it.
  EXPECT_EQ(AIOMgr_EnableMgr(TRUE, &gFakeAIOMgr), nullptr);
}

TEST_F(AIOMgrRegistryTest, NewerManagerOfTheSameNameIsFoundFirst) {
  // Static because the registry holds the table's address until TearDown, which runs after the
  // test body's locals are gone.
  static AIOMgrInterface shadow = gFakeAIOMgr;
  // Differs from the built-in name only in case, so the lookup matches both and the newer one must
  // win.
  shadow.name = "simple";
  ASSERT_TRUE(AIOMgr_AddMgr(&shadow));
  AIOHandle h = NULL;
  ASSERT_EQ(AIOMgr_Open(&h, path_.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                        AIO_OPEN_CREATE, "Simple"),
            (AIOMgrError)AIOERR_SUCCESS);
  EXPECT_EQ(h->hdr.iface, &shadow);
  AIOMgr_Close(h);
  // Shows that the open went through the fake's own slot and not just that the header names the
  // table.
  EXPECT_EQ(fakeAIOMgrControl.numOpens, 1u);
}

TEST_F(AIOMgrRegistryTest, FailedOpenReturnsTheManagersErrorAndKeepsNothing) {
  AIOHandle h = NULL;
  errno = 0;
  AIOMgrError err =
      AIOMgr_Open(&h, dir_.File("missing").c_str(), FILEIO_ACCESS_READ, AIO_OPEN, "Simple");
  EXPECT_EQ(err, AIOMgr_MakeError(AIOERR_FILEIO, FILEIO_FILE_NOT_FOUND));
  // The word itself: FILEIO_FILE_NOT_FOUND is 6, and 6 << 4 | 3 is 0x63.
  EXPECT_EQ(err, 0x63u);
  EXPECT_EQ(h, nullptr);
}

// A global, because the LogStats slot is a plain function pointer that can carry no state of its
// own.
int statsLogged;

void CountingLogStats(AIOMgr *) {
  statsLogged++;
}

// Every manager with the slot logs once; the others (the fake one, whose
// slot is empty, and the built-in ones) are passed over.
TEST_F(AIOMgrRegistryTest, LogStatsSkipsManagersWithoutTheSlot) {
  static AIOMgrInterface counting = gFakeAIOMgr;
  counting.name = "Counting";
  counting.LogStats = CountingLogStats;
  // The test proves nothing unless the fake's slot really is empty.
  ASSERT_EQ(gFakeAIOMgr.LogStats, nullptr);
  ASSERT_TRUE(AIOMgr_AddMgr(&gFakeAIOMgr));
  ASSERT_TRUE(AIOMgr_AddMgr(&counting));
  // Set here because the variable outlives the test and would keep its count if the tests are
  // repeated in one process.
  statsLogged = 0;
  AIOMgr_LogStats();
  EXPECT_EQ(statsLogged, 1);
}

// ---- Fatal misuse ----

using AIOMgrDeathTest = AIOMgrRegistryTest;

// EXPECT_EXIT runs its statement in a child process. The handle therefore stays open in this one
// and still has to be closed.
TEST_F(AIOMgrDeathTest, WindowsIoctlsStop) {
  AIOHandle h = NULL;
  ASSERT_EQ(AIOMgr_Open(&h, path_.c_str(), FILEIO_ACCESS_READ, AIO_OPEN_CREATE, NULL),
            (AIOMgrError)AIOERR_SUCCESS);
  EXPECT_EXIT(AIOMgr_SyncWin32Ioctl(h, 1, NULL), ::testing::ExitedWithCode(255), "");
  EXPECT_EXIT(AIOMgr_Win32Ioctl(h, 1, NULL, 0, NULL, NULL), ::testing::ExitedWithCode(255), "");
  AIOMgr_Close(h);
}

TEST_F(AIOMgrDeathTest, NullPathOrHandleStops) {
  AIOHandle h = NULL;
  EXPECT_EXIT((void)AIOMgr_Open(&h, NULL, FILEIO_ACCESS_READ, AIO_OPEN, NULL),
              ::testing::ExitedWithCode(255), "");
  // The handle check sits in the shared table lookup, so two front end calls stand for the others
  // that use it.
  EXPECT_EXIT((void)AIOMgr_Sync(NULL), ::testing::ExitedWithCode(255), "");
  EXPECT_EXIT((void)AIOMgr_IsHandleAsync(NULL), ::testing::ExitedWithCode(255), "");
}

TEST_F(AIOMgrDeathTest, EmptySlotStopsWithNotReached) {
  static AIOMgrInterface broken = gFakeAIOMgr;
  broken.name = "Broken";
  broken.Queue = NULL;
  ASSERT_TRUE(AIOMgr_AddMgr(&broken));
  AIOHandle h = NULL;
  // A table with an empty slot still registers and opens, because a slot is checked only when it
  // is about to be called.
  ASSERT_EQ(AIOMgr_Open(&h, path_.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                        AIO_OPEN_CREATE, "Broken"),
            (AIOMgrError)AIOERR_SUCCESS);
  // EXPECT_EXIT matches its pattern against stderr. The dup2 sends the child's stdout there too,
  // so the message is found on whichever stream it is printed.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        (void)AIOMgr_Queue(h, NULL, 0, OP_READ, 0, 0, 0, NULL, NULL);
      },
      ::testing::ExitedWithCode(255), "NOT_REACHED");
  AIOMgr_Close(h);
}

// ---- Error values and texts ----

TEST(AIOMgrErrorTest, MakersPackTheirCodes) {
  // System errors put the errno above the low eight bits: ENOSPC is 28, so 28 << 8 | 2 is 0x1C02.
  // The others shift their code by four: lock failed is 4 << 4 | 3, or 0x43. A zero system or
  // crypto code and FILEIO_SUCCESS become plain success, even with errno set.
  struct Case {
    const char *what;
    AIOMgrErrorType type;
    uint32 code;
    int errnoValue;
    AIOMgrError err;
  } cases[] = {
      {"system 0", AIOERR_SYSTEM, 0, 0, AIOERR_SUCCESS},
      {"system ENOSPC", AIOERR_SYSTEM, ENOSPC, 0, 0x1C02},
      {"fileio success", AIOERR_FILEIO, FILEIO_SUCCESS, EIO, AIOERR_SUCCESS},
      {"fileio eof", AIOERR_FILEIO, FILEIO_READ_ERROR_EOF, EIO, AIOERR_READ_ERROR_EOF},
      {"fileio error takes errno", AIOERR_FILEIO, FILEIO_ERROR, ENOSPC, 0x1C02},
      {"fileio error without errno stays an error", AIOERR_FILEIO, FILEIO_ERROR, 0, 0x23},
      {"fileio lock failed", AIOERR_FILEIO, FILEIO_LOCK_FAILED, 0, 0x43},
      {"fileio no permission", AIOERR_FILEIO, FILEIO_NO_PERMISSION, EACCES, 0x73},
      {"crypto 0", AIOERR_CRYPTO, 0, 0, AIOERR_SUCCESS},
      {"crypto bad password", AIOERR_CRYPTO, 7, 0, 0x74},
      {"nbd", AIOERR_NBD, 3, 0, 0x37},
      {"corrupt", AIOERR_CORRUPT, 0, 0, AIOERR_CORRUPT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Set last before the call, because a plain FILEIO_ERROR takes its detail from errno and other
    // calls may change it.
    errno = c.errnoValue;
    EXPECT_EQ(AIOMgr_MakeError(c.type, c.code), c.err);
  }
  // With errno at 0 there is no system code to take, and a system error of 0 would read as
  // success, so the failure must stay a FileIO error.
  errno = 0;
  EXPECT_NE(AIOMgr_MakeErrorFromFileIO(FILEIO_ERROR), (AIOMgrError)AIOERR_SUCCESS);
  EXPECT_EQ(AIOMgr_MakeErrorFromSystem(EIO), (AIOMgrError)((EIO << 8) | AIOERR_SYSTEM));
  EXPECT_EQ(AIOMgr_ErrorType(0x1C02), AIOERR_SYSTEM);
}

TEST(AIOMgrErrorTest, EveryErrorHasItsText) {
  // Copied into a string because a later strerror call may overwrite the buffer it returns.
  std::string noSpace = strerror(ENOSPC);
  struct Case {
    AIOMgrError err;
    std::string msg;
  } cases[] = {
      {0, "@&!*@*@(msg.aiomgr.success)The command completed successfully"},
      {0x10, "@&!*@*@(msg.aiomgr.success)The command completed successfully"},
      {1, "@&!*@*@(msg.aiomgr.async)Command completes asynchronously"},
      {0x1C02, noSpace},
      {0x43, "@&!*@*@(msg.fileio.lock)Failed to lock the file"},
      {0x73, "@&!*@*@(msg.fileio.noPerm)Insufficient permissions to access the file"},
      {0x74, "Wrong password supplied"},
      {0xF4, "Locking failure"},
      {5, "@&!*@*@(msg.aiomgr.invalid)Invalid IO manager type"},
      {6, "@&!*@*@(msg.aiomgr.sectorcheck)Disk sector size check failed"},
      {7, "@&!*@*@(msg.aiomgr.unknown)Invalid IO Manager error"},
      {8, "@&!*@*@(msg.aiomgr.unknown)Invalid IO Manager error"},
      {9, "@&!*@*@(msg.aiomgr.endoffile)Read beyond the end of file"},
      {10, "@&!*@*@(msg.aiomgr.corrupt)Data corruption detected"},
      {11, "@&!*@*@(msg.aiomgr.rdonly)Cannot write read-only file"},
      {12, "@&!*@*@(msg.aiomgr.authd)Failed to open file using authd"},
      {13, "@&!*@*@(msg.aiomgr.unknown)Invalid IO Manager error"},
      {15, "@&!*@*@(msg.aiomgr.unknown)Invalid IO Manager error"},
      // FileIO words that no FileIO result makes have no FileIO text.
      {0xC3, "@&!*@*@(msg.aiomgr.unknown)Invalid IO Manager error"},
      {0xF3, "@&!*@*@(msg.aiomgr.unknown)Invalid IO Manager error"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(AIOMgr_Err2MsgString(c.err), c.msg);
    size_t close = c.msg.find(')');
    // A text with the message prefix loses everything up to the first closing parenthesis; errno
    // and crypto texts have no prefix and must come back unchanged.
    std::string english = c.msg.rfind("@&!*@*@(", 0) == 0 ? c.msg.substr(close + 1) : c.msg;
    EXPECT_EQ(AIOMgr_Err2String(c.err), english);
  }
}

// ---- The fake manager ----

class FakeAIOMgrTest : public AIOMgrRegistryTest {
 protected:
  // NULL means that there is nothing to close. Tests that close the handle themselves set it back,
  // so that TearDown does not close it twice.
  AIOHandle h_ = NULL;
  std::vector<uint8> block_ = std::vector<uint8>(4096, 0xAB);
  // Points into block_, so it must be declared after it, and block_ must not be resized while
  // requests use this entry.
  struct iovec entry_ = {block_.data(), block_.size()};

  // Called by the tests rather than from SetUp, so that they can set the fake's controls first.
  void Open() {
    ASSERT_TRUE(AIOMgr_AddMgr(&gFakeAIOMgr));
    ASSERT_EQ(AIOMgr_Open(&h_, path_.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                          AIO_OPEN_CREATE, "fake"),
              (AIOMgrError)AIOERR_SUCCESS);
  }
  void TearDown() override {
    // The handle must go before the base class frees the managers behind it.
    if (h_ != NULL) {
      AIOMgr_Close(h_);
    }
    AIOMgrRegistryTest::TearDown();
  }
  // Uses the offset as the request id, so a completion can be matched to its write. Without a
  // Completion no callback is passed, and the outcome is the return value.
  AIOMgrError Write(uint64 offset, Completion *c) {
    return AIOMgr_Queue(h_, &entry_, 1, OP_WRITE, offset, block_.size(), offset,
                        c != NULL ? Record : NULL, c);
  }
};

TEST_F(FakeAIOMgrTest, FailsTheChosenWriteWithTheChosenErrno) {
  for (int error : {EIO, ENOSPC}) {
    for (bool withCallback : {false, true}) {
      SCOPED_TRACE(testing::Message() << error << " callback " << withCallback);
      FakeAIOMgr_Reset();
      fakeAIOMgrControl.failWriteNumber = 3;
      fakeAIOMgrControl.failErrno = error;
      Open();
      // The third write fails, and the fourth shows that the fault does not persist.
      for (uint32 n = 1; n <= 4; n++) {
        Completion c;
        AIOMgrError err = Write(n * 4096, withCallback ? &c : NULL);
        // With a callback the return value says only that the request was accepted, and the real
        // outcome is in the completion.
        AIOMgrError outcome = withCallback ? c.err : err;
        if (withCallback) {
          EXPECT_EQ(err, (AIOMgrError)AIOERR_ASYNC);
          EXPECT_EQ(c.calls, 1);
          EXPECT_EQ(c.id, n * 4096);
        }
        EXPECT_EQ(outcome,
                  n == 3 ? AIOMgr_MakeErrorFromSystem(error) : (AIOMgrError)AIOERR_SUCCESS);
      }
      // The failed write is counted with the others.
      EXPECT_EQ(fakeAIOMgrControl.numWrites, 4u);
      AIOMgr_Close(h_);
      h_ = NULL;
      // Empties the registry so that the next Open adds a single fresh fake. The built-in managers
      // go too, but this test does not use them.
      AIOMgr_Cleanup();
    }
  }
}

TEST_F(FakeAIOMgrTest, TornWriteLeavesOnlyItsHead) {
  fakeAIOMgrControl.failWriteNumber = 1;
  fakeAIOMgrControl.tearBytes = 100;
  Open();
  Completion c;
  EXPECT_EQ(Write(0, &c), (AIOMgrError)AIOERR_ASYNC);
  EXPECT_EQ(c.err, AIOMgr_MakeErrorFromSystem(EIO));
  // A torn write reports the bytes that reached the file together with its error, and the file
  // size must agree.
  EXPECT_EQ(c.bytes, 100u);
  uint64 size = 0;
  EXPECT_EQ(AIOMgr_GetSize(h_, &size), (AIOMgrError)AIOERR_SUCCESS);
  EXPECT_EQ(size, 100u);
}

// The Nth request of each kind fails with the chosen errno: only that one,
// or, persistent, every one from it on; the others of the kind and the
// other kinds go through.
TEST_F(FakeAIOMgrTest, FailsTheNthRequestOfEachKindOnceOrFromThenOn) {
  std::vector<uint8> back(4096);
  struct iovec in = {back.data(), back.size()};
  // Issues the nth request of the given kind without a callback, so the injected error comes back
  // as the return value.
  auto outcome = [&](FakeAIOMgrOp op, uint32 n) -> AIOMgrError {
    switch (op) {
      case FAKE_AIO_WRITE:
        return Write(n * 4096, NULL);
      case FAKE_AIO_READ:
        return AIOMgr_Queue(h_, &in, 1, OP_READ, 0, back.size(), n, NULL, NULL);
      case FAKE_AIO_SYNC:
        return AIOMgr_Sync(h_);
      case FAKE_AIO_TRUNCATE:
        return AIOMgr_Truncate(h_, 8192);
    }
    // Not reached for the four kinds the loop below passes.
    return AIOERR_SUCCESS;
  };
  for (FakeAIOMgrOp op : {FAKE_AIO_WRITE, FAKE_AIO_READ, FAKE_AIO_SYNC, FAKE_AIO_TRUNCATE}) {
    for (int error : {EIO, ENOSPC}) {
      for (Bool persistent : {FALSE, TRUE}) {
        SCOPED_TRACE(testing::Message() << op << " " << error << " " << persistent);
        FakeAIOMgr_Reset();
        Open();
        ASSERT_EQ(Write(0, NULL), (AIOMgrError)AIOERR_SUCCESS);  // something to read
        // Requests are counted from this call on: the write just before it is not included, so n =
        // 1 still succeeds and n = 2 is the first to fail.
        FakeAIOMgr_FailNth(op, 2, error, persistent);
        for (uint32 n = 1; n <= 4; n++) {
          bool fails = n == 2 || (persistent && n > 2);
          EXPECT_EQ(outcome(op, n),
                    fails ? AIOMgr_MakeErrorFromSystem(error) : (AIOMgrError)AIOERR_SUCCESS)
              << n;
          // Writes in between show that a fault on one kind leaves another alone. They are left
          // out when writes are tested, because they would advance the count.
          if (op != FAKE_AIO_WRITE) {
            EXPECT_EQ(Write(0, NULL), (AIOMgrError)AIOERR_SUCCESS) << "writes go on";
          }
        }
        // A persistent fault hits n = 2, 3 and 4; a single one hits n = 2 only.
        EXPECT_EQ(fakeAIOMgrControl.numFaults, persistent ? 3u : 1u);
        AIOMgr_Close(h_);
        h_ = NULL;
        AIOMgr_Cleanup();
      }
    }
  }
}

// A torn write leaves whole sectors of its head; later failing writes of a
// persistent fault write nothing.
TEST_F(FakeAIOMgrTest, PersistentFaultTearsOnlyTheFirstWrite) {
  std::fill(block_.begin(), block_.end(), 0x77);
  FakeAIOMgr_FailNth(FAKE_AIO_WRITE, 1, ENOSPC, TRUE);
  fakeAIOMgrControl.tearBytes = 2 * 512;
  Open();
  EXPECT_EQ(Write(0, NULL), AIOMgr_MakeErrorFromSystem(ENOSPC));
  EXPECT_EQ(Write(4096, NULL), AIOMgr_MakeErrorFromSystem(ENOSPC));
  uint64 size = 0;
  EXPECT_EQ(AIOMgr_GetSize(h_, &size), (AIOMgrError)AIOERR_SUCCESS);
  // The first write left its two sectors, 2 * 512 bytes. Had the second put anything at offset
  // 4096, the file would be longer than that.
  EXPECT_EQ(size, 1024u);
}

TEST_F(FakeAIOMgrTest, LateCompletionsRunInWaitExactlyOnce) {
  fakeAIOMgrControl.completeLater = TRUE;
  Open();
  EXPECT_TRUE(AIOMgr_IsHandleAsync(h_));
  Completion c;
  EXPECT_EQ(Write(0, &c), (AIOMgrError)AIOERR_ASYNC);
  // The request has been accepted but its callback is held back until Wait.
  EXPECT_EQ(c.calls, 0);
  EXPECT_TRUE(AIOMgr_Wait(h_, NULL, NULL));
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(c.err, (AIOMgrError)AIOERR_SUCCESS);
  EXPECT_EQ(c.bytes, 4096u);
  // Wait returns TRUE when it completed something, so with nothing held it returns FALSE and runs
  // no callback again.
  EXPECT_FALSE(AIOMgr_Wait(h_, NULL, NULL));
  EXPECT_EQ(c.calls, 1);

  // Without a callback the request is synchronous even so.
  std::vector<uint8> back(4096);
  struct iovec in = {back.data(), back.size()};
  EXPECT_EQ(AIOMgr_Queue(h_, &in, 1, OP_READ, 0, back.size(), 9, NULL, NULL),
            (AIOMgrError)AIOERR_SUCCESS);
  EXPECT_EQ(back, block_);

  // What is held at close completes there.
  Completion last;
  EXPECT_EQ(Write(4096, &last), (AIOMgrError)AIOERR_ASYNC);
  AIOMgr_Close(h_);
  h_ = NULL;
  EXPECT_EQ(last.calls, 1);
  // The two writes with callbacks are counted; the read without one is not.
  EXPECT_EQ(fakeAIOMgrControl.numCompletions, 2u);
}

// A writer whose callbacks queue its next write on the same handle (data,
// then what points at it): `toQueue` more writes, each a block after the
// one before.
struct FollowingWriter {
  AIOHandle h;
  struct iovec *block;
  int toQueue;
  Completion done;  // every callback, the last one's outcome
};

// The id doubles as the block number: the callback for id 0 queues id 1 at offset 4096, and that
// one queues id 2 at 8192.
void QueueTheNextWrite(void *data, AIOMgrRequestId id, uint64 bytes, AIOMgrError err) {
  FollowingWriter *w = static_cast<FollowingWriter *>(data);
  AIOCompletion_Record(&w->done, id, bytes, err);
  if (w->toQueue > 0) {
    // Lowered before queueing, so a callback that ran inside AIOMgr_Queue would already see the
    // new count.
    w->toQueue--;
    uint64 size = w->block->iov_len;
    EXPECT_EQ(AIOMgr_Queue(w->h, w->block, 1, OP_WRITE, (id + 1) * size, size, id + 1,
                           QueueTheNextWrite, w),
              (AIOMgrError)AIOERR_ASYNC);
  }
}

// What callbacks run at close queue on the closing handle completes there
// too, each exactly once, and reaches the file.
TEST_F(FakeAIOMgrTest, WritesQueuedByCallbacksAtCloseStillComplete) {
  fakeAIOMgrControl.completeLater = TRUE;
  Open();
  // Lives on the stack, which is enough because the close below runs the last callback that uses
  // it.
  FollowingWriter w = {h_, &entry_, 2, {}};
  ASSERT_EQ(AIOMgr_Queue(h_, &entry_, 1, OP_WRITE, 0, block_.size(), 0, QueueTheNextWrite, &w),
            (AIOMgrError)AIOERR_ASYNC);
  // The first write's callback queues the second and that one the third, all during this call. The
  // handle must therefore stay usable until the last callback has returned.
  AIOMgr_Close(h_);
  h_ = NULL;
  EXPECT_EQ(w.done.calls, 3);
  EXPECT_EQ(w.done.id, 2u);
  EXPECT_EQ(w.done.err, (AIOMgrError)AIOERR_SUCCESS);
  EXPECT_EQ(fakeAIOMgrControl.numCompletions, 3u);
  // Three blocks of 4096 bytes, 12288 in all, so the late writes were carried out and not merely
  // reported.
  EXPECT_EQ(fakeAIOMgrControl.numBytesWritten, 3 * block_.size());
}

TEST_F(FakeAIOMgrTest, LateFailureArrivesInWait) {
  fakeAIOMgrControl.completeLater = TRUE;
  fakeAIOMgrControl.failWriteNumber = 1;
  fakeAIOMgrControl.failErrno = ENOSPC;
  Open();
  Completion c;
  // Even a write that is going to fail returns AIOERR_ASYNC; the error is seen only by the
  // callback.
  EXPECT_EQ(Write(0, &c), (AIOMgrError)AIOERR_ASYNC);
  EXPECT_EQ(c.calls, 0);
  EXPECT_TRUE(AIOMgr_Wait(h_, NULL, NULL));
  EXPECT_EQ(c.err, AIOMgr_MakeErrorFromSystem(ENOSPC));
}

}  // namespace
