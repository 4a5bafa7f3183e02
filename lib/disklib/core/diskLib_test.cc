/*
 * Tests the life of the library and its handles on a fake chain: counted initialization, opening,
 * closing, attaching and periodic work. The fixture has already initialized the library once and
 * opened handle_, so the expected counts start from there. Tests set the errors the fake chain
 * should return, make a call, and then look at the result, the handle list and the chain's own
 * counters. The final test needs no chain and checks how open flags become file access flags.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "dataCache.h"
#include "diskLibInt.h"
#include "diskLibTestChain.h"
#include "diskLibTestFixture.h"
#include "logCapture.h"
#include "panicTestUtil.h"

namespace {

const DiskLibError kInval = DISKLIBERR_INVAL;
const DiskLibError kNoInit = DISKLIBERR_NOINIT;

class DiskLibTest : public DiskLibFixture {};

TEST_F(DiskLibTest, InitCountsAndOnlyTheLastExitCloses) {
  // Raises the count from the fixture's 1 to 2, so the first exit below must leave the handle open
  // and the second must close it.
  ASSERT_TRUE(DiskLib_Init());
  DiskLib_Exit();
  EXPECT_EQ(diskLib.initCount, 1u);
  EXPECT_EQ(fakeChain.closes, 0);
  DiskLib_Exit();
  EXPECT_EQ(diskLib.initCount, 0u);
  testSupport::LogCapture capture;
  // With the count at 0, a further exit warns instead of counting below zero.
  DiskLib_Exit();
  EXPECT_TRUE(capture.Warned("DiskLib_Exit called on uninitialized DiskLib\n"));
}

TEST_F(DiskLibTest, InitRestoresTheOptionDefaults) {
  // A changed option must survive a nested initialization; the defaults return only when the count
  // rises from 0.
  diskLibMiscOptions.dataCacheMaxSize = 7;
  ASSERT_TRUE(DiskLib_Init());  // only counts
  EXPECT_EQ(diskLibMiscOptions.dataCacheMaxSize, 7u);
  DiskLib_Exit();
  // The second exit takes the count to 0, so the next initialization is a real one.
  DiskLib_Exit();
  diskLibMiscOptions.traceLevel = 3;
  ASSERT_TRUE(DiskLib_Init());
  EXPECT_EQ(diskLibMiscOptions.dataCacheMaxSize, 2048u);
  EXPECT_EQ(diskLibMiscOptions.traceLevel, 0);
}

// Takes the place of AIOMgr_Init, to make the start of the I/O managers fail.
Bool RefuseIOManagers(void) {
  return FALSE;
}

TEST_F(DiskLibTest, FailedInitLeavesTheLibraryUninitialized) {
  // The fixture's initialization has to be undone first, or DiskLib_Init would merely count and
  // not start the managers.
  DiskLib_Exit();
  diskLibStartIOManagers = RefuseIOManagers;
  EXPECT_FALSE(DiskLib_Init());
  EXPECT_EQ(diskLib.initCount, 0u);
  DiskHandle h = NULL;
  EXPECT_EQ(DiskLib_Open("disk.dsk", 0, NULL, &h), kNoInit);
  // The hook is global, so the real function goes back before the library starts again.
  diskLibStartIOManagers = AIOMgr_Init;
  // The next call starts over.
  EXPECT_TRUE(DiskLib_Init());
  EXPECT_EQ(diskLib.initCount, 1u);
}

TEST_F(DiskLibTest, ZeroBufferIsAlignedZeros) {
  ASSERT_NE(diskLibZeroBufferPtr, nullptr);
  // Callers may rely on a 4096-byte boundary; the first and last bytes stand for the whole
  // content.
  EXPECT_EQ((uintptr_t)diskLibZeroBufferPtr % 4096, 0u);
  EXPECT_EQ(diskLibZeroBufferPtr[0], 0);
  EXPECT_EQ(diskLibZeroBufferPtr[DISKLIB_ZERO_BUFFER_SIZE - 1], 0);
}

TEST_F(DiskLibTest, ExitClosesEveryOpenHandle) {
  // The second chain tells its size, so its handle gets a data cache.
  fakeChain.links = {{64, CREATETYPE_MONOLITHICFLAT, 0}};
  DiskHandle second = NULL;
  ASSERT_EQ(DiskLib_Open("second.dsk", 0, NULL, &second), 0u);
  // Without a cache on this handle, the test would not cover the release of cached pages.
  ASSERT_NE(second->dataCache, nullptr);
  // Each handle's pool holds a block and one has a cache holding a page:
  // the leak checker fails the test unless the exit releases them before
  // closing the chains.
  uint8 sector[512];
  ASSERT_EQ(DiskLib_Read(handle_, 0, 1, sector, NULL, NULL), 0u);
  // A page is kept when it is read a second time.
  ASSERT_EQ(DiskLib_Read(second, 0, 1, sector, NULL, NULL), 0u);
  ASSERT_EQ(DiskLib_Read(second, 0, 1, sector, NULL, NULL), 0u);
  // Confirms that a page is really held when the exit comes, so that the leak check has something
  // to find.
  ASSERT_EQ(second->dataCache->cacheList.pageCnt, 1u);
  // Applies to both closes. It is set after the opens and reads, which need a working chain.
  fakeChain.closeError = DiskLib_MakeError(DISKLIBERR_NOSPACE, 0);
  testSupport::LogCapture capture;
  DiskLib_Exit();
  EXPECT_EQ(fakeChain.closes, 2);  // a failing close does not stop the others
  EXPECT_TRUE(capture.Logged("DISKLIB-LIB   : Failed to close a disk: "));
  EXPECT_EQ(diskLib.handleList, nullptr);
}

// One set of arguments for DiskLib_Open. usedFlags may differ from flags, because opening without
// I/O also turns on buffering.
struct OpenCase {
  const char *what;
  const char *name;
  uint32 flags;
  DiskLibError want;
  uint32 usedFlags;  // as handed to the chain, when it gets there
};

TEST_F(DiskLibTest, OpenChecksItsArguments) {
  const OpenCase cases[] = {
      {"no name", NULL, 0, kInval, 0},
      {"read cache read-only", "d.dsk", DISKLIB_OPEN_READ_CACHE | DISKLIB_OPEN_READ_ONLY, kInval,
       0},
      {"read cache without I/O", "d.dsk", DISKLIB_OPEN_READ_CACHE | DISKLIB_OPEN_NO_IO, kInval, 0},
      {"no I/O adds buffered", "d.dsk", DISKLIB_OPEN_NO_IO, 0,
       DISKLIB_OPEN_NO_IO | DISKLIB_OPEN_BUFFERED},
      {"read cache", "d.dsk", DISKLIB_OPEN_READ_CACHE, 0, DISKLIB_OPEN_READ_CACHE},
  };
  for (const OpenCase &c : cases) {
    SCOPED_TRACE(c.what);
    // Starts as NULL in each row, so a refused open can be seen to leave it alone.
    DiskHandle h = NULL;
    EXPECT_EQ(DiskLib_Open(c.name, c.flags, NULL, &h), c.want);
    if (c.want == 0) {
      EXPECT_EQ(fakeChain.lastOpenFlags, c.usedFlags);
      // The handle must remember the flags as they were handed to the chain, not as the caller
      // gave them.
      EXPECT_EQ(h->diskOpenFlags, c.usedFlags);
      EXPECT_EQ(DiskLib_Close(h), 0u);
    } else {
      EXPECT_EQ(h, nullptr);
    }
  }
  // With no place to store the handle, the call must fail instead of opening a disk nobody could
  // close.
  EXPECT_EQ(DiskLib_Open("d.dsk", 0, NULL, NULL), kInval);
}

TEST_F(DiskLibTest, OpenWithoutIOLogsNothingOnSuccess) {
  testSupport::LogCapture capture;
  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open("d.dsk", DISKLIB_OPEN_NO_IO, NULL, &h), 0u);
  // The whole log is compared, so any line at all fails the test.
  EXPECT_EQ(capture.logs(), "");
  EXPECT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(DiskLibTest, ChainOpenFailureIsReturnedAndLogged) {
  testSupport::LogCapture capture;
  fakeChain.openError = DiskLib_MakeError(DISKLIBERR_FILENOTFOUND, 0);
  DiskHandle h = NULL;
  EXPECT_EQ(DiskLib_Open("gone.dsk", 0, NULL, &h), (DiskLibError)DISKLIBERR_FILENOTFOUND);
  EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(capture.Logged("DISKLIB-LIB   : Failed to open 'gone.dsk' with flags 0 "
                             "(The system cannot find the file specified).\n"));
}

TEST_F(DiskLibTest, OpenedDiskIsListedWithoutADataCache) {
  // The default options ask for a cache, which is refused for the fake
  // chain's disk of no size.
  EXPECT_EQ(diskLib.handleList, handle_);
  EXPECT_EQ(handle_->dataCache, nullptr);
  // The way back from a chain to the handle that owns it.
  EXPECT_EQ(handle_->hdr->clientData, (void *)handle_);
}

TEST_F(DiskLibTest, CloseChecksTheHandle) {
  // Memory for a single int, too small for a handle: the library has to refuse the pointer without
  // using it as one.
  int bogus = 0;
  EXPECT_EQ(DiskLib_Close(reinterpret_cast<DiskHandle>(&bogus)), kInval);
  EXPECT_EQ(DiskLib_Wait(reinterpret_cast<DiskHandle>(&bogus)), kInval);
  EXPECT_EQ(DiskLib_Close(handle_), 0u);
  EXPECT_EQ(fakeChain.closes, 1);
  EXPECT_EQ(diskLib.handleList, nullptr);
  DiskLib_Exit();
  // handle_ is closed by now, yet the answer is NOINIT and not INVAL: the library's state is
  // tested before the handle.
  EXPECT_EQ(DiskLib_Close(handle_), kNoInit);
}

TEST_F(DiskLibTest, FailingChainCloseIsReturned) {
  fakeChain.closeError = DiskLib_MakeError(DISKLIBERR_NOSPACE, 0);
  EXPECT_EQ(DiskLib_Close(handle_), (DiskLibError)DISKLIBERR_NOSPACE);
  // The handle leaves the list even though the chain reported an error, so a caller must not close
  // it a second time.
  EXPECT_EQ(diskLib.handleList, nullptr);
}

TEST_F(DiskLibTest, AttachLeavesTheChildStandingForBoth) {
  DiskHandle child = NULL;
  ASSERT_EQ(DiskLib_Open("child.dsk", 0, NULL, &child), 0u);
  EXPECT_EQ(DiskLib_Attach(handle_, child), 0u);
  // The parent's handle is off the list and the child is the sole entry, so from here on only the
  // child may be used or closed.
  EXPECT_EQ(diskLib.handleList, child);
  EXPECT_EQ(child->next, nullptr);
  // Zero sectors succeed before the chain or the buffer is touched; the buffer only has to be
  // non-NULL, as a NULL one is refused earlier.
  EXPECT_EQ(DiskLib_Read(child, 0, 0, (uint8 *)"", NULL, NULL), 0u);
}

TEST_F(DiskLibTest, FailedAttachPutsTheParentBack) {
  DiskHandle child = NULL;
  ASSERT_EQ(DiskLib_Open("child.dsk", 0, NULL, &child), 0u);
  fakeChain.attachError = DiskLib_MakeError(DISKLIBERR_CID_MISMATCH, 0);
  testSupport::LogCapture capture;
  EXPECT_EQ(DiskLib_Attach(handle_, child), (DiskLibError)DISKLIBERR_CID_MISMATCH);
  // After a failure both handles are listed again, and the caller still has to close each of them.
  EXPECT_TRUE(DiskLibHandleIsValid(handle_));
  EXPECT_TRUE(DiskLibHandleIsValid(child));
  EXPECT_TRUE(capture.Logged(": Chain->attach failed.\n"));
  int bogus = 0;
  EXPECT_EQ(DiskLib_Attach(reinterpret_cast<DiskHandle>(&bogus), child), kInval);
}

TEST_F(DiskLibTest, PeriodicRunsEveryHandle) {
  DiskHandle second = NULL;
  ASSERT_EQ(DiskLib_Open("second.dsk", 0, NULL, &second), 0u);
  DiskLib_Periodic();
  // One call for the fixture's handle and one for the second.
  EXPECT_EQ(fakeChain.periodics, 2);
}

TEST_F(DiskLibTest, RemovingAnUnlistedHandlePanics) {
  int bogus = 0;
  // Removal expects a listed handle; a missing one is treated as a broken invariant and panics
  // instead of returning an error.
  EXPECT_PANIC(DiskLibRemoveDiskHandle(reinterpret_cast<DiskLibHandleInt *>(&bogus)),
               "NOT_REACHED .*diskLib.cc");
}

// Write access is given unless the open is read-only. The lock flag counts only while the
// diskLocking option is on: with it off, DISKLIB_OPEN_LOCK alone yields plain write access.
TEST(DiskLibFlagsTest, FlagsToAioFlags) {
  const struct {
    uint32 openFlags;
    Bool diskLocking;
    int want;
  } cases[] = {
      {0, TRUE, FILEIO_ACCESS_WRITE},
      {DISKLIB_OPEN_READ_ONLY, TRUE, 0},
      {DISKLIB_OPEN_SYNC, TRUE, FILEIO_ACCESS_WRITE | FILEIO_ACCESS_SYNC},
      {DISKLIB_OPEN_LOCK | DISKLIB_OPEN_READ_ONLY, TRUE, FILEIO_ACCESS_LOCKED},
      {DISKLIB_OPEN_LOCK, FALSE, FILEIO_ACCESS_WRITE},
  };
  // There is no fixture to reset the global options here, so they are saved and put back by hand.
  // The loop uses EXPECT, which goes on after a failure and so reaches the restore.
  DiskLibMiscOptions saved = diskLibMiscOptions;
  for (const auto &c : cases) {
    diskLibMiscOptions.diskLocking = c.diskLocking;
    EXPECT_EQ(DiskLibFlagsToAioFlags(c.openFlags), c.want) << c.openFlags;
  }
  diskLibMiscOptions = saved;
}

}  // namespace
