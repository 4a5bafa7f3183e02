// Code shared by the built-in managers.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <climits>

#include "aioFileCommon.h"
#include "id.h"
#include "log.h"
#include "panic.h"

void AIOMgrCountRequest(AIOMgrCommonStat *s, AIOMgrOpType op, uint64 numBytes) {
  if (op == OP_WRITE) {
    s->numWrites++;
    s->numBytesWritten += numBytes;
  } else {
    s->numReads++;
    s->numBytesRead += numBytes;
  }
  // The limit is inclusive: 0xFFFFFFFE passes and 0xFFFFFFFF stops. The counters have already
  // grown by then.
  if (numBytes > kAIOMgrMaxRequestBytes) {
    NOT_IMPLEMENTED();
  }
}

namespace {

// Whether a request may go to the host as positioned calls: entries on a
// descriptor that honours explicit offsets, ending where a file offset can.
Bool TransferAtOffset(const FileIODescriptor *fd, uint32 numEntries, uint64 offset,
                      uint64 numBytes) {
  // The subtraction cannot wrap because the caller has already refused offsets above INT64_MAX.
  // With offset INT64_MAX - 4095 and 4096 bytes, the room left is 4095, so the request takes the
  // seek route.
  return (fd->flags & kAIOMgrFdPositioned) != 0 && numEntries >= 1 &&
         numBytes < kAIOMgrMaxPositionedBytes && numBytes <= (uint64)INT64_MAX - offset;
}

}  // namespace

AIOMgrError AIOMgrFileRWv(FileIODescriptor *fd, struct iovec *entries, uint32 numEntries,
                          AIOMgrOpType op, uint64 offset, uint64 numBytes, uint64 seekFailureBytes,
                          uint64 *bytesProcessed) {
  // Both values are narrowed to signed types below, so larger ones are refused here, before the
  // host is asked to do anything.
  if (numEntries > (uint32)INT_MAX || offset > (uint64)INT64_MAX) {
    *bytesProcessed = 0;
    return AIOMgrFailureFromErrno(EINVAL);
  }
  Bool atOffset = TransferAtOffset(fd, numEntries, offset, numBytes);
  FileIOResult res = FILEIO_SUCCESS;
  if (atOffset) {
    res = op == OP_WRITE ? FileIO_Pwritev(fd, entries, (int)numEntries, offset, (size_t)numBytes)
                         : FileIO_Preadv(fd, entries, (int)numEntries, offset, (size_t)numBytes);
    // Success returns without moving the file position. A failure falls through to the seek, which
    // decides whether the offset or the transfer is to blame.
    if (res == FILEIO_SUCCESS) {
      *bytesProcessed = numBytes;
      return AIOERR_SUCCESS;
    }
  }
  // Seeking first (or, after a failed positioned transfer, seeking to find
  // out whether the offset itself is out of reach) keeps failures the same
  // whichever way the data went.
  int error = errno;
  // A device may answer a seek with the wrong position and no errno. Clearing it first lets
  // AIOMgrFailureFromErrno turn that case into EIO instead of reporting a stale error.
  errno = 0;
  if (FileIO_Seek(fd, (int64)offset, FILEIO_SEEK_BEGIN) != (int64)offset) {
    *bytesProcessed = seekFailureBytes;
    return AIOMgrFailureFromErrno(errno);
  }
  // The offset proved reachable, so the transfer's own failure stands: its errno is put back
  // before res is converted, and the data is not sent a second time.
  if (atOffset) {
    errno = error;
  } else {
    res = op == OP_WRITE ? FileIO_Writev(fd, entries, (int)numEntries, (size_t)numBytes, NULL)
                         : FileIO_Readv(fd, entries, (int)numEntries, (size_t)numBytes, NULL);
  }
  *bytesProcessed = numBytes;
  return AIOMgr_MakeErrorFromFileIO(res);
}

AIOMgrError AIOMgrComplete(AIOMgrError err, uint64 bytesProcessed, AIOMgrRequestId ioRequestId,
                           AIOMgrCompletionFn cb, void *cbData) {
  // Without a callback the caller gets the outcome directly. With one, the callback has already
  // returned by the time the caller sees AIOERR_ASYNC.
  if (cb == NULL) {
    return err;
  }
  cb(cbData, ioRequestId, bytesProcessed, err);
  return AIOERR_ASYNC;
}

AIOMgrError AIOMgrFileOpen(FileIODescriptor *fd, AIOMgrCommonStat *s, const char *path,
                           AIOMgrOpenFlags flags, AIOOpenAction action) {
  FileIO_Invalidate(fd);
  // Counted before the attempt, so failed opens also make AIOMgrLogCommonStat print its line.
  s->numOpens++;
  // Opened without blocking, so that a FIFO (which waits for its other end)
  // or a device that waits for a carrier never stops the caller; the
  // descriptor blocks again afterwards unless the caller asked otherwise.
  Bool nonblock = (flags & FILEIO_ACCESS_NONBLOCK) != 0;
  FileIOResult res =
      FileIO_Open(fd, path, flags | FILEIO_ACCESS_NONBLOCK, (FileIOOpenAction)action);
  if (res == FILEIO_SUCCESS) {
    // The fcntl and fstat calls below may change errno, so the value left by the open is kept and
    // restored.
    int error = errno;
    if (!nonblock) {
      int fl = fcntl(fd->posix, F_GETFL);
      if (fl != -1) {
        (void)fcntl(fd->posix, F_SETFL, fl & ~O_NONBLOCK);
      }
      fd->flags &= ~FILEIO_ACCESS_NONBLOCK;
    }
    // The caller's flags may contain this same bit, so it is cleared first and then set from what
    // fstat finds. If fstat fails it stays clear and transfers seek first.
    fd->flags &= ~kAIOMgrFdPositioned;
    struct stat st;
    if (fstat(fd->posix, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
      fd->flags |= kAIOMgrFdPositioned;
    }
    errno = error;
  }
  return AIOMgr_MakeErrorFromFileIO(res);
}

void AIOMgrLogCommonStat(const char *prefix, const AIOMgrCommonStat *s) {
  if (s->numOpens != 0) {
    Log("%s : stat o=%d r=%d w=%d i=%d br=%lld bw=%lld\n", prefix, (int)s->numOpens,
        (int)s->numReads, (int)s->numWrites, (int)s->numIoctls, (long long)s->numBytesRead,
        (long long)s->numBytesWritten);
  }
}

AIOMgrError AIOMgrFileIoctl(FileIODescriptor *fd, AIOMgrCommonStat *s, unsigned long request,
                            void *arg, AIOMgrRequestId ioRequestId, AIOMgrCompletionFn cb,
                            void *cbData) {
  s->numIoctls++;
  Bool privileged = (fd->flags & AIOMGR_OPEN_PRIVILEGED_IOCTL) != 0;
  // The earlier state is remembered so that a caller who was already superuser remains so after
  // the ioctl.
  Bool wasSuperUser = Id_IsSuperUser();
  if (privileged) {
    Id_SetSuperUser(TRUE);
  }
  int res = ioctl(fd->posix, request, arg);
  // Saved at once, since switching the user back may overwrite errno.
  int error = errno;
  if (privileged) {
    Id_SetSuperUser(wasSuperUser);
  }
  // A non-negative result is kept above the low four bits, which hold the success code: a result
  // of 3 becomes 0x30 | AIOERR_SUCCESS. Callers therefore cannot compare a successful ioctl with
  // AIOERR_SUCCESS unless its result was 0.
  AIOMgrError err =
      res < 0 ? AIOMgrFailureFromErrno(error) : ((AIOMgrError)res << 4) | AIOERR_SUCCESS;
  return AIOMgrComplete(err, 0, ioRequestId, cb, cbData);
}

AIOMgrError AIOMgrFileGetSize(const FileIODescriptor *fd, uint64 *size) {
  // On failure *size still receives the negative value as a huge unsigned number, so the returned
  // error has to be checked first.
  int64 s = FileIO_GetSize(fd);
  *size = (uint64)s;
  return s < 0 ? AIOMgrFailureFromErrno(errno) : (AIOMgrError)AIOERR_SUCCESS;
}

Bool AIOMgrFileWait(AIOHandle h, AIOMgrWaitFn fn, void *data) {
  (void)h, (void)fn, (void)data;
  return FALSE;
}

Bool AIOMgrFileIsAsync(AIOHandle h) {
  (void)h;
  return FALSE;
}

AIOMgrError AIOMgrFileWin32Ioctl(AIOHandle h, uint32 code, void *arg, AIOMgrRequestId ioRequestId,
                                 AIOMgrCompletionFn cb, void *cbData) {
  (void)h, (void)code, (void)arg, (void)ioRequestId, (void)cb, (void)cbData;
  NOT_IMPLEMENTED();
}
