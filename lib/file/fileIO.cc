// Host file descriptors: open, whole-buffer transfers, sizes and texts.

#include "fileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "fileSystemType.h"
#include "log.h"
#include "msg.h"
#include "panic.h"
#include "util.h"

namespace {

constexpr size_t kMaxTransfer = 0x80000000u;  // 2^31: larger transfers are refused
constexpr uint64 kFourGiB = 0x100000000ull;

struct ResultText {
  const char *msgForm;  // with its message ID
  const char *english;
};

#define FILEIO_TEXT(id, text) {MSG_MAGIC "(" id ")" text, text}

// Indexed by FileIOResult.
const ResultText kResultTexts[] = {
    FILEIO_TEXT("msg.fileio.success", "Success"),
    FILEIO_TEXT("msg.fileio.cancel", "The operation was cancelled by the user"),
    FILEIO_TEXT("msg.fileio.generic", "Generic error"),
    FILEIO_TEXT("msg.fileio.exists", "The file already exists"),
    FILEIO_TEXT("msg.fileio.lock", "Failed to lock the file"),
    FILEIO_TEXT("msg.fileio.eof", "Tried to read beyond the end of the file"),
    FILEIO_TEXT("msg.fileio.notfound", "Could not find the file"),
    FILEIO_TEXT("msg.fileio.noPerm", "Insufficient permissions to access the file"),
    FILEIO_TEXT("msg.fileio.namelong", "The file name is too long"),
    FILEIO_TEXT("msg.fileio.fBig", "The file is too large"),
    FILEIO_TEXT("msg.fileio.noSpc", "There is no space left on the device"),
    FILEIO_TEXT("msg.fileio.dQuot", "There is no space left on the device"),
};
static_assert(ARRAYSIZE(kResultTexts) == FILEIO_ERROR_LAST);

const ResultText kUnknownText = FILEIO_TEXT("msg.fileio.unknown", "Unknown error");

#undef FILEIO_TEXT

const ResultText &TextOf(FileIOResult status) {
  if (status == FILEIO_ERROR_LAST) {
    NOT_IMPLEMENTED();
  }
  if (status < 0 || status > FILEIO_ERROR_LAST) {
    Warning("FileIO_MsgError was passed bad code %d\n", (int)status);
    return kUnknownText;
  }
  return kResultTexts[status];
}

FileIOResult ErrnoToResult(int error) {
  switch (error) {
  case EACCES:
    return FILEIO_NO_PERMISSION;
  case ENOENT:
    return FILEIO_FILE_NOT_FOUND;
  case EEXIST:
    return FILEIO_OPEN_ERROR_EXIST;
  case ENAMETOOLONG:
    return FILEIO_FILE_NAME_TOO_LONG;
  default:
    return FILEIO_ERROR;
  }
}

int OpenActionFlags(FileIOOpenAction action) {
  switch (action) {
  case FILEIO_OPEN:
    return 0;
  case FILEIO_OPEN_EMPTY:
    return O_TRUNC;
  case FILEIO_OPEN_CREATE:
    return O_CREAT;
  case FILEIO_OPEN_CREATE_SAFE:
    return O_CREAT | O_EXCL;
  case FILEIO_OPEN_CREATE_EMPTY:
    return O_CREAT | O_TRUNC;
  }
  return -1;
}

int HostFlags(int access, FileIOOpenAction action) {
  int flags;
  if ((access & FILEIO_ACCESS_READ) && (access & FILEIO_ACCESS_WRITE)) {
    flags = O_RDWR;
  } else if (access & FILEIO_ACCESS_WRITE) {
    flags = O_WRONLY;
  } else {
    flags = O_RDONLY;
  }
  if ((access & FILEIO_ACCESS_EXCL_READ) && (access & FILEIO_ACCESS_EXCL_WRITE)) {
    flags |= O_EXCL;
  }
  if (access & FILEIO_ACCESS_NONBLOCK) {
    flags |= O_NONBLOCK;
  }
  return flags | OpenActionFlags(action) | O_CLOEXEC;
}

}  // namespace

void FileIO_Invalidate(FileIODescriptor *fd) {
  fd->posix = -1;
  fd->flags = 0;
  fd->fileName = NULL;
  fd->locked = FALSE;
}

Bool FileIO_IsValid(const FileIODescriptor *fd) {
  return fd->posix != -1;
}

void FileIO_Init(FileIODescriptor *fd, const char *pathName) {
  fd->fileName = Util_SafeStrdup(pathName);
}

void FileIO_Cleanup(FileIODescriptor *fd) {
  free(fd->fileName);
  fd->fileName = NULL;
}

int PosixFileOpener(const char *pathName, int flags, mode_t mode) {
  return open(pathName, flags, mode);
}

FileIOResult FileIO_Open(FileIODescriptor *fd, const char *pathName, int access,
                         FileIOOpenAction action) {
  FileIO_Invalidate(fd);
  if (pathName == NULL || OpenActionFlags(action) < 0) {
    errno = EINVAL;
    return FILEIO_ERROR;
  }
  if (access & FILEIO_ACCESS_LOCKED) {
    // Lock directories are not available to this layer yet: refuse rather
    // than open without the lock the caller relies on.
    Warning("FILE: %s on '%s' failed: %s\n", "FileIO_Lock", pathName, strerror(ENOTSUP));
    errno = ENOTSUP;
    return FILEIO_ERROR;
  }

  // A switch to the super user succeeds only for a process that already
  // runs as root, so a privileged open is a plain one here.
  int posix = PosixFileOpener(pathName, HostFlags(access, action), S_IRUSR | S_IWUSR);
  if (posix < 0) {
    return ErrnoToResult(errno);
  }
  if ((access & FILEIO_ACCESS_DELETE_ON_OPEN) && unlink(pathName) != 0) {
    int error = errno;
    close(posix);
    errno = error;
    return ErrnoToResult(error);
  }
  FileIO_Init(fd, pathName);
  fd->posix = posix;
  fd->flags = access;
  return FILEIO_SUCCESS;
}

FileIODescriptor FileIO_CreateFDPosix(int posix, int flags) {
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  switch (flags & O_ACCMODE) {
  case O_RDWR:
    fd.flags = FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE;
    break;
  case O_WRONLY:
    fd.flags = FILEIO_ACCESS_WRITE;
    break;
  default:
    break;
  }
  if (flags & O_SYNC) {
    fd.flags |= FILEIO_ACCESS_SYNC;
  }
  fd.posix = posix;
  return fd;
}

int FileIO_Close(FileIODescriptor *fd) {
  int err = close(fd->posix);
  int error = errno;
  FileIO_Cleanup(fd);
  FileIO_Invalidate(fd);
  errno = error;
  return err;
}

FileIOResult FileIO_Read(FileIODescriptor *fd, void *buf, size_t requested, size_t *actual) {
  if (requested >= kMaxTransfer) {
    NOT_IMPLEMENTED();
  }
  size_t done = 0;
  FileIOResult result = FILEIO_SUCCESS;
  while (done < requested) {
    ssize_t n = read(fd->posix, (char *)buf + done, requested - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      result = FILEIO_ERROR;
      break;
    }
    if (n == 0) {
      result = FILEIO_READ_ERROR_EOF;
      break;
    }
    done += n;
  }
  if (actual != NULL) {
    *actual = done;
  }
  return result;
}

FileIOResult FileIO_Write(FileIODescriptor *fd, const void *buf, size_t requested,
                          size_t *actual) {
  if (requested >= kMaxTransfer) {
    NOT_IMPLEMENTED();
  }
  size_t done = 0;
  FileIOResult result = FILEIO_SUCCESS;
  while (done < requested) {
    ssize_t n = write(fd->posix, (const char *)buf + done, requested - done);
    if (n < 0) {
      int error = errno;
      if (error == EINTR) {
        continue;
      }
      switch (error) {
      case EFBIG:
        result = FILEIO_WRITE_ERROR_FBIG;
        break;
      case ENOSPC:
        result = FILEIO_WRITE_ERROR_NOSPC;
        break;
      case EDQUOT:
        result = FILEIO_WRITE_ERROR_DQUOT;
        break;
      default:
        result = FILEIO_ERROR;
        break;
      }
      Log("FILE: %s failed %d.\n", "FileIO_Write", error);
      errno = error;
      break;
    }
    done += n;
  }
  if (actual != NULL) {
    *actual = done;
  }
  return result;
}

int FileIO_Sync(const FileIODescriptor *fd) {
  return fsync(fd->posix);
}

int64 FileIO_GetSize(const FileIODescriptor *fd) {
  struct stat st;
  return fstat(fd->posix, &st) == 0 ? (int64)st.st_size : -1;
}

int64 FileIO_GetSizeByPath(const char *pathName) {
  struct stat st;
  return stat(pathName, &st) == 0 ? (int64)st.st_size : -1;
}

FileIOResult FileIO_Access(const char *pathName, int accessMode) {
  int mode = 0;
  if (accessMode & FILEIO_CHECK_READ) {
    mode |= R_OK;
  }
  if (accessMode & FILEIO_CHECK_WRITE) {
    mode |= W_OK;
  }
  if (accessMode & FILEIO_CHECK_EXECUTE) {
    mode |= X_OK;
  }
  if (accessMode & FILEIO_CHECK_EXISTS) {
    mode |= F_OK;
  }
  return access(pathName, mode) == 0 ? FILEIO_SUCCESS : FILEIO_ERROR;
}

Bool FileIO_SupportsFileSize(const FileIODescriptor *fd, uint64 size) {
  struct statfs sfs;
  if (fstatfs(fd->posix, &sfs) != 0) {
    Log("FILE: %s fstatfs failure: %s\n", "FileIO_SupportsFileSize", strerror(errno));
    return TRUE;
  }
  const char *typeName = FileFsTypeName((uint64)sfs.f_type);
  if (typeName != NULL && strcasecmp(typeName, "msdos") == 0) {
    return size < kFourGiB;
  }
  return TRUE;
}

const char *FileIO_MsgError(FileIOResult status) {
  return TextOf(status).msgForm;
}

const char *FileIO_ErrorEnglish(FileIOResult status) {
  return TextOf(status).english;
}
