/*
 * Checks which opens are handed to a child process and that the caller cannot tell the difference
 * in descriptor, errno or file mode. A fork handler counts forks in this process, and the
 * fixture's Open compares the count before and after FileIO_Open. Each test gets its own temporary
 * directory with a three-byte file and a symbolic link to it; the link is what steers a writing
 * open into the child.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fileIO.h"
#include "fileIOInt.h"
#include "hostFaults.h"

namespace {

using testSupport::TempDir;

int forks;

// Registered as the prepare handler, which runs in the parent before the fork, so the increment is
// visible to the test.
void CountFork() {
  forks++;
}

class FileIOOpenerTest : public ::testing::Test {
 protected:
  // Done once for the suite because handlers registered with pthread_atfork cannot be removed.
  static void SetUpTestSuite() { pthread_atfork(CountFork, NULL, NULL); }

  // Must be declared before the two paths, whose initialisers use it.
  TempDir dir_;
  std::string file_ = dir_.File("file");
  std::string link_ = dir_.File("link");

  void SetUp() override {
    int fd = open(file_.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    close(fd);
    ASSERT_EQ(symlink(file_.c_str(), link_.c_str()), 0);
  }

  // Opens and reports whether a child process did it.
  FileIOResult Open(const std::string &path, int access, FileIOOpenAction action, bool *forked,
                    FileIODescriptor *fd) {
    int before = forks;
    FileIOResult res = FileIO_Open(fd, path.c_str(), access, action);
    *forked = forks != before;
    return res;
  }
};

TEST_F(FileIOOpenerTest, OnlyWritingOpensOfLinksOrUnknownDirectoriesUseAChild) {
  struct Case {
    const char *what;
    std::string path;
    int access;
    FileIOOpenAction action;
    FileIOResult result;
    bool forked;
  } cases[] = {
      {"reading a file", file_, FILEIO_ACCESS_READ, FILEIO_OPEN, FILEIO_SUCCESS, false},
      {"reading through a link", link_, FILEIO_ACCESS_READ, FILEIO_OPEN, FILEIO_SUCCESS, false},
      {"writing a local file", file_, FILEIO_ACCESS_WRITE, FILEIO_OPEN, FILEIO_SUCCESS, false},
      {"creating a local file", dir_.File("new"), FILEIO_ACCESS_READ, FILEIO_OPEN_CREATE,
       FILEIO_SUCCESS, false},
      {"writing through a link", link_, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE, FILEIO_OPEN,
       FILEIO_SUCCESS, true},
      {"creating in a directory that cannot be asked", dir_.File("none/new"), FILEIO_ACCESS_WRITE,
       FILEIO_OPEN_CREATE, FILEIO_FILE_NOT_FOUND, true},
      {"exclusive create of a link", link_, FILEIO_ACCESS_WRITE, FILEIO_OPEN_CREATE_SAFE,
       FILEIO_OPEN_ERROR_EXIST, true},
  };
  // The missing directory makes statfs fail, which selects the child, whose open then reports
  // ENOENT. The exclusive create fails because O_CREAT with O_EXCL does not follow a link.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FileIODescriptor fd;
    bool forked = false;
    EXPECT_EQ(Open(c.path, c.access, c.action, &forked, &fd), c.result);
    EXPECT_EQ(forked, c.forked);
    if (FileIO_IsValid(&fd)) {
      FileIO_Close(&fd);
    }
  }
}

TEST_F(FileIOOpenerTest, DescriptorFromTheChildWorks) {
  FileIODescriptor fd;
  bool forked = false;
  ASSERT_EQ(Open(link_, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE, FILEIO_OPEN, &forked, &fd),
            FILEIO_SUCCESS);
  EXPECT_TRUE(forked);
  EXPECT_EQ(fcntl(fd.posix, F_GETFL) & O_ACCMODE, O_RDWR);
  // Writing two bytes at offset 1 turns "abc" into "aXY", which shows that the received descriptor
  // both writes and reads.
  EXPECT_EQ(FileIO_Pwrite(&fd, "XY", 2, 1), FILEIO_SUCCESS);
  char buf[3];
  EXPECT_EQ(FileIO_Pread(&fd, buf, 3, 0), FILEIO_SUCCESS);
  EXPECT_EQ(std::string(buf, 3), "aXY");
  FileIO_Close(&fd);
}

TEST_F(FileIOOpenerTest, ChildErrnoComesBack) {
  std::string dangling = dir_.File("dangling");
  ASSERT_EQ(symlink(dir_.File("nowhere/x").c_str(), dangling.c_str()), 0);
  errno = 0;
  EXPECT_EQ(PosixFileOpener(dangling.c_str(), O_WRONLY | O_CREAT, 0600), -1);
  EXPECT_EQ(errno, ENOENT);
  // errno still holds ENOENT from the first open, so EISDIR can only come from this one.
  EXPECT_EQ(PosixFileOpener(dir_.path().c_str(), O_WRONLY, 0600), -1);
  EXPECT_EQ(errno, EISDIR);
}

TEST_F(FileIOOpenerTest, ChildCreatesWithTheGivenMode) {
  std::string dangling = dir_.File("dangling");
  std::string target = dir_.File("target");
  ASSERT_EQ(symlink(target.c_str(), dangling.c_str()), 0);
  // With the mask cleared, the mode reaches the file unchanged; a forked child inherits the mask.
  // It is restored before the assertions, which may leave the test early.
  mode_t old = umask(0);
  int fd = PosixFileOpener(dangling.c_str(), O_WRONLY | O_CREAT, 0640);
  umask(old);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  close(fd);
}

}  // namespace
