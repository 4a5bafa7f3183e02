/*
 * Checks what surrounds the transfers: result texts, the results given for host errors, opening
 * and closing, sizes and seeking, reserving space, access checks, file system limits and the lock
 * taken at open. The main fixture gives each test a temporary directory with a ten-byte file and
 * the path of a file that does not exist. A failed open is expected to leave the descriptor
 * invalid and errno still set to the cause, and several tests check both together. Permission
 * tests run a lambda as an unprivileged user and judge it by its return value, and they are
 * skipped where the user cannot be switched. One test replaces the host's fallocate and restores
 * the table before it checks anything.
 */
#include "fileIO.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fileIOInt.h"
#include "fileSystemType.h"
#include "fileLock.h"
#include "hostFaults.h"
#include "logCapture.h"

namespace {

using testSupport::kChildCannotSetUp;
using testSupport::LogCapture;
using testSupport::RunAsNobody;
using testSupport::TempDir;

// A failed ASSERT in here leaves only this helper; the calling test goes on, with the failure
// recorded.
void MakeFile(const std::string &path, const std::string &content, mode_t mode = 0600) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
  // The mode given to open is cut by the umask and ignored for a file that already exists, so it
  // is set again here.
  ASSERT_EQ(fchmod(fd, mode), 0);
  close(fd);
}

bool Exists(const std::string &path) {
  return access(path.c_str(), F_OK) == 0;
}

// Number, flags, name and lock flag have to be reset together. Failed opens, closes and
// FileIO_Invalidate are all held to this same state.
void ExpectInvalid(const FileIODescriptor &fd) {
  EXPECT_FALSE(FileIO_IsValid(&fd));
  EXPECT_EQ(fd.posix, -1);
  EXPECT_EQ(fd.flags, 0);
  EXPECT_EQ(fd.fileName, nullptr);
  EXPECT_FALSE(fd.locked);
}

int reserveErrno;  // what RefuseAllocation answers

class FileIOTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Both paths are built from dir_, which therefore has to be declared first. SetUp creates only
  // the first of them.
  std::string existing_ = dir_.File("existing");
  std::string missing_ = dir_.File("missing");

  void SetUp() override { MakeFile(existing_, "0123456789"); }
};

// ---- Result texts ----

struct ResultText {
  FileIOResult result;
  const char *msg;
};

// Running out of space and running out of quota share their English text but not their message id,
// so both need a line.
const ResultText kResultTexts[] = {
    {FILEIO_SUCCESS, "@&!*@*@(msg.fileio.success)Success"},
    {FILEIO_CANCELLED, "@&!*@*@(msg.fileio.cancel)The operation was cancelled by the user"},
    {FILEIO_ERROR, "@&!*@*@(msg.fileio.generic)Generic error"},
    {FILEIO_OPEN_ERROR_EXIST, "@&!*@*@(msg.fileio.exists)The file already exists"},
    {FILEIO_LOCK_FAILED, "@&!*@*@(msg.fileio.lock)Failed to lock the file"},
    {FILEIO_READ_ERROR_EOF, "@&!*@*@(msg.fileio.eof)Tried to read beyond the end of the file"},
    {FILEIO_FILE_NOT_FOUND, "@&!*@*@(msg.fileio.notfound)Could not find the file"},
    {FILEIO_NO_PERMISSION, "@&!*@*@(msg.fileio.noPerm)Insufficient permissions to access the file"},
    {FILEIO_FILE_NAME_TOO_LONG, "@&!*@*@(msg.fileio.namelong)The file name is too long"},
    {FILEIO_WRITE_ERROR_FBIG, "@&!*@*@(msg.fileio.fBig)The file is too large"},
    {FILEIO_WRITE_ERROR_NOSPC, "@&!*@*@(msg.fileio.noSpc)There is no space left on the device"},
    {FILEIO_WRITE_ERROR_DQUOT, "@&!*@*@(msg.fileio.dQuot)There is no space left on the device"},
};

TEST(FileIOMessageTest, EveryResultHasItsMessageAndEnglishText) {
  for (const ResultText &t : kResultTexts) {
    SCOPED_TRACE(t.result);
    EXPECT_STREQ(FileIO_MsgError(t.result), t.msg);
    // The English text is what follows the first closing parenthesis, the end of the message id:
    // for the end-of-file result it starts at "Tried to read". The ids contain no parenthesis of
    // their own.
    EXPECT_STREQ(FileIO_ErrorEnglish(t.result), strchr(t.msg, ')') + 1);
  }
}

TEST(FileIOMessageTest, LastResultHasNoTextAndStops) {
  // The call ends the process, so it runs in a child. The child has to exit by itself with status
  // 255; being killed by a signal would not pass.
  EXPECT_EXIT(FileIO_MsgError(FILEIO_ERROR_LAST), ::testing::ExitedWithCode(255), "");
}

TEST(FileIOMessageTest, UnknownResultWarnsAndIsUnknownError) {
  LogCapture capture;
  EXPECT_STREQ(FileIO_MsgError((FileIOResult)13), "@&!*@*@(msg.fileio.unknown)Unknown error");
  // The warning for this call also names FileIO_MsgError, because the English text is taken from
  // the full message.
  EXPECT_STREQ(FileIO_ErrorEnglish((FileIOResult)-1), "Unknown error");
  EXPECT_TRUE(capture.Warned("FileIO_MsgError was passed bad code 13\n"));
  EXPECT_TRUE(capture.Warned("FileIO_MsgError was passed bad code -1\n"));
}

// ---- Open: errors, access bits and actions ----

TEST(FileIOErrnoTest, EachCallNamesItsOwnErrnosAndTheRestAreGenericErrors) {
  // The same errno can mean different things to the two calls: EACCES has its own result only for
  // an open, and ENOSPC and EDQUOT only for a write. An errno of 0 after a failed write still
  // gives an error, not success.
  const struct {
    FileIOFailedCall call;
    int error;
    FileIOResult result;
  } cases[] = {
      {FileIOFailedCall::kOpen, EACCES, FILEIO_NO_PERMISSION},
      {FileIOFailedCall::kOpen, ENOENT, FILEIO_FILE_NOT_FOUND},
      {FileIOFailedCall::kOpen, EEXIST, FILEIO_OPEN_ERROR_EXIST},
      {FileIOFailedCall::kOpen, ENAMETOOLONG, FILEIO_FILE_NAME_TOO_LONG},
      {FileIOFailedCall::kOpen, ENOSPC, FILEIO_ERROR},
      {FileIOFailedCall::kOpen, EDQUOT, FILEIO_ERROR},
      {FileIOFailedCall::kOpen, EISDIR, FILEIO_ERROR},
      {FileIOFailedCall::kWrite, EFBIG, FILEIO_WRITE_ERROR_FBIG},
      {FileIOFailedCall::kWrite, ENOSPC, FILEIO_WRITE_ERROR_NOSPC},
      {FileIOFailedCall::kWrite, EDQUOT, FILEIO_WRITE_ERROR_DQUOT},
      {FileIOFailedCall::kWrite, EACCES, FILEIO_ERROR},
      {FileIOFailedCall::kWrite, EIO, FILEIO_ERROR},
      {FileIOFailedCall::kWrite, 0, FILEIO_ERROR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(FileIOErrno2Result(c.call, c.error), c.result);
  }
}

TEST_F(FileIOTest, FailedOpensGiveTheirResultKeepErrnoAndLeaveTheDescriptorInvalid) {
  // 300 characters are more than the 255 that Linux file systems commonly allow for one name.
  std::string longName = dir_.File(std::string(300, 'n'));
  std::string subdir = dir_.File("sub");
  ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);
  // FILEIO_OPEN_CREATE alone accepts an existing file; the two exclusive bits together make it
  // fail with EEXIST as the safe action does. The directory case has no result of its own, so only
  // errno tells the cause.
  struct Case {
    const char *what;
    std::string path;
    int access;
    FileIOOpenAction action;
    FileIOResult result;
    int error;
  } cases[] = {
      {"create-safe of an existing file", existing_, FILEIO_ACCESS_WRITE, FILEIO_OPEN_CREATE_SAFE,
       FILEIO_OPEN_ERROR_EXIST, EEXIST},
      {"open of a missing file", missing_, FILEIO_ACCESS_READ, FILEIO_OPEN, FILEIO_FILE_NOT_FOUND,
       ENOENT},
      {"a name too long", longName, FILEIO_ACCESS_READ, FILEIO_OPEN, FILEIO_FILE_NAME_TOO_LONG,
       ENAMETOOLONG},
      {"a directory for writing", subdir, FILEIO_ACCESS_WRITE, FILEIO_OPEN, FILEIO_ERROR, EISDIR},
      {"both exclusive bits on an existing file", existing_,
       FILEIO_ACCESS_WRITE | FILEIO_ACCESS_EXCL_READ | FILEIO_ACCESS_EXCL_WRITE, FILEIO_OPEN_CREATE,
       FILEIO_OPEN_ERROR_EXIST, EEXIST},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FileIODescriptor fd;
    // Cleared so that the value checked below was set by this open. It must also outlast whatever
    // the open does to clean up.
    errno = 0;
    EXPECT_EQ(FileIO_Open(&fd, c.path.c_str(), c.access, c.action), c.result);
    EXPECT_EQ(errno, c.error);
    ExpectInvalid(fd);
  }
}

TEST_F(FileIOTest, BadArgumentsAreErrorsNotCrashes) {
  FileIODescriptor fd;
  EXPECT_EQ(FileIO_Open(&fd, NULL, FILEIO_ACCESS_READ, FILEIO_OPEN), FILEIO_ERROR);
  EXPECT_EQ(errno, EINVAL);
  ExpectInvalid(fd);
  // 9 lies past the named actions, which serve as indexes into FileIO_OpenActions, so it has to
  // end as an error and not as a lookup.
  EXPECT_EQ(FileIO_Open(&fd, existing_.c_str(), FILEIO_ACCESS_READ, (FileIOOpenAction)9),
            FILEIO_ERROR);
  ExpectInvalid(fd);
}

TEST_F(FileIOTest, AccessBitsGiveTheHostOpenFlags) {
  struct Case {
    int access;
    int accessMode;
    bool nonblock;
  } cases[] = {
      {0, O_RDONLY, false},
      {FILEIO_ACCESS_READ, O_RDONLY, false},
      {FILEIO_ACCESS_WRITE, O_WRONLY, false},
      {FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE, O_RDWR, false},
      {FILEIO_ACCESS_READ | FILEIO_ACCESS_NONBLOCK, O_RDONLY, true},
      // One exclusive bit alone adds nothing.
      {FILEIO_ACCESS_WRITE | FILEIO_ACCESS_EXCL_WRITE, O_WRONLY, false},
      {FILEIO_ACCESS_READ | FILEIO_ACCESS_EXCL_READ, O_RDONLY, false},
      // The cache switches are hints here: the descriptor stays an ordinary one.
      {FILEIO_ACCESS_READ | FILEIO_ACCESS_UNBUFFERED, O_RDONLY, false},
      {FILEIO_ACCESS_READ | FILEIO_ACCESS_SYNC, O_RDONLY, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.access);
    FileIODescriptor fd;
    ASSERT_EQ(FileIO_Open(&fd, existing_.c_str(), c.access, FILEIO_OPEN_CREATE), FILEIO_SUCCESS);
    // Asks the host for the flags the descriptor really has, so the test does not depend on how
    // the open put them together.
    int fl = fcntl(fd.posix, F_GETFL);
    // The access mode is a small number and not a set of bits, with O_RDONLY being 0, so it has to
    // be masked out and compared whole.
    EXPECT_EQ(fl & O_ACCMODE, c.accessMode);
    EXPECT_EQ((fl & O_NONBLOCK) != 0, c.nonblock);
    EXPECT_EQ((fl & O_DIRECT), 0);
    // The descriptor keeps the access bits as requested, including those that added no host flag.
    EXPECT_EQ(FileIO_GetFlags(&fd), c.access);
    EXPECT_STREQ(fd.fileName, existing_.c_str());
    EXPECT_EQ(FileIO_Close(&fd), 0);
    ExpectInvalid(fd);
  }
}

TEST_F(FileIOTest, OpenActionsCreateAndTruncateAsNamed) {
  EXPECT_EQ((FileIO_OpenActions[FILEIO_OPEN]), 0);
  EXPECT_EQ((FileIO_OpenActions[FILEIO_OPEN_EMPTY]), O_TRUNC);
  EXPECT_EQ((FileIO_OpenActions[FILEIO_OPEN_CREATE]), O_CREAT);
  EXPECT_EQ((FileIO_OpenActions[FILEIO_OPEN_CREATE_SAFE]), O_CREAT | O_EXCL);
  EXPECT_EQ((FileIO_OpenActions[FILEIO_OPEN_CREATE_EMPTY]), O_CREAT | O_TRUNC);

  // Create-safe on an existing file is not listed here; the test of failed opens covers it
  // together with its errno.
  struct Case {
    FileIOOpenAction action;
    bool fileExists;
    int64 sizeAfter;  // -1: open fails
  } cases[] = {
      {FILEIO_OPEN, true, 10},
      {FILEIO_OPEN, false, -1},
      {FILEIO_OPEN_EMPTY, true, 0},
      {FILEIO_OPEN_EMPTY, false, -1},
      {FILEIO_OPEN_CREATE, true, 10},
      {FILEIO_OPEN_CREATE, false, 0},
      {FILEIO_OPEN_CREATE_SAFE, false, 0},
      {FILEIO_OPEN_CREATE_EMPTY, true, 0},
      {FILEIO_OPEN_CREATE_EMPTY, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.action << " exists " << c.fileExists);
    std::string path = dir_.File("action");
    // The cases share one path, so what the case before left there must go first.
    unlink(path.c_str());
    if (c.fileExists) {
      MakeFile(path, "0123456789");
    }
    FileIODescriptor fd;
    FileIOResult res = FileIO_Open(&fd, path.c_str(), FILEIO_ACCESS_WRITE, c.action);
    if (c.sizeAfter < 0) {
      EXPECT_NE(res, FILEIO_SUCCESS);
      continue;
    }
    ASSERT_EQ(res, FILEIO_SUCCESS);
    EXPECT_EQ(FileIO_GetSize(&fd), c.sizeAfter);
    struct stat st;
    ASSERT_EQ(fstat(fd.posix, &st), 0);
    // Holds for both kinds of file: 0600 is the default of MakeFile for those that existed, and
    // the mode the open gives to those it creates.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    FileIO_Close(&fd);
  }
}

TEST_F(FileIOTest, DeleteOnOpenRemovesTheNameButKeepsTheFile) {
  FileIODescriptor fd;
  ASSERT_EQ(FileIO_Open(&fd, existing_.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_DELETE_ON_OPEN,
                        FILEIO_OPEN),
            FILEIO_SUCCESS);
  // The name is gone while the descriptor is still open. The host keeps a file without a name
  // until its last descriptor is closed, which is why the ten bytes can still be read below.
  EXPECT_FALSE(Exists(existing_));
  char buf[10];
  size_t got = 0;
  EXPECT_EQ(FileIO_Read(&fd, buf, sizeof buf, &got), FILEIO_SUCCESS);
  EXPECT_EQ(std::string(buf, got), "0123456789");
  FileIO_Close(&fd);
}

TEST_F(FileIOTest, CreateFDPosixTakesAccessBitsFromTheHostFlags) {
  // O_RDONLY is 0 and so yields no access bit, not even the one for reading. On Linux O_SYNC
  // includes the bit of O_DSYNC, and the last case checks that O_DSYNC alone is not taken for the
  // whole of it.
  struct Case {
    int hostFlags;
    int access;
  } cases[] = {
      {O_RDONLY, 0},
      {O_WRONLY, FILEIO_ACCESS_WRITE},
      {O_RDWR, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE},
      {O_RDWR | O_SYNC, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE | FILEIO_ACCESS_SYNC},
      {O_WRONLY | O_DSYNC, FILEIO_ACCESS_WRITE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.hostFlags);
    // 7 is only a number to carry: the descriptor is neither used nor closed.
    FileIODescriptor fd = FileIO_CreateFDPosix(7, c.hostFlags);
    EXPECT_EQ(fd.posix, 7);
    EXPECT_EQ(fd.flags, c.access);
    EXPECT_EQ(fd.fileName, nullptr);
    EXPECT_FALSE(fd.locked);
  }
}

TEST_F(FileIOTest, CloseOfAnInvalidDescriptorFailsAndStaysInvalid) {
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  EXPECT_EQ(FileIO_Close(&fd), -1);
  ExpectInvalid(fd);
}

TEST(FileIODescriptorTest, InitCopiesThePathAndCleanupFreesIt) {
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  char path[] = "/some/path";
  FileIO_Init(&fd, path);
  // Changes the caller's string after the call; the stored name must not follow, which shows that
  // it is a copy of its own.
  path[0] = 'X';
  EXPECT_STREQ(fd.fileName, "/some/path");
  FileIO_Cleanup(&fd);
  EXPECT_EQ(fd.fileName, nullptr);
  // A NULL path is accepted and leaves the descriptor without a name.
  FileIO_Init(&fd, NULL);
  EXPECT_EQ(fd.fileName, nullptr);
}

// ---- Permissions, as a user without privileges ----

class FileIOPermissionTest : public FileIOTest {
 protected:
  void SetUp() override {
    FileIOTest::SetUp();
    // Others may pass through the directory; the file is the owner's only.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    // An empty run that finds out whether the user can be switched, so the tests are skipped where
    // it cannot and do not fail for the wrong reason.
    int code = RunAsNobody([]() { return 0; });
    if (code == kChildCannotSetUp) {
      GTEST_SKIP() << "cannot switch to user " << testSupport::kNobodyId << " (not root?)";
    }
  }
};

TEST_F(FileIOPermissionTest, OpenWithoutPermissionIsNoPermission) {
  for (int access :
       {FILEIO_ACCESS_READ, FILEIO_ACCESS_WRITE, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE}) {
    SCOPED_TRACE(access);
    int code = RunAsNobody([&]() {
      FileIODescriptor fd;
      FileIOResult res = FileIO_Open(&fd, existing_.c_str(), access, FILEIO_OPEN);
      // Checked right after the open, before another call can change errno. 100 is no
      // FileIOResult, so the test below can tell a wrong errno or a descriptor left valid from a
      // wrong result.
      if (errno != EACCES || FileIO_IsValid(&fd)) {
        return 100;
      }
      return (int)res;
    });
    EXPECT_EQ(code, FILEIO_NO_PERMISSION);
  }
}

TEST_F(FileIOPermissionTest, PrivilegedOpenNeedsARootProcess) {
  // As root the privileged open works.
  FileIODescriptor fd;
  ASSERT_EQ(FileIO_Open(&fd, existing_.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_PRIVILEGED,
                        FILEIO_OPEN),
            FILEIO_SUCCESS);
  FileIO_Close(&fd);
  // The privileged open must leave the effective user as it found it, here root.
  EXPECT_EQ(geteuid(), 0u);

  // A process that cannot become root gets no more than its own rights.
  int code = RunAsNobody([&]() {
    LogCapture capture;
    FileIODescriptor nfd;
    FileIOResult res = FileIO_Open(&nfd, existing_.c_str(),
                                   FILEIO_ACCESS_READ | FILEIO_ACCESS_PRIVILEGED, FILEIO_OPEN);
    // Failing to gain the rights is logged and does not stop the open, which goes on with the
    // process's own rights and is refused by the 0600 file. The user must also be the same as
    // before.
    if (!capture.Logged("Failed to acquire super user privileges.\n") ||
        geteuid() != testSupport::kNobodyId) {
      return 100;
    }
    return (int)res;
  });
  EXPECT_EQ(code, FILEIO_NO_PERMISSION);
}

TEST_F(FileIOPermissionTest, AccessChecksTheCallersRights) {
  // The return values 1 to 3 tell which check went wrong. Existence needs only passage through the
  // directory, while reading and writing need rights on the file. The refusals come as the generic
  // error, not as FILEIO_NO_PERMISSION.
  int code = RunAsNobody([&]() {
    if (FileIO_Access(existing_.c_str(), FILEIO_CHECK_EXISTS) != FILEIO_SUCCESS) {
      return 1;
    }
    if (FileIO_Access(existing_.c_str(), FILEIO_CHECK_READ) != FILEIO_ERROR) {
      return 2;
    }
    if (FileIO_Access(existing_.c_str(), FILEIO_CHECK_WRITE) != FILEIO_ERROR) {
      return 3;
    }
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(FileIOPermissionTest, DeleteOnOpenThatCannotRemoveTheNameFailsTheOpen) {
  // The user's own file in a directory it may not change.
  std::string ro = dir_.File("ro");
  ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
  std::string inside = ro + "/f";
  MakeFile(inside, "x");
  // The user now owns the file and may open it, but removing a name takes write permission on the
  // directory, which stays with root. So the host open succeeds, the removal fails with EACCES,
  // and the whole open has to fail with it.
  ASSERT_EQ(chown(inside.c_str(), testSupport::kNobodyId, testSupport::kNobodyId), 0);
  int code = RunAsNobody([&]() {
    FileIODescriptor fd;
    FileIOResult res = FileIO_Open(&fd, inside.c_str(),
                                   FILEIO_ACCESS_READ | FILEIO_ACCESS_DELETE_ON_OPEN, FILEIO_OPEN);
    if (errno != EACCES || FileIO_IsValid(&fd)) {
      return 100;
    }
    return (int)res;
  });
  EXPECT_EQ(code, FILEIO_NO_PERMISSION);
  EXPECT_TRUE(Exists(inside));
}

// ---- Sizes, seeking and other descriptor operations ----

TEST_F(FileIOTest, SeekFromEachOriginAndRefusesAnUnknownOne) {
  FileIODescriptor fd;
  ASSERT_EQ(FileIO_Open(&fd, existing_.c_str(), FILEIO_ACCESS_READ, FILEIO_OPEN), FILEIO_SUCCESS);
  EXPECT_EQ(FileIO_Seek(&fd, 4, FILEIO_SEEK_BEGIN), 4);
  // Counts on from the 4 of the line before, so the order of these seeks matters: 4 + 2 is 6. From
  // the end of the ten bytes, -1 gives 9.
  EXPECT_EQ(FileIO_Seek(&fd, 2, FILEIO_SEEK_CURRENT), 6);
  EXPECT_EQ(FileIO_Seek(&fd, -1, FILEIO_SEEK_END), 9);
  EXPECT_EQ(FileIO_Seek(&fd, -20, FILEIO_SEEK_BEGIN), -1);
  EXPECT_EQ(errno, EINVAL);
  // 3 is past the known origins. It gives the same answer as a target before the start of the
  // file: -1 with EINVAL.
  EXPECT_EQ(FileIO_Seek(&fd, 0, (FileIOSeekOrigin)3), -1);
  EXPECT_EQ(errno, EINVAL);
  FileIO_Close(&fd);
}

TEST_F(FileIOTest, SizesTruncateAndSync) {
  FileIODescriptor fd;
  ASSERT_EQ(
      FileIO_Open(&fd, existing_.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE, FILEIO_OPEN),
      FILEIO_SUCCESS);
  EXPECT_EQ(FileIO_GetSize(&fd), 10);
  EXPECT_EQ(FileIO_GetSizeByPath(existing_.c_str()), 10);
  EXPECT_EQ(FileIO_GetSizeByPath(missing_.c_str()), -1);
  EXPECT_EQ(FileIO_GetSizeByPath(NULL), -1);
  // Truncating works in both directions: the ten-byte file grows to 1 MiB here and is cut to 3
  // bytes next.
  EXPECT_TRUE(FileIO_Truncate(&fd, 1 << 20));
  EXPECT_EQ(FileIO_GetSize(&fd), 1 << 20);
  EXPECT_TRUE(FileIO_Truncate(&fd, 3));
  EXPECT_EQ(FileIO_GetSizeByPath(existing_.c_str()), 3);
  // As a signed file offset this value would be -1, so no such size can exist and the call answers
  // FALSE.
  EXPECT_FALSE(FileIO_Truncate(&fd, ~0ULL));
  EXPECT_EQ(FileIO_Sync(&fd), 0);
  FileIO_Close(&fd);

  FileIODescriptor bad;
  // With no open file behind the descriptor each of these calls has to report failure in its own
  // way: -1, FALSE or a value other than 0.
  FileIO_Invalidate(&bad);
  EXPECT_EQ(FileIO_GetSize(&bad), -1);
  EXPECT_FALSE(FileIO_Truncate(&bad, 0));
  EXPECT_NE(FileIO_Sync(&bad), 0);
}

// A reservation grows the file, reads as zeros and keeps the bytes that
// were there; an offset beyond any file size is refused.
TEST_F(FileIOTest, AllocateGrowsTheFileWithZerosAndKeepsItsBytes) {
  FileIODescriptor fd;
  ASSERT_EQ(
      FileIO_Open(&fd, existing_.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE, FILEIO_OPEN),
      FILEIO_SUCCESS);
  std::vector<char> before(10);
  ASSERT_EQ(FileIO_Pread(&fd, before.data(), before.size(), 0), FILEIO_SUCCESS);
  // The range starts at 4, inside the old content, so bytes 4 to 9 are reserved over and must
  // survive. It ends at 4 + 8192 = 8196, which becomes the size of the file.
  if (!FileIO_Allocate(&fd, 4, 8192)) {
    GTEST_SKIP() << "this file system reserves no space: " << strerror(errno);
  }
  EXPECT_EQ(FileIO_GetSize(&fd), 4 + 8192);
  std::vector<char> all(4 + 8192);
  ASSERT_EQ(FileIO_Pread(&fd, all.data(), all.size(), 0), FILEIO_SUCCESS);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), all.begin()));
  EXPECT_TRUE(std::all_of(all.begin() + 10, all.end(), [](char c) { return c == 0; }));
  // Cleared so that the EFBIG below can only come from the refused call.
  errno = 0;
  EXPECT_FALSE(FileIO_Allocate(&fd, ~0ULL, 1));
  EXPECT_EQ(errno, EFBIG);
  FileIO_Close(&fd);
}

// A reservation of a range makes it read as zeros: reserved where the file
// system can, zeros written where it answers that it cannot (and only
// there); a file system without room fails it with ENOSPC, writing nothing.
int RefuseAllocation(int, int, off_t, off_t) {
  // Stands in for the host's fallocate and refuses with the errno that the running case put in the
  // global. A function in the table has no other way to be told.
  errno = reserveErrno;
  return -1;
}

TEST_F(FileIOTest, ReserveFallsBackToZerosOnlyWhereNothingCanBeReserved) {
  // Only EOPNOTSUPP and ENOSYS say that the host cannot reserve at all, and then zeros are written
  // and the size grows as if it had. ENOSPC and EFBIG are real refusals, so the file must stay at
  // its ten bytes.
  struct Case {
    const char *what;
    int error;  // what the host answers a reservation with; 0: it reserves
    FileIOResult want;
    uint64 sizeAfter;
  } cases[] = {
      {"reserved", 0, FILEIO_SUCCESS, 10 + 3 * 1024 * 1024},
      {"not supported", EOPNOTSUPP, FILEIO_SUCCESS, 10 + 3 * 1024 * 1024},
      {"no such call", ENOSYS, FILEIO_SUCCESS, 10 + 3 * 1024 * 1024},
      {"no room", ENOSPC, FILEIO_ERROR, 10},
      {"too large", EFBIG, FILEIO_ERROR, 10},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Cuts the file back to ten bytes, as the case before may have grown it by 3 MiB.
    MakeFile(existing_, "0123456789");
    FileIODescriptor fd;
    ASSERT_EQ(
        FileIO_Open(&fd, existing_.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE, FILEIO_OPEN),
        FILEIO_SUCCESS);
    reserveErrno = c.error;
    if (c.error != 0) {
      fileIOHostOps.fallocate = RefuseAllocation;
    }
    errno = 0;
    FileIOResult r = FileIO_Reserve(&fd, 10, 3 * 1024 * 1024);
    // Saved at once, because the calls that follow may change errno.
    int error = errno;
    // Restored before any check, since a failed ASSERT or a skip leaves the test at once and later
    // tests would meet the refusing function.
    fileIOHostOps = kFileIOHostOps;
    if (c.error == 0 && r != FILEIO_SUCCESS) {
      FileIO_Close(&fd);
      GTEST_SKIP() << "this file system reserves no space: " << strerror(error);
    }
    EXPECT_EQ(r, c.want);
    if (r != FILEIO_SUCCESS) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(FileIO_GetSize(&fd), (int64)c.sizeAfter);
    std::vector<char> all(c.sizeAfter);
    ASSERT_EQ(FileIO_Pread(&fd, all.data(), all.size(), 0), FILEIO_SUCCESS);
    EXPECT_EQ(std::string(all.data(), 10), "0123456789");
    // In the cases that fail, the size is 10 and this range is empty; there the size check above
    // is the one that counts.
    EXPECT_TRUE(std::all_of(all.begin() + 10, all.end(), [](char v) { return v == 0; }));
    EXPECT_EQ(FileIO_Reserve(&fd, 0, 0), FILEIO_SUCCESS) << "nothing to reserve";
    FileIO_Close(&fd);
  }
}

TEST_F(FileIOTest, AccessTable) {
  // Several bits in one call ask for all of those rights together. Each refusal is the generic
  // error, also for the missing file, which has a result of its own only when opened.
  struct Case {
    std::string path;
    int check;
    FileIOResult result;
  } cases[] = {
      {existing_, FILEIO_CHECK_EXISTS, FILEIO_SUCCESS},
      {existing_, FILEIO_CHECK_READ | FILEIO_CHECK_WRITE, FILEIO_SUCCESS},
      // No execute bit at all: refused even to the super user.
      {existing_, FILEIO_CHECK_EXECUTE, FILEIO_ERROR},
      {missing_, FILEIO_CHECK_EXISTS, FILEIO_ERROR},
      {dir_.path(),
       FILEIO_CHECK_READ | FILEIO_CHECK_WRITE | FILEIO_CHECK_EXECUTE | FILEIO_CHECK_EXISTS,
       FILEIO_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.check));
    EXPECT_EQ(FileIO_Access(c.path.c_str(), c.check), c.result);
  }
  EXPECT_EQ(FileIO_Access(NULL, FILEIO_CHECK_EXISTS), FILEIO_ERROR);
}

TEST(FileIOFileSystemTest, OnlyMsdosLimitsFileSizesToFourGiB) {
  // The largest size that fits is 4 GiB less one byte; 1ULL << 32 is the first refused. The name
  // is matched whatever its case, and an unknown type, given as NULL, sets no limit.
  struct Case {
    const char *fsType;
    uint64 size;
    Bool supported;
  } cases[] = {
      {"msdos", (1ULL << 32) - 1, TRUE}, {"msdos", 1ULL << 32, FALSE}, {"MSDOS", 1ULL << 40, FALSE},
      {"nfs", 1ULL << 40, TRUE},         {NULL, ~0ULL, TRUE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.fsType ? c.fsType : "(unknown)") << " " << c.size);
    EXPECT_EQ(FileIOFsSupportsSize(c.fsType, c.size), c.supported);
  }
}

TEST(FileIOFileSystemTest, FileSystemTypeNamesFromTheHostMagic) {
  EXPECT_STREQ(FileFsTypeName(MSDOS_SUPER_MAGIC), "msdos");
  EXPECT_STREQ(FileFsTypeName(NFS_SUPER_MAGIC), "nfs");
  EXPECT_STREQ(FileFsTypeName(TMPFS_MAGIC), "tmpfs");
  // ext2, ext3 and ext4 share one magic number on Linux, so this name is given for all three.
  EXPECT_STREQ(FileFsTypeName(EXT4_SUPER_MAGIC), "ext4");
}

TEST_F(FileIOTest, SupportsFileSizeAsksTheFileSystemAndAnswersTrueWhenItCannot) {
  FileIODescriptor fd;
  ASSERT_EQ(FileIO_Open(&fd, existing_.c_str(), FILEIO_ACCESS_READ, FILEIO_OPEN), FILEIO_SUCCESS);
  EXPECT_TRUE(FileIO_SupportsFileSize(&fd, 1ULL << 40));
  FileIO_Close(&fd);

  LogCapture capture;
  // The descriptor was closed above, so the question to the host fails. The answer is still TRUE
  // and the failure is only logged, so not knowing the file system does not rule out a large file.
  EXPECT_TRUE(FileIO_SupportsFileSize(&fd, 1ULL << 40));
  EXPECT_TRUE(capture.Logged("FILE: FileIO_SupportsFileSize fstatfs failure: "));
}

TEST(FileIOVolumeTest, NoSectorSizeQuery) {
  uint32 size = 77;
  EXPECT_FALSE(FileIO_GetVolumeSectorSize("/", &size));
  // The size is set to 0 although the call fails, so a caller does not go on with the old value of
  // 77.
  EXPECT_EQ(size, 0u);
}

// ---- The open-time lock ----

TEST_F(FileIOTest, LockedOpensShareReadingAndReleaseAtClose) {
  FileIODescriptor a, b;
  ASSERT_EQ(
      FileIO_Open(&a, existing_.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_LOCKED, FILEIO_OPEN),
      FILEIO_SUCCESS);
  EXPECT_TRUE(a.locked);
  ASSERT_EQ(
      FileIO_Open(&b, existing_.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_LOCKED, FILEIO_OPEN),
      FILEIO_SUCCESS);
  EXPECT_TRUE(b.locked);
  // The lock shows as a file beside the locked one. It has to be there while the descriptors are
  // open and gone once both are closed.
  EXPECT_TRUE(Exists(existing_ + ".lck"));
  FileIO_Close(&a);
  FileIO_Close(&b);
  EXPECT_FALSE(Exists(existing_ + ".lck"));
}

TEST_F(FileIOTest, LockedOpenThatCannotHaveTheLockFailsWithoutTouchingTheFile) {
  // Takes the lock first, so that the open below has to wait for it and time out. A lock held by
  // the same process counts as well.
  ASSERT_EQ(FileLock_Lock(missing_.c_str(), FALSE, 0), 1);
  LogCapture capture;
  FileIODescriptor fd;
  EXPECT_EQ(FileIO_Open(&fd, missing_.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_LOCKED,
                        FILEIO_OPEN_CREATE),
            FILEIO_LOCK_FAILED);
  ExpectInvalid(fd);
  // The action would have created the file, so its absence shows that the lock is asked for before
  // the host's open.
  EXPECT_FALSE(Exists(missing_));
  EXPECT_TRUE(capture.Warned("FILE: FileIO_Lock on '" + missing_ + "' failed: Lock timed out\n"));
  EXPECT_EQ(FileLock_Unlock(missing_.c_str()), 0);
}

TEST_F(FileIOTest, LockErrorIsGenericErrorWithItsText) {
  std::string deep = dir_.File("no/such/dir/file");
  LogCapture capture;
  FileIODescriptor fd;
  // The lock file cannot be made in a directory that does not exist. That is an error of locking
  // and not a lock held by someone else, so the result is neither FILEIO_LOCK_FAILED nor
  // FILEIO_FILE_NOT_FOUND, though errno is ENOENT.
  EXPECT_EQ(FileIO_Open(&fd, deep.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_LOCKED, FILEIO_OPEN),
            FILEIO_ERROR);
  EXPECT_EQ(errno, ENOENT);
  ExpectInvalid(fd);
  EXPECT_TRUE(capture.Warned("FILE: FileIO_Lock on '" + deep + "' failed: " + strerror(ENOENT)));
}

TEST_F(FileIOTest, FailedLockedOpenReleasesTheLock) {
  FileIODescriptor fd;
  // Here the lock is obtained and the host's open fails after it. The lock has to be given back on
  // the way out, and doing so must not overwrite the ENOENT of the open.
  EXPECT_EQ(
      FileIO_Open(&fd, missing_.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_LOCKED, FILEIO_OPEN),
      FILEIO_FILE_NOT_FOUND);
  EXPECT_EQ(errno, ENOENT);
  ExpectInvalid(fd);
  EXPECT_FALSE(Exists(missing_ + ".lck"));
}

TEST_F(FileIOTest, UnlockFailureIsLoggedAndClearsTheFlag) {
  FileIODescriptor fd;
  ASSERT_EQ(
      FileIO_Open(&fd, existing_.c_str(), FILEIO_ACCESS_WRITE | FILEIO_ACCESS_LOCKED, FILEIO_OPEN),
      FILEIO_SUCCESS);
  // Someone else removed our lock.
  ASSERT_EQ(FileLock_Unlock(existing_.c_str()), 0);
  LogCapture capture;
  // The flag is cleared even though the release failed, so the close at the end has no lock left
  // to release and returns 0.
  EXPECT_EQ(FileIO_Unlock(&fd), FILEIO_ERROR);
  EXPECT_FALSE(fd.locked);
  EXPECT_TRUE(capture.Logged("FILE: FileIO_Unlock on '" + existing_ + "' failed: "));
  EXPECT_EQ(FileIO_Close(&fd), 0);
}

}  // namespace
