// Whole-buffer and vectored transfers, at the current offset or at an
// explicit one.
//
// Every transfer runs until all bytes have moved: short host transfers
// continue with the rest, and requests larger than the host moves in one
// call (or with more entries than one readv/writev takes) are split. A
// write that makes no progress fails with EIO instead of being retried.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <span>
#include <vector>

#include "fileIO.h"
#include "fileIOInt.h"
#include "iovector.h"
#include "log.h"
#include "config.h"
#include "errText.h"
#include "file.h"
#include "util.h"

FilePosixOptions filePosixOptions;

const FileIOHostOps kFileIOHostOps = {
    .read = read,
    .write = write,
    .readv = readv,
    .writev = writev,
    .pread = pread,
    .pwrite = pwrite,
    .preadv = preadv,
    .pwritev = pwritev,
    .fallocate = fallocate,
};

// Starts as a copy of the host's table. The transfers here and FileIO_Allocate call through it, so
// replacing a slot affects all of them.
FileIOHostOps fileIOHostOps = kFileIOHostOps;

namespace {

// Bytes handed to the host in one call.
constexpr size_t kMaxHostTransfer = size_t{1} << 30;

// Each of these lines appears at most once per process.
Bool loggedPwriteRetry;
Bool loggedPwriteShort;
Bool loggedPreadRetry;
Bool loggedPreadShort;

size_t EntriesBytes(const struct iovec *v, int numEntries) {
  size_t total = 0;
  for (int i = 0; i < numEntries; i++) {
    total += v[i].iov_len;
  }
  return total;
}

// Checks a vectored request; FALSE (errno EINVAL) when the entries cannot
// hold `totalSize` bytes. *entriesBytes receives the bytes they hold.
Bool ValidRequest(const struct iovec *v, int numEntries, size_t totalSize, size_t *entriesBytes) {
  // A null list is accepted when there are no entries; it then holds zero bytes and suits only a
  // request for zero bytes.
  if (numEntries < 0 || (numEntries > 0 && v == NULL)) {
    errno = EINVAL;
    return FALSE;
  }
  *entriesBytes = EntriesBytes(v, numEntries);
  // The entries may hold more than the request. The surplus stays untouched, because FillWindow
  // limits each call to the bytes still wanted.
  if (*entriesBytes < totalSize) {
    errno = EINVAL;
    return FALSE;
  }
  return TRUE;
}

// Position inside an entry list.
struct Cursor {
  int entry = 0;
  size_t offset = 0;

  // Moves on `bytes` bytes; never past the last of the `numEntries` entries
  // (a host that reports more than it was asked for stops there).
  void Advance(const struct iovec *v, int numEntries, size_t bytes) {
    // With entries of 4 and 6 bytes, advancing 7 from the start uses up the first and stops at
    // entry 1, offset 3. Advancing exactly 4 stops at entry 1, offset 0, so the offset never rests
    // at the end of an entry.
    while (bytes > 0 && entry < numEntries) {
      size_t avail = v[entry].iov_len - offset;
      if (bytes < avail) {
        offset += bytes;
        return;
      }
      bytes -= avail;
      entry++;
      offset = 0;
    }
  }
};

// The entries of one readv/writev from `at` on: at most IOV_MAX entries,
// kMaxHostTransfer bytes and `limit` bytes; *bytes receives what they hold.
// The caller's entries as they are when they hold exactly that (the usual
// request: no copy), else a trimmed copy in `window`. `entriesBytes`: the
// bytes of all the entries.
std::span<const struct iovec> FillWindow(const struct iovec *v, int numEntries, size_t entriesBytes,
                                         Cursor at, size_t limit, std::vector<struct iovec> *window,
                                         size_t *bytes) {
  limit = std::min(limit, kMaxHostTransfer);
  // The totals must be equal, not just sufficient: if the entries held more than the limit,
  // passing them unchanged would move bytes the caller did not ask for.
  if (at.entry == 0 && at.offset == 0 && numEntries <= IOV_MAX && entriesBytes == limit) {
    *bytes = limit;
    return {v, (size_t)numEntries};
  }
  // The returned span points into this vector, so it is valid only until the next FillWindow call
  // with the same window.
  window->clear();
  *bytes = 0;
  // For entries of 4 and 6 bytes, a cursor at entry 1, offset 3 and a limit of 2, the window is
  // one entry of 2 bytes starting 3 bytes into the second buffer. Only the first entry visited is
  // shifted by the cursor's offset.
  for (int i = at.entry; i < numEntries && window->size() < IOV_MAX && *bytes < limit; i++) {
    size_t skip = i == at.entry ? at.offset : 0;
    size_t len = std::min(v[i].iov_len - skip, limit - *bytes);
    // Empty entries are left out so that they do not use up places under IOV_MAX.
    if (len > 0) {
      window->push_back({static_cast<char *>(v[i].iov_base) + skip, len});
      *bytes += len;
    }
  }
  return *window;
}

// readv/writev at the current offset until `totalSize` bytes moved.
FileIOResult VectorTransfer(int fd, const struct iovec *v, int numEntries, size_t entriesBytes,
                            size_t totalSize, Bool isWrite, size_t *moved) {
  std::vector<struct iovec> window;
  Cursor at;
  size_t done = 0;
  // A request for zero bytes makes no host call and succeeds.
  while (done < totalSize) {
    size_t ask = 0;
    std::span<const struct iovec> call =
        FillWindow(v, numEntries, entriesBytes, at, totalSize - done, &window, &ask);
    ssize_t res = isWrite ? fileIOHostOps.writev(fd, call.data(), (int)call.size())
                          : fileIOHostOps.readv(fd, call.data(), (int)call.size());
    if (res < 0) {
      // Neither the cursor nor the count has moved, so the next round asks for the same bytes.
      // Other errors, EAGAIN among them, end this transfer, unlike the positioned one.
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (res == 0) {
      if (!isWrite) {
        *moved = done;
        return FILEIO_READ_ERROR_EOF;
      }
      // A return of zero sets no errno, so one is supplied for the caller.
      errno = EIO;
      break;
    }
    done += (size_t)res;
    at.Advance(v, numEntries, (size_t)res);
  }
  *moved = done;
  return done == totalSize ? FILEIO_SUCCESS : FILEIO_ERROR;
}

FileIOResult VectoredAtCurrentOffset(FileIODescriptor *file, struct iovec *v, int numEntries,
                                     size_t totalSize, size_t *actual, Bool isWrite) {
  size_t moved = 0;
  FileIOResult ret = FILEIO_ERROR;
  // An empty list is refused here even for zero bytes, whereas the positioned calls accept it.
  if (numEntries < 1) {
    errno = EINVAL;
  } else if (size_t entriesBytes = 0; ValidRequest(v, numEntries, totalSize, &entriesBytes)) {
    struct iovec coV;
    Bool coalesced = FileIOCoalesce(v, numEntries, totalSize, isWrite, FALSE, &coV);
    // A coalesced request goes out as one entry of exactly totalSize bytes, so the rest of the
    // path needs no special case.
    ret = VectorTransfer(file->posix, coalesced ? &coV : v, coalesced ? 1 : numEntries,
                         coalesced ? coV.iov_len : entriesBytes, totalSize, isWrite, &moved);
    // Copying back and freeing the buffer could change the errno of the transfer. Decoalescing
    // gets the bytes really moved, so after a short read only those reach the caller's entries.
    int error = errno;
    if (coalesced) {
      FileIODecoalesce(&coV, v, numEntries, moved, isWrite);
    }
    errno = error;
  }
  // Set on failure too: zero for a refused request, otherwise the bytes moved before the error or
  // end of file.
  if (actual != NULL) {
    *actual = moved;
  }
  return ret;
}

const char *RetryReason(int error) {
  return error == EINTR ? "EINTR" : "EAGAIN";
}

// One positioned host call for `call`: pread/pwrite for one entry,
// preadv/pwritev (straight from the caller's buffers) for more.
ssize_t PositionedCall(int fd, std::span<const struct iovec> call, off_t pos, Bool isWrite) {
  if (call.size() == 1) {
    return isWrite ? fileIOHostOps.pwrite(fd, call[0].iov_base, call[0].iov_len, pos)
                   : fileIOHostOps.pread(fd, call[0].iov_base, call[0].iov_len, pos);
  }
  return isWrite ? fileIOHostOps.pwritev(fd, call.data(), (int)call.size(), pos)
                 : fileIOHostOps.preadv(fd, call.data(), (int)call.size(), pos);
}

// Positioned calls from a running offset until `totalSize` bytes moved.
FileIOResult PositionedTransfer(FileIODescriptor *file, struct iovec *entries, int numEntries,
                                uint64 offset, size_t totalSize, Bool isWrite) {
  size_t entriesBytes = 0;
  if (!ValidRequest(entries, numEntries, totalSize, &entriesBytes)) {
    return FILEIO_ERROR;
  }
  // Checked by subtraction so that the sum cannot wrap. It also guarantees that pos stays within
  // off_t as it grows.
  if (offset > (uint64)INT64_MAX || totalSize > (uint64)INT64_MAX - offset) {
    errno = EINVAL;
    return FILEIO_ERROR;
  }
  off_t pos = (off_t)offset;
  size_t sum = 0;
  Bool hitEOF = FALSE;
  int error = 0;
  std::vector<struct iovec> window;
  Cursor at;
  while (sum < totalSize) {
    size_t ask = 0;
    std::span<const struct iovec> call =
        FillWindow(entries, numEntries, entriesBytes, at, totalSize - sum, &window, &ask);
    ssize_t res = PositionedCall(file->posix, call, pos, isWrite);
    if (res < 0) {
      // pos, sum and the cursor are unchanged, so the same range is asked for again. Only the log
      // line is limited to once; the retries are not.
      if (errno == EINTR || errno == EAGAIN) {
        Bool *logged = isWrite ? &loggedPwriteRetry : &loggedPreadRetry;
        if (!*logged) {
          *logged = TRUE;
          Log("FILE: %s got %s.  Retrying\n", isWrite ? "FileIO_Pwritev" : "FileIO_Preadv",
              RetryReason(errno));
        }
        continue;
      }
      error = errno;
      break;
    }
    // Negative results have been dealt with above, so the cast is sound. A short transfer is not
    // an error: the loop goes on with the remainder, and a zero result is judged below.
    if ((size_t)res < ask) {
      if (isWrite && !loggedPwriteShort) {
        loggedPwriteShort = TRUE;
        Log("FILE: %s wrote %zd out of %zu bytes.\n", "FileIO_Pwritev", res, ask);
      } else if (!isWrite && !loggedPreadShort) {
        loggedPreadShort = TRUE;
        Log("FILEIO: pread got %zd out of %zu bytes.\n", res, ask);
      }
    }
    if (res == 0) {
      if (isWrite) {
        error = EIO;
      } else {
        hitEOF = TRUE;
      }
      break;
    }
    // The three must move together: pos is the place in the file, the cursor the place in the
    // caller's buffers, and sum decides when to stop.
    pos += res;
    sum += (size_t)res;
    at.Advance(entries, numEntries, (size_t)res);
  }

  if (sum == totalSize) {
    return FILEIO_SUCCESS;
  }
  // Positioned calls return no byte count. After end of file or an error, part of the buffers or
  // of the file may already have changed.
  if (hitEOF) {
    return FILEIO_READ_ERROR_EOF;
  }
  errno = error != 0 ? error : EIO;
  return FILEIO_ERROR;
}

}  // namespace

void FileIO_OptionalSafeInitialize(void) {
  // The configuration is read on the first call only, so later changes to these settings have no
  // effect in this process. FileIOCoalesce calls this itself, so callers need not do so first.
  if (!filePosixOptions.initialized) {
    filePosixOptions.enabled = Config_GetBool(TRUE, "filePosix.coalesce.enable");
    filePosixOptions.countThreshold = Config_GetLong(5, "filePosix.coalesce.count");
    filePosixOptions.sizeThreshold = Config_GetLong(16384, "filePosix.coalesce.size");
    filePosixOptions.initialized = TRUE;
  }
}

Bool FileIOCoalesce(const struct iovec *inVec, int inCount, size_t inTotalSize, Bool isWrite,
                    Bool forceCoalesce, struct iovec *outVec) {
  FileIO_OptionalSafeInitialize();
  // One entry gains nothing from copying. Turning away counts of zero and below also protects the
  // division that follows.
  if (inCount <= 1 || inTotalSize >= kFileIOMaxCoalesceBytes) {
    return FALSE;
  }
  if (!forceCoalesce) {
    const FilePosixOptions &o = filePosixOptions;
    // With the defaults, 8 entries of 65536 bytes in total are coalesced: 8 is above 5 and the
    // average of 8192 is below 16384. Exactly 5 entries are not. The sign test comes before the
    // cast, which would turn a negative threshold into a huge one.
    if (!o.enabled || inCount <= o.countThreshold || o.sizeThreshold <= 0 ||
        inTotalSize / (size_t)inCount >= (size_t)o.sizeThreshold) {
      return FALSE;
    }
  }
  // The buffer belongs to outVec from here on, and each TRUE return needs one FileIODecoalesce
  // call to free it, even if the transfer fails. For reads its contents are undefined until the
  // host fills them.
  uint8 *buf = static_cast<uint8 *>(Util_SafeMalloc(inTotalSize));
  if (isWrite) {
    IOV_WriteIovToBuf(inVec, (uint32)inCount, buf, inTotalSize);
  }
  outVec->iov_base = buf;
  outVec->iov_len = inTotalSize;
  return TRUE;
}

void FileIODecoalesce(struct iovec *coVec, const struct iovec *origVec, int origVecCount,
                      size_t actualSize, Bool isWrite) {
  if (!isWrite) {
    IOV_WriteBufToIov(static_cast<const uint8 *>(coVec->iov_base), actualSize, origVec,
                      (uint32)origVecCount);
  }
  free(coVec->iov_base);
  coVec->iov_base = NULL;
}

FileIOResult FileIO_Read(FileIODescriptor *file, void *bufferIn, size_t requested, size_t *actual) {
  char *buf = static_cast<char *>(bufferIn);
  size_t left = requested;
  FileIOResult ret = FILEIO_SUCCESS;
  while (left > 0) {
    // Capped per call, so a 3 GiB read takes at least three rounds.
    ssize_t res = fileIOHostOps.read(file->posix, buf, std::min(left, kMaxHostTransfer));
    if (res < 0) {
      if (errno == EINTR) {
        continue;
      }
      ret = FILEIO_ERROR;
      break;
    }
    if (res == 0) {
      // Bytes read before the end stay in the buffer and are counted in *actual. A caller at the
      // tail of a file therefore sees this result together with a usable count.
      ret = FILEIO_READ_ERROR_EOF;
      break;
    }
    buf += res;
    left -= (size_t)res;
  }
  if (actual != NULL) {
    *actual = requested - left;
  }
  return ret;
}

FileIOResult FileIO_Write(FileIODescriptor *file, const void *bufferIn, size_t requested,
                          size_t *actual) {
  const char *buf = static_cast<const char *>(bufferIn);
  size_t left = requested;
  FileIOResult ret = FILEIO_SUCCESS;
  while (left > 0) {
    ssize_t res = fileIOHostOps.write(file->posix, buf, std::min(left, kMaxHostTransfer));
    if (res < 0 && errno == EINTR) {
      continue;
    }
    if (res <= 0) {
      // A zero result would otherwise loop forever or report a stale errno. If 3 of 10 bytes were
      // written before ENOSPC, the result is FILEIO_WRITE_ERROR_NOSPC and *actual is 3.
      int error = res == 0 ? EIO : errno;
      ret = FileIOErrno2Result(FileIOFailedCall::kWrite, error);
      Log("FILE: %s failed %d.\n", "FileIO_Write", error);
      // Set again after logging, which may have changed it.
      errno = error;
      break;
    }
    buf += res;
    left -= (size_t)res;
  }
  if (actual != NULL) {
    *actual = requested - left;
  }
  return ret;
}

FileIOResult FileIO_Readv(FileIODescriptor *file, struct iovec *v, int numEntries, size_t totalSize,
                          size_t *actual) {
  return VectoredAtCurrentOffset(file, v, numEntries, totalSize, actual, FALSE);
}

FileIOResult FileIO_Writev(FileIODescriptor *file, struct iovec *v, int numEntries,
                           size_t totalSize, size_t *actual) {
  return VectoredAtCurrentOffset(file, v, numEntries, totalSize, actual, TRUE);
}

FileIOResult FileIO_Preadv(FileIODescriptor *file, struct iovec *entries, int numEntries,
                           uint64 offset, size_t totalSize) {
  return PositionedTransfer(file, entries, numEntries, offset, totalSize, FALSE);
}

FileIOResult FileIO_Pwritev(FileIODescriptor *file, struct iovec *entries, int numEntries,
                            uint64 offset, size_t totalSize) {
  return PositionedTransfer(file, entries, numEntries, offset, totalSize, TRUE);
}

FileIOResult FileIO_Pread(FileIODescriptor *file, void *buf, size_t len, uint64 offset) {
  // A single entry makes PositionedCall use plain pread instead of preadv, unless the length is
  // zero, when no call is made.
  struct iovec entry = {buf, len};
  return FileIO_Preadv(file, &entry, 1, offset, len);
}

FileIOResult FileIO_Pwrite(FileIODescriptor *file, const void *buf, size_t len, uint64 offset) {
  // The cast is needed only because iovec has no const form; on the write path the buffer is only
  // read.
  struct iovec entry = {const_cast<void *>(buf), len};
  return FileIO_Pwritev(file, &entry, 1, offset, len);
}
