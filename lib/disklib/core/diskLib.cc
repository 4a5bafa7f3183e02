// Library start and stop, the list of open handles, and opening, closing and
// attaching disks.

#include <cstdint>

#include "dataCache.h"
#include "diskLibInt.h"
#include "diskLibResult.h"
#include "extentKinds.h"
#include "log.h"
#include "util.h"

DiskLib diskLib;
const ChainInterface *diskLibChain = &chainInterface;
Bool (*diskLibStartIOManagers)(void) = AIOMgr_Init;

uint8 *diskLibZeroBufferPtr;

namespace {

constexpr size_t kZeroAlign = 4096;
alignas(16) uint8 diskLibZeroBuffer[659456];
static_assert(sizeof diskLibZeroBuffer >= DISKLIB_ZERO_BUFFER_SIZE + kZeroAlign);

// The host services' calls, with their defaults where none is registered.
DiskLibError CheckOpenedDisk(DiskLibHandleInt *handle) {
  const DiskLibHostServices &s = DiskLibHostServicesOf();
  return s.CheckOpenedDisk != nullptr ? s.CheckOpenedDisk(handle) : Success();
}

DiskLibError OpenCowHierarchy(DiskLibHandleInt *handle) {
  const DiskLibHostServices &s = DiskLibHostServicesOf();
  return s.OpenCowHierarchy != nullptr ? s.OpenCowHierarchy(handle) : Success();
}

DiskLibError CloseCowHierarchy(DiskLibHandleInt *handle, Bool flush) {
  const DiskLibHostServices &s = DiskLibHostServicesOf();
  return s.CloseCowHierarchy != nullptr ? s.CloseCowHierarchy(handle, flush) : Success();
}

DiskLibError ChainClose(DiskLibHandleInt *handle) {
  return DISKLIB_SLOT(ChainInterface, handle->hdr, Close)(handle->hdr);
}

void LogFailedClose(DiskLibError err) {
  Log("DISKLIB-LIB   : Failed to close a disk: %s (%d).\n", DiskLib_Err2String(err), (int)err);
}

// A close asked for from inside a synchronous operation on the handle,
// which still uses the chain: the operation closes the handle when it ends
// (DiskLibSyncOpEnded). A combine is cancelled at once.
void DeferClose(DiskLibHandleInt *handle) {
  Log("DISKLIB-LIB   : Closing handle %p when its running operation ends.\n", (void *)handle);
  if (!handle->closePending && handle->syncCombine) {
    (void)DISKLIB_SLOT(ChainInterface, handle->hdr, CombineCancel)(handle->hdr);
  }
  handle->closePending = TRUE;
}

// Who closes a handle: DiskLib_Close (or the end of the operation it
// waited for), which also closes the handle's copy-on-write hierarchy and
// names the handle when its chain fails to close; or the last DiskLib_Exit,
// which logs the chain's error and goes on with the next handle.
enum class CloseBy { kDiskClose, kLibraryExit };

// Closes a listed handle: its data cache and pool are released, it leaves
// the list, and its chain is closed, which frees the handle record. The
// result is the chain close's. While requests of the handle are in flight
// that no wait can finish now (the close runs inside a completion that the
// wait has already taken), nothing is freed under them: the handle stays
// listed and its close is carried out when a later wait or operation on it
// ends, or by the library's exit.
DiskLibError CloseHandle(DiskLibHandleInt *handle, CloseBy by) {
  if (by == CloseBy::kDiskClose) {
    (void)CloseCowHierarchy(handle, FALSE);
  }
  if (!DiskLibHandleRelease(handle)) {
    DeferClose(handle);
    return Success();
  }
  DiskLibRemoveDiskHandle(handle);
  DiskLibError err = ChainClose(handle);
  if (DiskLib_IsSuccess(err)) {
    return err;
  }
  if (by == CloseBy::kDiskClose) {
    Log("DISKLIB-LIB   : Failed to close handle \"%p\".\n", (void *)handle);
  } else {
    LogFailedClose(err);
  }
  return err;
}

// The end of the last DiskLib_Exit, once every disk is closed.
void StopLibrary() {
  diskLib.exitPending = FALSE;
  AIOMgr_Cleanup();
  SyncMutex_Destroy(&diskLib.lock);
}

// Builds the handle's data cache from the options, when they ask for one.
// A refused configuration leaves the handle without a cache.
void HandleInitDataCache(DiskLibHandleInt *handle) {
  const DiskLibMiscOptions &o = diskLibMiscOptions;
  if (o.dataCacheMaxSize == 0) {
    return;
  }
  DataCacheConfigParams config = {
      .dataCacheMaxSize = o.dataCacheMaxSize,
      .dataCachePageSize = o.dataCachePageSize,
      .dataCacheMinReadAheadSize = o.dataCacheMinReadAheadSize,
      .dataCacheMaxReadAheadSize = o.dataCacheMaxReadAheadSize,
      .dataCacheMaxSeqRA = o.dataCacheMaxSeqRA,
      .dataCacheMaxRABusyCnt = o.dataCacheMaxRABusyCnt,
      .dataCacheSeqThreshold = o.dataCacheSeqThreshold,
      .dataCacheUseExtraRA = o.dataCacheUseExtraRA,
      .dataCacheUpdateFrequency = o.dataCacheUpdateFrequency,
  };
  (void)DataCache_Init(handle, &config);
}

}  // namespace

void DiskLibLock(void) {
  if (!SyncMutex_Lock(&diskLib.lock)) {
    NOT_IMPLEMENTED();
  }
}

void DiskLibUnlock(void) {
  (void)SyncMutex_Unlock(&diskLib.lock);
}

void DiskLibAddHandleToList(DiskLibHandleInt *handle) {
  DiskLibLock();
  handle->next = diskLib.handleList;
  diskLib.handleList = handle;
  DiskLibUnlock();
}

void DiskLibRemoveDiskHandle(DiskLibHandleInt *handle) {
  DiskLibLock();
  DiskLibHandleInt **link = &diskLib.handleList;
  while (*link != NULL && *link != handle) {
    link = &(*link)->next;
  }
  if (*link == NULL) {
    NOT_REACHED();
  }
  *link = handle->next;
  handle->next = NULL;
  DiskLibUnlock();
}

Bool DiskLibHandleIsValid(const DiskLibHandleInt *handle) {
  DiskLibLock();
  const DiskLibHandleInt *h = diskLib.handleList;
  while (h != NULL && h != handle) {
    h = h->next;
  }
  DiskLibUnlock();
  return h != NULL;
}

void DiskLibHandleInitPoolCtx(DiskLibHandleInt *handle) {
  PoolCtx_Init(&handle->freeRWvCompletionParams, sizeof(DiskLibRWvCompletionParams));
}

Bool DiskLibHandleRelease(DiskLibHandleInt *handle) {
  if (!DataCache_Free(handle)) {
    return FALSE;
  }
  PoolCtx_FreeAll(&handle->freeRWvCompletionParams);
  return TRUE;
}

int DiskLibFlagsToAioFlags(uint32 openFlags) {
  int flags = 0;
  if (!(openFlags & DISKLIB_OPEN_READ_ONLY)) {
    flags |= FILEIO_ACCESS_WRITE;
  }
  if (openFlags & DISKLIB_OPEN_SYNC) {
    flags |= FILEIO_ACCESS_SYNC;
  }
  if ((openFlags & DISKLIB_OPEN_LOCK) && diskLibMiscOptions.diskLocking) {
    flags |= FILEIO_ACCESS_LOCKED;
  }
  return flags;
}

Bool DiskLib_Init(void) {
  DiskLibEnsureRegistered();
  if (++diskLib.initCount != 1) {
    return TRUE;
  }
  diskLibMiscOptions = defaultDiskLibMiscOptions;
  if (diskLib.exitPending) {
    // Started again before the last exit finished: the lock and the I/O
    // managers are still there.
    diskLib.exitPending = FALSE;
    return TRUE;
  }
  // A failed start leaves nothing behind and the count at 0, so that the
  // next call starts over instead of counting on a half-made library.
  if (!SyncMutex_Init(&diskLib.lock)) {
    diskLib.initCount = 0;
    return FALSE;
  }
  if (!diskLibStartIOManagers()) {
    AIOMgr_Cleanup();
    SyncMutex_Destroy(&diskLib.lock);
    diskLib.initCount = 0;
    return FALSE;
  }
  if (diskLibZeroBufferPtr == NULL) {
    uintptr_t base = reinterpret_cast<uintptr_t>(diskLibZeroBuffer);
    uintptr_t aligned = (base + kZeroAlign - 1) & ~(uintptr_t)(kZeroAlign - 1);
    diskLibZeroBufferPtr = diskLibZeroBuffer + (aligned - base);
  }
  return TRUE;
}

void DiskLib_Exit(void) {
  if (diskLib.initCount == 0) {
    Warning("DiskLib_Exit called on uninitialized DiskLib\n");
    return;
  }
  if (--diskLib.initCount != 0) {
    return;
  }
  DiskLibHandleInt **link = &diskLib.handleList;
  while (*link != NULL) {
    DiskLibHandleInt *handle = *link;
    if (handle->syncOps > 0) {
      DeferClose(handle);
      link = &handle->next;
      continue;
    }
    // Taking the handle off the list leaves the next one at *link; a
    // handle whose close waits for its requests stays.
    (void)CloseHandle(handle, CloseBy::kLibraryExit);
    if (*link == handle) {
      link = &handle->next;
    }
  }
  if (diskLib.handleList != NULL) {
    diskLib.exitPending = TRUE;
    return;
  }
  StopLibrary();
}

void DiskLibSyncOpEnded(DiskLibHandleInt *handle) {
  if (!handle->closePending) {
    return;
  }
  handle->closePending = FALSE;
  DiskLibError err = CloseHandle(handle, CloseBy::kDiskClose);
  if (!DiskLib_IsSuccess(err)) {
    LogFailedClose(err);
  }
  if (diskLib.exitPending && diskLib.handleList == NULL) {
    StopLibrary();
  }
}

DiskLibError DiskLib_Open(const char *fileName, uint32 openFlags, KeySafeUserRing *userRing,
                          DiskHandle *handleOut) {
  if (diskLib.initCount == 0) {
    return Fail(DISKLIBERR_NOINIT);
  }
  DiskLibError err = Success();
  DiskLibHandleInt *handle = NULL;  // closed again when a later step fails
  ScopeGuard onFailure([&]() {
    if (handle != NULL) {
      (void)DiskLib_Close(handle);
    }
    // A block-list name may hold a password, which is never logged.
    Log("DISKLIB-LIB   : Failed to open '%s' with flags %#x (%s).\n",
        DiskLibNameForLog(fileName).c_str(), openFlags, DiskLib_Err2String(err));
  });
  if (fileName == NULL || handleOut == NULL) {
    err = Fail(DISKLIBERR_INVAL);
    return err;
  }
  if (openFlags & DISKLIB_OPEN_READ_CACHE) {
    if (openFlags & (DISKLIB_OPEN_READ_ONLY | DISKLIB_OPEN_NO_IO)) {
      Log("DISKLIB-LIB   : Need write access to read cache link.\n");
      err = Fail(DISKLIBERR_INVAL);
      return err;
    }
  } else if (openFlags & DISKLIB_OPEN_NO_IO) {
    openFlags |= DISKLIB_OPEN_BUFFERED;
  }

  {
    DiskLibObject *chain = NULL;
    err = DISKLIB_TABLE_SLOT(diskLibChain, Open)(fileName, openFlags, sizeof(DiskLibHandleInt),
                                                 userRing, &chain);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
    handle = static_cast<DiskLibHandleInt *>(chain->clientData);
  }
  handle->diskOpenFlags = openFlags;
  DiskLibAddHandleToList(handle);
  DiskLibHandleInitPoolCtx(handle);
  if (openFlags & DISKLIB_OPEN_NO_IO) {
    *handleOut = handle;
    onFailure.Dismiss();
    return Success();
  }

  err = CheckOpenedDisk(handle);
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-LIB   : Sanity check failed!\n");
    return err;
  }
  HandleInitDataCache(handle);
  err = DiskLibRepairConvertedGeometry(handle);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  err = OpenCowHierarchy(handle);
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-LIB   : Opening COW hierarchy failed!\n");
    return err;
  }
  *handleOut = handle;
  onFailure.Dismiss();
  Log("DISKLIB-LIB   : Opened \"%s\" (flags %#x). %p\n", fileName, openFlags, (void *)handle);
  return Success();
}

DiskLibError DiskLib_Close(DiskHandle handle) {
  if (diskLib.initCount == 0) {
    return Fail(DISKLIBERR_NOINIT);
  }
  if (!DiskLibHandleIsValid(handle)) {
    return Fail(DISKLIBERR_INVAL);
  }
  if (handle->syncOps > 0) {
    DeferClose(handle);
    return Success();
  }
  return CloseHandle(handle, CloseBy::kDiskClose);
}

DiskLibError DiskLib_Attach(DiskHandle parent, DiskHandle child) {
  if (diskLib.initCount == 0) {
    return Fail(DISKLIBERR_NOINIT);
  }
  const char *detail = "";
  ScopeGuard onFailure([&]() {
    Log("DISKLIB-LIB   : Failed to attach %p to %p: %s.\n", (void *)child, (void *)parent, detail);
  });
  if (!DiskLibHandleIsValid(parent) || !DiskLibHandleIsValid(child)) {
    detail = "One of the handles passed in is invalid";
    return Fail(DISKLIBERR_INVAL);
  }
  // Called back from inside an operation on one of them, which still uses
  // the parent's handle and the child's chain as they are.
  if (parent->syncOps > 0 || child->syncOps > 0) {
    detail = "One of the handles is in use by a running operation";
    return Fail(DISKLIBERR_INVAL);
  }
  DiskLibError err = CloseCowHierarchy(child, TRUE);
  if (!DiskLib_IsSuccess(err)) {
    detail = "failed to close child disk hierarchy";
    return err;
  }
  err = CloseCowHierarchy(parent, TRUE);
  if (!DiskLib_IsSuccess(err)) {
    detail = "failed to close parent disk hierarchy";
    return err;
  }

  {
    Bool childHadCache = child->dataCache != NULL;
    Bool parentHadCache = parent->dataCache != NULL;
    DataCacheConfigParams childConfig = {};
    DataCacheConfigParams parentConfig = {};
    if (childHadCache) {
      childConfig = child->dataCache->stats.confParams;
    }
    if (parentHadCache) {
      parentConfig = parent->dataCache->stats.confParams;
    }
    // Neither handle's cache may have requests in flight that no wait can
    // finish now (the attach runs inside a completion).
    if (!DiskLibHandleRelease(child)) {
      detail = "requests of the child's cache are still in flight";
      return Fail(DISKLIBERR_INVAL);
    }
    if (!DiskLibHandleRelease(parent)) {
      if (childHadCache) {
        (void)DataCache_Init(child, &childConfig);
      }
      detail = "requests of the parent's cache are still in flight";
      return Fail(DISKLIBERR_INVAL);
    }
    DiskLibRemoveDiskHandle(parent);

    err = DISKLIB_SLOT(ChainInterface, child->hdr, Attach)(parent->hdr, child->hdr);
    if (!DiskLib_IsSuccess(err)) {
      DiskLibAddHandleToList(parent);
      detail = "Chain->attach failed";
      if (childHadCache) {
        (void)DataCache_Init(child, &childConfig);
      }
      if (parentHadCache) {
        (void)DataCache_Init(parent, &parentConfig);
      }
      return err;
    }
    // The parent's handle record went with its chain object.
    if (childHadCache || parentHadCache) {
      (void)DataCache_Init(child, childHadCache ? &childConfig : &parentConfig);
    }
  }
  DiskLibHandleInitPoolCtx(child);
  err = OpenCowHierarchy(child);
  if (!DiskLib_IsSuccess(err)) {
    detail = "Failed to reopen child disk hierarchy";
    return err;
  }
  onFailure.Dismiss();
  return err;
}

DiskLibError DiskLib_Wait(DiskHandle handle) {
  if (!DiskLibHandleIsValid(handle)) {
    return Fail(DISKLIBERR_INVAL);
  }
  // Completions delivered by the wait may close the disk or end the
  // library (requests of the handle may still wait for theirs): as during a
  // synchronous operation, that is carried out when the wait returns.
  DiskLibHandleInUse inUse(handle);
  DISKLIB_SLOT(ChainInterface, handle->hdr, Wait)(handle->hdr);
  return Success();
}

void DiskLib_Periodic(void) {
  if (diskLib.initCount == 0) {
    return;
  }
  for (DiskLibHandleInt *h = diskLib.handleList; h != NULL; h = h->next) {
    DISKLIB_SLOT(ChainInterface, h->hdr, Periodic)(h->hdr);
  }
}
