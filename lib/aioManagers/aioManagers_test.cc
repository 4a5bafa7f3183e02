/*
 * Drives the two built-in managers through the AIOMgr calls on real files, devices, a FIFO and a
 * small tmpfs, and checks errors, reported byte counts, descriptor state and logged counters. The
 * fixture takes the manager's name as its parameter, holds one open handle and closes it before
 * the managers are cleaned up. Many transfers go through one helper that queues a single entry and
 * checks the callback protocol when a callback is given. Where the managers differ, expectations
 * branch on the name. Cases that change limits or users, or that stop the program, run in a child
 * process, and the final test replaces Unbuf's transfer function.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "aioManagersInt.h"
#include "aioMgr.h"
#include "aioMgrFake.h"
#include "hostFaults.h"
#include "logCapture.h"

namespace {

using testSupport::kChildCannotSetUp;
using testSupport::LogCapture;
using testSupport::ReservedRegion;
using testSupport::RunAsNobody;
using testSupport::RunWithFileSizeLimit;
using testSupport::TempDir;
using testSupport::TmpfsMount;

constexpr int kReadWrite = FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE;

using Completion = AIOCompletionRecord;
constexpr AIOMgrCompletionFn Record = AIOCompletion_Record;

// Queues one transfer; with `c` through the callback. The outcome is the
// callback's error when there is one.
AIOMgrError Transfer(AIOHandle h, AIOMgrOpType op, void *buf, uint64 n, uint64 offset,
                     Completion *c) {
  struct iovec entry = {buf, (size_t)n};
  // Raised just around the Queue call, so that the record can tell a callback made inside it from
  // a later one; callsInsideQueue is checked below.
  aioCompletionInQueue = TRUE;
  AIOMgrError err = AIOMgr_Queue(h, &entry, 1, op, offset, n, 42, c != NULL ? Record : NULL, c);
  aioCompletionInQueue = FALSE;
  if (c == NULL) {
    return err;
  }
  // With a callback, Queue's return value says only that the outcome went elsewhere, so the error
  // the callback received is returned in its place.
  EXPECT_EQ(err, (AIOMgrError)AIOERR_ASYNC);
  EXPECT_EQ(c->calls, 1) << "the callback runs exactly once, inside Queue";
  EXPECT_EQ(c->callsInsideQueue, 1);
  EXPECT_EQ(c->id, 42u);
  return c->err;
}

// Runs each case once without and once with a callback.
const bool kWithAndWithoutCallback[] = {false, true};

// The parameter is the manager name handed to AIOMgr_Open. Initialisation and cleanup surround
// each test, so counters start afresh.
class AIOManagerTest : public ::testing::TestWithParam<const char *> {
 protected:
  TempDir dir_;
  std::string path_ = dir_.File("disk");
  AIOHandle h_ = NULL;

  void SetUp() override { ASSERT_TRUE(AIOMgr_Init()); }
  void TearDown() override {
    // The handle refers to its manager's record, so it is closed before the managers go away.
    CloseHandle();
    AIOMgr_Cleanup();
  }
  const char *Name() const { return GetParam(); }
  bool IsUnbuf() const { return std::string(Name()) == "Unbuf"; }
  AIOMgrError Open(const std::string &path, int access, AIOOpenAction action) {
    // Tests that open repeatedly in a loop rely on this close; without it the previous handle
    // would be lost.
    CloseHandle();
    return AIOMgr_Open(&h_, path.c_str(), access, action, Name());
  }
  void CloseHandle() {
    if (h_ != NULL) {
      AIOMgr_Close(h_);
      // Reset so that TearDown can call this again after a test has closed the handle itself.
      h_ = NULL;
    }
  }
  const FileIODescriptor &Fd() const {
    // Both managers keep the descriptor first in their handle data.
    return static_cast<const SimpleAIOHandle *>(h_->hdr.clientData)->fd;
  }
};

INSTANTIATE_TEST_SUITE_P(BuiltIn, AIOManagerTest, ::testing::Values("Simple", "Unbuf"));

TEST_P(AIOManagerTest, TransfersCompleteInsideQueue) {
  ASSERT_EQ(Open(path_, kReadWrite, AIO_OPEN_CREATE), (AIOMgrError)AIOERR_SUCCESS);
  for (bool cb : kWithAndWithoutCallback) {
    SCOPED_TRACE(cb);
    std::vector<uint8> out(8192);
    for (size_t i = 0; i < out.size(); i++) {
      // The callback flag shifts the pattern: byte 1 is 13 in the first round and 14 in the
      // second. Data left by the first round therefore cannot satisfy the second round's read.
      out[i] = (uint8)(i * 13 + cb);
    }
    Completion w;
    EXPECT_EQ(Transfer(h_, OP_WRITE, out.data(), out.size(), 512, cb ? &w : NULL),
              (AIOMgrError)AIOERR_SUCCESS);
    if (cb) {
      EXPECT_EQ(w.bytes, out.size());
    }
    std::vector<uint8> in(out.size());
    Completion r;
    EXPECT_EQ(Transfer(h_, OP_READ, in.data(), in.size(), 512, cb ? &r : NULL),
              (AIOMgrError)AIOERR_SUCCESS);
    EXPECT_EQ(in, out);
  }
}

// Eight entries of 512 bytes make the 4096 bytes queued at 1 MiB.
TEST_P(AIOManagerTest, ManyEntriesInOneRequest) {
  ASSERT_EQ(Open(path_, kReadWrite, AIO_OPEN_CREATE), (AIOMgrError)AIOERR_SUCCESS);
  std::vector<std::vector<uint8>> bufs(8, std::vector<uint8>(512));
  std::vector<struct iovec> entries;
  for (size_t i = 0; i < bufs.size(); i++) {
    // Each buffer is filled with its own number, 1 to 8, so entries moved in the wrong order would
    // show.
    bufs[i].assign(512, (uint8)(i + 1));
    entries.push_back({bufs[i].data(), 512});
  }
  EXPECT_EQ(AIOMgr_Queue(h_, entries.data(), 8, OP_WRITE, 1 << 20, 4096, 1, NULL, NULL),
            (AIOMgrError)AIOERR_SUCCESS);
  for (auto &b : bufs) {
    // Clearing proves that the read refills the buffers. The length stays 512, so the storage the
    // entries point to is kept.
    b.assign(512, 0);
  }
  EXPECT_EQ(AIOMgr_Queue(h_, entries.data(), 8, OP_READ, 1 << 20, 4096, 2, NULL, NULL),
            (AIOMgrError)AIOERR_SUCCESS);
  for (size_t i = 0; i < bufs.size(); i++) {
    EXPECT_EQ(bufs[i], std::vector<uint8>(512, (uint8)(i + 1)));
  }
}

TEST_P(AIOManagerTest, ReadPastTheEndIsEndOfFileWithTheRequestedCount) {
  ASSERT_EQ(Open(path_, kReadWrite, AIO_OPEN_CREATE), (AIOMgrError)AIOERR_SUCCESS);
  std::vector<uint8> buf(4096);
  // Just 1000 bytes are stored, so the 4096-byte read below comes up short. That is an end-of-file
  // error, yet the callback is told 4096, because a failed transfer reports the whole request.
  ASSERT_EQ(Transfer(h_, OP_WRITE, buf.data(), 1000, 0, NULL), (AIOMgrError)AIOERR_SUCCESS);
  for (bool cb : kWithAndWithoutCallback) {
    SCOPED_TRACE(cb);
    Completion c;
    EXPECT_EQ(Transfer(h_, OP_READ, buf.data(), buf.size(), 0, cb ? &c : NULL),
              (AIOMgrError)AIOERR_READ_ERROR_EOF);
    if (cb) {
      EXPECT_EQ(c.bytes, buf.size());
    }
  }
}

TEST_P(AIOManagerTest, WritesToTheFullDeviceAreErrors) {
  // The full device answers every seek with offset 0: a request elsewhere
  // fails at its seek, which says nothing in errno, and is still an error.
  struct Case {
    // At offset 0 the seek's answer matches, so the write itself runs and fails with ENOSPC. At
    // 4096 the answer 0 does not match and errno is still 0, which becomes EIO.
    uint64 offset;
    AIOMgrError err;
    // Whether the callback is told the full 4096 bytes or 0. After a failed seek Simple reports 0
    // and Unbuf the whole request.
    bool reportsWholeRequest;
  } cases[] = {
      {0, AIOMgr_MakeErrorFromSystem(ENOSPC), true},
      {4096, AIOMgr_MakeErrorFromSystem(EIO), IsUnbuf()},
  };
  // A caller cannot make a device count as a positioned file.
  for (int access : {FILEIO_ACCESS_WRITE, FILEIO_ACCESS_WRITE | (int)kAIOMgrFdPositioned}) {
    ASSERT_EQ(Open("/dev/full", access, AIO_OPEN), (AIOMgrError)AIOERR_SUCCESS);
    std::vector<uint8> buf(4096, 1);
    for (const Case &k : cases) {
      for (bool cb : kWithAndWithoutCallback) {
        SCOPED_TRACE(testing::Message() << access << " " << k.offset << " callback " << cb);
        Completion c;
        EXPECT_EQ(Transfer(h_, OP_WRITE, buf.data(), buf.size(), k.offset, cb ? &c : NULL), k.err);
        if (cb) {
          EXPECT_EQ(c.bytes, k.reportsWholeRequest ? buf.size() : 0u);
        }
      }
    }
  }
}

TEST_P(AIOManagerTest, FileTransfersDoNotSeek) {
  ASSERT_EQ(Open(path_, kReadWrite, AIO_OPEN_CREATE), (AIOMgrError)AIOERR_SUCCESS);
  // Parks the file position at 7, a place that no transfer below would leave it. The last check
  // finds it unmoved only if the data went by positioned calls.
  ASSERT_EQ(lseek(Fd().posix, 7, SEEK_SET), 7);
  std::vector<uint8> out(4096, 9), in(4096);
  EXPECT_EQ(Transfer(h_, OP_WRITE, out.data(), out.size(), 8192, NULL),
            (AIOMgrError)AIOERR_SUCCESS);
  EXPECT_EQ(Transfer(h_, OP_READ, in.data(), in.size(), 8192, NULL), (AIOMgrError)AIOERR_SUCCESS);
  EXPECT_EQ(in, out);
  // Requests of several entries too.
  std::vector<uint8> a(512, 1), b(1536, 2), x(1024), y(1024);
  // The write is split 512 + 1536 and the read 1024 + 1024, so x must receive 512 ones followed by
  // 512 twos. Entry boundaries must not affect the 2048 bytes in the file.
  struct iovec w[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
  struct iovec r[2] = {{x.data(), x.size()}, {y.data(), y.size()}};
  EXPECT_EQ(AIOMgr_Queue(h_, w, 2, OP_WRITE, 16384, 2048, 0, NULL, NULL),
            (AIOMgrError)AIOERR_SUCCESS);
  EXPECT_EQ(AIOMgr_Queue(h_, r, 2, OP_READ, 16384, 2048, 0, NULL, NULL),
            (AIOMgrError)AIOERR_SUCCESS);
  std::vector<uint8> got(x), want(a);
  got.insert(got.end(), y.begin(), y.end());
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(lseek(Fd().posix, 0, SEEK_CUR), 7) << "the transfers went at their offset";
}

TEST_P(AIOManagerTest, ReadsBeyondTheLargestFileOffsetFailAsTheirSeek) {
  ASSERT_EQ(Open(path_, kReadWrite, AIO_OPEN_CREATE), (AIOMgrError)AIOERR_SUCCESS);
  // An offset the file system cannot seek to (some allow every offset).
  const uint64 offset = (uint64)INT64_MAX - 4095;
  errno = 0;
  // With 4096 bytes from here the request would end one past INT64_MAX, so it is not sent as a
  // positioned call and has to seek. This probe finds out whether the file system refuses that
  // seek.
  if (lseek(Fd().posix, (off_t)offset, SEEK_SET) == (off_t)offset) {
    GTEST_SKIP() << "the file system seeks to every offset";
  }
  // The probe's errno is the expected error, since file systems may differ in what they report.
  int seekError = errno;
  std::vector<uint8> buf(4096);
  for (bool cb : kWithAndWithoutCallback) {
    SCOPED_TRACE(cb);
    Completion c;
    EXPECT_EQ(Transfer(h_, OP_READ, buf.data(), buf.size(), offset, cb ? &c : NULL),
              AIOMgr_MakeErrorFromSystem(seekError));
    if (cb) {
      EXPECT_EQ(c.bytes, IsUnbuf() ? buf.size() : 0u);
    }
  }
}

TEST_P(AIOManagerTest, WritesBeyondAFullFileSystemAreErrors) {
  TmpfsMount fs("1m");
  if (!fs.mounted()) {
    GTEST_SKIP() << fs.whyNot();
  }
  // 2 MiB cannot fit in the 1 MiB file system. The seek back to offset 0 then succeeds, so ENOSPC
  // has to survive it to reach the caller.
  std::vector<uint8> buf(2 << 20, 7);
  for (bool cb : kWithAndWithoutCallback) {
    SCOPED_TRACE(cb);
    std::string path = fs.path() + "/disk";
    ASSERT_EQ(Open(path, kReadWrite, AIO_OPEN_CREATE_EMPTY), (AIOMgrError)AIOERR_SUCCESS);
    Completion c;
    EXPECT_EQ(Transfer(h_, OP_WRITE, buf.data(), buf.size(), 0, cb ? &c : NULL),
              AIOMgr_MakeErrorFromSystem(ENOSPC));
    // The space is released once both the descriptor and the name are gone, which gives the second
    // round an empty file system again.
    CloseHandle();
    unlink(path.c_str());
  }
}

TEST_P(AIOManagerTest, WritesAcrossTheFileSizeLimitAreErrors) {
  for (bool cb : kWithAndWithoutCallback) {
    SCOPED_TRACE(cb);
    // The child reports through its exit code: 100 for a failed open, 101 for a wrong callback,
    // 102 for a wrong kind of error, otherwise the errno. The 128 KiB write crosses the 64 KiB
    // limit.
    int code = RunWithFileSizeLimit(64 << 10, [&]() {
      if (Open(path_, kReadWrite, AIO_OPEN_CREATE_EMPTY) != AIOERR_SUCCESS) {
        return 100;
      }
      std::vector<uint8> buf(128 << 10, 3);
      Completion c;
      aioCompletionInQueue = TRUE;
      struct iovec entry = {buf.data(), buf.size()};
      AIOMgrError err =
          AIOMgr_Queue(h_, &entry, 1, OP_WRITE, 0, buf.size(), 42, cb ? Record : NULL, &c);
      aioCompletionInQueue = FALSE;
      if (cb) {
        if (err != AIOERR_ASYNC || c.calls != 1 || c.callsInsideQueue != 1) {
          return 101;
        }
        err = c.err;
      }
      if (AIOMgr_ErrorType(err) != AIOERR_SYSTEM) {
        return 102;
      }
      // The system error number sits above the low eight bits of the error, so the shift leaves
      // the errno that is compared with EFBIG.
      return (int)(err >> 8);
    });
    if (code == kChildCannotSetUp) {
      GTEST_SKIP() << "cannot set a file size limit";
    }
    EXPECT_EQ(code, EFBIG);
  }
}

TEST_P(AIOManagerTest, OpenWithoutPermissionIsTheFileIOError) {
  ASSERT_EQ(Open(path_, kReadWrite, AIO_OPEN_CREATE), (AIOMgrError)AIOERR_SUCCESS);
  CloseHandle();
  // Lets the other user pass through the directory, so that the refusal concerns the file and not
  // the path to it.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  int code = RunAsNobody([&]() {
    AIOHandle h = NULL;
    AIOMgrError err = AIOMgr_Open(&h, path_.c_str(), FILEIO_ACCESS_READ, AIO_OPEN, Name());
    // A failed open must leave the handle NULL; 100 and 101 tell this failure from a wrong error.
    if (h != NULL) {
      return 100;
    }
    return err == AIOMgr_MakeError(AIOERR_FILEIO, FILEIO_NO_PERMISSION) ? 0 : 101;
  });
  if (code == kChildCannotSetUp) {
    GTEST_SKIP() << "cannot switch to user " << testSupport::kNobodyId;
  }
  EXPECT_EQ(code, 0);
}

TEST_P(AIOManagerTest, MissingFileIsNotFound) {
  EXPECT_EQ(Open(dir_.File("missing"), FILEIO_ACCESS_READ, AIO_OPEN),
            AIOMgr_MakeError(AIOERR_FILEIO, FILEIO_FILE_NOT_FOUND));
  EXPECT_EQ(h_, nullptr);
}

// A FIFO waits in open(2) for its other end; the managers open without
// waiting, and the descriptors they hand out block again.
TEST_P(AIOManagerTest, OpeningAFifoDoesNotBlock) {
  std::string fifo = dir_.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const char *mgr = Name();
  int code = testSupport::RunInChild([&fifo, mgr]() {
    alarm(10);  // a blocked open ends the child instead of the test
    AIOHandle h = NULL;
    // Nobody has the other end open, so a blocking open for reading would wait here until the
    // alarm.
    if (AIOMgr_Open(&h, fifo.c_str(), FILEIO_ACCESS_READ, AIO_OPEN, mgr) != AIOERR_SUCCESS) {
      return 1;
    }
    const FileIODescriptor &fd = static_cast<const SimpleAIOHandle *>(h->hdr.clientData)->fd;
    // Exit code 2 means the descriptor was handed out still non-blocking, although the caller had
    // not asked for that.
    int blocking = (fcntl(fd.posix, F_GETFL) & O_NONBLOCK) == 0 ? 0 : 2;
    AIOMgr_Close(h);
    return blocking;
  });
  EXPECT_EQ(code, 0);
  // A regular file asked for without blocking keeps it.
  ASSERT_EQ(Open(path_, kReadWrite | FILEIO_ACCESS_NONBLOCK, AIO_OPEN_CREATE),
            (AIOMgrError)AIOERR_SUCCESS);
  EXPECT_NE(fcntl(Fd().posix, F_GETFL) & O_NONBLOCK, 0);
}

TEST_P(AIOManagerTest, SizeTruncateSyncAndQueries) {
  ASSERT_EQ(Open(path_, kReadWrite, AIO_OPEN_CREATE), (AIOMgrError)AIOERR_SUCCESS);
  // Starts at 1 so that the expected 0 must have been written by the call.
  uint64 size = 1;
  EXPECT_EQ(AIOMgr_GetSize(h_, &size), (AIOMgrError)AIOERR_SUCCESS);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(AIOMgr_Truncate(h_, 1 << 20), (AIOMgrError)AIOERR_SUCCESS);
  EXPECT_EQ(AIOMgr_GetSize(h_, &size), (AIOMgrError)AIOERR_SUCCESS);
  EXPECT_EQ(size, 1u << 20);
  // A size of 2^64 - 1 lies beyond what a signed file offset can hold, and must come back as an
  // error.
  EXPECT_EQ(AIOMgr_Truncate(h_, ~0ULL), AIOMgr_MakeErrorFromSystem(EFBIG));
  EXPECT_EQ(AIOMgr_Sync(h_), (AIOMgrError)AIOERR_SUCCESS);
  EXPECT_TRUE(AIOMgr_SupportsFileSize(h_, 1ULL << 40));
  EXPECT_FALSE(AIOMgr_IsHandleAsync(h_));
  EXPECT_FALSE(AIOMgr_Wait(h_, NULL, NULL));
  // Requests nest as a count, not a switch: two on and one off leave 1.
  AIOMgr_ForceSyncMode(h_, TRUE);
  AIOMgr_ForceSyncMode(h_, TRUE);
  AIOMgr_ForceSyncMode(h_, FALSE);
  // Reading through Simple's record works for Unbuf too, because both hold the descriptor, one
  // pointer and this counter in the same order.
  EXPECT_EQ(static_cast<const SimpleAIOHandle *>(h_->hdr.clientData)->numForceSyncRequests, 1);
}

TEST_P(AIOManagerTest, UnbufOpensWithTheUnbufferedBit) {
  ASSERT_EQ(Open(path_, kReadWrite, AIO_OPEN_CREATE), (AIOMgrError)AIOERR_SUCCESS);
  EXPECT_EQ((Fd().flags & FILEIO_ACCESS_UNBUFFERED) != 0, IsUnbuf());
  // The unbuffered bit is kept in the descriptor's flags alone; the host descriptor is opened
  // without O_DIRECT for both managers.
  EXPECT_EQ(fcntl(Fd().posix, F_GETFL) & O_DIRECT, 0);
}

TEST_P(AIOManagerTest, PosixIoctlsPackTheirResult) {
  ASSERT_EQ(Open(path_, kReadWrite | AIOMGR_OPEN_PRIVILEGED_IOCTL, AIO_OPEN_CREATE),
            (AIOMgrError)AIOERR_SUCCESS);
  int avail = -1;
  // The file is empty and the ioctl returns 0, so packing the result leaves plain AIOERR_SUCCESS.
  EXPECT_EQ(AIOMgr_SyncPosixIoctl(h_, FIONREAD, &avail), (AIOMgrError)AIOERR_SUCCESS);
  EXPECT_EQ(avail, 0);
  struct termios tio;
  // Terminal settings do not exist on a regular file, which gives a dependable ENOTTY for both the
  // direct and the callback form.
  EXPECT_EQ(AIOMgr_SyncPosixIoctl(h_, TCGETS, &tio), AIOMgr_MakeErrorFromSystem(ENOTTY));
  Completion c;
  EXPECT_EQ(AIOMgr_PosixIoctl(h_, TCGETS, &tio, 5, Record, &c), (AIOMgrError)AIOERR_ASYNC);
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(c.id, 5u);
  EXPECT_EQ(c.bytes, 0u);
  EXPECT_EQ(c.err, AIOMgr_MakeErrorFromSystem(ENOTTY));
  // The handle was opened for privileged ioctls, so the user is switched around each call. The
  // effective user must be root again afterwards, which presumes the test was started as root.
  EXPECT_EQ(geteuid(), 0u);
}

TEST_P(AIOManagerTest, CleanupLogsTheCounters) {
  ASSERT_EQ(Open(path_, kReadWrite, AIO_OPEN_CREATE), (AIOMgrError)AIOERR_SUCCESS);
  std::vector<uint8> buf(4096);
  ASSERT_EQ(Transfer(h_, OP_WRITE, buf.data(), 4096, 0, NULL), (AIOMgrError)AIOERR_SUCCESS);
  ASSERT_EQ(Transfer(h_, OP_WRITE, buf.data(), 4096, 0, NULL), (AIOMgrError)AIOERR_SUCCESS);
  ASSERT_EQ(Transfer(h_, OP_READ, buf.data(), 4096, 0, NULL), (AIOMgrError)AIOERR_SUCCESS);
  // A failed read counts too.
  ASSERT_EQ(Transfer(h_, OP_READ, buf.data(), 4096, 1 << 20, NULL),
            (AIOMgrError)AIOERR_READ_ERROR_EOF);
  (void)AIOMgr_SyncPosixIoctl(h_, FIONREAD, &buf[0]);
  // Closing also calls FileIO_StatsLog, so it happens before the capture to keep its output out of
  // the compared text.
  CloseHandle();
  LogCapture capture;
  // TearDown calls this a second time, so cleanup has to tolerate being repeated.
  AIOMgr_Cleanup();
  std::string prefix = IsUnbuf() ? "AIOMGR-U" : "AIOMGR-S";
  // Two writes of 4096 give bw=8192. The good read and the one past the end give r=2 and br=8192,
  // as requests are counted before they can fail.
  EXPECT_EQ(capture.logs(), prefix + " : stat o=1 r=2 w=2 i=1 br=8192 bw=8192\n");
}

TEST_P(AIOManagerTest, CleanupWithoutOpensLogsNothing) {
  LogCapture capture;
  AIOMgr_Cleanup();
  EXPECT_EQ(capture.logs(), "");
}

TEST_P(AIOManagerTest, LargestRequestPasses) {
  // Nearly 4 GiB of address space is reserved because the request needs a valid range of that
  // length; the null device discards what is written.
  ReservedRegion region(kAIOMgrMaxRequestBytes);
  if (region.get() == NULL) {
    GTEST_SKIP() << "cannot reserve address space";
  }
  ASSERT_EQ(Open("/dev/null", FILEIO_ACCESS_WRITE, AIO_OPEN), (AIOMgrError)AIOERR_SUCCESS);
  Completion c;
  EXPECT_EQ(Transfer(h_, OP_WRITE, region.get(), kAIOMgrMaxRequestBytes, 0, &c),
            (AIOMgrError)AIOERR_SUCCESS);
  EXPECT_EQ(c.bytes, kAIOMgrMaxRequestBytes);
}

using AIOManagerDeathTest = AIOManagerTest;

// The alias names the same fixture, but tests registered under it form their own suite and need
// their own instantiation. GoogleTest runs suites whose names end in DeathTest ahead of the
// others.
INSTANTIATE_TEST_SUITE_P(BuiltIn, AIOManagerDeathTest, ::testing::Values("Simple", "Unbuf"));

TEST_P(AIOManagerDeathTest, LargerRequestStops) {
  ASSERT_EQ(Open("/dev/null", FILEIO_ACCESS_WRITE, AIO_OPEN), (AIOMgrError)AIOERR_SUCCESS);
  // The first value is the smallest one refused. The second has its low 32 bits clear, so a count
  // cut to 32 bits would look like 0 and pass.
  const uint64 tooLarge[] = {kAIOMgrMaxRequestBytes + 1, 1ULL << 40};
  for (uint64 n : tooLarge) {
    struct iovec entry = {NULL, 0};
    // EXPECT_EXIT matches text from standard error, so the child first points standard output
    // there to have messages from either stream seen.
    EXPECT_EXIT((dup2(2, 1), (void)AIOMgr_Queue(h_, &entry, 1, OP_WRITE, 0, n, 1, NULL, NULL)),
                ::testing::ExitedWithCode(255), "NOT_IMPLEMENTED");
  }
}

TEST_P(AIOManagerDeathTest, WindowsIoctlSlotStops) {
  ASSERT_EQ(Open(path_, kReadWrite, AIO_OPEN_CREATE), (AIOMgrError)AIOERR_SUCCESS);
  // Called straight through the handle's interface table, to reach the manager's slot itself.
  EXPECT_EXIT((void)h_->hdr.iface->Win32Ioctl(h_, 0, NULL, 0, NULL, NULL),
              ::testing::ExitedWithCode(255), "");
}

TEST(SimpleAIOMgrDeathTest, UnbufferedOpenStops) {
  ASSERT_TRUE(AIOMgr_Init());
  TempDir dir;
  AIOHandle h = NULL;
  // The open happens in the child, so the parent's h stays NULL and there is nothing to close.
  EXPECT_EXIT(
      (void)AIOMgr_Open(&h, dir.File("x").c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_UNBUFFERED,
                        AIO_OPEN_CREATE, "Simple"),
      ::testing::ExitedWithCode(255), "");
  AIOMgr_Cleanup();
}

// ---- Unbuf's transfer hook ----

int hookCalls;

// Half the bytes together with EIO is an outcome the real transfer does not produce, so seeing 512
// of 1024 shows that the hook's own values were passed on.
AIOMgrError RefusingRWv(FileIODescriptor *, struct iovec *, uint32, AIOMgrOpType, uint64,
                        uint64 numBytes, uint64 *bytesProcessed) {
  hookCalls++;
  *bytesProcessed = numBytes / 2;
  return AIOMgr_MakeErrorFromSystem(EIO);
}

TEST(UnbufAIOMgrTest, TransfersGoThroughTheHookAndItsOutcomeReachesTheCaller) {
  ASSERT_TRUE(AIOMgr_Init());
  AIOMgr *mgr = AIOMgr_EnableMgr(TRUE, &gUnbufAIOMgr);
  ASSERT_NE(mgr, nullptr);
  UnbufAIO *unbuf = static_cast<UnbufAIO *>(mgr->hdr.clientData);
  EXPECT_EQ(unbuf->rwInterface, UnbufAIOMgrRWv);
  // Replaced in the manager's record before a handle is opened, so the transfers queued below go
  // through it.
  unbuf->rwInterface = RefusingRWv;

  TempDir dir;
  AIOHandle h = NULL;
  ASSERT_EQ(AIOMgr_Open(&h, dir.File("d").c_str(), kReadWrite, AIO_OPEN_CREATE, "Unbuf"),
            (AIOMgrError)AIOERR_SUCCESS);
  std::vector<uint8> buf(1024);
  for (bool cb : kWithAndWithoutCallback) {
    Completion c;
    EXPECT_EQ(Transfer(h, OP_WRITE, buf.data(), buf.size(), 0, cb ? &c : NULL),
              AIOMgr_MakeErrorFromSystem(EIO));
    if (cb) {
      EXPECT_EQ(c.bytes, 512u);
    }
  }
  // One call per round: a request must reach the hook once, and its failure must not cause a
  // retry.
  EXPECT_EQ(hookCalls, 2);
  AIOMgr_Close(h);
  AIOMgr_Cleanup();
}

}  // namespace
