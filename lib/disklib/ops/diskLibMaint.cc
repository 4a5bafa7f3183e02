// Maintenance state of the library (the last file that could not be
// opened), the performance hints with the callbacks that restore them,
// shrink, defragment, fragmentation and the generation-file forwarders.

#include <cstdlib>
#include <cstring>

#include "dataCache.h"
#include "diskLibMaintInt.h"
#include "diskLibResult.h"
#include "log.h"
#include "util.h"

// Runs maintenance on open disks by checking the handle and then calling through the function
// table of its chain. Shrink and Defragment first set the hint for large operations, then give the
// chain a heap record and a callback that puts the hints back before the final completion is told.
// A caller without a completion is made to wait, and the outcome reaches it through a local result
// variable. The buffer here is global to the library and holds the path of the last file that
// could not be opened.
char diskLibLastBrokenFile[1024];

// NULL or an empty name clears the stored path.
void DiskLibSetLastBrokenFile(const char *fileName) {
  // A longer path keeps its first 1023 bytes.
  size_t n = fileName == NULL ? 0 : strnlen(fileName, sizeof diskLibLastBrokenFile - 1);
  // Skipped for an empty name, because memcpy must not be given NULL even for zero bytes.
  if (n > 0) {
    memcpy(diskLibLastBrokenFile, fileName, n);
  }
  diskLibLastBrokenFile[n] = '\0';
}

// Returns the shared buffer itself: the caller must not free it, and the next
// DiskLibSetLastBrokenFile changes its text.
const char *DiskLib_GetLastBrokenFile(void) {
  return diskLibLastBrokenFile;
}

/*
 * Shared helpers.
 */
DiskLibError DiskLibCheckHandle(DiskHandle handle) {
  // Tested before the handle, so a call made before initialization gets DISKLIBERR_NOINIT whatever
  // handle it passes.
  if (diskLib.initCount == 0) {
    return Fail(DISKLIBERR_NOINIT);
  }
  return DiskLibHandleIsValid(handle) ? Success() : Fail(DISKLIBERR_INVAL);
}

// Frees the record with the function that Get saved, so the handle is not needed here.
DiskLibChainInfo::~DiskLibChainInfo() {
  if (info_ != NULL) {
    free_(info_);
  }
}

// May be called once per object; a second call would lose the first record, and VERIFY stops it.
DiskLibError DiskLibChainInfo::Get(DiskHandle handle) {
  VERIFY(info_ == NULL);
  free_ = DISKLIB_SLOT(ChainInterface, handle->hdr, FreeInfo);
  DiskLibError err = DISKLIB_SLOT(ChainInterface, handle->hdr, GetInfo)(handle->hdr, &info_);
  // A failed call may have left anything in info_; clearing it keeps the destructor from freeing
  // it.
  if (!DiskLib_IsSuccess(err)) {
    info_ = NULL;
  } else if (info_->numLinks <= 0) {
    // Every open chain has a link; the record is freed by the destructor.
    err = Fail(DISKLIBERR_INVAL);
  }
  return err;
}

DiskLibError DiskLibCheckLinkRange(const DiskLibChainInfo &info, uint32 offset, uint32 *numLinks,
                                   Bool zeroIsRest) {
  uint32 n = info.NumLinks();
  // This check comes first so that n - offset below cannot go under zero.
  if (offset >= n) {
    return Fail(DISKLIBERR_INVAL);
  }
  // Zero asks for a default count. With 4 links and offset 1, zeroIsRest gives 3; without it the
  // count becomes 4, which the next check refuses, so that form passes only at offset 0.
  if (*numLinks == 0) {
    *numLinks = zeroIsRest ? n - offset : n;
  }
  // Added in 64 bits: offset 1 with a count of 0xFFFFFFFF would wrap to 0 in 32 bits and pass.
  if ((uint64)offset + *numLinks > n) {
    return Fail(DISKLIBERR_INVAL);
  }
  return Success();
}

// Marks the handle in use and sets its combine flag for the life of the object. The former flag is
// saved, so nested operations each put back what they found.
DiskLibSyncOp::DiskLibSyncOp(DiskHandle handle, Bool combine)
    : inUse_(handle), handle_(handle), outerCombine_(handle->syncCombine) {
  handle->syncCombine = combine;
}

// The combine flag is restored before inUse_ ends the operation.
DiskLibSyncOp::~DiskLibSyncOp() {
  handle_->syncCombine = outerCombine_;
}

// Takes `last` before `first`; both ends are included, and links past the end of the chain are
// ignored. Extents with grains of 256, 64 and 128 give 64. Returns 0 if the range has no extents.
uint64 DiskLibFindSmallestGrainSize(const DiskChainInfo *chainInfo, uint32 last, uint32 first) {
  uint64 grain = 0;
  for (uint32 i = first; i <= last && i < (uint32)chainInfo->numLinks; i++) {
    const DiskLinkInfo *link = chainInfo->linkInfo[i];
    for (int32 e = 0; e < link->numExtents; e++) {
      uint64 g = link->extentInfo[e]->grainSize;
      if (grain == 0 || grain > g) {
        grain = g;
      }
    }
  }
  return grain;
}

/*
 * Performance hints and the callbacks that restore them.
 */
DiskLibError DiskLib_SetPerformanceHint(DiskHandle handle, DiskLibPerformanceHint hint) {
  DiskLibError err = DiskLibCheckHandle(handle);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  // The unsigned cast turns a negative hint into a large one, so one comparison refuses both ends.
  if ((uint32)hint > DISKLIB_SYNC) {
    return Fail(DISKLIBERR_INVAL);
  }
  // The extents write their deferred grain tables and wait for them, which
  // delivers completions of requests in flight: a close they ask for is
  // carried out when the hint is set.
  DiskLibHandleInUse inUse(handle);
  return DISKLIB_SLOT(ChainInterface, handle->hdr, SetPerformanceHint)(handle->hdr, hint);
}

// The record lives on the heap because the completion may run after the function that started the
// operation has returned. RestoreHints frees it when the completion runs.
DiskLibWrapCallbackState *DiskLibWrapCallbackStateCreate(DiskLibCompletionCB userCB,
                                                         void *userCBData, DiskHandle handle) {
  auto *state =
      static_cast<DiskLibWrapCallbackState *>(Util_SafeMalloc(sizeof(DiskLibWrapCallbackState)));
  *state = {userCB, userCBData, handle};
  return state;
}

namespace {

// Common end of Shrink and Defragment: back to normal usage, then to asynchronous mode if asked,
// and the wrapped completion last, so that it finds the handle with its hints restored.
void RestoreHints(void *cbData, DiskLibError err, Bool async) {
  // Takes ownership, so the record is freed on return, after the wrapped completion has used it.
  FreePtr<DiskLibWrapCallbackState> state(static_cast<DiskLibWrapCallbackState *>(cbData));
  if (state == NULL) {
    return;
  }
  DiskLibError hintErr = DiskLib_SetPerformanceHint(state->handle, DISKLIB_NORMAL_USAGE);
  // A failure to restore the hint is reported only if the operation succeeded; otherwise its own
  // error is the one passed on.
  if (!DiskLib_IsSuccess(hintErr) && DiskLib_IsSuccess(err)) {
    err = hintErr;
  }
  if (async) {
    (void)DiskLib_SetPerformanceHint(state->handle, DISKLIB_ASYNC);
  }
  if (state->userCB != NULL) {
    state->userCB(state->userCBData, err);
  }
}

}  // namespace

// The completion for Shrink, which switches the handle to DISKLIB_SYNC and so needs DISKLIB_ASYNC
// set again.
void DiskLibRestoreDiskPolicyCB(void *cbData, DiskLibError err) {
  RestoreHints(cbData, err, TRUE);
}

// The completion for Defragment, which leaves the synchronous mode alone, so only the usage hint
// is reset.
void DiskLibRestoreDiskUsageCB(void *cbData, DiskLibError err) {
  RestoreHints(cbData, err, FALSE);
}

// Stores the result for a caller that waits. The target is a local variable of that caller, which
// must not return before this has run.
void DiskLibAsyncDone(void *cbData, DiskLibError err) {
  *static_cast<DiskLibError *>(cbData) = err;
}

void DiskLibDefragmentDone(void *cbData, DiskLibError err) {
  *static_cast<DiskLibError *>(cbData) = err;
}

/*
 * Space reclaim.
 */
DiskLibError DiskLib_Shrink(DiskHandle handle, DiskLibProgressFunc progressFunc, void *progressData,
                            DiskLibCompletionCB userCB, void *userCBData, ShrinkMode mode) {
  DiskLibError err = DiskLibCheckHandle(handle);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  DiskLibError result = Success();
  // Without a completion from the caller, the result goes into the local variable and the call is
  // synchronous.
  DiskLibCompletionCB finalCb = userCB != NULL ? userCB : DiskLibAsyncDone;
  void *finalCbData = userCB != NULL ? userCBData : &result;
  err = DiskLib_SetPerformanceHint(handle, DISKLIB_LARGE_OP_USAGE);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  // Created only once the hint is accepted, so the early returns above have nothing to free.
  DiskLibWrapCallbackState *state = DiskLibWrapCallbackStateCreate(finalCb, finalCbData, handle);
  Log("DISKLIB-LIB   : Shrink (%s) chain %p.\n", userCB != NULL ? "Asynchronous" : "Synchronous",
      (void *)handle);
  (void)DiskLib_SetPerformanceHint(handle, DISKLIB_SYNC);
  // Keeps the handle in use and combining off until this function returns.
  DiskLibSyncOp op(handle, FALSE);
  err = DISKLIB_SLOT(ChainInterface, handle->hdr, Shrink)(handle->hdr, progressFunc, progressData,
                                                          DiskLibRestoreDiskPolicyCB, state, mode);
  // The wait lets the completion fill `result` while it still exists. With a completion from the
  // caller, the asynchronous code is returned as it is and the outcome arrives later.
  if (userCB == NULL && IsAsync(err)) {
    (void)DiskLib_Wait(handle);
    return result;
  }
  return err;
}

DiskLibError DiskLib_Defragment(DiskHandle handle, DiskLibProgressFunc progressFunc,
                                void *progressData) {
  DiskLibError err = DiskLibCheckHandle(handle);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  err = DiskLib_SetPerformanceHint(handle, DISKLIB_LARGE_OP_USAGE);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  DiskLibError result = Success();
  DiskLibWrapCallbackState *state =
      DiskLibWrapCallbackStateCreate(DiskLibDefragmentDone, &result, handle);
  Log("DISKLIB-LIB   : Defragment chain %p.\n", (void *)handle);
  DiskLibSyncOp op(handle, FALSE);
  err = DISKLIB_SLOT(ChainInterface, handle->hdr, Defragment)(
      handle->hdr, progressFunc, progressData, DiskLibRestoreDiskUsageCB, state);
  // Decides who frees the record: once the operation has started, the completion does; if it did
  // not start, the lines after this block do, and they also reset the hint.
  if (IsAsync(err)) {
    (void)DiskLib_Wait(handle);
    return result;
  }
  // The chain refused at once, without calling the completion.
  free(state);
  (void)DiskLib_SetPerformanceHint(handle, DISKLIB_NORMAL_USAGE);
  return err;
}

DiskLibError DiskLib_GetFragmentation(DiskHandle handle, uint32 *percent) {
  DiskLibError err = DiskLibCheckHandle(handle);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  if (percent == NULL) {
    return Fail(DISKLIBERR_INVAL);
  }
  return DISKLIB_SLOT(ChainInterface, handle->hdr, GetFragmentation)(handle->hdr, percent);
}

/*
 * Generation files.
 */
DiskLibError DiskLib_CheckOrInvalidateGenCache(DiskHandle parentDiskHandle,
                                               DiskHandle childDiskHandle,
                                               ProgressRecord *progressRecord) {
  DiskLibError err = DiskLibCheckHandle(parentDiskHandle);
  // The child is checked only if the parent passed, so the first error found is the one returned.
  if (DiskLib_IsSuccess(err)) {
    err = DiskLibCheckHandle(childDiskHandle);
  }
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  err = DISKLIB_SLOT(ChainInterface, parentDiskHandle->hdr, CheckOrInvalidateGenCache)(
      parentDiskHandle->hdr, childDiskHandle->hdr, progressRecord, TRUE);
  // The child's chain dropped its stale chunks, and the parent's writes that
  // made them stale may have changed any sector the child shows from below:
  // the child's handle reads every page again.
  DataCache_InvalidateAll(childDiskHandle);
  // The chain's result is returned only now, so the child's pages are dropped even when the chain
  // reported an error.
  return err;
}

DiskLibError DiskLib_EnsureLinkIsGenAware(const char *fileName, uint32 diskOpenFlags,
                                          KeySafeUserRing *userRing) {
  // Works on a file name, with no handle to check, so initialization is tested directly.
  if (diskLib.initCount == 0) {
    return Fail(DISKLIBERR_NOINIT);
  }
  if (fileName == NULL) {
    return Fail(DISKLIBERR_INVAL);
  }
  // The link layer may leave this entry empty; the call then reports DISKLIBERR_NOTSUPPORTED
  // instead of jumping through NULL.
  if (linkInterface.EnsureGenAware == NULL) {
    return Fail(DISKLIBERR_NOTSUPPORTED);
  }
  return linkInterface.EnsureGenAware(fileName, diskOpenFlags, userRing);
}

void DiskLib_PrintInMemoryGenFile(DiskHandle handle) {
  (void)handle;
}

DiskLibError DiskLib_PrintOnDiskGenFile(DiskHandle handle) {
  (void)handle;
  return Success();
}
