#include "fileIO.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fileTestUtil.h"

namespace {

class FileIOTest : public FileTest {};

TEST_F(FileIOTest, OpenFailuresLeaveAnInvalidDescriptorAndErrno) {
  WriteFile(Path("exists"), "");
  struct Case {
    std::string path;
    FileIOOpenAction action;
    FileIOResult result;
    int error;
  } cases[] = {
      {Path("exists"), FILEIO_OPEN_CREATE_SAFE, FILEIO_OPEN_ERROR_EXIST, EEXIST},
      {Path("missing"), FILEIO_OPEN, FILEIO_FILE_NOT_FOUND, ENOENT},
      {Path(std::string(300, 'n')), FILEIO_OPEN_CREATE, FILEIO_FILE_NAME_TOO_LONG,
       ENAMETOOLONG},
  };
  for (const Case &c : cases) {
    FileIODescriptor fd;
    EXPECT_EQ(FileIO_Open(&fd, c.path.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                          c.action),
              c.result);
    EXPECT_EQ(errno, c.error);
    EXPECT_FALSE(FileIO_IsValid(&fd));
    EXPECT_EQ(fd.fileName, nullptr);
  }
}

TEST_F(FileIOTest, WriteReadAndSize) {
  FileIODescriptor fd;
  ASSERT_EQ(FileIO_Open(&fd, Path("f").c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                        FILEIO_OPEN_CREATE_SAFE),
            FILEIO_SUCCESS);
  EXPECT_EQ(std::string(fd.fileName), Path("f"));
  size_t done = 0;
  EXPECT_EQ(FileIO_Write(&fd, "hello", 5, &done), FILEIO_SUCCESS);
  EXPECT_EQ(done, 5u);
  EXPECT_EQ(FileIO_Sync(&fd), 0);
  EXPECT_EQ(FileIO_GetSize(&fd), 5);
  EXPECT_EQ(FileIO_GetSizeByPath(Path("f").c_str()), 5);
  ASSERT_EQ(lseek(fd.posix, 1, SEEK_SET), 1);
  char buf[8] = {};
  EXPECT_EQ(FileIO_Read(&fd, buf, 8, &done), FILEIO_READ_ERROR_EOF);
  EXPECT_EQ(done, 4u);
  EXPECT_EQ(std::string(buf), "ello");
  EXPECT_EQ(FileIO_Close(&fd), 0);
  EXPECT_FALSE(FileIO_IsValid(&fd));
}

TEST_F(FileIOTest, CreatedFilesHaveMode0600AndDeleteOnOpenUnlinks) {
  FileIODescriptor fd;
  ASSERT_EQ(FileIO_Open(&fd, Path("f").c_str(), FILEIO_ACCESS_WRITE, FILEIO_OPEN_CREATE),
            FILEIO_SUCCESS);
  struct stat st;
  ASSERT_EQ(fstat(fd.posix, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  FileIO_Close(&fd);
  ASSERT_EQ(FileIO_Open(&fd, Path("f").c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_DELETE_ON_OPEN,
                        FILEIO_OPEN),
            FILEIO_SUCCESS);
  EXPECT_FALSE(File_Exists(Path("f").c_str()));
  FileIO_Close(&fd);
}

TEST_F(FileIOTest, LockedOpenIsRefusedWithoutTouchingTheFile) {
  FileIODescriptor fd;
  EXPECT_EQ(FileIO_Open(&fd, Path("f").c_str(), FILEIO_ACCESS_WRITE | FILEIO_ACCESS_LOCKED,
                        FILEIO_OPEN_CREATE),
            FILEIO_ERROR);
  EXPECT_FALSE(File_Exists(Path("f").c_str()));
}

TEST_F(FileIOTest, DescriptorAroundAHostFd) {
  struct Case {
    int flags;
    int access;
  } cases[] = {
      {O_RDWR, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE},
      {O_WRONLY, FILEIO_ACCESS_WRITE},
      {O_RDONLY, 0},
      {O_RDWR | O_SYNC, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE | FILEIO_ACCESS_SYNC},
  };
  for (const Case &c : cases) {
    FileIODescriptor fd = FileIO_CreateFDPosix(42, c.flags);
    EXPECT_EQ(fd.posix, 42);
    EXPECT_EQ(fd.flags, c.access);
    EXPECT_EQ(fd.fileName, nullptr);
    EXPECT_FALSE(fd.locked);
  }
}

TEST(FileIOTextTest, ResultTexts) {
  EXPECT_STREQ(FileIO_ErrorEnglish(FILEIO_FILE_NOT_FOUND), "Could not find the file");
  EXPECT_STREQ(FileIO_MsgError(FILEIO_SUCCESS), MSG_MAGIC "(msg.fileio.success)Success");
  EXPECT_STREQ(FileIO_ErrorEnglish(FILEIO_WRITE_ERROR_DQUOT),
               FileIO_ErrorEnglish(FILEIO_WRITE_ERROR_NOSPC));
  EXPECT_STREQ(FileIO_ErrorEnglish((FileIOResult)13), "Unknown error");
  EXPECT_STREQ(FileIO_MsgError((FileIOResult)13), MSG_MAGIC "(msg.fileio.unknown)Unknown error");
}

TEST(FileIOTextTest, TextOfTheLastMarkerPanics) {
  EXPECT_EXIT(
      {
        dup2(2, 1);
        FileIO_MsgError(FILEIO_ERROR_LAST);
      },
      ::testing::ExitedWithCode(255), "NOT_IMPLEMENTED");
}

TEST(FileIOTextTest, OversizedReadPanics) {
  FileIODescriptor fd = FileIO_CreateFDPosix(0, O_RDONLY);
  char c;
  EXPECT_EXIT(
      {
        dup2(2, 1);
        (void)FileIO_Read(&fd, &c, 0x80000000u, NULL);
      },
      ::testing::ExitedWithCode(255), "NOT_IMPLEMENTED");
}

}  // namespace
