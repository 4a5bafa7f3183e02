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
  if (File_Unlink(name) != 0) {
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
  if (info_ != NULL) {
    DISKLIB_TABLE_SLOT(diskLibChain, FreeInfo)(info_);
  }
}

DiskLibError DiskLibOneLink::Open(const char *fileName, uint32 flags, KeySafeUserRing *userRing) {
  DiskLibError err = DiskLib_Open(fileName, flags, userRing, &handle_);
  if (!DiskLib_IsSuccess(err)) {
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

DiskLibError DiskLibOneLink::Close() {
  if (handle_ == NULL) {
    return Success();
  }
  DiskLibError err = DiskLib_Close(handle_);
  handle_ = NULL;
  return err;
}

std::string DiskLibBaseName(const char *path) {
  char *base = NULL;
  File_GetPathName(path, NULL, &base);
  std::string result = base != NULL ? base : "";
  free(base);
  return result;
}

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
  DiskLibError closeErr = disk.Close();
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-LIB   : Failed to unlink '%s' : %s\n", fileName, DiskLib_Err2String(err));
    return err;
  }
  DiskLibError result = closeErr;
  const DiskLinkInfo *link = disk.link();
  if (DiskLib_DeleteExtentsOnUnlink(link->createType)) {
    for (int i = 0; i < link->numExtents; i++) {
      if (link->extentInfo[i]->fileName != NULL) {
        DeleteFile(link->extentInfo[i]->fileName, &result);
      }
    }
  }
  const DiskLibCreateTypeProperties *row = DiskLib_CreateTypeProperties(link->createType);
  if (row->fileLayout == DISKLIB_FILES_PARTITION_TABLE) {
    CString pt(DiskLibGenerateName(link->descriptorFileName, DISKLIB_NAME_SINGLE, row->extentTag));
    DeleteFile(pt.get(), &result);
  }
  if (link->genFileName != NULL && File_Exists(link->genFileName)) {
    DeleteFile(link->genFileName, &result);
  }
  if (File_Exists(link->descriptorFileName)) {
    DeleteFile(link->descriptorFileName, &result);
  }
  return result;
}

/*
 * Rename.
 */
namespace {

enum class DescriptorMove {
  kSeparate,    // a descriptor file of its own, written anew under the new name
  kEmbedded,    // inside the first extent, rewritten after the extent moved
  kNone,        // no descriptor to rewrite
  kRenameOnly,  // the descriptor file is renamed as it is
};

struct FileMove {
  std::string from;
  std::string to;
};

// Renames the files of `moves` in order; on a failure puts back the ones
// already renamed and returns the error.
DiskLibError RenameAll(const std::vector<FileMove> &moves, size_t *done) {
  for (*done = 0; *done < moves.size(); (*done)++) {
    const FileMove &m = moves[*done];
    if (!File_Rename(m.from.c_str(), m.to.c_str())) {
      return SystemError(errno);
    }
  }
  return Success();
}

void PutBack(const std::vector<FileMove> &moves, size_t done) {
  while (done > 0) {
    done--;
    if (!File_Rename(moves[done].to.c_str(), moves[done].from.c_str())) {
      Log("DISKLIB-LIB   : Could not rename '%s' back to '%s'.\n", moves[done].to.c_str(),
          moves[done].from.c_str());
    }
  }
}

// Points extent `i` of the link record at `newName` (its file name part) and
// records the move. A name without a file name part is DISKLIBERR_INVAL.
DiskLibError MoveExtent(DiskLinkInfo *link, int i, const std::string &newName,
                        std::vector<FileMove> *moves) {
  std::string base = DiskLibBaseName(newName.c_str());
  ExtentInfo *ext = link->extentInfo[i];
  if (base.empty() || ext->fileName == NULL) {
    return Fail(DISKLIBERR_INVAL);
  }
  moves->push_back({ext->fileName, newName});
  free(ext->fileName);
  ext->fileName = Util_SafeStrdup(base.c_str());
  return Success();
}

DiskLibError PlanRename(DiskLinkInfo *link, const char *dest, std::vector<FileMove> *moves,
                        DescriptorMove *descMove) {
  const DiskLibCreateTypeProperties *row = DiskLib_CreateTypeProperties(link->createType);
  *descMove = DescriptorMove::kSeparate;
  auto named = [](char *name) { return std::string(CString(name).get()); };
  switch (row->fileLayout) {
    case DISKLIB_FILES_FREE:
      return Fail(DISKLIBERR_INVAL);
    case DISKLIB_FILES_EMBEDDED:
      *descMove = DescriptorMove::kEmbedded;
      return link->numExtents == 1 ? MoveExtent(link, 0, dest, moves) : Fail(DISKLIBERR_INVAL);
    case DISKLIB_FILES_TAGGED:
      if (link->numExtents != 1) {
        return Fail(DISKLIBERR_INVAL);
      }
      return MoveExtent(
          link, 0, named(DiskLibGenerateName(dest, DISKLIB_NAME_SINGLE, row->extentTag)), moves);
    case DISKLIB_FILES_LEGACY_MEMBERS:
      *descMove = DescriptorMove::kNone;
      for (int i = 0; i < link->numExtents; i++) {
        DiskLibError err = MoveExtent(link, i, named(DiskLibLegacyExtentName(dest, i)), moves);
        if (!DiskLib_IsSuccess(err)) {
          return err;
        }
      }
      return Success();
    case DISKLIB_FILES_TAGGED_NUMBERED:
      for (int i = 0; i < link->numExtents; i++) {
        DiskLibError err =
            MoveExtent(link, i, named(DiskLibGenerateName(dest, i, row->extentTag)), moves);
        if (!DiskLib_IsSuccess(err)) {
          return err;
        }
      }
      return Success();
    case DISKLIB_FILES_PARTITION_TABLE: {
      if (link->numExtents < 1 || link->extentInfo[0]->fileName == NULL) {
        return Fail(DISKLIBERR_INVAL);
      }
      std::string ptOld = link->extentInfo[0]->fileName;
      std::string ptNew = named(DiskLibGenerateName(dest, DISKLIB_NAME_SINGLE, row->extentTag));
      std::string base = DiskLibBaseName(ptNew.c_str());
      moves->push_back({ptOld, ptNew});
      for (int i = 0; i < link->numExtents; i++) {
        ExtentInfo *ext = link->extentInfo[i];
        if (ext->extentType == TYPE_FLAT && ext->fileName != NULL && ptOld == ext->fileName) {
          free(ext->fileName);
          ext->fileName = Util_SafeStrdup(base.c_str());
        }
      }
      return Success();
    }
    case DISKLIB_FILES_DESCRIPTOR_ONLY:
      break;
  }
  *descMove = DescriptorMove::kRenameOnly;
  return Success();
}

}  // namespace

DiskLibError DiskLibRenameInt(const char *src, const char *dest, KeySafeUserRing *userRing,
                              Bool replace) {
  if (diskLib.initCount == 0) {
    return Fail(DISKLIBERR_NOINIT);
  }
  if (src == NULL || dest == NULL) {
    return Fail(DISKLIBERR_INVAL);
  }
  std::vector<FileMove> moves;
  DescriptorMove descMove = DescriptorMove::kNone;
  std::string text;
  uint64 descOffset = 0;
  uint64 descLength = 0;
  size_t done = 0;
  DiskLibOneLink disk;
  DiskLibError err = disk.Open(src, DISKLIB_OPEN_NO_IO | DISKLIB_OPEN_LOCK, userRing);
  // The new descriptor text may hold keys.
  ScopeGuard finish([&]() {
    memset(text.data(), 0, text.size());
    if (!DiskLib_IsSuccess(err)) {
      Log("DISKLIB-LIB   : Failed to replace '%s' : %d.\n", src, (int)err);
    }
  });
  if (DiskLib_IsSuccess(err)) {
    err = PlanRename(disk.link(), dest, &moves, &descMove);
  }
  if (DiskLib_IsSuccess(err) && descMove == DescriptorMove::kEmbedded &&
      disk.link()->encryptedDesc) {
    Log("DISKLIB-LIB   : Cannot rename '%s': its descriptor is encrypted.\n", src);
    err = Fail(DISKLIBERR_NOTSUPPORTED);
  }
  if (DiskLib_IsSuccess(err) && replace && descMove != DescriptorMove::kEmbedded) {
    err = Fail(DISKLIBERR_NOTSUPPORTED);
  }
  if (DiskLib_IsSuccess(err) && !replace) {
    std::vector<std::string> targets;
    targets.reserve(moves.size() + 1);
    for (const FileMove &m : moves) {
      targets.push_back(m.to);
    }
    if (descMove == DescriptorMove::kSeparate || descMove == DescriptorMove::kRenameOnly) {
      targets.push_back(dest);
    }
    for (const std::string &t : targets) {
      if (File_Exists(t.c_str())) {
        Log("DISKLIB-LIB   : Cannot rename '%s': '%s' exists.\n", src, t.c_str());
        err = Fail(DISKLIBERR_FILEEXISTS);
        break;
      }
    }
  }
  if (DiskLib_IsSuccess(err) &&
      (descMove == DescriptorMove::kSeparate || descMove == DescriptorMove::kEmbedded)) {
    DiskLibObject *linkObj = ChainOf(disk.handle()->hdr)->chainLinkList->hdr;
    descOffset = LinkOf(linkObj)->descriptor->offset;
    descLength = LinkOf(linkObj)->descriptor->length;
    err = DiskLinkRenamedDescriptor(linkObj, disk.link(), &text);
  }
  if (DiskLib_IsSuccess(err)) {
    err = disk.Close();
  }
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }

  if (replace) {
    // The source's own descriptor names the new place first; the one rename
    // then puts the whole disk there.
    err = DescriptorWriteText(src, descOffset, descLength, text.data(), text.size());
    if (DiskLib_IsSuccess(err) && !File_Rename(src, dest)) {
      err = SystemError(errno);
    }
    return err;
  }

  err = RenameAll(moves, &done);
  if (DiskLib_IsSuccess(err)) {
    switch (descMove) {
      case DescriptorMove::kSeparate:
        err = DescriptorWriteText(dest, 0, 0, text.data(), text.size());
        if (!DiskLib_IsSuccess(err)) {
          (void)File_UnlinkIfExists(dest);
        }
        break;
      case DescriptorMove::kEmbedded:
        err = DescriptorWriteText(moves[0].to.c_str(), descOffset, descLength, text.data(),
                                  text.size());
        break;
      case DescriptorMove::kRenameOnly:
        if (!File_Rename(src, dest)) {
          err = SystemError(errno);
        }
        break;
      case DescriptorMove::kNone:
        break;
    }
  }
  if (!DiskLib_IsSuccess(err)) {
    PutBack(moves, done);
    return err;
  }
  // The disk is complete under its new name: the old descriptor goes last.
  if (descMove == DescriptorMove::kSeparate && File_Unlink(src) != 0) {
    err = SystemError(errno);
  }
  return err;
}

DiskLibError DiskLib_Rename(const char *src, const char *dest, KeySafeUserRing *userRing) {
  return DiskLibRenameInt(src, dest, userRing, FALSE);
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
    if (DiskLibFullDirectory(parentHint) == DiskLibFullDirectory(child)) {
      hint = DiskLibBaseName(parentHint);
    } else {
      CString full(File_FullPath(parentHint));
      hint = full ? full.get() : parentHint;
    }
    free(info->parentFileNameHint);
    info->parentFileNameHint = Util_SafeStrdup(hint.c_str());
    err = DiskLib_SetInfo(handle, info);
  }
  DiskLib_FreeInfo(info);
  if (handle != NULL) {
    DiskLibError closeErr = DiskLib_Close(handle);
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
  err = DISKLIB_SLOT(ChainInterface, handle->hdr, Check)(handle->hdr, r, &r->internal);
  DiskLibError closeErr = DiskLib_Close(handle);
  if (!DiskLib_IsSuccess(closeErr)) {
    Log("DISKLIB-LIB   : Failed to close disk '%s' after check: %s (%d).\n", fileName,
        DiskLib_Err2String(closeErr), (int)closeErr);
  }
  if (DiskLib_IsSuccess(err)) {
    *results = r;
  } else {
    DiskLib_CheckResultsFree(r);
  }
  return err;
}

DiskLibError DiskLib_Repair(const char *fileName, KeySafeUserRing *userRing,
                            DiskLibConsistencyError *results) {
  if (diskLib.initCount == 0) {
    return Fail(DISKLIBERR_NOINIT);
  }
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
  if (results->internal != NULL) {
    DISKLIB_TABLE_SLOT(diskLibChain, CheckResultsFree)(results->internal);
  }
  free(results);
}
