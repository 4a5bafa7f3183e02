// The slot code that file-backed managers share: each keeps an open FileIO
// descriptor per handle (a record with `fd`, `saio` pointing at its
// manager's record with counters `s`, and `numForceSyncRequests`) and the
// same counters per manager. Nothing here knows a particular manager.
#ifndef AIO_FILE_COMMON_H
#define AIO_FILE_COMMON_H

#include <cerrno>

#include "aioMgr.h"
#include "fileIO.h"

// The largest request the built-in managers take; more stops the program.
constexpr uint64 kAIOMgrMaxRequestBytes = 0xFFFFFFFE;

template <typename T>
T *AIOMgrData(AIOMgr *mgr) {
  return static_cast<T *>(mgr->hdr.clientData);
}

template <typename T>
T *AIOMgrHandleData(AIOHandle h) {
  return static_cast<T *>(h->hdr.clientData);
}

// A host failure as an error: errno 0 (a call that failed without saying
// why) is EIO, never a success.
inline AIOMgrError AIOMgrFailureFromErrno(int error) {
  return AIOMgr_MakeErrorFromSystem(error != 0 ? error : EIO);
}

// Counts a request (before it can fail) and stops the program on one
// larger than kAIOMgrMaxRequestBytes.
void AIOMgrCountRequest(AIOMgrCommonStat *s, AIOMgrOpType op, uint64 numBytes);

// Descriptor bit the managers' open sets on regular files and block
// devices: the host moves their data at any offset a seek reaches, so a
// request goes as one positioned call, with no seek before it.
constexpr int32 kAIOMgrFdPositioned = 0x40000000;

// Positioned requests stay below this size; larger ones seek first.
constexpr uint64 kAIOMgrMaxPositionedBytes = uint64{1} << 31;

// Moves `numBytes` at `offset`: one positioned FileIO_Preadv/Pwritev when
// the descriptor and request allow it, else a seek and one
// FileIO_Readv/Writev. An offset a seek cannot reach reports
// `seekFailureBytes` processed; a failed transfer the whole request (its
// error tells the failure).
AIOMgrError AIOMgrFileRWv(FileIODescriptor *fd, struct iovec *entries, uint32 numEntries,
                          AIOMgrOpType op, uint64 offset, uint64 numBytes, uint64 seekFailureBytes,
                          uint64 *bytesProcessed);

// Hands the outcome to the callback (and returns AIOERR_ASYNC), or returns
// it when there is none.
AIOMgrError AIOMgrComplete(AIOMgrError err, uint64 bytesProcessed, AIOMgrRequestId ioRequestId,
                           AIOMgrCompletionFn cb, void *cbData);

// Opens the handle's descriptor and counts the open.
AIOMgrError AIOMgrFileOpen(FileIODescriptor *fd, AIOMgrCommonStat *s, const char *path,
                           AIOMgrOpenFlags flags, AIOOpenAction action);

// Logs "<prefix> : stat o=.. r=.. w=.. i=.. br=.. bw=.." when anything was opened.
void AIOMgrLogCommonStat(const char *prefix, const AIOMgrCommonStat *s);

AIOMgrError AIOMgrFileIoctl(FileIODescriptor *fd, AIOMgrCommonStat *s, unsigned long request,
                            void *arg, AIOMgrRequestId ioRequestId, AIOMgrCompletionFn cb,
                            void *cbData);
AIOMgrError AIOMgrFileGetSize(const FileIODescriptor *fd, uint64 *size);

// Slots that are the same code for both managers, over their handle type.
template <typename H>
int AIOMgrFileClose(AIOHandle h) {
  H *fh = AIOMgrHandleData<H>(h);
  FileIO_StatsLog(&fh->fd);
  return FileIO_Close(&fh->fd);
}

template <typename H>
AIOMgrError AIOMgrFilePosixIoctl(AIOHandle h, unsigned long request, void *arg,
                                 AIOMgrRequestId ioRequestId, AIOMgrCompletionFn cb, void *cbData) {
  H *fh = AIOMgrHandleData<H>(h);
  return AIOMgrFileIoctl(&fh->fd, &fh->saio->s, request, arg, ioRequestId, cb, cbData);
}

template <typename H>
AIOMgrError AIOMgrFileHandleGetSize(AIOHandle h, uint64 *size) {
  return AIOMgrFileGetSize(&AIOMgrHandleData<H>(h)->fd, size);
}

template <typename H>
AIOMgrError AIOMgrFileTruncate(AIOHandle h, uint64 size) {
  return FileIO_Truncate(&AIOMgrHandleData<H>(h)->fd, size) ? (AIOMgrError)AIOERR_SUCCESS
                                                            : AIOMgrFailureFromErrno(errno);
}

template <typename H>
AIOMgrError AIOMgrFileAllocate(AIOHandle h, uint64 offset, uint64 numBytes) {
  return FileIO_Allocate(&AIOMgrHandleData<H>(h)->fd, offset, numBytes)
             ? (AIOMgrError)AIOERR_SUCCESS
             : AIOMgrFailureFromErrno(errno);
}

template <typename H>
AIOMgrError AIOMgrFileSync(AIOHandle h) {
  return FileIO_Sync(&AIOMgrHandleData<H>(h)->fd) == 0 ? (AIOMgrError)AIOERR_SUCCESS
                                                       : AIOMgrFailureFromErrno(errno);
}

template <typename H>
void AIOMgrFileForceSyncMode(AIOHandle h, Bool force) {
  AIOMgrHandleData<H>(h)->numForceSyncRequests += force ? 1 : -1;
}

template <typename H>
Bool AIOMgrFileSupportsFileSize(AIOHandle h, uint64 size) {
  return FileIO_SupportsFileSize(&AIOMgrHandleData<H>(h)->fd, size);
}

// Nothing is ever outstanding, and no handle is asynchronous.
Bool AIOMgrFileWait(AIOHandle h, AIOMgrWaitFn fn, void *data);
Bool AIOMgrFileIsAsync(AIOHandle h);
AIOMgrError AIOMgrFileWin32Ioctl(AIOHandle h, uint32 code, void *arg, AIOMgrRequestId ioRequestId,
                                 AIOMgrCompletionFn cb, void *cbData);

#endif
