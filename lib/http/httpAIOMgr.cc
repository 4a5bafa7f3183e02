// The "Http" I/O manager: one HTTP connection per handle, reads only.
// Asynchronous reads complete inside AIOMgr_Wait.

#include <sys/uio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "httpInt.h"
#include "iovector.h"
#include "log.h"
#include "panic.h"
#include "util.h"

namespace {

// One asynchronous read.
struct HttpAIOMgrQueueAsyncState {
  // Lets the completion mark the handle as timed out.
  HttpAIOHandle *hh;
  AIOMgrCompletionFn cb;
  void *cbData;
  std::vector<struct iovec> entries;  // copy of the caller's
  uint32 numEntries;
  uint64 offset;
  // The completion must report exactly this many bytes to count as a success.
  uint64 numBytes;
  void *buffer;  // bounce buffer, or NULL
  AIOMgrRequestId ioRequestId;
};

constexpr size_t kBounceAlignment = 4096;

HttpAIOMgr *MgrData(AIOMgr *mgr) {
  return static_cast<HttpAIOMgr *>(mgr->hdr.clientData);
}

HttpAIOHandle *HandleData(AIOHandle h) {
  return static_cast<HttpAIOHandle *>(h->hdr.clientData);
}

// A failure as an error: never a success, whatever errno holds.
AIOMgrError SystemError(int error) {
  // errno may be 0 after a failure that did not set it; EIO then takes its place.
  return AIOMgr_MakeErrorFromSystem(error != 0 ? error : EIO);
}

// Notes a request of the handle that failed with `error`: a timeout
// makes every later request fail at once (see HttpAIOHandle).
void NoteFailure(HttpAIOHandle *hh, int error) {
  // The second test keeps the log to one message per handle. In this code only HttpAIOMgrOpen sets
  // the flag back to FALSE.
  if (error == ETIMEDOUT && !hh->timedOut) {
    Log("HTTPAIO: a request for %s timed out; later requests fail at once.\n", hh->url);
    hh->timedOut = TRUE;
  }
}

void *NewBounceBuffer(uint64 numBytes) {
  void *p = NULL;
  // posix_memalign returns its error instead of setting errno, and its memory is released with
  // plain free.
  if (posix_memalign(&p, kBounceAlignment, (size_t)numBytes) != 0) {
    PANIC_MEM_ALLOC();
  }
  return p;
}

void HttpAIOMgrGetParameters(uint32 *mgrDataSize, uint32 *handleDataSize) {
  *mgrDataSize = sizeof(HttpAIOMgr);
  *handleDataSize = sizeof(HttpAIOHandle);
}

Bool HttpAIOMgrInit(AIOMgr *mgr) {
  HttpAIOMgr *haio = MgrData(mgr);
  DblLnkLst_Init(&haio->connections);
  // Belongs to the manager, so all its handles share one setting.
  haio->allOpsSync = FALSE;
  return TRUE;
}

void HttpAIOMgrCleanup(AIOMgr *mgr) {
  (void)mgr;
}

void HttpAIOMgrLogStats(AIOMgr *mgr) {
  (void)mgr;
}

// Checks the URL, connects and only then fills the handle, so a failed open leaves the handle's
// fields as they were. No request for the file is made here: a missing one shows at the first read
// or size query.
AIOMgrError HttpAIOMgrOpen(AIOMgr *mgr, AIOHandle h, const char *path, AIOMgrOpenFlags flags,
                           AIOOpenAction action) {
  (void)flags;
  (void)action;
  HttpAIOMgr *haio = MgrData(mgr);
  HttpAIOHandle *hh = HandleData(h);
  // Keeps an errno from earlier work from being reported as the reason for this failure.
  errno = 0;
  if (!HttpParseUrl(path, NULL, NULL, NULL, NULL, NULL)) {
    Log("HTTPAIO: \"%s\" is not a URL that can be read.\n", path != NULL ? path : "");
    return SystemError(EINVAL);
  }
  // Counts attempts with a valid URL, including those whose connect then fails.
  haio->s.numOpens++;
  HttpConnection *conn = HttpNewConnection(path);
  if (Http_Connect(conn, path) != 0) {
    // Saved first because freeing the connection may change errno.
    int error = errno;
    HttpFreeConnection(conn);
    return SystemError(error);
  }
  hh->url = Util_SafeStrdup(path);
  hh->connection = conn;
  hh->haio = haio;
  hh->timedOut = FALSE;
  DblLnkLst_LinkLast(&haio->connections, &conn->connList);
  return AIOERR_SUCCESS;
}

int HttpAIOMgrClose(AIOHandle h) {
  HttpAIOHandle *hh = HandleData(h);
  free(hh->url);
  hh->url = NULL;
  HttpFreeConnection(hh->connection);
  hh->connection = NULL;
  return 0;
}

// Completes one asynchronous read: copies the data out if needed, frees the bounce buffer and the
// state, then calls the caller's function. It must run once per state, since it deletes it.
void HttpAIOMgrQueueCallback(void *data, int64 bytes, int32 error) {
  auto *state = static_cast<HttpAIOMgrQueueAsyncState *>(data);
  // Saved before the log call and the copy, either of which may change errno.
  int savedErrno = errno;
  AIOMgrError err = AIOERR_SUCCESS;
  if (error == 0 && (uint64)bytes == state->numBytes) {
    // With a single entry there is no bounce buffer: the bytes were read straight into the
    // caller's memory.
    if (state->buffer != NULL) {
      IOV_WriteBufToIov(static_cast<const uint8 *>(state->buffer), (size_t)state->numBytes,
                        state->entries.data(), state->numEntries);
    }
  } else {
    Log("HTTPAIO: queue error: %d, bytesProcessed = %lld, numBytes = %lld\n", error,
        (long long)bytes, (long long)state->numBytes);
    // A short read is a failure too: its bytes are not the ones asked for.
    err = SystemError(error != 0 ? savedErrno : EIO);
    // A short read without an error says nothing about a timeout, so it does not count against the
    // handle.
    if (error != 0) {
      NoteFailure(state->hh, savedErrno);
    }
  }
  free(state->buffer);
  // Everything the call needs is copied out so that state can go first. Nothing of it is used
  // after cb, which may therefore start further reads.
  AIOMgrCompletionFn cb = state->cb;
  void *cbData = state->cbData;
  AIOMgrRequestId id = state->ioRequestId;
  delete state;
  cb(cbData, id, (uint64)bytes, err);
}

// With a callback, reads return AIOERR_ASYNC and the outcome, failures included, goes to cb.
// Without one the outcome is the return value. A write is the exception: it returns EPERM and does
// not call cb.
AIOMgrError HttpAIOMgrQueue(AIOHandle h, struct iovec *entries, uint32 numEntries, AIOMgrOpType op,
                            uint64 offset, uint64 numBytes, AIOMgrRequestId ioRequestId,
                            AIOMgrCompletionFn cb, void *cbData) {
  HttpAIOHandle *hh = HandleData(h);
  if (op == OP_WRITE) {
    return AIOMgr_MakeErrorFromSystem(EPERM);
  }
  // Counts what was asked for, so refused and failed reads are included.
  hh->haio->s.numReads++;
  hh->haio->s.numBytesRead += numBytes;
  // Refused without sending a request: a handle that timed out, more than 2147483647 bytes, or
  // bytes with no entry to put them in.
  if (hh->timedOut || numBytes > (uint64)INT32_MAX || (numEntries == 0 && numBytes > 0)) {
    AIOMgrError err = SystemError(hh->timedOut ? ETIMEDOUT : EINVAL);
    if (cb != NULL) {
      cb(cbData, ioRequestId, 0, err);
      return AIOERR_ASYNC;
    }
    return err;
  }
  // Without a callback nobody could be told later, so the read finishes here; the same holds once
  // synchronous mode is forced.
  Bool async = cb != NULL && !hh->haio->allOpsSync;
  // Http_Read fills one contiguous block, so two or more entries need a buffer in between. A
  // single entry is filled directly and must have room for numBytes.
  void *bounce = numEntries > 1 ? NewBounceBuffer(numBytes) : NULL;
  void *target = bounce != NULL ? bounce : numEntries > 0 ? entries[0].iov_base : NULL;
  int r;
  if (async) {
    // The entry array is copied because the caller's may be gone before the read completes. The
    // memory the entries point to is not copied and must last until then.
    auto *state = new HttpAIOMgrQueueAsyncState{
        hh,         cb,     cbData,   std::vector<struct iovec>(entries, entries + numEntries),
        numEntries, offset, numBytes, bounce,
        ioRequestId};
    r = Http_Read(hh->connection, hh->url, offset, target, numBytes, HttpAIOMgrQueueCallback,
                  state);
    // A nonzero result means no completion will follow, so state is released here and the bounce
    // buffer below. After success both belong to HttpAIOMgrQueueCallback.
    if (r != 0) {
      delete state;
    }
  } else {
    r = Http_Read(hh->connection, hh->url, offset, target, numBytes, NULL, NULL);
  }
  if (r != 0) {
    int error = errno;
    NoteFailure(hh, error);
    AIOMgrError err = SystemError(error);
    free(bounce);
    if (cb != NULL) {
      cb(cbData, ioRequestId, 0, err);
      return AIOERR_ASYNC;
    }
    return err;
  }
  // The data has already arrived in this case, so it is scattered and cb runs before the function
  // returns.
  if (!async) {
    if (bounce != NULL) {
      IOV_WriteBufToIov(static_cast<const uint8 *>(bounce), (size_t)numBytes, entries, numEntries);
      free(bounce);
    }
    if (cb != NULL) {
      cb(cbData, ioRequestId, numBytes, AIOERR_SUCCESS);
    }
  }
  // With a callback this is AIOERR_ASYNC even when cb has already run, so callers must be ready
  // for a completion inside the call.
  return cb != NULL ? (AIOMgrError)AIOERR_ASYNC : (AIOMgrError)AIOERR_SUCCESS;
}

AIOMgrError HttpAIOMgrWin32Ioctl(AIOHandle, uint32, void *, AIOMgrRequestId, AIOMgrCompletionFn,
                                 void *) {
  NOT_REACHED();
}

AIOMgrError HttpAIOMgrPosixIoctl(AIOHandle, unsigned long, void *, AIOMgrRequestId,
                                 AIOMgrCompletionFn, void *) {
  NOT_REACHED();
}

// Callbacks of queued reads run in here. The result is TRUE if there was something to wait for and
// FALSE on an idle handle, as PipelinedReadsCompleteInsideWait checks.
Bool HttpAIOMgrWait(AIOHandle h, AIOMgrWaitFn fn, void *data) {
  (void)fn;
  (void)data;
  return Http_Wait(HandleData(h)->connection);
}

// Sends a request, so it can time out and mark the handle just as a read does. *size is written
// only on success.
AIOMgrError HttpAIOMgrGetSize(AIOHandle h, uint64 *size) {
  HttpAIOHandle *hh = HandleData(h);
  int64 s = -1;
  if (hh->timedOut) {
    return SystemError(ETIMEDOUT);
  }
  if (Http_GetFileSize(hh->connection, hh->url, &s) != 0) {
    int error = errno;
    NoteFailure(hh, error);
    return SystemError(error);
  }
  *size = (uint64)s;
  return AIOERR_SUCCESS;
}

AIOMgrError HttpAIOMgrTruncate(AIOHandle, uint64) {
  NOT_REACHED();
}

AIOMgrError HttpAIOMgrSync(AIOHandle) {
  NOT_REACHED();
}

Bool HttpAIOMgrIsAsync(AIOHandle h) {
  return !HandleData(h)->haio->allOpsSync;
}

// Forces synchronous reads for good, whatever `force` says.
void HttpAIOMgrForceSyncMode(AIOHandle h, Bool force) {
  (void)force;
  // The flag is the manager's, so forcing one handle makes the others synchronous too.
  HandleData(h)->haio->allOpsSync = TRUE;
}

Bool HttpAIOMgrSupportsFileSize(AIOHandle, uint64) {
  return TRUE;
}

}  // namespace

// Callers reach the functions above through this table. Designated initializers in C++ must follow
// the order of the struct's members, so a new entry has to go in its place.
const AIOMgrInterface gHttpAIOMgr = {
    .name = "Http",
    .GetParameters = HttpAIOMgrGetParameters,
    .Init = HttpAIOMgrInit,
    .Cleanup = HttpAIOMgrCleanup,
    .Open = HttpAIOMgrOpen,
    .Close = HttpAIOMgrClose,
    .Queue = HttpAIOMgrQueue,
    .Win32Ioctl = HttpAIOMgrWin32Ioctl,
    .PosixIoctl = HttpAIOMgrPosixIoctl,
    .Wait = HttpAIOMgrWait,
    .GetSize = HttpAIOMgrGetSize,
    .Truncate = HttpAIOMgrTruncate,
    .Sync = HttpAIOMgrSync,
    .IsAsync = HttpAIOMgrIsAsync,
    .ForceSyncMode = HttpAIOMgrForceSyncMode,
    .LogStats = HttpAIOMgrLogStats,
    .SupportsFileSize = HttpAIOMgrSupportsFileSize,
    .Allocate = NULL,  // read only
};
