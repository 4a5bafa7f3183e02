// The hole map of regular files, checked against files made with holes and
// data at known places.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "flatHoles.h"
#include "hostFaults.h"

namespace {

using testSupport::TempDir;

constexpr uint64 kKiB = 1024;
constexpr uint64 kFileSize = 1024 * kKiB;

// A file of kFileSize bytes, holes but for data (0x5A) at [64 KiB, 128 KiB)
// and [512 KiB, 516 KiB), and zeros written over [256 KiB, 260 KiB) (data
// too: the file system stores them); open read-only in `fd`.
class FlatHolesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("holes.vd");
    int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t)kFileSize), 0);
    WriteAt(fd, 64 * kKiB, std::string(64 * kKiB, 0x5A));
    WriteAt(fd, 512 * kKiB, std::string(4 * kKiB, 0x5A));
    WriteAt(fd, 256 * kKiB, std::string(4 * kKiB, '\0'));
    ASSERT_EQ(fsync(fd), 0);
    ASSERT_EQ(close(fd), 0);
    fd_ = open(path_.c_str(), O_RDONLY);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  static void WriteAt(int fd, uint64 at, const std::string &bytes) {
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), (off_t)at), (ssize_t)bytes.size());
  }
  // Whether this file system keeps holes of 4 KiB blocks (else the map is
  // one run of data, which the tests accept).
  bool KeepsHoles() const {
    off_t data = lseek(fd_, 0, SEEK_DATA);
    return data == (off_t)(64 * kKiB) && lseek(fd_, (off_t)(64 * kKiB), SEEK_HOLE) == 128 * kKiB;
  }

  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

struct Span {
  uint64 offset;
  uint64 length;
  bool hole;
  bool operator==(const Span &o) const {
    return offset == o.offset && length == o.length && hole == o.hole;
  }
};

std::vector<Span> Of(const std::vector<FileRun> &runs) {
  std::vector<Span> out;
  for (const FileRun &r : runs) {
    out.push_back({r.offset, r.length, r.hole != FALSE});
  }
  return out;
}

void PrintTo(const Span &r, std::ostream *os) {
  *os << (r.hole ? "hole " : "data ") << r.offset << "+" << r.length;
}

TEST_F(FlatHolesTest, RunsFollowTheFileSystemsMapWithinTheRange) {
  if (!KeepsHoles()) {
    GTEST_SKIP() << "the file system of " << path_ << " keeps no holes of 4 KiB";
  }
  const struct Case {
    const char *what;
    uint64 start, end, align;
    std::vector<Span> runs;
  } cases[] = {
      {"whole file",
       0,
       kFileSize,
       512,
       {{0, 64 * kKiB, true},
        {64 * kKiB, 64 * kKiB, false},
        {128 * kKiB, 128 * kKiB, true},
        {256 * kKiB, 4 * kKiB, false},
        {260 * kKiB, 252 * kKiB, true},
        {512 * kKiB, 4 * kKiB, false},
        {516 * kKiB, kFileSize - 516 * kKiB, true}}},
      {"from inside data to inside a hole",
       96 * kKiB,
       200 * kKiB,
       512,
       {{96 * kKiB, 32 * kKiB, false}, {128 * kKiB, 72 * kKiB, true}}},
      {"inside one hole", 300 * kKiB, 400 * kKiB, 512, {{300 * kKiB, 100 * kKiB, true}}},
      {"inside data", 65 * kKiB, 66 * kKiB, 512, {{65 * kKiB, kKiB, false}}},
      // Data grows and holes shrink to whole units of the alignment.
      {"alignment of 96 KiB",
       0,
       960 * kKiB,
       96 * kKiB,
       {{0, 288 * kKiB, false},
        {288 * kKiB, 192 * kKiB, true},
        {480 * kKiB, 96 * kKiB, false},
        {576 * kKiB, 384 * kKiB, true}}},
      {"empty range", 4096, 4096, 512, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<FileRun> runs;
    ASSERT_TRUE(FlatFileRuns(fd_, c.start, c.end, c.align, &runs));
    EXPECT_EQ(Of(runs), c.runs);
  }
}

// Whatever the file system keeps, the runs cover the range in order, and
// every hole reads as zeros.
TEST_F(FlatHolesTest, RunsCoverTheRangeAndHolesReadAsZeros) {
  std::vector<FileRun> runs;
  ASSERT_TRUE(FlatFileRuns(fd_, 4 * kKiB, kFileSize - 4 * kKiB, 512, &runs));
  uint64 pos = 4 * kKiB;
  for (const FileRun &r : runs) {
    EXPECT_EQ(r.offset, pos);
    EXPECT_GT(r.length, 0u);
    EXPECT_EQ(r.length % 512, 0u);
    if (r.hole) {
      std::string bytes(r.length, 'x');
      ASSERT_EQ(pread(fd_, bytes.data(), bytes.size(), (off_t)r.offset), (ssize_t)r.length);
      EXPECT_EQ(bytes, std::string(r.length, '\0')) << r.offset;
    }
    pos += r.length;
  }
  EXPECT_EQ(pos, kFileSize - 4 * kKiB);
}

TEST_F(FlatHolesTest, NoMapWhereTheFileCannotGiveOne) {
  std::vector<FileRun> runs = {{0, 1, TRUE}};
  // Past the end of the file, unaligned, or no alignment.
  EXPECT_FALSE(FlatFileRuns(fd_, 0, kFileSize + 512, 512, &runs));
  EXPECT_TRUE(runs.empty());
  EXPECT_FALSE(FlatFileRuns(fd_, 100, 4096, 512, &runs));
  EXPECT_FALSE(FlatFileRuns(fd_, 0, 4000, 512, &runs));
  EXPECT_FALSE(FlatFileRuns(fd_, 0, 4096, 0, &runs));
  EXPECT_FALSE(FlatFileRuns(fd_, 4096, 0, 512, &runs));
  // Not a regular file: a device, a pipe, a closed descriptor.
  int null = open("/dev/null", O_RDONLY);
  ASSERT_GE(null, 0);
  EXPECT_FALSE(FlatFileRuns(null, 0, 0, 512, &runs));
  close(null);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  EXPECT_FALSE(FlatFileRuns(pipeFds[0], 0, 0, 512, &runs));
  close(pipeFds[0]);
  close(pipeFds[1]);
  EXPECT_FALSE(FlatFileRuns(-1, 0, 512, 512, &runs));
  EXPECT_TRUE(runs.empty());
}

}  // namespace
