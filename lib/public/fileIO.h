// Host file descriptors: open, read, write, size and close host files, with
// host errors turned into a closed set of results.
#ifndef FILEIO_H
#define FILEIO_H

#include <sys/types.h>

#include "basicTypes.h"

// Access bits (the `flags` word of a descriptor).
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

// Check bits of FileIO_Access.
#define FILEIO_CHECK_READ 1
#define FILEIO_CHECK_WRITE 2
#define FILEIO_CHECK_EXECUTE 4
#define FILEIO_CHECK_EXISTS 8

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

enum FileIOOpenAction {
  FILEIO_OPEN = 0,               // the file must exist
  FILEIO_OPEN_EMPTY = 1,         // O_TRUNC
  FILEIO_OPEN_CREATE = 2,        // O_CREAT
  FILEIO_OPEN_CREATE_SAFE = 3,   // O_CREAT | O_EXCL
  FILEIO_OPEN_CREATE_EMPTY = 4,  // O_CREAT | O_TRUNC
};

// One open host file. The caller owns the record, the layer what it points
// to. Invalid: posix -1, flags 0, fileName NULL, locked FALSE.
struct FileIODescriptor {
  int32 posix;
  int32 flags;
  char *fileName;
  Bool locked;
};

void FileIO_Invalidate(FileIODescriptor *fd);
Bool FileIO_IsValid(const FileIODescriptor *fd);
// Stores a copy of `pathName` (NULL stores NULL).
void FileIO_Init(FileIODescriptor *fd, const char *pathName);
// Frees the stored path.
void FileIO_Cleanup(FileIODescriptor *fd);

// Opens `pathName` with the access bits and action; files are created with
// mode 0600. On failure the descriptor is invalid and errno is the failing
// call's.
[[nodiscard]] FileIOResult FileIO_Open(FileIODescriptor *fd, const char *pathName,
                                       int access, FileIOOpenAction action);
// A descriptor around an already open host fd (no name, not locked).
FileIODescriptor FileIO_CreateFDPosix(int posix, int flags);
// close(2)'s result; the descriptor is invalid afterwards in every case.
int FileIO_Close(FileIODescriptor *fd);

// Whole-buffer transfers at the current offset. `actual`, when given,
// receives the bytes moved so far in every case. A read that meets the end
// of the file gives FILEIO_READ_ERROR_EOF.
[[nodiscard]] FileIOResult FileIO_Read(FileIODescriptor *fd, void *buf, size_t requested,
                                       size_t *actual);
[[nodiscard]] FileIOResult FileIO_Write(FileIODescriptor *fd, const void *buf,
                                        size_t requested, size_t *actual);
// fsync(2)'s result.
int FileIO_Sync(const FileIODescriptor *fd);

// Sizes from fstat / stat, or -1.
int64 FileIO_GetSize(const FileIODescriptor *fd);
int64 FileIO_GetSizeByPath(const char *pathName);
// FILEIO_SUCCESS, or FILEIO_ERROR when access(2) fails.
[[nodiscard]] FileIOResult FileIO_Access(const char *pathName, int accessMode);
// Whether the file system of `fd` can hold a file of `size` bytes.
Bool FileIO_SupportsFileSize(const FileIODescriptor *fd, uint64 size);

// The result's text: the message form with its ID, or the English text.
const char *FileIO_MsgError(FileIOResult status);
const char *FileIO_ErrorEnglish(FileIOResult status);

// The opener every creating or writing open goes through: open(2)'s result
// and errno.
int PosixFileOpener(const char *pathName, int flags, mode_t mode);

#endif
