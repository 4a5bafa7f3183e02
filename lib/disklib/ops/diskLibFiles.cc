// Deleting, renaming, reparenting, listing, checking and repairing disks by
// name.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chainInt.h"
#include "diskLibFileOps.h"
#include "diskLibResult.h"
#include "file.h"
#include "log.h"
#include "util.h"

namespace {

DiskLibError SystemError(int error) {
  return DiskLib_MakeErrorFromSystem(error);
}

// Deletes `name`; a failure is logged and becomes *result.
void DeleteFile(const char *name, DiskLibError *result) {
  // Each call stands alone: a failure replaces whatever *result held, a success leaves it as it
  // was, and the caller goes on to the next file either way.
  if (File_Unlink(name) != 0) {
    // errno is saved first because the logging below may change it.
    int error = errno;
    Log("DISKLIB-LIB   : Failed to unlink '%s' : %s\n", name, strerror(error));
    *result = SystemError(error);
  }
}

}  // namespace

/*
 * Shared helpers.
 */
DiskLibOneLink::~DiskLibOneLink() {
  (void)Close();
  // The chain information is freed through the table, not through the handle, which Close has
  // already given up.
  if (info_ != NULL) {
    DISKLIB_TABLE_SLOT(diskLibChain, FreeInfo)(info_);
  }
}

// Only a failed DiskLib_Open leaves no handle behind. After a failed GetInfo or a wrong link count
// the disk is still open, and Close or the destructor has to end it. link() may be used only after
// a success, since it follows info_ unchecked.
DiskLibError DiskLibOneLink::Open(const char *fileName, uint32 flags, KeySafeUserRing *userRing) {
  DiskLibError err = DiskLib_Open(fileName, flags, userRing, &handle_);
  if (!DiskLib_IsSuccess(err)) {
    // Reset so that Close does not try to close a disk that never opened.
    handle_ = NULL;
    return err;
  }
  err = DISKLIB_SLOT(ChainInterface, handle_->hdr, GetInfo)(handle_->hdr, &info_);
  if (!DiskLib_IsSuccess(err)) {
    info_ = NULL;
    return err;
  }
  return info_->numLinks == 1 ? Success() : Fail(DISKLIBERR_INVAL);
}

// May be called again: without a handle it reports success, so the destructor can follow an
// explicit Close.
DiskLibError DiskLibOneLink::Close() {
  if (handle_ == NULL) {
    return Success();
  }
  DiskLibError err = DiskLib_Close(handle_);
  // Cleared even when the close failed, so that the handle is never closed twice.
  handle_ = NULL;
  return err;
}

std::string DiskLibBaseName(const char *path) {
  char *base = NULL;
  File_GetPathName(path, NULL, &base);
  // The part is copied because the buffer from File_GetPathName belongs to this function and is
  // freed below.
  std::string result = base != NULL ? base : "";
  free(base);
  return result;
}

// Going through the full path lets DiskLib_Reparent compare the directories of two names as plain
// strings.
std::string DiskLibFullDirectory(const char *path) {
  CString full(File_FullPath(path));
  if (!full) {
    return "";
  }
  char *dir = NULL;
  File_GetPathName(full.get(), &dir, NULL);
  std::string result = dir != NULL ? dir : "";
  free(dir);
  return result;
}

/*
 * Unlink.
 */
DiskLibError DiskLib_Unlink(const char *fileName, KeySafeUserRing *userRing) {
  if (diskLib.initCount == 0) {
    return Fail(DISKLIBERR_NOINIT);
  }
  if (fileName == NULL) {
    return Fail(DISKLIBERR_INVAL);
  }
  // Locked, so that a disk another handle holds open is left alone.
  DiskLibOneLink disk;
  DiskLibError err = disk.Open(fileName, DISKLIB_OPEN_NO_IO | DISKLIB_OPEN_LOCK, userRing);
  // Closed before any file goes. The extent and descriptor names used below live in the chain
  // information, which stays until `disk` is destroyed.
  DiskLibError closeErr = disk.Close();
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-LIB   : Failed to unlink '%s' : %s\n", fileName, DiskLib_Err2String(err));
    return err;
  }
  // A failed close does not stop the deletion. Its error is returned unless a later failure
  // replaces it.
  DiskLibError result = closeErr;
  const DiskLinkInfo *link = disk.link();
  // Whether the extents go with the disk depends on the create type; for the others they are left
  // where they are.
  if (DiskLib_DeleteExtentsOnUnlink(link->createType)) {
    for (int i = 0; i < link->numExtents; i++) {
      if (link->extentInfo[i]->fileName != NULL) {
        DeleteFile(link->extentInfo[i]->fileName, &result);
      }
    }
  }
  const DiskLibCreateTypeProperties *row = DiskLib_CreateTypeProperties(link->createType);
  // The table file's name is generated from the descriptor's name and the type's tag, not taken
  // from the extent list.
  if (row->fileLayout == DISKLIB_FILES_PARTITION_TABLE) {
    CString pt(DiskLibGenerateName(link->descriptorFileName, DISKLIB_NAME_SINGLE, row->extentTag));
    DeleteFile(pt.get(), &result);
  }
  if (link->genFileName != NULL && File_Exists(link->genFileName)) {
    DeleteFile(link->genFileName, &result);
  }
  // A descriptor embedded in an extent may have gone with that extent above; the check keeps this
  // from counting as a failure.
  if (File_Exists(link->descriptorFileName)) {
    DeleteFile(link->descriptorFileName, &result);
  }
  return result;
}

/*
 * Reparent.
 */
DiskLibError DiskLib_Reparent(const char *child, const char *parentHint,
                              KeySafeUserRing *userRing) {
  if (diskLib.initCount == 0) {
    return Fail(DISKLIBERR_NOINIT);
  }
  if (child == NULL || parentHint == NULL) {
    return Fail(DISKLIBERR_INVAL);
  }
  DiskHandle handle = NULL;
  DiskLibInfo *info = NULL;
  DiskLibError err = DiskLib_Open(child, DISKLIB_OPEN_NO_IO | DISKLIB_OPEN_LOCK, userRing, &handle);
  if (DiskLib_IsSuccess(err)) {
    err = DiskLib_GetInfo(handle, &info);
  }
  if (DiskLib_IsSuccess(err)) {
    std::string hint;
    // The comparison is exact, letter case included. For a child /d/c.dsk the parent /d/p.dsk is
    // stored as "p.dsk", while /e/p.dsk is stored with its full path.
    if (DiskLibFullDirectory(parentHint) == DiskLibFullDirectory(child)) {
      hint = DiskLibBaseName(parentHint);
    } else {
      CString full(File_FullPath(parentHint));
      // Without a full path the hint is stored as the caller gave it.
      hint = full ? full.get() : parentHint;
    }
    // The info owns its hint as a heap string, so the old one is freed and a separate copy put in;
    // `hint` itself ends with this block.
    free(info->parentFileNameHint);
    info->parentFileNameHint = Util_SafeStrdup(hint.c_str());
    err = DiskLib_SetInfo(handle, info);
  }
  DiskLib_FreeInfo(info);
  if (handle != NULL) {
    DiskLibError closeErr = DiskLib_Close(handle);
    // The first error wins: a close failure is reported only when everything before it succeeded.
    if (DiskLib_IsSuccess(err)) {
      err = closeErr;
    }
  }
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-LIB   : Failed to reparent '%s' : %s (%d).\n", child, DiskLib_Err2String(err),
        (int)err);
  }
  return err;
}

/*
 * Extents.
 */
DiskLibError DiskLib_EnumExtents(const char *fileName, KeySafeUserRing *userRing,
                                 DiskLibEnumCallBack callback, void *callbackState) {
  if (diskLib.initCount == 0) {
    return Fail(DISKLIBERR_NOINIT);
  }
  if (fileName == NULL || callback == NULL) {
    return Fail(DISKLIBERR_INVAL);
  }
  DiskLibOneLink disk;
  DiskLibError err = disk.Open(fileName, DISKLIB_OPEN_NO_IO | DISKLIB_OPEN_READ_ONLY, userRing);
  // The disk is closed before the first callback, so this function holds no handle while the
  // caller's code runs.
  DiskLibError closeErr = disk.Close();
  if (DiskLib_IsSuccess(err)) {
    err = closeErr;
  }
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-LIB   : Failed to enum '%s' : %d\n", fileName, (int)err);
    return err;
  }
  const DiskLinkInfo *link = disk.link();
  for (int i = 0; i < link->numExtents; i++) {
    // The name belongs to the chain information and is valid only until this function returns, so
    // a callback that keeps it must copy it. Indexes start at 0.
    callback(callbackState, link->extentInfo[i]->fileName, link->numExtents, i);
  }
  return Success();
}

/*
 * Check and repair.
 */
DiskLibError DiskLib_Check(const char *fileName, KeySafeUserRing *userRing,
                           DiskLibConsistencyError **results) {
  if (diskLib.initCount == 0) {
    return Fail(DISKLIBERR_NOINIT);
  }
  if (results == NULL) {
    return Fail(DISKLIBERR_INVAL);
  }
  *results = NULL;
  DiskHandle handle = NULL;
  DiskLibError err = DiskLib_Open(
      fileName, DISKLIB_OPEN_NO_IO | DISKLIB_OPEN_READ_ONLY | DISKLIB_OPEN_LOCK, userRing, &handle);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  DiskLibConsistencyError *r =
      static_cast<DiskLibConsistencyError *>(Util_SafeCalloc(1, sizeof *r));
  // The chain fills both the caller's summary in r and the internal results that DiskLib_Repair
  // later hands back to it.
  err = DISKLIB_SLOT(ChainInterface, handle->hdr, Check)(handle->hdr, r, &r->internal);
  DiskLibError closeErr = DiskLib_Close(handle);
  // A failed close is only logged; the outcome of the check itself decides what is returned.
  if (!DiskLib_IsSuccess(closeErr)) {
    Log("DISKLIB-LIB   : Failed to close disk '%s' after check: %s (%d).\n", fileName,
        DiskLib_Err2String(closeErr), (int)closeErr);
  }
  if (DiskLib_IsSuccess(err)) {
    *results = r;
  } else {
    // *results stays NULL on failure. After a success the caller owns the results and releases
    // them with DiskLib_CheckResultsFree.
    DiskLib_CheckResultsFree(r);
  }
  return err;
}

DiskLibError DiskLib_Repair(const char *fileName, KeySafeUserRing *userRing,
                            DiskLibConsistencyError *results) {
  if (diskLib.initCount == 0) {
    return Fail(DISKLIBERR_NOINIT);
  }
  // This comes before the unrepairable test, so results that ask for no repair succeed whatever
  // that flag says.
  if (results == NULL || results->internal == NULL || !results->needsRepair) {
    return Success();
  }
  if (results->unrepairable) {
    Log("DISKLIB-LIB   : Can't repair unrepairable disk\n");
    return Fail(DISKLIBERR_INVAL);
  }
  DiskHandle handle = NULL;
  DiskLibError err =
      DiskLib_Open(fileName, DISKLIB_OPEN_NO_IO | DISKLIB_OPEN_LOCK, userRing, &handle);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  // The internal results were made through the handle DiskLib_Check opened and closed; here they
  // are applied through a new one.
  err = DISKLIB_SLOT(ChainInterface, handle->hdr, Repair)(handle->hdr, results->internal);
  DiskLibError closeErr = DiskLib_Close(handle);
  if (!DiskLib_IsSuccess(closeErr)) {
    Log("DISKLIB-LIB   : Failed to close disk '%s' after repair : %s (%d).\n", fileName,
        DiskLib_Err2String(closeErr), (int)closeErr);
    // The close writes and syncs what the repair left and the clean mark: a
    // repair whose close failed is not done.
    if (DiskLib_IsSuccess(err)) {
      err = closeErr;
    }
  }
  return err;
}

void DiskLib_CheckResultsFree(DiskLibConsistencyError *results) {
  if (results == NULL) {
    return;
  }
  // The internal part goes first, as it can be reached only through `results`.
  if (results->internal != NULL) {
    DISKLIB_TABLE_SLOT(diskLibChain, CheckResultsFree)(results->internal);
  }
  free(results);
}
