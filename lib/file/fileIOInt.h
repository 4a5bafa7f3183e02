// Inner pieces of the file layer, shared by its source files and tests.
#ifndef FILEIO_INT_H
#define FILEIO_INT_H

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

#include "basicTypes.h"
#include "fileIO.h"

// Coalescing options, read from the configuration once per process.
struct FilePosixOptions {
  Bool initialized;
  Bool enabled;          // "filePosix.coalesce.enable"
  int32 countThreshold;  // "filePosix.coalesce.count": coalesce above this many entries
  int32 sizeThreshold;   // "filePosix.coalesce.size": ... of fewer bytes than this on average
};

extern FilePosixOptions filePosixOptions;

// The host calls behind the transfers and reservations. Tests replace slots
// to inject short transfers, interruptions and failures.
struct FileIOHostOps {
  ssize_t (*read)(int fd, void *buf, size_t count);
  ssize_t (*write)(int fd, const void *buf, size_t count);
  ssize_t (*readv)(int fd, const struct iovec *iov, int iovcnt);
  ssize_t (*writev)(int fd, const struct iovec *iov, int iovcnt);
  ssize_t (*pread)(int fd, void *buf, size_t count, off_t offset);
  ssize_t (*pwrite)(int fd, const void *buf, size_t count, off_t offset);
  ssize_t (*preadv)(int fd, const struct iovec *iov, int iovcnt, off_t offset);
  ssize_t (*pwritev)(int fd, const struct iovec *iov, int iovcnt, off_t offset);
  int (*fallocate)(int fd, int mode, off_t offset, off_t len);
};

extern FileIOHostOps fileIOHostOps;
extern const FileIOHostOps kFileIOHostOps;  // the host's own

// Requests of this many bytes or more are never copied through one buffer.
constexpr size_t kFileIOMaxCoalesceBytes = size_t{1} << 31;

// Decides whether `inVec` moves through one buffer. When it does, returns
// TRUE and describes a new buffer of `inTotalSize` bytes in `outVec`
// (holding the entries' bytes when `isWrite`); FileIODecoalesce undoes it.
Bool FileIOCoalesce(const struct iovec *inVec, int inCount, size_t inTotalSize, Bool isWrite,
                    Bool forceCoalesce, struct iovec *outVec);
// For reads copies the `actualSize` bytes moved into the caller's entries;
// frees the buffer.
void FileIODecoalesce(struct iovec *coVec, const struct iovec *origVec, int origVecCount,
                      size_t actualSize, Bool isWrite);

// The calls whose failure the file layer reports with a result of its own
// for some errnos.
enum class FileIOFailedCall { kOpen, kWrite };

// The one place where an errno becomes a file result: what `call` failing
// with `error` reports. An open names EACCES, ENOENT, EEXIST and
// ENAMETOOLONG; a write EFBIG, ENOSPC and EDQUOT; every other errno is
// FILEIO_ERROR (the caller keeps errno for the detail).
[[nodiscard]] FileIOResult FileIOErrno2Result(FileIOFailedCall call, int error);

// The size rule of FileIO_SupportsFileSize for a file system type name.
Bool FileIOFsSupportsSize(const char *fsTypeName, uint64 requestedSize);

#endif
