// The "Unbuf" manager: as "Simple", with host caching off for every handle
// and the transfer behind a replaceable hook (rwInterface).

#include "aioManagersInt.h"
#include "panic.h"

namespace {

void UnbufAIOMgrGetParameters(uint32 *mgrDataSize, uint32 *handleDataSize) {
  *mgrDataSize = sizeof(UnbufAIO);
  *handleDataSize = sizeof(UnbufAIOHandle);
}

Bool UnbufAIOMgrInit(AIOMgr *mgr) {
  // The hook belongs to the manager and not to the handle. It is in place before the first open,
  // because AIOMgr_AddMgr lists a manager only after Init has succeeded.
  AIOMgrData<UnbufAIO>(mgr)->rwInterface = UnbufAIOMgrRWv;
  return TRUE;
}

void UnbufAIOMgrCleanup(AIOMgr *mgr) {
  AIOMgrLogCommonStat("AIOMGR-U", &AIOMgrData<UnbufAIO>(mgr)->s);
}

AIOMgrError UnbufAIOMgrOpen(AIOMgr *mgr, AIOHandle h, const char *path, AIOMgrOpenFlags flags,
                            AIOOpenAction action) {
  UnbufAIOHandle *uh = AIOMgrHandleData<UnbufAIOHandle>(h);
  // Queue finds both the counters and the transfer hook through this pointer, so it is set before
  // the open can succeed.
  uh->saio = AIOMgrData<UnbufAIO>(mgr);
  // The flag is added to whatever the caller passed, so callers need not ask for unbuffered access
  // themselves.
  return AIOMgrFileOpen(&uh->fd, &uh->saio->s, path, flags | FILEIO_ACCESS_UNBUFFERED, action);
}

AIOMgrError UnbufAIOMgrQueue(AIOHandle h, struct iovec *entries, uint32 numEntries, AIOMgrOpType op,
                             uint64 offset, uint64 numBytes, AIOMgrRequestId ioRequestId,
                             AIOMgrCompletionFn cb, void *cbData) {
  UnbufAIOHandle *uh = AIOMgrHandleData<UnbufAIOHandle>(h);
  AIOMgrCountRequest(&uh->saio->s, op, numBytes);
  // Starts at zero so that the completion gets a defined count even from a hook that fails without
  // storing one.
  uint64 bytesProcessed = 0;
  // The hook is read anew for each request, so replacing it also affects handles that are already
  // open.
  AIOMgrError err =
      uh->saio->rwInterface(&uh->fd, entries, numEntries, op, offset, numBytes, &bytesProcessed);
  return AIOMgrComplete(err, bytesProcessed, ioRequestId, cb, cbData);
}

}  // namespace

AIOMgrError UnbufAIOMgrRWv(FileIODescriptor *fd, struct iovec *entries, uint32 numEntries,
                           AIOMgrOpType op, uint64 offset, uint64 numBytes,
                           uint64 *bytesProcessed) {
  // A request of exactly the limit passes and one byte more stops. The check sits in the default
  // hook, so a replacement hook does not inherit it.
  if (numBytes > kAIOMgrMaxRequestBytes) {
    NOT_IMPLEMENTED();
  }
  return AIOMgrFileRWv(fd, entries, numEntries, op, offset, numBytes, numBytes, bytesProcessed);
}

// LogStats may stay empty because AIOMgr_LogStats skips such managers; this one logs its counters
// in Cleanup.
const AIOMgrInterface gUnbufAIOMgr = {
    .name = "Unbuf",
    .GetParameters = UnbufAIOMgrGetParameters,
    .Init = UnbufAIOMgrInit,
    .Cleanup = UnbufAIOMgrCleanup,
    .Open = UnbufAIOMgrOpen,
    .Close = AIOMgrFileClose<UnbufAIOHandle>,
    .Queue = UnbufAIOMgrQueue,
    .Win32Ioctl = AIOMgrFileWin32Ioctl,
    .PosixIoctl = AIOMgrFilePosixIoctl<UnbufAIOHandle>,
    .Wait = AIOMgrFileWait,
    .GetSize = AIOMgrFileHandleGetSize<UnbufAIOHandle>,
    .Truncate = AIOMgrFileTruncate<UnbufAIOHandle>,
    .Sync = AIOMgrFileSync<UnbufAIOHandle>,
    .IsAsync = AIOMgrFileIsAsync,
    .ForceSyncMode = AIOMgrFileForceSyncMode<UnbufAIOHandle>,
    .LogStats = NULL,
    .SupportsFileSize = AIOMgrFileSupportsFileSize<UnbufAIOHandle>,
    .Allocate = AIOMgrFileAllocate<UnbufAIOHandle>,
};

// The managers AIOMgr_Init registers, in order.
const AIOMgrInterface *const gAIOMgrs[] = {&gSimpleAIOMgr, &gUnbufAIOMgr, NULL};
