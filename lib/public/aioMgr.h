// I/O managers: named tables of file operations behind one front end.
//
// A caller opens a file by path and manager name and gets an AIOHandle, then
// queues vectored reads and writes at byte offsets, each with a request id
// and an optional completion callback. Managers are registered at run time
// (AIOMgr_AddMgr); "Simple" (buffered host I/O) and "Unbuf" are built in.
//
// Completion contract of AIOMgr_Queue:
// - Without a callback the call is synchronous: the transfer is finished
//   when it returns, and its result is the transfer's error.
// - With a callback the manager calls it exactly once with (callback data,
//   request id, bytes processed, error) and Queue returns AIOERR_ASYNC. The
//   built-in managers call it before Queue returns, so callers must allow
//   the callback to run inside their own Queue call; other managers may call
//   it later, from inside AIOMgr_Wait. A manager that refuses a request at
//   once may return the error without calling the callback.
// A failed transfer is never reported as AIOERR_SUCCESS.
#ifndef AIOMGR_H
#define AIOMGR_H

#include <sys/uio.h>

#include <cerrno>

#include "basicTypes.h"
#include "fileIO.h"

// Packed result: the low 4 bits are an AIOMgrErrorType, the rest its detail.
typedef uint32 AIOMgrError;

enum AIOMgrErrorType {
  AIOERR_SUCCESS = 0,  // rest 0 (an ioctl may leave its result above)
  AIOERR_ASYNC = 1,    // the callback reports the outcome
  AIOERR_SYSTEM = 2,   // host errno in bits 8 and up
  AIOERR_FILEIO = 3,   // FileIOResult in bits 4 and up
  AIOERR_CRYPTO = 4,   // CryptoError in bits 4 and up
  AIOERR_INVALIDMGRTYPE = 5,
  AIOERR_SECTORCHECK = 6,
  AIOERR_NBD = 7,     // code in bits 4 and up
  AIOERR_TARNEX = 8,  // code in bits 4 and up
  AIOERR_READ_ERROR_EOF = 9,
  AIOERR_CORRUPT = 10,
  AIOERR_RDONLY = 11,
  AIOERR_AUTHD = 12,
  AIOERR_LAST = 13,
};

static inline AIOMgrErrorType AIOMgr_ErrorType(AIOMgrError err) {
  return (AIOMgrErrorType)(err & 0xF);
}

// Errors from a host errno: 0 gives AIOERR_SUCCESS.
static inline AIOMgrError AIOMgr_MakeErrorFromSystem(int error) {
  return error == 0 ? (AIOMgrError)AIOERR_SUCCESS : ((AIOMgrError)error << 8) | AIOERR_SYSTEM;
}

// Errors from a FileIO result. FILEIO_ERROR carries the current errno; when
// errno is 0 it stays a FileIO error, never a success.
static inline AIOMgrError AIOMgr_MakeErrorFromFileIO(FileIOResult result) {
  switch (result) {
    case FILEIO_SUCCESS:
      return AIOERR_SUCCESS;
    case FILEIO_READ_ERROR_EOF:
      return AIOERR_READ_ERROR_EOF;
    case FILEIO_ERROR:
      if (errno != 0) {
        return AIOMgr_MakeErrorFromSystem(errno);
      }
      break;
    default:
      break;
  }
  return ((AIOMgrError)result << 4) | AIOERR_FILEIO;
}

static inline AIOMgrError AIOMgr_MakeError(AIOMgrErrorType type, uint32 code) {
  switch (type) {
    case AIOERR_FILEIO:
      return AIOMgr_MakeErrorFromFileIO((FileIOResult)code);
    case AIOERR_SYSTEM:
      return AIOMgr_MakeErrorFromSystem((int)code);
    case AIOERR_CRYPTO:
      return code == 0 ? (AIOMgrError)AIOERR_SUCCESS : (code << 4) | AIOERR_CRYPTO;
    default:
      return (code << 4) | type;
  }
}

// The text of an error in the message-id form (the errno and crypto texts
// carry no id), and its English part.
const char *AIOMgr_Err2MsgString(AIOMgrError err);
const char *AIOMgr_Err2String(AIOMgrError err);

enum AIOMgrOpType {
  OP_READ = 0,
  OP_WRITE = 1,
};

// The values of FileIOOpenAction.
enum AIOOpenAction {
  AIO_OPEN = 0,
  AIO_OPEN_EMPTY = 1,
  AIO_OPEN_CREATE = 2,
  AIO_OPEN_CREATE_SAFE = 3,
  AIO_OPEN_CREATE_EMPTY = 4,
};

// The FileIO access bits (FILEIO_ACCESS_READ and the others). Bit 0x1000
// makes the ioctls of the built-in managers run as the super user.
typedef int AIOMgrOpenFlags;
#define AIOMGR_OPEN_PRIVILEGED_IOCTL 0x1000

typedef uint64 AIOMgrRequestId;

typedef void (*AIOMgrCompletionFn)(void *cbData, AIOMgrRequestId ioRequestId, uint64 bytesProcessed,
                                   AIOMgrError err);
typedef void (*AIOMgrWaitFn)(void *data);

struct AIOMgr;
struct AIOMgrHandle;
typedef AIOMgrHandle *AIOHandle;

// One constant table per manager kind. Every slot but LogStats and Allocate is required.
struct AIOMgrInterface {
  const char *name;  // matched without regard to case
  void (*GetParameters)(uint32 *mgrDataSize, uint32 *handleDataSize);
  Bool (*Init)(AIOMgr *mgr);  // FALSE refuses the registration
  void (*Cleanup)(AIOMgr *mgr);
  AIOMgrError (*Open)(AIOMgr *mgr, AIOHandle h, const char *path, AIOMgrOpenFlags flags,
                      AIOOpenAction action);
  int (*Close)(AIOHandle h);
  AIOMgrError (*Queue)(AIOHandle h, struct iovec *entries, uint32 numEntries, AIOMgrOpType op,
                       uint64 offset, uint64 numBytes, AIOMgrRequestId ioRequestId,
                       AIOMgrCompletionFn cb, void *cbData);
  AIOMgrError (*Win32Ioctl)(AIOHandle h, uint32 code, void *arg, AIOMgrRequestId ioRequestId,
                            AIOMgrCompletionFn cb, void *cbData);
  AIOMgrError (*PosixIoctl)(AIOHandle h, unsigned long request, void *arg,
                            AIOMgrRequestId ioRequestId, AIOMgrCompletionFn cb, void *cbData);
  Bool (*Wait)(AIOHandle h, AIOMgrWaitFn fn, void *data);  // TRUE if anything was outstanding
  AIOMgrError (*GetSize)(AIOHandle h, uint64 *size);
  AIOMgrError (*Truncate)(AIOHandle h, uint64 size);
  AIOMgrError (*Sync)(AIOHandle h);
  Bool (*IsAsync)(AIOHandle h);
  void (*ForceSyncMode)(AIOHandle h, Bool force);
  void (*LogStats)(AIOMgr *mgr);  // may be NULL
  Bool (*SupportsFileSize)(AIOHandle h, uint64 size);
  // May be NULL: the manager cannot reserve space.
  AIOMgrError (*Allocate)(AIOHandle h, uint64 offset, uint64 numBytes);
};
static_assert(sizeof(AIOMgrInterface) == 18 * sizeof(void *), "AIOMgrInterface slots");

enum AIOObjectType {
  AIO_OBJECT_MGR = 0,
  AIO_OBJECT_HANDLE = 1,
};

// Head of managers and handles.
struct AIOObjectHdr {
  int32 size;  // bytes of the whole object
  AIOObjectType type;
  const AIOMgrInterface *iface;
  void *clientData;  // the private data behind the object
};

// A registered manager; its private data follows it.
struct AIOMgr {
  AIOObjectHdr hdr;
  uint32 handleSize;  // bytes of per-handle data
  Bool enabled;
  AIOMgr *next;
};

// An open handle; the manager's per-handle data follows it.
struct AIOMgrHandle {
  AIOObjectHdr hdr;
};

// Counters of one manager, logged by its Cleanup.
struct AIOMgrCommonStat {
  uint32 numOpens;
  uint32 numReads;
  uint32 numWrites;
  uint32 numIoctls;
  uint64 numBytesRead;
  uint64 numBytesWritten;
};

// The registry: managers, newest first.
struct AIOMgrMgr {
  AIOMgr *list;
};

extern AIOMgrMgr aioMgrMgr;

// The built-in managers, and the NULL-terminated list AIOMgr_Init registers.
extern const AIOMgrInterface gSimpleAIOMgr;
extern const AIOMgrInterface gUnbufAIOMgr;
extern const AIOMgrInterface *const gAIOMgrs[];

// Registry. AIOMgr_Init cleans up whatever is registered and registers the
// built-in managers ("Unbuf", then "Simple" in list order); TRUE.
Bool AIOMgr_Init(void);
// Registers a manager at the head of the list: FALSE when its Init refuses
// it or its data sizes are out of range. A name already registered is not
// refused; the newer manager is found first.
Bool AIOMgr_AddMgr(const AIOMgrInterface *iface);
// Sets `enabled` of the manager registered with `iface`; NULL when none.
AIOMgr *AIOMgr_EnableMgr(Bool enable, const AIOMgrInterface *iface);
// Cleans up and frees every registered manager.
void AIOMgr_Cleanup(void);
void AIOMgr_LogStats(void);

// Opens `path` with the enabled manager named `mgrName` (NULL: "Simple").
// On success sets *h; on failure *h is untouched and nothing is kept. An
// unknown name gives AIOERR_INVALIDMGRTYPE.
[[nodiscard]] AIOMgrError AIOMgr_Open(AIOHandle *h, const char *path, AIOMgrOpenFlags flags,
                                      AIOOpenAction action, const char *mgrName);
// Closes the handle and frees it.
void AIOMgr_Close(AIOHandle h);
// Queues a transfer of `numBytes` bytes at `offset`; see the contract above.
[[nodiscard]] AIOMgrError AIOMgr_Queue(AIOHandle h, struct iovec *entries, uint32 numEntries,
                                       AIOMgrOpType op, uint64 offset, uint64 numBytes,
                                       AIOMgrRequestId ioRequestId, AIOMgrCompletionFn cb,
                                       void *cbData);
AIOMgrError AIOMgr_PosixIoctl(AIOHandle h, unsigned long request, void *arg,
                              AIOMgrRequestId ioRequestId, AIOMgrCompletionFn cb, void *cbData);
AIOMgrError AIOMgr_SyncPosixIoctl(AIOHandle h, unsigned long request, void *arg);
// Not supported on this host: they stop the program (not-implemented form).
AIOMgrError AIOMgr_Win32Ioctl(AIOHandle h, uint32 code, void *arg, AIOMgrRequestId ioRequestId,
                              AIOMgrCompletionFn cb, void *cbData);
AIOMgrError AIOMgr_SyncWin32Ioctl(AIOHandle h, uint32 code, void *arg);
// Lets the manager run what is outstanding; TRUE if anything was.
Bool AIOMgr_Wait(AIOHandle h, AIOMgrWaitFn fn, void *data);
[[nodiscard]] AIOMgrError AIOMgr_GetSize(AIOHandle h, uint64 *size);
[[nodiscard]] AIOMgrError AIOMgr_Truncate(AIOHandle h, uint64 size);
// Reserves `numBytes` bytes at `offset` (the file grows to cover them);
// they read as zeros until written. Done before it returns: no request is
// queued. A manager without the slot gives EOPNOTSUPP.
[[nodiscard]] AIOMgrError AIOMgr_Allocate(AIOHandle h, uint64 offset, uint64 numBytes);
[[nodiscard]] Bool AIOMgr_SupportsFileSize(AIOHandle h, uint64 size);
void AIOMgr_ForceSyncMode(AIOHandle h, Bool force);
[[nodiscard]] AIOMgrError AIOMgr_Sync(AIOHandle h);
[[nodiscard]] Bool AIOMgr_IsHandleAsync(AIOHandle h);

#endif
