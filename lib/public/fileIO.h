// Host files: open, read, write, size and close, with results as a closed
// code (FileIOResult) and host error numbers left in errno.
//
// A FileIODescriptor belongs to its caller; while open it owns the host file
// descriptor, a copy of the path and, when `locked`, the advisory lock taken
// at open. FileIO_Close releases all three.
//
// Transfers move whole buffers: a short transfer continues with the rest, a
// transfer of any size is split into host calls as needed, and a write that
// moves fewer bytes than asked is never a success. On FILEIO_ERROR errno
// holds the host error of the failing call (EIO when a write made no
// progress).
#ifndef FILEIO_H
#define FILEIO_H

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

#include "basicTypes.h"

struct FileIODescriptor {
  int32 posix;     // host file descriptor, -1 when none
  int32 flags;     // the FILEIO_ACCESS_* bits of the open
  char *fileName;  // copy of the path given at open, or NULL
  Bool locked;     // holds the advisory lock on fileName
};

// Access bits. They are also the open flags of the I/O managers.
#define FILEIO_ACCESS_READ 0x1
#define FILEIO_ACCESS_WRITE 0x2
#define FILEIO_ACCESS_SYNC 0x4
#define FILEIO_ACCESS_DELETE_ON_OPEN 0x8
#define FILEIO_ACCESS_UNBUFFERED 0x10
#define FILEIO_ACCESS_LOCKED 0x20
#define FILEIO_ACCESS_NONBLOCK 0x80
#define FILEIO_ACCESS_PRIVILEGED 0x100
#define FILEIO_ACCESS_EXCL_READ 0x200
#define FILEIO_ACCESS_EXCL_WRITE 0x400
#define FILEIO_ACCESS_CLUSTER_MULTIWRITER 0x2000
#define FILEIO_ACCESS_CLUSTER_EXCLUSIVE 0x4000

// Milliseconds an open with FILEIO_ACCESS_LOCKED waits for the lock.
#define FILEIO_LOCK_WAIT_MS 2500

enum FileIOOpenAction {
  FILEIO_OPEN = 0,               // the file must exist
  FILEIO_OPEN_EMPTY = 1,         // O_TRUNC
  FILEIO_OPEN_CREATE = 2,        // O_CREAT
  FILEIO_OPEN_CREATE_SAFE = 3,   // O_CREAT | O_EXCL
  FILEIO_OPEN_CREATE_EMPTY = 4,  // O_CREAT | O_TRUNC
};

// open(2) flags that each FileIOOpenAction adds, indexed by the action.
extern const int FileIO_OpenActions[5];

enum FileIOSeekOrigin {
  FILEIO_SEEK_BEGIN = 0,
  FILEIO_SEEK_CURRENT = 1,
  FILEIO_SEEK_END = 2,
};

// lseek(2) origins, indexed by FileIOSeekOrigin.
extern const int FileIO_SeekOrigins[3];

enum FileIOResult {
  FILEIO_SUCCESS = 0,
  FILEIO_CANCELLED = 1,
  FILEIO_ERROR = 2,
  FILEIO_OPEN_ERROR_EXIST = 3,
  FILEIO_LOCK_FAILED = 4,
  FILEIO_READ_ERROR_EOF = 5,
  FILEIO_FILE_NOT_FOUND = 6,
  FILEIO_NO_PERMISSION = 7,
  FILEIO_FILE_NAME_TOO_LONG = 8,
  FILEIO_WRITE_ERROR_FBIG = 9,
  FILEIO_WRITE_ERROR_NOSPC = 10,
  FILEIO_WRITE_ERROR_DQUOT = 11,
  FILEIO_ERROR_LAST = 12,
};

// Check bits of FileIO_Access.
#define FILEIO_CHECK_READ 1
#define FILEIO_CHECK_WRITE 2
#define FILEIO_CHECK_EXECUTE 4
#define FILEIO_CHECK_EXISTS 8

// Descriptor state.
void FileIO_Invalidate(FileIODescriptor *file);
[[nodiscard]] Bool FileIO_IsValid(const FileIODescriptor *file);
// Stores a copy of `pathName` (NULL stores NULL).
void FileIO_Init(FileIODescriptor *file, const char *pathName);
// Frees the stored path.
void FileIO_Cleanup(FileIODescriptor *file);

// Opens `pathName` with the access bits and the action; files are created
// with mode 0600. On failure the descriptor is invalid, nothing stays open
// or locked, and errno is what the failing host call left.
[[nodiscard]] FileIOResult FileIO_Open(FileIODescriptor *file, const char *pathName, int access,
                                       FileIOOpenAction action);
// A descriptor around an already open host fd: O_RDWR gives READ|WRITE,
// O_WRONLY gives WRITE, O_SYNC adds SYNC; no name, not locked.
[[nodiscard]] FileIODescriptor FileIO_CreateFDPosix(int posix, int flags);
// close(2)'s result; the descriptor is released and invalid in every case.
int FileIO_Close(FileIODescriptor *file);

// The advisory lock of an open: nothing without FILEIO_ACCESS_LOCKED; shared
// without FILEIO_ACCESS_WRITE, exclusive with it. FILEIO_LOCK_FAILED when
// the lock is busy, FILEIO_ERROR on other failures.
[[nodiscard]] FileIOResult FileIO_Lock(FileIODescriptor *file, int access);
FileIOResult FileIO_Unlock(FileIODescriptor *file);

// The new offset, or -1 (errno set; EINVAL for an unknown origin).
int64 FileIO_Seek(const FileIODescriptor *file, int64 distance, FileIOSeekOrigin origin);

// Whole-buffer transfers at the current offset. `actual`, when not NULL,
// receives the bytes moved in every case. A read that meets end of file is
// FILEIO_READ_ERROR_EOF; write errors EFBIG, ENOSPC and EDQUOT have their
// own results.
[[nodiscard]] FileIOResult FileIO_Read(FileIODescriptor *file, void *buf, size_t requested,
                                       size_t *actual);
[[nodiscard]] FileIOResult FileIO_Write(FileIODescriptor *file, const void *buf, size_t requested,
                                        size_t *actual);

// Vectored transfers of `totalSize` bytes at the current offset. The entries
// must hold at least `totalSize` bytes (else FILEIO_ERROR with EINVAL and
// nothing moved). Many small entries go through one buffer.
[[nodiscard]] FileIOResult FileIO_Readv(FileIODescriptor *file, struct iovec *v, int numEntries,
                                        size_t totalSize, size_t *actual);
[[nodiscard]] FileIOResult FileIO_Writev(FileIODescriptor *file, struct iovec *v, int numEntries,
                                         size_t totalSize, size_t *actual);

// Vectored transfers at `offset`; the file offset is untouched. A request
// of more than one entry goes to the host as one preadv/pwritev (of up to
// IOV_MAX entries), straight from its buffers.
[[nodiscard]] FileIOResult FileIO_Preadv(FileIODescriptor *file, struct iovec *entries,
                                         int numEntries, uint64 offset, size_t totalSize);
[[nodiscard]] FileIOResult FileIO_Pwritev(FileIODescriptor *file, struct iovec *entries,
                                          int numEntries, uint64 offset, size_t totalSize);
[[nodiscard]] FileIOResult FileIO_Pread(FileIODescriptor *file, void *buf, size_t len,
                                        uint64 offset);
[[nodiscard]] FileIOResult FileIO_Pwrite(FileIODescriptor *file, const void *buf, size_t len,
                                         uint64 offset);

// TRUE if ftruncate succeeded (it also extends).
[[nodiscard]] Bool FileIO_Truncate(FileIODescriptor *file, uint64 newLength);
// Reserves [offset, offset + length) with fallocate(2), extending the file
// where the range ends beyond it; the range reads as zeros where nothing
// was written. TRUE on success; FALSE with errno (EOPNOTSUPP where the file
// system cannot) and nothing changed otherwise.
[[nodiscard]] Bool FileIO_Allocate(FileIODescriptor *file, uint64 offset, uint64 length);
// Makes [offset, offset + length) read as zeros with its space held, so
// that later writes into it do not fail for want of space: reserved with
// FileIO_Allocate, or where the file system cannot reserve, filled with
// written zeros. Bytes already there must be zeros (a reservation keeps
// them, the fill writes over them). FILEIO_ERROR with errno when there is
// no room (ENOSPC) or the reservation fails otherwise.
[[nodiscard]] FileIOResult FileIO_Reserve(FileIODescriptor *file, uint64 offset, uint64 length);
// fsync(2)'s result.
int FileIO_Sync(const FileIODescriptor *file);
// Size from fstat / stat, or -1.
[[nodiscard]] int64 FileIO_GetSize(const FileIODescriptor *file);
[[nodiscard]] int64 FileIO_GetSizeByPath(const char *pathName);
// FILEIO_SUCCESS when access(2) grants every FILEIO_CHECK_* bit asked for,
// else FILEIO_ERROR.
[[nodiscard]] FileIOResult FileIO_Access(const char *pathName, int accessMode);
[[nodiscard]] int FileIO_GetFlags(const FileIODescriptor *file);
// FALSE only for a size of 4 GiB or more on an msdos file system.
[[nodiscard]] Bool FileIO_SupportsFileSize(const FileIODescriptor *file, uint64 requestedSize);
// No host query: FALSE and a size of 0.
Bool FileIO_GetVolumeSectorSize(const char *pathName, uint32 *sectorSize);
// Reads the coalescing options if they are not read yet.
void FileIO_OptionalSafeInitialize(void);

// The text of a result: in the message-id form, or its English part.
// FILEIO_ERROR_LAST has no text (not-implemented panic); other unknown
// values warn and give "Unknown error".
const char *FileIO_MsgError(FileIOResult status);
const char *FileIO_ErrorEnglish(FileIOResult status);

// The opener behind every open: open(2)'s result, with errno. An open that
// writes or creates a symbolic link, or a file in a directory not known to be
// on a local file system, is done in a child process that hands the
// descriptor back.
int PosixFileOpener(const char *pathName, int flags, mode_t mode);

// Statistics hooks; they keep nothing.
void FileIO_StatsInit(FileIODescriptor *file);
void FileIO_StatsLog(FileIODescriptor *file);
void FileIO_StatsExit(const FileIODescriptor *file);

#endif
