// File descriptors: open, close, locks, sizes and result texts.

#include "fileIO.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fileIOInt.h"
#include "fileLock.h"
#include "id.h"
#include "log.h"
#include "msg.h"
#include "panic.h"
#include "config.h"
#include "errText.h"
#include "file.h"
#include "fileSystemType.h"
#include "util.h"

// Indexed by the FileIOOpenAction value, so the order must follow that enum. FileIO_Open
// range-checks the action before HostOpenFlags uses it here.
const int FileIO_OpenActions[5] = {
    0,                  // FILEIO_OPEN
    O_TRUNC,            // FILEIO_OPEN_EMPTY
    O_CREAT,            // FILEIO_OPEN_CREATE
    O_CREAT | O_EXCL,   // FILEIO_OPEN_CREATE_SAFE
    O_CREAT | O_TRUNC,  // FILEIO_OPEN_CREATE_EMPTY
};

const int FileIO_SeekOrigins[3] = {SEEK_SET, SEEK_CUR, SEEK_END};

namespace {

constexpr mode_t kCreateMode = 0600;

// Indexed by the FileIOResult value. The assertion below checks only the number of texts, so a new
// result needs its text at the matching position, not just anywhere in the list.
constexpr const char *kResultTexts[] = {
    MSG_MAGIC "(msg.fileio.success)Success",
    MSG_MAGIC "(msg.fileio.cancel)The operation was cancelled by the user",
    MSG_MAGIC "(msg.fileio.generic)Generic error",
    MSG_MAGIC "(msg.fileio.exists)The file already exists",
    MSG_MAGIC "(msg.fileio.lock)Failed to lock the file",
    MSG_MAGIC "(msg.fileio.eof)Tried to read beyond the end of the file",
    MSG_MAGIC "(msg.fileio.notfound)Could not find the file",
    MSG_MAGIC "(msg.fileio.noPerm)Insufficient permissions to access the file",
    MSG_MAGIC "(msg.fileio.namelong)The file name is too long",
    MSG_MAGIC "(msg.fileio.fBig)The file is too large",
    MSG_MAGIC "(msg.fileio.noSpc)There is no space left on the device",
    MSG_MAGIC "(msg.fileio.dQuot)There is no space left on the device",
};
static_assert(ARRAYSIZE(kResultTexts) == FILEIO_ERROR_LAST);

constexpr const char kUnknownText[] = MSG_MAGIC "(msg.fileio.unknown)Unknown error";

// open(2) flags for the access bits and the open action.
int HostOpenFlags(int access, FileIOOpenAction action) {
  // Both bits are tested together first, since either one alone would also match a read-write
  // request. With neither bit set the file is opened read-only.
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
  return flags | FileIO_OpenActions[action];
}

int OpenMaybePrivileged(const char *pathName, int flags, Bool privileged) {
  if (!privileged) {
    return PosixFileOpener(pathName, flags, kCreateMode);
  }
  // The earlier privilege state is put back rather than simply dropped, so a caller that already
  // ran as super user stays so. errno is carried across the switch back because FileIO_Open turns
  // it into the result.
  Bool wasSuperUser = Id_IsSuperUser();
  Id_SetSuperUser(TRUE);
  int fd = PosixFileOpener(pathName, flags, kCreateMode);
  int error = errno;
  Id_SetSuperUser(wasSuperUser);
  errno = error;
  return fd;
}

// The errnos that a failed call reports with a result of its own.
struct ErrnoResult {
  FileIOFailedCall call;
  int error;
  FileIOResult result;
};

// The failed call is part of the key. ENOSPC from a write gives FILEIO_WRITE_ERROR_NOSPC, while
// the same errno from an open matches no row and ends as FILEIO_ERROR.
constexpr ErrnoResult kErrnoResults[] = {
    {FileIOFailedCall::kOpen, EACCES, FILEIO_NO_PERMISSION},
    {FileIOFailedCall::kOpen, ENOENT, FILEIO_FILE_NOT_FOUND},
    {FileIOFailedCall::kOpen, EEXIST, FILEIO_OPEN_ERROR_EXIST},
    {FileIOFailedCall::kOpen, ENAMETOOLONG, FILEIO_FILE_NAME_TOO_LONG},
    {FileIOFailedCall::kWrite, EFBIG, FILEIO_WRITE_ERROR_FBIG},
    {FileIOFailedCall::kWrite, ENOSPC, FILEIO_WRITE_ERROR_NOSPC},
    {FileIOFailedCall::kWrite, EDQUOT, FILEIO_WRITE_ERROR_DQUOT},
};

}  // namespace

FileIOResult FileIOErrno2Result(FileIOFailedCall call, int error) {
  for (const ErrnoResult &e : kErrnoResults) {
    if (e.call == call && e.error == error) {
      return e.result;
    }
  }
  return FILEIO_ERROR;
}

// Overwrites fileName without freeing it, so a descriptor that owns a name must go through
// FileIO_Cleanup first.
void FileIO_Invalidate(FileIODescriptor *file) {
  file->posix = -1;
  file->flags = 0;
  file->fileName = NULL;
  file->locked = FALSE;
}

Bool FileIO_IsValid(const FileIODescriptor *file) {
  return file->posix != -1;
}

void FileIO_Init(FileIODescriptor *file, const char *pathName) {
  file->fileName = Util_SafeStrdup(pathName);
}

void FileIO_Cleanup(FileIODescriptor *file) {
  free(file->fileName);
  file->fileName = NULL;
}

// Takes the lock before the file is opened, so that an open that truncates or creates does not
// touch a file whose lock could not be had. Every failure leaves the descriptor invalid, with
// errno describing the cause.
FileIOResult FileIO_Open(FileIODescriptor *file, const char *pathName, int access,
                         FileIOOpenAction action) {
  FileIO_Invalidate(file);
  // The cast turns a negative action into a large number, so one comparison rejects both ends of
  // the range.
  if (pathName == NULL || (unsigned)action >= ARRAYSIZE(FileIO_OpenActions)) {
    errno = EINVAL;
    return FILEIO_ERROR;
  }

  // On the clustered file system its own locking replaces the lock
  // directory. No host here has that file system.
  if ((access & (FILEIO_ACCESS_CLUSTER_MULTIWRITER | FILEIO_ACCESS_CLUSTER_EXCLUSIVE)) ||
      ((access & FILEIO_ACCESS_LOCKED) && (access & FILEIO_ACCESS_READ) &&
       !(access & FILEIO_ACCESS_WRITE))) {
    // Dropping the bit makes FileIO_Lock succeed without taking a lock. The reduced access value
    // is also what ends up in file->flags.
    if (File_OnZORB(pathName)) {
      access &= ~FILEIO_ACCESS_LOCKED;
    }
  }

  FileIO_Init(file, pathName);
  FileIOResult ret = FileIO_Lock(file, access);
  if (ret != FILEIO_SUCCESS) {
    // Nothing is locked at this point, so only the name has to be released. errno is saved because
    // the cleanup may change it.
    int error = errno;
    FileIO_Cleanup(file);
    FileIO_Invalidate(file);
    errno = error;
    return ret;
  }

  int flags = HostOpenFlags(access, action);
  file->flags = access;
  int fd = OpenMaybePrivileged(pathName, flags, (access & FILEIO_ACCESS_PRIVILEGED) != 0);
  if (fd >= 0 && (access & (FILEIO_ACCESS_SYNC | FILEIO_ACCESS_UNBUFFERED))) {
    // A hint only: this host keeps no per-descriptor switch for its cache,
    // and requests of any alignment must keep working.
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_NOREUSE);
  }
  // The name goes away while the descriptor keeps the contents reachable until it is closed. If
  // the unlink fails, the whole open fails, and its errno is mapped like that of an open: EACCES
  // gives FILEIO_NO_PERMISSION.
  if (fd >= 0 && (access & FILEIO_ACCESS_DELETE_ON_OPEN) && unlink(pathName) != 0) {
    int error = errno;
    close(fd);
    fd = -1;
    errno = error;
  }
  if (fd >= 0) {
    file->posix = fd;
    FileIO_StatsInit(file);
    return FILEIO_SUCCESS;
  }

  int error = errno;
  ret = FileIOErrno2Result(FileIOFailedCall::kOpen, error);
  // The unlock needs file->fileName and file->locked, so it must come before the name is freed and
  // the fields are reset.
  FileIO_Unlock(file);
  FileIO_Cleanup(file);
  FileIO_Invalidate(file);
  errno = error;
  return ret;
}

// Wraps a descriptor opened elsewhere. It has no name and no lock, so a later FileIO_Close closes
// it without calling FileLock_Unlock.
FileIODescriptor FileIO_CreateFDPosix(int posix, int flags) {
  FileIODescriptor file;
  FileIO_Invalidate(&file);
  switch (flags & O_ACCMODE) {
    case O_RDWR:
      file.flags = FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE;
      break;
    case O_WRONLY:
      file.flags = FILEIO_ACCESS_WRITE;
      break;
    default:
      break;
  }
  // On Linux O_SYNC includes the O_DSYNC bit, so all its bits are compared. A descriptor with
  // O_DSYNC alone is not marked as synchronous.
  if ((flags & O_SYNC) == O_SYNC) {
    file.flags |= FILEIO_ACCESS_SYNC;
  }
  file.posix = posix;
  return file;
}

// The lock is released only after the host descriptor is closed. The teardown runs even when close
// fails, so the descriptor is invalid afterwards either way, and the caller gets the result and
// errno of close itself.
int FileIO_Close(FileIODescriptor *file) {
  int err = close(file->posix);
  int error = errno;
  FileIO_StatsExit(file);
  FileIO_Unlock(file);
  FileIO_Cleanup(file);
  FileIO_Invalidate(file);
  errno = error;
  return err;
}

FileIOResult FileIO_Lock(FileIODescriptor *file, int access) {
  if (!(access & FILEIO_ACCESS_LOCKED)) {
    return FILEIO_SUCCESS;
  }
  // The lock is shared in kind for reading: the second argument is true when no write access is
  // asked. A result of 1 means locked, 0 means the wait ran out, and a negative value is a negated
  // errno.
  int res = FileLock_Lock(file->fileName, !(access & FILEIO_ACCESS_WRITE), FILEIO_LOCK_WAIT_MS);
  if (res == 1) {
    file->locked = TRUE;
    return FILEIO_SUCCESS;
  }
  Warning("FILE: %s on '%s' failed: %s\n", "FileIO_Lock", file->fileName,
          res == 0 ? "Lock timed out" : Err_Errno2String(-res));
  // Set after the warning, which could change errno. A timeout leaves EAGAIN, and a result of
  // -EACCES leaves EACCES.
  errno = res == 0 ? EAGAIN : -res;
  return res == 0 ? FILEIO_LOCK_FAILED : FILEIO_ERROR;
}

FileIOResult FileIO_Unlock(FileIODescriptor *file) {
  FileIOResult ret = FILEIO_SUCCESS;
  if (file->locked) {
    int res = FileLock_Unlock(file->fileName);
    if (res != 0) {
      Log("FILE: %s on '%s' failed: %s\n", "FileIO_Unlock", file->fileName, Err_Errno2String(-res));
      ret = FILEIO_ERROR;
    }
  }
  // Cleared even when the unlock failed, so a second call does nothing and returns success.
  file->locked = FALSE;
  return ret;
}

int64 FileIO_Seek(const FileIODescriptor *file, int64 distance, FileIOSeekOrigin origin) {
  if ((unsigned)origin >= ARRAYSIZE(FileIO_SeekOrigins)) {
    errno = EINVAL;
    return -1;
  }
  return lseek(file->posix, distance, FileIO_SeekOrigins[origin]);
}

Bool FileIO_Truncate(FileIODescriptor *file, uint64 newLength) {
  // A larger value would turn negative when converted to off_t.
  if (newLength > (uint64)INT64_MAX) {
    errno = EFBIG;
    return FALSE;
  }
  return ftruncate(file->posix, (off_t)newLength) == 0;
}

Bool FileIO_Allocate(FileIODescriptor *file, uint64 offset, uint64 length) {
  // Subtracting from the limit avoids the wrap that offset + length could have. With an offset of
  // INT64_MAX - 10, a length of 10 passes and 11 fails with EFBIG.
  if (offset > (uint64)INT64_MAX || length > (uint64)INT64_MAX - offset) {
    errno = EFBIG;
    return FALSE;
  }
  int res;
  do {
    res = fileIOHostOps.fallocate(file->posix, 0, (off_t)offset, (off_t)length);
  } while (res != 0 && errno == EINTR);
  return res == 0;
}

// A zero length is answered here because fallocate rejects it with EINVAL. Only a file system or
// kernel without the call leads to writing zeros, after which the range reads as zeros.
FileIOResult FileIO_Reserve(FileIODescriptor *file, uint64 offset, uint64 length) {
  if (length == 0 || FileIO_Allocate(file, offset, length)) {
    return FILEIO_SUCCESS;
  }
  if (errno != EOPNOTSUPP && errno != ENOSYS) {
    return FILEIO_ERROR;  // no room, too large, an I/O error: as a write would fail
  }
  // The file system reserves nothing: the zeros themselves hold the space.
  constexpr uint64 kChunk = 1024 * 1024;
  // One buffer serves all rounds and is never larger than the request. For 2.5 MiB it holds 1 MiB
  // and is written as 1, 1 and 0.5 MiB. The sum offset + done cannot overflow, since
  // FileIO_Allocate has already checked the range.
  std::vector<uint8> zeros(std::min(length, kChunk), 0);
  for (uint64 done = 0; done < length;) {
    uint64 n = std::min(length - done, kChunk);
    FileIOResult r = FileIO_Pwrite(file, zeros.data(), n, offset + done);
    if (r != FILEIO_SUCCESS) {
      return r;
    }
    done += n;
  }
  return FILEIO_SUCCESS;
}

int FileIO_Sync(const FileIODescriptor *file) {
  return fsync(file->posix);
}

int64 FileIO_GetSize(const FileIODescriptor *file) {
  struct stat st;
  return fstat(file->posix, &st) == 0 ? st.st_size : -1;
}

int64 FileIO_GetSizeByPath(const char *pathName) {
  struct stat st;
  if (pathName == NULL) {
    errno = EINVAL;
    return -1;
  }
  return stat(pathName, &st) == 0 ? st.st_size : -1;
}

FileIOResult FileIO_Access(const char *pathName, int accessMode) {
  if (pathName == NULL) {
    errno = EINVAL;
    return FILEIO_ERROR;
  }
  // F_OK is zero, so with no check bits set this asks only whether the path exists. Any failure
  // gives FILEIO_ERROR, and errno tells a missing file from a denied one.
  int mode = F_OK;
  if (accessMode & FILEIO_CHECK_READ) {
    mode |= R_OK;
  }
  if (accessMode & FILEIO_CHECK_WRITE) {
    mode |= W_OK;
  }
  if (accessMode & FILEIO_CHECK_EXECUTE) {
    mode |= X_OK;
  }
  return access(pathName, mode) == 0 ? FILEIO_SUCCESS : FILEIO_ERROR;
}

int FileIO_GetFlags(const FileIODescriptor *file) {
  return file->flags;
}

Bool FileIOFsSupportsSize(const char *fsTypeName, uint64 requestedSize) {
  if (fsTypeName != NULL && strcasecmp(fsTypeName, "msdos") == 0) {
    // True only when the size fits in 32 bits: 4294967295 passes and 4294967296 does not. Other
    // file system names, and NULL, are taken to have no limit.
    return (requestedSize >> 32) == 0;
  }
  return TRUE;
}

Bool FileIO_SupportsFileSize(const FileIODescriptor *file, uint64 requestedSize) {
  struct statfs sfs;
  if (fstatfs(file->posix, &sfs) != 0) {
    Log("FILE: %s fstatfs failure: %s\n", "FileIO_SupportsFileSize", Err_Errno2String(errno));
    // When the file system cannot be asked, the size is accepted, so a true answer is no guarantee
    // that a later write succeeds.
    return TRUE;
  }
  return FileIOFsSupportsSize(FileFsTypeName((uint64)sfs.f_type), requestedSize);
}

Bool FileIO_GetVolumeSectorSize(const char *pathName, uint32 *sectorSize) {
  (void)pathName;
  *sectorSize = 0;
  return FALSE;
}

const char *FileIO_MsgError(FileIOResult status) {
  // Negative codes become large when cast and reach the warning below. FILEIO_ERROR_LAST is just
  // past the table and is handled separately, as a count rather than a result.
  if ((unsigned)status < ARRAYSIZE(kResultTexts)) {
    return kResultTexts[status];
  }
  if (status == FILEIO_ERROR_LAST) {
    NOT_IMPLEMENTED();
  }
  Warning("FileIO_MsgError was passed bad code %d\n", (int)status);
  return kUnknownText;
}

const char *FileIO_ErrorEnglish(FileIOResult status) {
  const char *text = FileIO_MsgError(status);
  // The message id ends at the first closing parenthesis, so "(msg.fileio.eof)Tried to read..."
  // yields "Tried to read...". The returned pointer lies inside the constant text and must not be
  // freed.
  const char *close = strchr(text, ')');
  return close != NULL ? close + 1 : text;
}

void FileIO_StatsInit(FileIODescriptor *file) {
  (void)file;
}

void FileIO_StatsLog(FileIODescriptor *file) {
  (void)file;
}

void FileIO_StatsExit(const FileIODescriptor *file) {
  (void)file;
}
