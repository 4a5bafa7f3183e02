// The "Simple" manager: buffered host I/O through the FileIO layer. Every
// request completes inside Queue.

#include "aioManagersInt.h"
#include "panic.h"

namespace {

// AIOMgr_AddMgr asks for these sizes before any object exists, then has that many bytes placed
// behind each manager and handle record. The memory is only zeroed and no constructor runs, so
// both types must be usable as all zeros.
void SimpleAIOMgrGetParameters(uint32 *mgrDataSize, uint32 *handleDataSize) {
  *mgrDataSize = sizeof(SimpleAIO);
  *handleDataSize = sizeof(SimpleAIOHandle);
}

Bool SimpleAIOMgrInit(AIOMgr *mgr) {
  (void)mgr;
  // There is nothing to set up, because the private data arrives zeroed.
  return TRUE;
}

void SimpleAIOMgrCleanup(AIOMgr *mgr) {
  // The counters live in the manager's private data, which AIOMgr_Cleanup frees right after this
  // call.
  AIOMgrLogCommonStat("AIOMGR-S", &AIOMgrData<SimpleAIO>(mgr)->s);
}

AIOMgrError SimpleAIOMgrOpen(AIOMgr *mgr, AIOHandle h, const char *path, AIOMgrOpenFlags flags,
                             AIOOpenAction action) {
  SimpleAIOHandle *sh = AIOMgrHandleData<SimpleAIOHandle>(h);
  // Must come before the open, which takes the address of the shared counters through saio; Queue
  // follows the same pointer later.
  sh->saio = AIOMgrData<SimpleAIO>(mgr);
  if (flags & FILEIO_ACCESS_UNBUFFERED) {
    // Unbuffered opens belong to the "Unbuf" manager.
    NOT_IMPLEMENTED();
  }
  // An error goes back to AIOMgr_Open, which frees the handle record.
  return AIOMgrFileOpen(&sh->fd, &sh->saio->s, path, flags, action);
}

AIOMgrError SimpleAIOMgrQueue(AIOHandle h, struct iovec *entries, uint32 numEntries,
                              AIOMgrOpType op, uint64 offset, uint64 numBytes,
                              AIOMgrRequestId ioRequestId, AIOMgrCompletionFn cb, void *cbData) {
  SimpleAIOHandle *sh = AIOMgrHandleData<SimpleAIOHandle>(h);
  // Counted before the transfer, so a request that fails is counted as well.
  AIOMgrCountRequest(&sh->saio->s, op, numBytes);
  uint64 bytesProcessed;
  AIOMgrError err =
      AIOMgrFileRWv(&sh->fd, entries, numEntries, op, offset, numBytes, 0, &bytesProcessed);
  return AIOMgrComplete(err, bytesProcessed, ioRequestId, cb, cbData);
}

}  // namespace

// AIOMgr_Open falls back to the name "Simple" when the caller gives none, so the name here and the
// default there must agree.
const AIOMgrInterface gSimpleAIOMgr = {
    .name = "Simple",
    .GetParameters = SimpleAIOMgrGetParameters,
    .Init = SimpleAIOMgrInit,
    .Cleanup = SimpleAIOMgrCleanup,
    .Open = SimpleAIOMgrOpen,
    .Close = AIOMgrFileClose<SimpleAIOHandle>,
    .Queue = SimpleAIOMgrQueue,
    .Win32Ioctl = AIOMgrFileWin32Ioctl,
    .PosixIoctl = AIOMgrFilePosixIoctl<SimpleAIOHandle>,
    .Wait = AIOMgrFileWait,
    .GetSize = AIOMgrFileHandleGetSize<SimpleAIOHandle>,
    .Truncate = AIOMgrFileTruncate<SimpleAIOHandle>,
    .Sync = AIOMgrFileSync<SimpleAIOHandle>,
    .IsAsync = AIOMgrFileIsAsync,
    .ForceSyncMode = AIOMgrFileForceSyncMode<SimpleAIOHandle>,
    .LogStats = NULL,
    .SupportsFileSize = AIOMgrFileSupportsFileSize<SimpleAIOHandle>,
    .Allocate = AIOMgrFileAllocate<SimpleAIOHandle>,
};
