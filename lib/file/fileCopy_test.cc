/*
 * Checks deletion, temporary files, prompted creation, copying, renaming and replacing against
 * real files below a directory per test. Most tests build their input with WriteFile and MakeDir,
 * call one File_ function, then compare the result, errno, the files left behind and the queued
 * messages. Messages() empties that queue, so each comparison sees only what was appended since
 * the one before. Moves between file systems need a second one, taken from /dev/shm, and those
 * tests skip themselves where it is not available.
 */
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "file.h"
#include "fileTestUtil.h"

namespace {

// Builds test data in which neighbouring chunks differ. i * 31 alone repeats every 256 bytes, so
// all 1024-byte chunks would look alike; adding i / 1024 shifts each one. Byte 0 is 0 and byte
// 1024 is 1, so a repeated or swapped chunk shows up.
std::string Pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; i++) {
    data[i] = (char)(i * 31 + i / 1024);
  }
  return data;
}

std::string Messages() {
  return Msg_GetMessagesAndReset();
}

// The failure value cannot be mistaken for a mode, since a real result is at most 07777.
mode_t ModeOf(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : (mode_t)-1;
}

// ---- Deleting ----

class FileUnlinkTest : public FileTest {};

TEST_F(FileUnlinkTest, UnlinkRemovesFilesAndReportsMissingOnes) {
  WriteFile(Path("f"), "x");
  EXPECT_EQ(File_Unlink(Path("f").c_str()), 0);
  EXPECT_FALSE(File_Exists(Path("f").c_str()));
  EXPECT_EQ(File_Unlink(Path("f").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  // The file is already gone here, and that is the one failure this function turns into success.
  EXPECT_EQ(File_UnlinkIfExists(Path("f").c_str()), 0);
  EXPECT_EQ(File_Unlink(NULL), -1);
  // Unlinking a directory fails with something other than ENOENT, so the error must come through.
  MakeDir(Path("d"));
  EXPECT_EQ(File_UnlinkIfExists(Path("d").c_str()), -1);
}

// Deleting a link deletes the link, never the file it points at.
TEST_F(FileUnlinkTest, UnlinkOfASymlinkKeepsItsTarget) {
  WriteFile(Path("target"), "precious");
  ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
  // A dangling link must be deletable as well, which shows that the target is not looked up.
  ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
  ASSERT_EQ(symlink(Path("target").c_str(), Path("link2").c_str()), 0);
  EXPECT_EQ(File_Unlink(Path("link").c_str()), 0);
  EXPECT_EQ(File_UnlinkDelayed(Path("dangling").c_str()), 0);
  EXPECT_EQ(File_UnlinkIfExists(Path("link2").c_str()), 0);
  EXPECT_FALSE(File_IsSymLink(Path("link").c_str()));
  EXPECT_FALSE(File_IsSymLink(Path("dangling").c_str()));
  EXPECT_FALSE(File_IsSymLink(Path("link2").c_str()));
  EXPECT_EQ(ReadFile(Path("target")), "precious");
}

// ---- Temporary files ----

class FileTempTest : public FileTest {
 protected:
  // The base class is set up before dir_ is read. TearDown goes the other way round and drops the
  // TMPDIR override before the base class cleans up.
  void SetUp() override {
    FileTest::SetUp();
    tmpDir_ = std::make_unique<ScopedEnv>("TMPDIR", dir_);
  }
  void TearDown() override {
    tmpDir_.reset();
    FileTest::TearDown();
  }
  std::unique_ptr<ScopedEnv> tmpDir_;
};

TEST_F(FileTempTest, MakeTempCountsUpFromZeroInTheTemporaryDirectory) {
  char *path = NULL;
  int fd = File_MakeTemp(NULL, &path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Take(path), Path("tarnex0"));
  close(fd);
  // Closing does not delete tarnex0, so the same call has to move on to the next number.
  fd = File_MakeTemp(NULL, &path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Take(path), Path("tarnex1"));
  close(fd);
  EXPECT_EQ(ModeOf(Path("tarnex1")), 0600u);

  // Another tag starts counting from 0 again, although tarnex0 and tarnex1 exist.
  fd = File_MakeTemp("tag", &path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Take(path), Path("tag0"));
  EXPECT_EQ(write(fd, "abc", 3), 3);  // open for reading and writing
  close(fd);
}

TEST_F(FileTempTest, FullPathTagChoosesTheDirectory) {
  MakeDir(Path("sub"));
  char *path = NULL;
  // A tag containing a directory overrides TMPDIR: the file lands in sub and not in dir_.
  int fd = File_MakeTemp(Path("sub/name").c_str(), &path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Take(path), Path("sub/name0"));
  close(fd);
  // The path result is optional, so the file has to be found by its expected name, ex0.
  fd = File_MakeTempEx(dir_.c_str(), "ex", NULL);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(File_IsFile(Path("ex0").c_str()));
}

TEST_F(FileTempTest, MakeTempInMissingDirectoryFailsWithAMessage) {
  char *path = NULL;
  EXPECT_EQ(File_MakeTempEx(Path("missing").c_str(), "t", &path), -1);
  EXPECT_EQ(errno, ENOENT);
  // A failure leaves no path behind for the caller to release.
  EXPECT_EQ(path, nullptr);
  EXPECT_EQ(Messages(), "Failed to create temporary file \"" + Path("missing/t0") +
                            "\": No such file or directory.\n");
  EXPECT_EQ(File_MakeTempEx(NULL, "t", &path), -1);
}

// ---- Creating with a prompt ----

class FileCreatePromptTest : public FileTest {};

TEST_F(FileCreatePromptTest, NewFileIsCreatedForWriting) {
  FileIODescriptor fd;
  // The preset Cancel plays no part, because it is consulted only when the file exists. Passing 0
  // as access still gives a writable file.
  ASSERT_EQ(File_CreatePrompt(&fd, Path("new").c_str(), 0, FILE_PROMPT_CANCEL), FILEIO_SUCCESS);
  EXPECT_TRUE(FileIO_IsValid(&fd));
  EXPECT_EQ(FileIO_Write(&fd, "abc", 3, NULL), FILEIO_SUCCESS);
  EXPECT_EQ(FileIO_Close(&fd), 0);
  EXPECT_EQ(ReadFile(Path("new")), "abc");
}

TEST_F(FileCreatePromptTest, ExistingFileFollowsThePresetAnswer) {
  struct Case {
    int answer;
    FileIOResult result;
    const char *contentAfter;
  } cases[] = {
      {FILE_PROMPT_CANCEL, FILEIO_CANCELLED, "old"},
      {FILE_PROMPT_OVERWRITE, FILEIO_SUCCESS, ""},
      // A preset Retry cannot change anything: it must end, not spin.
      {FILE_PROMPT_RETRY, FILEIO_OPEN_ERROR_EXIST, "old"},
      {7, FILEIO_CANCELLED, "old"},
  };
  for (const Case &c : cases) {
    // Written anew for each case, because the Overwrite case empties it.
    WriteFile(Path("f"), "old");
    FileIODescriptor fd;
    EXPECT_EQ(File_CreatePrompt(&fd, Path("f").c_str(), 0, c.answer), c.result) << c.answer;
    // Only the Overwrite case opens the file; the other answers leave nothing to close.
    if (FileIO_IsValid(&fd)) {
      FileIO_Close(&fd);
    }
    EXPECT_EQ(ReadFile(Path("f")), c.contentAfter) << c.answer;
  }
}

// ---- Copying ----

class FileCopyTest : public FileTest {};

TEST_F(FileCopyTest, CopyKeepsEveryByteAroundChunkBoundaries) {
  // The sizes surround the 1024-byte chunk: 0 must still create the file, 1025 leaves a single
  // byte for a second chunk, and 5000 is four full chunks and 904 bytes. From the second size on,
  // the destination already exists and is overwritten.
  for (size_t size : {0, 1, 1023, 1024, 1025, 5000}) {
    WriteFile(Path("src"), Pattern(size));
    ASSERT_TRUE(
        File_CopyFromNameToName(Path("src").c_str(), Path("dst").c_str(), FILE_PROMPT_OVERWRITE))
        << size;
    EXPECT_EQ(ReadFile(Path("dst")), Pattern(size)) << size;
  }
}

TEST_F(FileCopyTest, CopyFromDescriptorStartsAtItsOffset) {
  WriteFile(Path("src"), "0123456789");
  FileIODescriptor src;
  ASSERT_EQ(FileIO_Open(&src, Path("src").c_str(), FILEIO_ACCESS_READ, FILEIO_OPEN),
            FILEIO_SUCCESS);
  // The copy does not rewind its source, so starting at offset 4 leaves out "0123".
  ASSERT_EQ(lseek(src.posix, 4, SEEK_SET), 4);
  EXPECT_TRUE(File_CopyFromFdToName(&src, Path("dst").c_str(), FILE_PROMPT_CANCEL));
  // The copy leaves the source open, so closing it stays with the caller.
  FileIO_Close(&src);
  EXPECT_EQ(ReadFile(Path("dst")), "456789");
}

TEST_F(FileCopyTest, CancelledCopyIsSilentAndKeepsTheDestination) {
  WriteFile(Path("src"), "new");
  WriteFile(Path("dst"), "old");
  EXPECT_FALSE(
      File_CopyFromNameToName(Path("src").c_str(), Path("dst").c_str(), FILE_PROMPT_CANCEL));
  EXPECT_EQ(ReadFile(Path("dst")), "old");
  // The user's refusal is no error, so nothing may be queued for display.
  EXPECT_EQ(Messages(), "");
}

TEST_F(FileCopyTest, FailuresAppendTheirMessages) {
  WriteFile(Path("src"), "data");
  EXPECT_FALSE(
      File_CopyFromNameToName(Path("missing").c_str(), Path("dst").c_str(), FILE_PROMPT_OVERWRITE));
  // An open failure is worded by FileIO_ErrorEnglish, hence "Could not find the file." and not the
  // system's own text.
  EXPECT_EQ(Messages(), "Unable to open the '" + Path("missing") +
                            "' file for read access: Could not find the file.\n\n");
  EXPECT_FALSE(
      File_CopyFromNameToName(Path("src").c_str(), Path("no/dst").c_str(), FILE_PROMPT_OVERWRITE));
  EXPECT_EQ(Messages(),
            "Unable to create a new '" + Path("no/dst") + "' file: Could not find the file.\n\n");
}

// A copy that fails part way leaves no truncated destination behind.
TEST_F(FileCopyTest, FailedCopyRemovesThePartialDestination) {
  MakeDir(Path("dir"));  // opens for reading, but reading fails
  // Opening succeeds, so the destination is created before the first read fails. That makes this a
  // failure part way and not one at the start.
  EXPECT_FALSE(
      File_CopyFromNameToName(Path("dir").c_str(), Path("dst").c_str(), FILE_PROMPT_OVERWRITE));
  EXPECT_EQ(Messages(), "Read error: Generic error.\n\n");
  EXPECT_FALSE(File_Exists(Path("dst").c_str()));
}

// ---- Renaming and replacing ----

class FileRenameTest : public FileTest {
 protected:
  // A directory on a memory file system, or "" when there is none that is
  // a file system other than the work disk's.
  std::string OtherFileSystemDir() {
    struct statfs sfs;
    // Both checks are needed: /dev/shm must be tmpfs, and its device number must differ from the
    // work directory's, since otherwise rename would simply succeed and the copying path would go
    // untested.
    if (statfs("/dev/shm", &sfs) != 0 || sfs.f_type != TMPFS_MAGIC) {
      return "";
    }
    struct stat shm;
    struct stat work;
    if (stat("/dev/shm", &shm) != 0 || stat(dir_.c_str(), &work) != 0 ||
        shm.st_dev == work.st_dev) {
      return "";
    }
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char tmpl[] = "/dev/shm/fileRename.XXXXXX";
    if (mkdtemp(tmpl) == NULL) {
      return "";
    }
    shmDir_ = tmpl;
    return shmDir_;
  }
  // Removes the directory only if a test asked for one. The error_code form keeps a failed removal
  // from throwing.
  void TearDown() override {
    if (!shmDir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(shmDir_, ec);
    }
    FileTest::TearDown();
  }
  std::string shmDir_;
};

TEST_F(FileRenameTest, RenameOnOneFileSystem) {
  WriteFile(Path("a"), "data");
  EXPECT_TRUE(File_Rename(Path("a").c_str(), Path("b").c_str()));
  EXPECT_FALSE(File_Exists(Path("a").c_str()));
  EXPECT_EQ(ReadFile(Path("b")), "data");
}

// Only a move to another file system may copy: any other failure stands
// and nothing is written.
TEST_F(FileRenameTest, OtherRenameFailuresDoNotCopy) {
  WriteFile(Path("a"), "data");
  MakeDir(Path("dir"));
  WriteFile(Path("dir/x"), "");
  EXPECT_FALSE(File_Rename(Path("a").c_str(), Path("missing/b").c_str()));
  EXPECT_EQ(errno, ENOENT);
  // A file cannot be renamed onto a directory. This gives EISDIR, not EXDEV, so no copy may be
  // tried.
  EXPECT_FALSE(File_Rename(Path("a").c_str(), Path("dir").c_str()));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_FALSE(File_Rename(Path("missing").c_str(), Path("c").c_str()));
  EXPECT_EQ(ReadFile(Path("a")), "data");
  EXPECT_FALSE(File_Exists(Path("c").c_str()));
  // Messages come from the copying helpers, so an empty queue is further evidence that no copy was
  // tried.
  EXPECT_EQ(Messages(), "");
}

TEST_F(FileRenameTest, RenameAcrossFileSystemsCopiesThenDeletes) {
  std::string other = OtherFileSystemDir();
  if (other.empty()) {
    GTEST_SKIP() << "/dev/shm is not a memory file system apart from the work disk";
  }
  // 97 full chunks and 679 bytes, so the move takes many passes and ends on a partial chunk.
  const std::string data = Pattern(100007);
  std::string src = other + "/src";
  WriteFile(src, data);
  ASSERT_EQ(chmod(src.c_str(), 0640), 0);
  // An existing destination must be replaced without a question, as a plain rename would do.
  WriteFile(Path("dst"), "to be replaced");

  ASSERT_TRUE(File_Rename(src.c_str(), Path("dst").c_str()));
  EXPECT_FALSE(File_Exists(src.c_str()));
  EXPECT_EQ(ReadFile(Path("dst")), data);
  EXPECT_EQ(ModeOf(Path("dst")), 0640u);
}

TEST_F(FileRenameTest, RenameOfALinkAcrossFileSystemsMovesTheLink) {
  std::string other = OtherFileSystemDir();
  if (other.empty()) {
    GTEST_SKIP() << "/dev/shm is not a memory file system apart from the work disk";
  }
  WriteFile(other + "/target", "t");
  ASSERT_EQ(symlink((other + "/target").c_str(), (other + "/link").c_str()), 0);
  ASSERT_TRUE(File_Rename((other + "/link").c_str(), Path("link").c_str()));
  EXPECT_TRUE(File_IsSymLink(Path("link").c_str()));
  EXPECT_FALSE(File_IsSymLink((other + "/link").c_str()));
  // The target stays where it was, with its content. The link holds an absolute path, so it still
  // leads there after the move.
  EXPECT_EQ(ReadFile(other + "/target"), "t");
}

TEST_F(FileRenameTest, DirectoryAcrossFileSystemsIsRefused) {
  std::string other = OtherFileSystemDir();
  if (other.empty()) {
    GTEST_SKIP() << "/dev/shm is not a memory file system apart from the work disk";
  }
  MakeDir(other + "/d");
  EXPECT_FALSE(File_Rename((other + "/d").c_str(), Path("d").c_str()));
  // File_Rename sets this value itself after its lstat. The source directory must be untouched and
  // nothing created at the destination.
  EXPECT_EQ(errno, EXDEV);
  EXPECT_TRUE(File_IsDirectory((other + "/d").c_str()));
  EXPECT_FALSE(File_Exists(Path("d").c_str()));
}

TEST_F(FileRenameTest, ReplaceMovesNewOverOldKeepingOldPermissions) {
  WriteFile(Path("old"), "old");
  WriteFile(Path("new"), "new");
  // The two modes differ, so the check below can tell whose permissions the surviving file has.
  ASSERT_EQ(chmod(Path("old").c_str(), 0640), 0);
  ASSERT_EQ(chmod(Path("new").c_str(), 0600), 0);
  ASSERT_TRUE(File_Replace(Path("old").c_str(), Path("new").c_str()));
  EXPECT_EQ(ReadFile(Path("old")), "new");
  EXPECT_EQ(ModeOf(Path("old")), 0640u);
  EXPECT_FALSE(File_Exists(Path("new").c_str()));

  // Without an old file there are no permissions to copy.
  WriteFile(Path("new"), "n2");
  ASSERT_TRUE(File_Replace(Path("fresh").c_str(), Path("new").c_str()));
  EXPECT_EQ(ReadFile(Path("fresh")), "n2");
}

TEST_F(FileRenameTest, ReplaceFailuresAppendTheirMessages) {
  WriteFile(Path("old"), "old");
  // The old file exists, so its permissions are applied first and chmod is the call that meets the
  // missing file.
  EXPECT_FALSE(File_Replace(Path("old").c_str(), Path("missing").c_str()));
  EXPECT_EQ(Messages(), "Failed to duplicate file permissions from \"" + Path("old") + "\" to \"" +
                            Path("missing") + "\": No such file or directory\n");
  // With no old file the chmod step is skipped, so the same missing source is now reported by the
  // rename.
  EXPECT_FALSE(File_Replace(Path("none").c_str(), Path("missing").c_str()));
  EXPECT_EQ(Messages(), "Failed to rename \"" + Path("missing") + "\" to \"" + Path("none") +
                            "\": No such file or directory\n");
  EXPECT_EQ(ReadFile(Path("old")), "old");
}

}  // namespace
