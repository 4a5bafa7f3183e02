/*
 * Checks reads and writes at the current offset and at given positions, singly and by vector, down
 * to how many host calls they take. The fixture swaps the host call table for wrappers that count
 * calls and draw steps from a script, so a test can have the host move fewer bytes, move none or
 * fail with a chosen errno. The wrappers then call the real host through kFileIOHostOps, so
 * contents are compared on a real file. Options, table and script pointer are process globals, and
 * tests that change them rely on the defaults being put back. The last tests use no script and
 * meet real limits: huge requests, a full device, a small file system and a file size limit.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "fileIO.h"
#include "fileIOInt.h"
#include "hostFaults.h"
#include "logCapture.h"

namespace {

using testSupport::kChildCannotSetUp;
using testSupport::LogCapture;
using testSupport::ReservedRegion;
using testSupport::RunWithFileSizeLimit;
using testSupport::TempDir;
using testSupport::TmpfsMount;

// The first TRUE marks the options as already initialized, so FileIO_OptionalSafeInitialize leaves
// them alone. The second switches coalescing on; 5 and 16384 are the count and size thresholds.
constexpr FilePosixOptions kDefaultOptions = {TRUE, TRUE, 5, 16384};

// A pattern byte for position i of a file.
uint8 Pattern(size_t i) {
  // The i / 251 term keeps the pattern from repeating every 256 bytes: position 0 gives 0, while
  // 256 gives 1792 + 1, which is 1 as a byte. Data landing 256 bytes off is therefore noticed.
  return (uint8)(i * 7 + i / 251);
}

// `from` is a file position, so a slice can be compared without building the whole file:
// PatternBytes(256, 3840) is what a file filled from 0 holds at 3840 to 4095.
std::vector<uint8> PatternBytes(size_t n, size_t from = 0) {
  std::vector<uint8> v(n);
  for (size_t i = 0; i < n; i++) {
    v[i] = Pattern(from + i);
  }
  return v;
}

// `count` buffers of `size` bytes each, and entries describing them.
struct Buffers {
  std::vector<std::vector<uint8>> bufs;
  // These point into the storage of bufs, so the inner vectors must not be resized or replaced
  // once the entries exist. Moving a Buffers keeps the pointers good; a copy's entries would still
  // point at the original.
  std::vector<struct iovec> entries;

  Buffers(int count, size_t size, uint8 fill = 0) : bufs(count, std::vector<uint8>(size, fill)) {
    for (auto &b : bufs) {
      entries.push_back({b.data(), b.size()});
    }
  }
  // Buffers holding the pattern from file position `from` on.
  static Buffers WithPattern(int count, size_t size, size_t from = 0) {
    Buffers b(count, size);
    for (int i = 0; i < count; i++) {
      std::vector<uint8> pattern = PatternBytes(size, from + i * size);
      // Copies into the buffer that is already there. Moving the new vector in would replace the
      // storage that entries[i] points at.
      std::copy(pattern.begin(), pattern.end(), b.bufs[i].begin());
    }
    return b;
  }
  std::vector<uint8> Flat() const {
    std::vector<uint8> all;
    for (auto &b : bufs) {
      all.insert(all.end(), b.begin(), b.end());
    }
    return all;
  }
  // Takes the size of the first buffer for all of them, which holds because the constructor gives
  // them one size. With no buffers the answer is 0 and bufs[0] is not touched.
  size_t Total() const { return bufs.size() * (bufs.empty() ? 0 : bufs[0].size()); }
  int Count() const { return (int)entries.size(); }
};

std::vector<uint8> ReadWholeFile(const std::string &path) {
  std::vector<uint8> out;
  // Reads through the host directly rather than the replaced table, so checking contents neither
  // counts as a call nor uses up a scripted step. A file that cannot be opened gives the same
  // empty vector as an empty file.
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    return out;
  }
  uint8 buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    out.insert(out.end(), buf, buf + n);
  }
  close(fd);
  return out;
}

// Host calls that tests replace; counts and scripts them.
struct HostScript {
  int pwriteCalls = 0;  // pwrite and pwritev
  int preadCalls = 0;   // pread and preadv
  int writevCalls = 0;
  int readvCalls = 0;
  int writeCalls = 0;
  // The entry count of each writev as it was asked for. This is what tells a coalesced write, with
  // one entry, from one that passes its entries on.
  std::vector<int> writevIovcnts;
  // Results to give instead of calling the host, in order: a value >= 0
  // moves at most that many bytes; below 0 fails with its negation.
  std::vector<ssize_t> script;
  // Index of the next step. All wrappers draw on the one list, so steps go out in the order of the
  // calls, whatever their kind.
  size_t next = 0;
};

// The wrappers are plain functions in a table and cannot carry state, so they find the running
// test's script here. Tests reset host_ by assignment, which keeps its address and so keeps this
// pointer good.
HostScript *script;

// The scripted step, or SSIZE_MAX when the host should act.
ssize_t NextStep() {
  if (script->next < script->script.size()) {
    return script->script[script->next++];
  }
  // Works as a step without a limit: the smaller of the request and SSIZE_MAX is the request
  // itself, so the wrappers need no separate branch for an exhausted script.
  return SSIZE_MAX;
}

ssize_t ScriptedWrite(int fd, const void *buf, size_t n) {
  script->writeCalls++;
  ssize_t step = NextStep();
  if (step < 0) {
    // Fails the way the host does, with -1 and errno. The script holds the negated errno, so
    // -ENOSPC in the list becomes ENOSPC here.
    errno = (int)-step;
    return -1;
  }
  return kFileIOHostOps.write(fd, buf, std::min(n, (size_t)step));
}

ssize_t ScriptedPwrite(int fd, const void *buf, size_t n, off_t off) {
  script->pwriteCalls++;
  ssize_t step = NextStep();
  if (step < 0) {
    errno = (int)-step;
    return -1;
  }
  // A step of 0 answers 0 without calling the host, which plays a host that makes no progress.
  return step == 0 ? 0 : kFileIOHostOps.pwrite(fd, buf, std::min(n, (size_t)step), off);
}

ssize_t ScriptedPread(int fd, void *buf, size_t n, off_t off) {
  script->preadCalls++;
  ssize_t step = NextStep();
  if (step < 0) {
    errno = (int)-step;
    return -1;
  }
  // A step of 0 would ask the host for 0 bytes and return 0, which a reader takes for the end of
  // the file.
  return kFileIOHostOps.pread(fd, buf, std::min(n, (size_t)step), off);
}

// The first `bytes` bytes of the entries.
std::vector<struct iovec> Trimmed(const struct iovec *iov, int cnt, size_t bytes) {
  std::vector<struct iovec> trimmed;
  for (int i = 0; i < cnt && bytes > 0; i++) {
    // Three entries of 1024 cut to 1500 bytes become two, of 1024 and 476; the third is dropped
    // because nothing is left for it. Only the descriptions are copied: the data stays in place
    // and the caller's entries keep their lengths.
    size_t len = std::min(iov[i].iov_len, bytes);
    trimmed.push_back({iov[i].iov_base, len});
    bytes -= len;
  }
  return trimmed;
}

// Runs the vector call with at most `step` bytes by trimming the entries.
ssize_t TrimmedV(ssize_t (*call)(int, const struct iovec *, int), int fd, const struct iovec *iov,
                 int cnt, ssize_t step) {
  // Trimming to 0 bytes would leave an empty list, so no progress is answered here without a host
  // call.
  if (step == 0) {
    return 0;
  }
  std::vector<struct iovec> trimmed = Trimmed(iov, cnt, (size_t)step);
  return call(fd, trimmed.data(), (int)trimmed.size());
}

// A positioned vector call, counted in `calls`, that takes the next
// scripted step: it fails, or moves at most that many bytes.
ssize_t ScriptedPV(int *calls, ssize_t (*call)(int, const struct iovec *, int, off_t), int fd,
                   const struct iovec *iov, int cnt, off_t off) {
  (*calls)++;
  // The call has been counted by now, so a scripted failure shows up in the counter like a call
  // that moved data.
  ssize_t step = NextStep();
  if (step < 0) {
    errno = (int)-step;
    return -1;
  }
  if (step == 0) {
    return 0;
  }
  std::vector<struct iovec> trimmed = Trimmed(iov, cnt, (size_t)step);
  return call(fd, trimmed.data(), (int)trimmed.size(), off);
}

ssize_t ScriptedPwritev(int fd, const struct iovec *iov, int cnt, off_t off) {
  // Shares its counter with the plain pwrite wrapper, so tests can demand a single host call
  // without fixing whether a one-entry request goes out as pwrite or pwritev.
  return ScriptedPV(&script->pwriteCalls, kFileIOHostOps.pwritev, fd, iov, cnt, off);
}

ssize_t ScriptedPreadv(int fd, const struct iovec *iov, int cnt, off_t off) {
  return ScriptedPV(&script->preadCalls, kFileIOHostOps.preadv, fd, iov, cnt, off);
}

ssize_t ScriptedWritev(int fd, const struct iovec *iov, int cnt) {
  script->writevCalls++;
  // Recorded before trimming, so it shows the count the file layer passed and not what was left
  // after the script shortened the call.
  script->writevIovcnts.push_back(cnt);
  ssize_t step = NextStep();
  if (step < 0) {
    errno = (int)-step;
    return -1;
  }
  return TrimmedV(kFileIOHostOps.writev, fd, iov, cnt, step);
}

ssize_t ScriptedReadv(int fd, const struct iovec *iov, int cnt) {
  script->readvCalls++;
  ssize_t step = NextStep();
  if (step < 0) {
    errno = (int)-step;
    return -1;
  }
  return TrimmedV(kFileIOHostOps.readv, fd, iov, cnt, step);
}

// Gives each test a fresh, empty file open for reading and writing, with the scripted table in
// place and an empty script. Until a test sets host_.script, the wrappers only count and pass on.
class FileIOTransferTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Built from dir_, so it has to be declared after it: members are initialized in order of
  // declaration.
  std::string path_ = dir_.File("data");
  FileIODescriptor fd_;
  HostScript host_;

  void SetUp() override {
    filePosixOptions = kDefaultOptions;
    script = &host_;
    // The entries follow the field order of the table. Plain read and fallocate stay with the
    // host, so they are neither counted nor scripted.
    fileIOHostOps = {kFileIOHostOps.read, ScriptedWrite,   ScriptedReadv,
                     ScriptedWritev,      ScriptedPread,   ScriptedPwrite,
                     ScriptedPreadv,      ScriptedPwritev, kFileIOHostOps.fallocate};
    ASSERT_EQ(FileIO_Open(&fd_, path_.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                          FILEIO_OPEN_CREATE_EMPTY),
              FILEIO_SUCCESS);
  }
  void TearDown() override {
    // TearDown also runs when the open in SetUp failed, and then there is nothing to close, but
    // the globals below still have to be put back.
    if (FileIO_IsValid(&fd_)) {
      FileIO_Close(&fd_);
    }
    fileIOHostOps = kFileIOHostOps;
    filePosixOptions = kDefaultOptions;
  }
  void Fill(size_t n) {
    std::vector<uint8> data = PatternBytes(n);
    ASSERT_EQ(FileIO_Pwrite(&fd_, data.data(), n, 0), FILEIO_SUCCESS);
    // Clears the counters and the script so that the write above does not show in a test's
    // numbers. A script therefore has to be set after Fill. The write is positioned, so the
    // current offset does not move either.
    host_ = HostScript();
  }
  // Moving by 0 from the current position reports the offset without changing it.
  int64 Offset() { return FileIO_Seek(&fd_, 0, FILEIO_SEEK_CURRENT); }
};

// ---- Coalescing decision ----

TEST(FileIOCoalesceTest, ThresholdsDecideWhichVectorsGoThroughOneBuffer) {
  // The cases pin both edges: the count must be above its threshold and the entry size below its
  // own. So 6 entries of 16383 are joined, while 5 of 512 or 6 of 16384 are not. Forcing passes
  // over the switch and both thresholds, but still needs at least two entries.
  struct Case {
    const char *what;
    FilePosixOptions options;
    int count;
    size_t size;
    Bool force;
    Bool coalesced;
  } cases[] = {
      {"3 small entries are not above the count", kDefaultOptions, 3, 512, FALSE, FALSE},
      {"5 small entries are not above the count", kDefaultOptions, 5, 512, FALSE, FALSE},
      {"6 small entries are", kDefaultOptions, 6, 512, FALSE, TRUE},
      {"6 entries of the size threshold are not small", kDefaultOptions, 6, 16384, FALSE, FALSE},
      {"6 entries just below the size threshold are small", kDefaultOptions, 6, 16383, FALSE, TRUE},
      {"switched off", {TRUE, FALSE, 5, 16384}, 6, 512, FALSE, FALSE},
      {"other thresholds", {TRUE, TRUE, 1, 1024}, 2, 1000, FALSE, TRUE},
      {"a negative size threshold never coalesces", {TRUE, TRUE, 1, -5}, 8, 1, FALSE, FALSE},
      {"one entry never", kDefaultOptions, 1, 512, TRUE, FALSE},
      {"no entries never", kDefaultOptions, 0, 512, TRUE, FALSE},
      {"forced: 2 large entries", kDefaultOptions, 2, 1 << 20, TRUE, TRUE},
      {"forced even when switched off", {TRUE, FALSE, 5, 16384}, 3, 512, TRUE, TRUE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    filePosixOptions = c.options;
    Buffers in = Buffers::WithPattern(c.count, c.size);
    struct iovec out = {NULL, 0};
    // The first TRUE says that this is a write, so the entries' bytes have to be in the joined
    // buffer on return. For a read they are filled in later by FileIODecoalesce.
    Bool did = FileIOCoalesce(in.entries.data(), c.count, in.Total(), TRUE, c.force, &out);
    EXPECT_EQ(did, c.coalesced);
    if (did) {
      ASSERT_EQ(out.iov_len, in.Total());
      EXPECT_EQ(memcmp(out.iov_base, in.Flat().data(), in.Total()), 0);
      FileIODecoalesce(&out, in.entries.data(), c.count, in.Total(), TRUE);
    }
  }
  // These tests have no fixture to restore the options, so each one does it by hand.
  filePosixOptions = kDefaultOptions;
}

TEST(FileIOCoalesceTest, RequestsOfTwoGiBOrMoreAreNotCopied) {
  filePosixOptions = kDefaultOptions;
  // Two entries of 1 GiB make exactly 2 GiB, the first size refused. The force flag is set, so the
  // thresholds cannot be the reason, and the NULL bases show that the refusal comes before any
  // copying.
  struct iovec in[2] = {{NULL, 1ULL << 30}, {NULL, 1ULL << 30}};
  struct iovec out;
  EXPECT_FALSE(FileIOCoalesce(in, 2, 2ULL << 30, TRUE, TRUE, &out));
}

TEST(FileIOCoalesceTest, UndoingAReadScattersOnlyTheBytesTransferred) {
  filePosixOptions = kDefaultOptions;
  Buffers in(6, 4, 0xEE);
  struct iovec out;
  ASSERT_TRUE(FileIOCoalesce(in.entries.data(), 6, 24, FALSE, FALSE, &out));
  // Plays the part of the host's read, filling the joined buffer. Only 10 of the 24 bytes are then
  // reported as transferred: two entries of 4 and half of the third take 0x11, and the other 14
  // bytes must keep 0xEE.
  memset(out.iov_base, 0x11, 24);
  FileIODecoalesce(&out, in.entries.data(), 6, 10, FALSE);
  std::vector<uint8> flat = in.Flat();
  EXPECT_EQ(std::vector<uint8>(flat.begin(), flat.begin() + 10), std::vector<uint8>(10, 0x11));
  EXPECT_EQ(std::vector<uint8>(flat.begin() + 10, flat.end()), std::vector<uint8>(14, 0xEE));
}

TEST(FileIOCoalesceTest, OptionsAreReadOnceWithTheirDefaults) {
  filePosixOptions = FilePosixOptions{};
  FileIO_OptionalSafeInitialize();
  EXPECT_TRUE(filePosixOptions.initialized);
  EXPECT_TRUE(filePosixOptions.enabled);
  EXPECT_EQ(filePosixOptions.countThreshold, 5);
  EXPECT_EQ(filePosixOptions.sizeThreshold, 16384);
  // A value that is not the default: if the second call loaded the options again, the 9 would turn
  // back into 5.
  filePosixOptions.countThreshold = 9;
  FileIO_OptionalSafeInitialize();
  EXPECT_EQ(filePosixOptions.countThreshold, 9);
  filePosixOptions = kDefaultOptions;
}

// ---- Vectored transfers at the current offset ----

TEST_F(FileIOTransferTest, WritevAndReadvMoveEveryEntryAndAdvanceTheOffset) {
  struct Case {
    int count;
    size_t size;
    int hostCalls;  // one host call whether coalesced or not
  } cases[] = {{1, 4096, 1}, {3, 512, 1}, {6, 512, 1}, {6, 16384, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " x " << c.size);
    // Each case needs an empty file. Without this the 1536 bytes of the second case would be
    // followed by 2560 left over from the 4096 of the first, and the comparison of the whole file
    // would fail.
    ASSERT_TRUE(FileIO_Truncate(&fd_, 0));
    ASSERT_EQ(FileIO_Seek(&fd_, 0, FILEIO_SEEK_BEGIN), 0);
    host_ = HostScript();
    Buffers out = Buffers::WithPattern(c.count, c.size);
    // Starts at a wrong value, so a call that does not set the count is noticed.
    size_t actual = 1;
    EXPECT_EQ(FileIO_Writev(&fd_, out.entries.data(), c.count, out.Total(), &actual),
              FILEIO_SUCCESS);
    EXPECT_EQ(actual, out.Total());
    EXPECT_EQ(host_.writevCalls, c.hostCalls);
    EXPECT_EQ(Offset(), (int64)out.Total());
    EXPECT_EQ(ReadWholeFile(path_), out.Flat());

    ASSERT_EQ(FileIO_Seek(&fd_, 0, FILEIO_SEEK_BEGIN), 0);
    Buffers in(c.count, c.size);
    EXPECT_EQ(FileIO_Readv(&fd_, in.entries.data(), c.count, in.Total(), &actual), FILEIO_SUCCESS);
    EXPECT_EQ(actual, in.Total());
    EXPECT_EQ(in.Flat(), out.Flat());
    EXPECT_EQ(host_.readvCalls, c.hostCalls);
  }
}

TEST_F(FileIOTransferTest, CoalescedWritevHandsTheHostOneEntry) {
  Buffers small = Buffers::WithPattern(6, 512);
  EXPECT_EQ(FileIO_Writev(&fd_, small.entries.data(), 6, small.Total(), NULL), FILEIO_SUCCESS);
  Buffers large = Buffers::WithPattern(6, 16384);
  EXPECT_EQ(FileIO_Writev(&fd_, large.entries.data(), 6, large.Total(), NULL), FILEIO_SUCCESS);
  // Six entries of 512 are above the count and below the size threshold, so they arrive as one;
  // six of 16384 are not small and arrive as six.
  EXPECT_EQ(host_.writevIovcnts, (std::vector<int>{1, 6}));
}

TEST_F(FileIOTransferTest, ShortReadvIsEndOfFileWithTheShortCount) {
  Fill(1000);
  // Three entries go to the host as they are and six go through one buffer. Both ask for more than
  // the 1000 bytes there are, so the joined buffer has to be scattered as 512 bytes to the first
  // entry and 488 to the second.
  for (int count : {3, 6}) {
    SCOPED_TRACE(count);
    ASSERT_EQ(FileIO_Seek(&fd_, 0, FILEIO_SEEK_BEGIN), 0);
    Buffers in(count, 512);
    size_t actual = 0;
    EXPECT_EQ(FileIO_Readv(&fd_, in.entries.data(), count, in.Total(), &actual),
              FILEIO_READ_ERROR_EOF);
    EXPECT_EQ(actual, 1000u);
    std::vector<uint8> flat = in.Flat();
    EXPECT_EQ(std::vector<uint8>(flat.begin(), flat.begin() + 1000), PatternBytes(1000));
  }
}

TEST_F(FileIOTransferTest, ShortWritevContinuesWithTheRest) {
  // Of 3072 bytes the first call moves 100 and the second 1, so both continuations start inside
  // the first entry. The 2971 left fit in the third step, which makes three calls.
  host_.script = {100, 1, 3000};
  Buffers out = Buffers::WithPattern(3, 1024);
  size_t actual = 0;
  EXPECT_EQ(FileIO_Writev(&fd_, out.entries.data(), 3, out.Total(), &actual), FILEIO_SUCCESS);
  EXPECT_EQ(actual, 3072u);
  EXPECT_EQ(host_.writevCalls, 3);
  EXPECT_EQ(ReadWholeFile(path_), out.Flat());
}

TEST_F(FileIOTransferTest, ShortReadvContinuesUntilEndOfFile) {
  Fill(3072);
  // The two steps bring 2010 bytes, ending 986 bytes into the second entry. The script is then
  // used up and the host delivers the other 1062.
  host_.script = {10, 2000};
  Buffers in(3, 1024);
  size_t actual = 0;
  EXPECT_EQ(FileIO_Readv(&fd_, in.entries.data(), 3, in.Total(), &actual), FILEIO_SUCCESS);
  EXPECT_EQ(actual, 3072u);
  EXPECT_EQ(in.Flat(), PatternBytes(3072));
}

TEST_F(FileIOTransferTest, WritevFaultsAreErrorsWithTheFailingCallsErrno) {
  // Each request is 2048 bytes, so a step of 1000 leaves a rest to continue with. The count
  // reports what was moved before the failure. In the last case both EINTR steps are tried again,
  // and the 0 then ends the transfer after four calls.
  struct Case {
    const char *what;
    std::vector<ssize_t> script;
    int writevCalls;
    size_t actual;
    int error;
  } cases[] = {
      {"first call fails", {-ENOSPC}, 1, 0, ENOSPC},
      {"continuation fails with ENOSPC", {1000, -ENOSPC}, 2, 1000, ENOSPC},
      {"continuation fails with EFBIG", {1000, -EFBIG}, 2, 1000, EFBIG},
      {"no progress is EIO, not a retry", {1000, 0}, 2, 1000, EIO},
      {"interrupted calls are retried", {-EINTR, 1000, -EINTR, 0}, 4, 1000, EIO},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    host_ = HostScript();
    host_.script = c.script;
    ASSERT_EQ(FileIO_Seek(&fd_, 0, FILEIO_SEEK_BEGIN), 0);
    Buffers out = Buffers::WithPattern(2, 1024);
    size_t actual = 77;
    errno = 0;
    // A vectored write gives the generic result even for ENOSPC and EFBIG, so errno is the only
    // place where the cause can be read.
    EXPECT_EQ(FileIO_Writev(&fd_, out.entries.data(), 2, out.Total(), &actual), FILEIO_ERROR);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(actual, c.actual);
    EXPECT_EQ(host_.writevCalls, c.writevCalls);
  }
}

TEST_F(FileIOTransferTest, VectoredRequestsTheEntriesCannotHoldAreRefused) {
  Buffers out(2, 100);
  size_t actual = 9;
  // Two entries of 100 hold 200 bytes, so 201 is the smallest request they cannot hold.
  EXPECT_EQ(FileIO_Writev(&fd_, out.entries.data(), 2, 201, &actual), FILEIO_ERROR);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(actual, 0u);
  // No entries are refused even when no bytes are asked for.
  EXPECT_EQ(FileIO_Readv(&fd_, out.entries.data(), 0, 0, &actual), FILEIO_ERROR);
  EXPECT_EQ(actual, 0u);
  EXPECT_EQ(FileIO_Pwritev(&fd_, out.entries.data(), 2, 0, 201), FILEIO_ERROR);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(FileIO_Preadv(&fd_, NULL, 1, 0, 10), FILEIO_ERROR);
  // The refusals come before any host call, so nothing has been moved and the offset is where it
  // was.
  EXPECT_EQ(host_.writevCalls + host_.readvCalls + host_.pwriteCalls + host_.preadCalls, 0);
}

TEST_F(FileIOTransferTest, MoreEntriesThanTheHostTakesAreSplitNotRefused) {
  // One and a half times the host's limit, so two calls are needed and the second is not full.
  // With an IOV_MAX of 1024 that is 1536 entries, split into 1024 and 512.
  constexpr int kCount = IOV_MAX + IOV_MAX / 2;
  // Entries of 64 bytes would otherwise be joined into one buffer, and the host would not see
  // their number at all.
  filePosixOptions.enabled = FALSE;
  Buffers out = Buffers::WithPattern(kCount, 64);
  size_t actual = 0;
  EXPECT_EQ(FileIO_Writev(&fd_, out.entries.data(), kCount, out.Total(), &actual), FILEIO_SUCCESS);
  EXPECT_EQ(actual, out.Total());
  EXPECT_EQ(host_.writevIovcnts, (std::vector<int>{IOV_MAX, kCount - IOV_MAX}));
  EXPECT_EQ(ReadWholeFile(path_), out.Flat());

  ASSERT_EQ(FileIO_Seek(&fd_, 0, FILEIO_SEEK_BEGIN), 0);
  Buffers in(kCount, 64);
  EXPECT_EQ(FileIO_Readv(&fd_, in.entries.data(), kCount, in.Total(), &actual), FILEIO_SUCCESS);
  EXPECT_EQ(in.Flat(), out.Flat());
  EXPECT_EQ(host_.readvCalls, 2);
}

// ---- Positioned transfers ----

TEST_F(FileIOTransferTest, PositionedTransfersLeaveTheOffsetAndMakeOneHostCall) {
  // An offset that none of the transfers below would leave behind, so any movement of it shows.
  ASSERT_EQ(FileIO_Seek(&fd_, 5, FILEIO_SEEK_BEGIN), 5);
  for (int count : {1, 2, 3, 8}) {
    SCOPED_TRACE(count);
    host_ = HostScript();
    Buffers out = Buffers::WithPattern(count, 700, 4096);
    EXPECT_EQ(FileIO_Pwritev(&fd_, out.entries.data(), count, 4096, out.Total()), FILEIO_SUCCESS);
    EXPECT_EQ(host_.pwriteCalls, 1);
    Buffers in(count, 700);
    EXPECT_EQ(FileIO_Preadv(&fd_, in.entries.data(), count, 4096, in.Total()), FILEIO_SUCCESS);
    EXPECT_EQ(host_.preadCalls, 1);
    EXPECT_EQ(in.Flat(), out.Flat());
    EXPECT_EQ(Offset(), 5);
  }
}

// Entries may hold more than the request: only the request's bytes move,
// whether the entries go to the host as they are or trimmed.
TEST_F(FileIOTransferTest, RequestsShorterThanTheirEntriesMoveOnlyTheirBytes) {
  filePosixOptions.enabled = FALSE;
  for (int count : {1, 3}) {
    // For three entries the totals are 2100, which fills them, and 1800, which ends 400 bytes into
    // the third. For one entry they are 700 and 400.
    for (size_t total : {(size_t)count * 700, (size_t)count * 700 - 300}) {
      SCOPED_TRACE(testing::Message() << count << " entries, " << total << " bytes");
      for (Bool positioned : {TRUE, FALSE}) {
        ASSERT_TRUE(FileIO_Truncate(&fd_, 0));
        ASSERT_EQ(FileIO_Seek(&fd_, 0, FILEIO_SEEK_BEGIN), 0);
        Buffers out = Buffers::WithPattern(count, 700);
        EXPECT_EQ(positioned ? FileIO_Pwritev(&fd_, out.entries.data(), count, 0, total)
                             : FileIO_Writev(&fd_, out.entries.data(), count, total, NULL),
                  FILEIO_SUCCESS);
        std::vector<uint8> want = out.Flat();
        want.resize(total);
        EXPECT_EQ(ReadWholeFile(path_), want);

        // Puts the full length back in the file, so a short request stops because of its total and
        // not because the file ended.
        Fill(count * 700);
        ASSERT_EQ(FileIO_Seek(&fd_, 0, FILEIO_SEEK_BEGIN), 0);
        Buffers in(count, 700, 0xEE);
        EXPECT_EQ(positioned ? FileIO_Preadv(&fd_, in.entries.data(), count, 0, total)
                             : FileIO_Readv(&fd_, in.entries.data(), count, total, NULL),
                  FILEIO_SUCCESS);
        std::vector<uint8> got = in.Flat();
        want = PatternBytes(total);
        // Past the request the buffers must still hold their fill, which shows that the read did
        // not run on to the end of the entries.
        want.resize(count * 700, 0xEE);
        EXPECT_EQ(got, want);
      }
    }
  }
  filePosixOptions = kDefaultOptions;
}

TEST_F(FileIOTransferTest, PositionedReadAtOrPastTheEnd) {
  Fill(4096);
  std::vector<uint8> buf(1024);
  // The file has 4096 bytes, so 1024 from 3584 would end at 4608, and only 512 of them exist. A
  // read of 0 bytes succeeds even far past the end, as nothing is missing from it.
  struct Case {
    const char *what;
    uint64 offset;
    size_t len;
    FileIOResult result;
  } cases[] = {
      {"ends exactly at the end", 3072, 1024, FILEIO_SUCCESS},
      {"crosses the end", 3584, 1024, FILEIO_READ_ERROR_EOF},
      {"starts at the end", 4096, 1024, FILEIO_READ_ERROR_EOF},
      {"starts past the end", 1 << 20, 1024, FILEIO_READ_ERROR_EOF},
      {"nothing to read", 1 << 20, 0, FILEIO_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FileIO_Pread(&fd_, buf.data(), c.len, c.offset), c.result);
  }
  // Coalesced reads scatter what they got before the end.
  Buffers in(4, 256, 0xEE);
  EXPECT_EQ(FileIO_Preadv(&fd_, in.entries.data(), 4, 3840, in.Total()), FILEIO_READ_ERROR_EOF);
  std::vector<uint8> flat = in.Flat();
  // From 3840 the file has 256 bytes left, exactly the first entry.
  EXPECT_EQ(std::vector<uint8>(flat.begin(), flat.begin() + 256), PatternBytes(256, 3840));
}

TEST_F(FileIOTransferTest, PositionedShortTransfersContinueAndLogOnce) {
  LogCapture capture;
  // The 1000 bytes go out as 100, 200 and the remaining 700, hence three calls.
  host_.script = {100, 200};
  std::vector<uint8> out = PatternBytes(1000);
  EXPECT_EQ(FileIO_Pwrite(&fd_, out.data(), out.size(), 0), FILEIO_SUCCESS);
  EXPECT_EQ(host_.pwriteCalls, 3);
  EXPECT_EQ(ReadWholeFile(path_), out);

  host_ = HostScript();
  // EINTR and EAGAIN are both tried again. The third call gets 10 bytes and the fourth the other
  // 990.
  host_.script = {-EINTR, -EAGAIN, 10};
  std::vector<uint8> in(1000);
  EXPECT_EQ(FileIO_Pread(&fd_, in.data(), in.size(), 0), FILEIO_SUCCESS);
  EXPECT_EQ(in, out);
  EXPECT_EQ(host_.preadCalls, 4);

  // The retry and short-transfer lines appear once per process at most;
  // earlier tests in this program may have logged them already.
  const std::string &logs = capture.logs();
  for (const char *line : {"FILE: FileIO_Pwritev wrote ", "FILEIO: pread got ",
                           "FILE: FileIO_Preadv got EINTR.  Retrying\n"}) {
    size_t first = logs.find(line);
    // Looks for a second copy after the first. A line that was not logged here passes too, because
    // the search from 0 finds nothing again.
    EXPECT_EQ(logs.find(line, first == std::string::npos ? 0 : first + 1), std::string::npos)
        << line;
  }
  EXPECT_EQ(logs.find("EAGAIN"), std::string::npos);
}

TEST_F(FileIOTransferTest, PositionedWriteFaultsAreErrorsWithTheFailingCallsErrno) {
  // Positioned writes report no byte count, so errno and the number of calls are what shows where
  // they stopped. The requests are 1536 bytes, so a step of 300 needs a continuation.
  struct Case {
    const char *what;
    std::vector<ssize_t> script;
    int pwriteCalls;
    int error;
  } cases[] = {
      {"first call fails", {-ENOSPC}, 1, ENOSPC},
      {"continuation fails with ENOSPC", {300, -ENOSPC}, 2, ENOSPC},
      {"continuation fails with EFBIG", {300, -EFBIG}, 2, EFBIG},
      {"no progress is EIO, not a retry", {300, 0}, 2, EIO},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    host_ = HostScript();
    host_.script = c.script;
    Buffers out = Buffers::WithPattern(3, 512);
    errno = 0;
    EXPECT_EQ(FileIO_Pwritev(&fd_, out.entries.data(), 3, 0, out.Total()), FILEIO_ERROR);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(host_.pwriteCalls, c.pwriteCalls);
  }
}

TEST_F(FileIOTransferTest, PositionedReadErrorKeepsErrno) {
  // The file is empty, so a retry would reach the host and end as FILEIO_READ_ERROR_EOF. The
  // generic error shows that EIO is final.
  host_.script = {-EIO};
  std::vector<uint8> in(10);
  errno = 0;
  EXPECT_EQ(FileIO_Pread(&fd_, in.data(), in.size(), 0), FILEIO_ERROR);
  EXPECT_EQ(errno, EIO);
}

TEST_F(FileIOTransferTest, PositionedOffsetsBeyondTheHostRangeAreRefused) {
  uint8 b = 0;
  EXPECT_EQ(FileIO_Pwrite(&fd_, &b, 1, ~0ULL), FILEIO_ERROR);
  EXPECT_EQ(errno, EINVAL);
  // INT64_MAX is itself a valid offset, but one byte further the end of the request is out of
  // range.
  EXPECT_EQ(FileIO_Pread(&fd_, &b, 1, (uint64)INT64_MAX), FILEIO_ERROR);
  EXPECT_EQ(host_.pwriteCalls + host_.preadCalls, 0);
}

// ---- Whole-buffer transfers at the current offset ----

TEST_F(FileIOTransferTest, ReadAndWriteWholeBuffers) {
  std::vector<uint8> out = PatternBytes(10000);
  // Only the first call is limited: 3000 bytes, then the other 7000, which makes two calls.
  host_.script = {3000};
  size_t actual = 0;
  EXPECT_EQ(FileIO_Write(&fd_, out.data(), out.size(), &actual), FILEIO_SUCCESS);
  EXPECT_EQ(actual, out.size());
  EXPECT_EQ(host_.writeCalls, 2);
  EXPECT_EQ(FileIO_Write(&fd_, out.data(), 0, &actual), FILEIO_SUCCESS);
  EXPECT_EQ(actual, 0u);

  ASSERT_EQ(FileIO_Seek(&fd_, 0, FILEIO_SEEK_BEGIN), 0);
  std::vector<uint8> in(12000);
  EXPECT_EQ(FileIO_Read(&fd_, in.data(), in.size(), &actual), FILEIO_READ_ERROR_EOF);
  EXPECT_EQ(actual, 10000u);
  in.resize(actual);
  EXPECT_EQ(in, out);
}

TEST_F(FileIOTransferTest, WriteErrorsHaveTheirResults) {
  // Unlike the vectored and positioned writers, FileIO_Write gives EFBIG, ENOSPC and EDQUOT
  // results of their own. The last case retries after EINTR, moves 10 bytes and then turns a host
  // answer of 0 into EIO.
  struct Case {
    std::vector<ssize_t> script;
    FileIOResult result;
    int error;
    size_t actual;
  } cases[] = {
      {{-EFBIG}, FILEIO_WRITE_ERROR_FBIG, EFBIG, 0},
      {{10, -ENOSPC}, FILEIO_WRITE_ERROR_NOSPC, ENOSPC, 10},
      {{-EDQUOT}, FILEIO_WRITE_ERROR_DQUOT, EDQUOT, 0},
      {{-EIO}, FILEIO_ERROR, EIO, 0},
      {{-EINTR, 10, 0}, FILEIO_ERROR, EIO, 10},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.error);
    host_ = HostScript();
    host_.script = c.script;
    // A new capture for each case: the last two both log the number of EIO, and a shared one would
    // let the earlier line satisfy the later check.
    LogCapture capture;
    std::vector<uint8> out(100);
    size_t actual = 77;
    EXPECT_EQ(FileIO_Write(&fd_, out.data(), out.size(), &actual), c.result);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(actual, c.actual);
    EXPECT_TRUE(capture.Logged("FILE: FileIO_Write failed " + std::to_string(c.error) + ".\n"));
  }
}

TEST_F(FileIOTransferTest, ReadErrorIsGenericError) {
  // Plain read has no scripted wrapper, so a real failure is made by reading from a descriptor
  // opened only for writing, which the host answers with EBADF.
  FileIODescriptor wo;
  ASSERT_EQ(FileIO_Open(&wo, path_.c_str(), FILEIO_ACCESS_WRITE, FILEIO_OPEN), FILEIO_SUCCESS);
  uint8 b;
  size_t actual = 5;
  EXPECT_EQ(FileIO_Read(&wo, &b, 1, &actual), FILEIO_ERROR);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(actual, 0u);
  FileIO_Close(&wo);
}

// ---- Transfers of 2 GiB or more are split, not stopped ----

class FileIOBigTransferTest : public ::testing::Test {
 protected:
  // 4096 bytes over 2 GiB. Linux moves at most 0x7ffff000 bytes in one call, so even a single
  // buffer of this size takes more than one.
  static constexpr size_t kBig = (size_t{1} << 31) + 4096;
  ReservedRegion region_{2 * kBig};
  TempDir dir_;

  void SetUp() override {
    if (region_.get() == NULL) {
      GTEST_SKIP() << "cannot reserve address space";
    }
  }
};

TEST_F(FileIOBigTransferTest, WritesToTheNullDeviceMoveEveryByte) {
  FileIODescriptor fd;
  ASSERT_EQ(FileIO_Open(&fd, "/dev/null", FILEIO_ACCESS_WRITE, FILEIO_OPEN), FILEIO_SUCCESS);
  size_t actual = 0;
  EXPECT_EQ(FileIO_Write(&fd, region_.get(), kBig, &actual), FILEIO_SUCCESS);
  EXPECT_EQ(actual, kBig);
  // Together 4294975488 bytes, which is more than 32 bits can count, so a total kept in a narrower
  // type would come out wrong.
  struct iovec two[2] = {{region_.get(), kBig}, {region_.get() + kBig, kBig}};
  EXPECT_EQ(FileIO_Writev(&fd, two, 2, 2 * kBig, &actual), FILEIO_SUCCESS);
  EXPECT_EQ(actual, 2 * kBig);
  EXPECT_EQ(FileIO_Pwritev(&fd, two, 2, 0, 2 * kBig), FILEIO_SUCCESS);
  EXPECT_EQ(FileIO_Pwrite(&fd, region_.get(), kBig, 0), FILEIO_SUCCESS);
  FileIO_Close(&fd);
}

TEST_F(FileIOBigTransferTest, ReadsOfASmallFileStopAtItsEnd) {
  std::string path = dir_.File("small");
  FileIODescriptor fd;
  ASSERT_EQ(
      FileIO_Open(&fd, path.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE, FILEIO_OPEN_CREATE),
      FILEIO_SUCCESS);
  // A positioned write, so the offset is still 0 and the read below starts at the first byte.
  ASSERT_EQ(FileIO_Pwrite(&fd, "0123456789", 10, 0), FILEIO_SUCCESS);
  size_t actual = 0;
  EXPECT_EQ(FileIO_Read(&fd, region_.get(), kBig, &actual), FILEIO_READ_ERROR_EOF);
  EXPECT_EQ(actual, 10u);
  ASSERT_EQ(FileIO_Seek(&fd, 0, FILEIO_SEEK_BEGIN), 0);
  struct iovec two[2] = {{region_.get(), kBig}, {region_.get() + kBig, kBig}};
  EXPECT_EQ(FileIO_Readv(&fd, two, 2, 2 * kBig, &actual), FILEIO_READ_ERROR_EOF);
  EXPECT_EQ(actual, 10u);
  EXPECT_EQ(FileIO_Preadv(&fd, two, 2, 0, 2 * kBig), FILEIO_READ_ERROR_EOF);
  EXPECT_EQ(memcmp(region_.get(), "0123456789", 10), 0);
  FileIO_Close(&fd);
}

// ---- Real full devices, file systems and file size limits ----

enum class Writer { kWrite, kWritev, kPwrite, kPwritev };

struct WriterCase {
  Writer writer;
  const char *name;
};

// The tests below run once for each writer; the name labels the failures and also serves as the
// file name.
const WriterCase kWriters[] = {
    {Writer::kWrite, "FileIO_Write"},
    {Writer::kWritev, "FileIO_Writev"},
    {Writer::kPwrite, "FileIO_Pwrite"},
    {Writer::kPwritev, "FileIO_Pwritev"},
};

// Writes `n` pattern bytes at offset 0 (the current offset for the
// unpositioned writers); the result, errno in *error.
FileIOResult WriteWith(Writer w, FileIODescriptor *fd, size_t n, int *error) {
  // The bytes are split over eight buffers, so n has to be a multiple of 8 or the rest is left
  // out. 4096 becomes 8 times 512.
  Buffers out = Buffers::WithPattern(8, n / 8);
  std::vector<uint8> flat = out.Flat();
  FileIOResult res = FILEIO_ERROR;
  // Cleared so that the value handed back comes from the writer and not from an earlier call.
  errno = 0;
  switch (w) {
    case Writer::kWrite:
      res = FileIO_Write(fd, flat.data(), flat.size(), NULL);
      break;
    case Writer::kWritev:
      res = FileIO_Writev(fd, out.entries.data(), 8, out.Total(), NULL);
      break;
    case Writer::kPwrite:
      res = FileIO_Pwrite(fd, flat.data(), flat.size(), 0);
      break;
    case Writer::kPwritev:
      res = FileIO_Pwritev(fd, out.entries.data(), 8, 0, out.Total());
      break;
  }
  *error = errno;
  return res;
}

// The result the writer gives for a host error.
FileIOResult ExpectedFor(Writer w, int error) {
  // Only FileIO_Write tells host errors apart. Any error other than ENOSPC is taken for EFBIG
  // below, so this serves just those two.
  if (w != Writer::kWrite) {
    return FILEIO_ERROR;
  }
  return error == ENOSPC ? FILEIO_WRITE_ERROR_NOSPC : FILEIO_WRITE_ERROR_FBIG;
}

TEST(FileIOFullDeviceTest, WritesToTheFullDeviceFail) {
  for (const WriterCase &wc : kWriters) {
    SCOPED_TRACE(wc.name);
    FileIODescriptor fd;
    // Linux answers every write to /dev/full with ENOSPC, so no disk has to be filled.
    ASSERT_EQ(FileIO_Open(&fd, "/dev/full", FILEIO_ACCESS_WRITE, FILEIO_OPEN), FILEIO_SUCCESS);
    int error = 0;
    EXPECT_EQ(WriteWith(wc.writer, &fd, 4096, &error), ExpectedFor(wc.writer, ENOSPC));
    EXPECT_EQ(error, ENOSPC);
    FileIO_Close(&fd);
  }
}

TEST(FileIOFullDeviceTest, WritesBeyondAFullFileSystemFail) {
  TmpfsMount fs("1m");
  if (!fs.mounted()) {
    GTEST_SKIP() << fs.whyNot();
  }
  for (const WriterCase &wc : kWriters) {
    SCOPED_TRACE(wc.name);
    std::string path = fs.path() + "/" + wc.name;
    FileIODescriptor fd;
    ASSERT_EQ(FileIO_Open(&fd, path.c_str(), FILEIO_ACCESS_WRITE, FILEIO_OPEN_CREATE),
              FILEIO_SUCCESS);
    int error = 0;
    // 2 MiB cannot fit into a file system of 1 MiB, so the write runs out of room whichever writer
    // is used.
    EXPECT_EQ(WriteWith(wc.writer, &fd, 2 << 20, &error), ExpectedFor(wc.writer, ENOSPC));
    EXPECT_EQ(error, ENOSPC);
    FileIO_Close(&fd);
    // Gives the space back to the next writer, which would otherwise start on a file system that
    // is already full.
    unlink(path.c_str());
  }
}

TEST(FileIOFullDeviceTest, WritesAcrossTheFileSizeLimitFail) {
  TempDir dir;
  for (const WriterCase &wc : kWriters) {
    SCOPED_TRACE(wc.name);
    std::string path = dir.File(wc.name);
    // The lambda reports through its return value: 100 for a failed open, 101 for a wrong result,
    // otherwise the errno, which should be EFBIG. The 128 KiB request crosses the 64 KiB limit
    // halfway, so the first half goes in and the continuation fails.
    int code = RunWithFileSizeLimit(64 << 10, [&]() {
      FileIODescriptor fd;
      if (FileIO_Open(&fd, path.c_str(), FILEIO_ACCESS_WRITE, FILEIO_OPEN_CREATE) !=
          FILEIO_SUCCESS) {
        return 100;
      }
      int error = 0;
      FileIOResult res = WriteWith(wc.writer, &fd, 128 << 10, &error);
      FileIO_Close(&fd);
      if (res != ExpectedFor(wc.writer, EFBIG)) {
        return 101;
      }
      return error;
    });
    if (code == kChildCannotSetUp) {
      GTEST_SKIP() << "cannot set a file size limit";
    }
    EXPECT_EQ(code, EFBIG);
    // The part below the limit was written.
    EXPECT_EQ(ReadWholeFile(path).size(), 64u << 10);
  }
}

}  // namespace
