// The flat extent: the extent's sectors one to one on a host file or block
// device, from a fixed sector offset in it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cryptoSector.h"
#include "dataKeys.h"
#include "diskLibDevice.h"
#include "createTypes.h"
#include "diskLibResult.h"
#include "extentFile.h"
#include "extentInfo.h"
#include "progress.h"
#include "doNothing.h"
#include "flatExtent.h"
#include "flatHoles.h"
#include "extentLineName.h"
#include "file.h"
#include "log.h"
#include "str.h"
#include "strutil.h"
#include "util.h"
#include "extentKinds.h"

namespace {

// Longest backing file name of an extent line, with its terminator.
constexpr size_t kNameBufferSize = 1024;

struct FlatExtent {
  DiskLibObject hdr;
  AIOHandle aioHandle;  // NULL after an information-only open of a device
  CryptoSectorCipherCtx *cipherCtx;
  char *backingFile;
  char *basePath;
  uint64 offset;             // first sector of the extent in its link
  uint64 backingFileOffset;  // sector of the file holding extent sector 0
  uint64 fileSize;           // descriptor length in bytes
  void *fileHandle;          // clustered file handles; never set here
  uint32 diskOpenFlags;
  Bool isZorb;
  Bool claimed;  // holds a claim on the device `claimedDevice`
  dev_t claimedDevice;
  int holeMapFd;  // read-only, for the file's hole map: -1 before use, -2 if none
};

FlatExtent *AsFlat(DiskLibObject *extent) {
  return reinterpret_cast<FlatExtent *>(extent);
}

// Whether `name` is a block device of this host. A remote name never is:
// it is not looked up in the local file system.
Bool IsLocalDevice(const char *name) {
  return !DiskLibIsRemoteName(name) && DeviceCreateHost_Sanity(name);
}

Bool IsSystemError(AIOMgrError err, int error) {
  return AIOMgr_ErrorType(err) == AIOERR_SYSTEM && (int)(err >> 8) == error;
}

// Block devices written through are claimed: before the first writable
// open of a device, this process opens it once more exclusively (O_EXCL),
// so that a device in use (mounted, or claimed by another process) answers
// EBUSY instead of being written under its user: a mounted device is
// unmounted and opened again, any other is refused. Extents of one process
// share a device's claim (the partitions of a partitioned-device disk lie
// on the whole device at their offsets where no partition nodes exist), and
// the claim ends with the last of them. The library is single-threaded.
struct DeviceClaim {
  dev_t rdev;
  FileIODescriptor fd;  // the exclusive open
  int users;
};
std::vector<DeviceClaim> deviceClaims;

// Claims the block device `name` for one more writer: success with its
// device number in *rdev, or the error of the failed exclusive open (made
// with privileges when `access` asks for them).
AIOMgrError ClaimDevice(const char *name, int access, dev_t *rdev) {
  struct stat st;
  if (stat(name, &st) != 0) {
    return AIOMgr_MakeErrorFromSystem(errno != 0 ? errno : EIO);
  }
  *rdev = st.st_rdev;
  for (DeviceClaim &claim : deviceClaims) {
    if (claim.rdev == st.st_rdev) {
      claim.users++;
      return AIOERR_SUCCESS;
    }
  }
  DeviceClaim claim = {st.st_rdev, {}, 1};
  FileIOResult res = FileIO_Open(&claim.fd, name,
                                 FILEIO_ACCESS_READ | FILEIO_ACCESS_EXCL_READ |
                                     FILEIO_ACCESS_EXCL_WRITE | (access & FILEIO_ACCESS_PRIVILEGED),
                                 FILEIO_OPEN);
  if (res != FILEIO_SUCCESS) {
    return AIOMgr_MakeErrorFromFileIO(res);
  }
  deviceClaims.push_back(claim);
  return AIOERR_SUCCESS;
}

void ReleaseDevice(dev_t rdev) {
  for (auto it = deviceClaims.begin(); it != deviceClaims.end(); ++it) {
    if (it->rdev == rdev) {
      if (--it->users == 0) {
        FileIO_Close(&it->fd);
        deviceClaims.erase(it);
      }
      return;
    }
  }
}

// Opens `name` with `access` through `mgr`, claiming it first when it is a
// block device opened for writing (*claimed tells; the caller releases).
AIOMgrError OpenClaimed(AIOHandle *handle, const char *name, int access, AIOOpenAction action,
                        const char *mgr, dev_t *rdev, Bool *claimed) {
  *claimed = FALSE;
  if ((access & FILEIO_ACCESS_WRITE) && IsLocalDevice(name)) {
    AIOMgrError err = ClaimDevice(name, access, rdev);
    if (AIOMgr_ErrorType(err) != AIOERR_SUCCESS) {
      return err;
    }
    *claimed = TRUE;
  }
  AIOMgrError err = AIOMgr_Open(handle, name, access, action, mgr);
  if (AIOMgr_ErrorType(err) != AIOERR_SUCCESS && *claimed) {
    ReleaseDevice(*rdev);
    *claimed = FALSE;
  }
  return err;
}

// Fails an open: logs what failed and why.
DiskLibError OpenFailed(const std::string &what, const char *action, DiskLibError err,
                        const char *reason) {
  Log("DISKLIB-FLAT  : \"%s\" : failed to %s (%d): %s.\n", what.c_str(), action, (int)err, reason);
  return err;
}

// As OpenClaimed, opening a device again with privileges when the host
// refuses it for want of permission and the process may have them.
AIOMgrError OpenWithRights(AIOHandle *handle, const char *name, int access, AIOOpenAction action,
                           const char *mgr, dev_t *rdev, Bool *claimed) {
  return DeviceCreateHost_OpenWithRights(name, access, [=](int a) {
    return OpenClaimed(handle, name, a, action, mgr, rdev, claimed);
  });
}

// A device that an open finds busy is most likely mounted: its file systems
// are unmounted so that the open can be tried again. `what` names the
// operation ("Open" or "Create") in the log. TRUE when they were.
Bool UnmountBusyDevice(const char *what, const char *name) {
  Log("DISKLIB-FLAT  : %s: Resource busy error on %s. Unmounting...\n", what, name);
  if (!File_UnmountDev(name, TRUE, FALSE, FALSE)) {
    Log("DISKLIB-FLAT  : Unmount of %s failed.\n", name);
    return FALSE;
  }
  Log("DISKLIB-FLAT  : Unmount of %s succeeded, retrying open.\n", name);
  return TRUE;
}

// Opens `name` for I/O, moving from the unbuffered to the buffered manager
// when the unbuffered one cannot open it. A device opened for writing is
// claimed (*claimed; released by the caller); a busy device is unmounted
// once and opened again.
DiskLibError OpenBackingFile(const std::string &name, uint32 openFlags, AIOHandle *handle,
                             dev_t *rdev, Bool *claimed, const char **reason) {
  Bool remote = DiskLibIsRemoteName(name.c_str());
  const char *mgr = DiskLibExtentAioMgr(name.c_str(), openFlags);
  int access = DiskLibFlagsToAioFlags(openFlags) | FILEIO_ACCESS_READ;
  Bool isDevice = IsLocalDevice(name.c_str());
  for (int attempt = 1;; attempt++) {
    AIOMgrError err = OpenWithRights(handle, name.c_str(), access, AIO_OPEN, mgr, rdev, claimed);
    if (attempt == 1 && isDevice && IsSystemError(err, EBUSY) &&
        UnmountBusyDevice("Open", name.c_str())) {
      continue;
    }
    if (err == AIOERR_INVALIDMGRTYPE) {
      Log("DISKLIB-FLAT  : aiomgr '%s' not registered\n", mgr);
      *reason = "aiomgr not registered";
      return DiskLib_MakeError(DISKLIBERR_IOMGR, err);
    }
    if (AIOMgr_ErrorType(err) == AIOERR_SUCCESS) {
      return Success();
    }
    // A remote name never goes to a local manager, which would open it as
    // a relative path.
    if (remote || DeviceCreateHost_IsNoPermission(err) ||
        strcasecmp(mgr, diskLibMiscOptions.defaultSimpleAioMgr) == 0) {
      *reason = "AIOMgr_Open failed";
      return DiskLib_MakeErrorFromAIOMgr(err);
    }
    Warning("DISKLIB-FLAT  : Opening unbuffered failed; trying Simple\n");
    mgr = diskLibMiscOptions.defaultSimpleAioMgr;
  }
}

DiskLibError FlatExtentOpen(uint32 openFlags, DiskLibPermission, const char *line,
                            const char *basePath, size_t topSize, uint64 offset, uint64 length,
                            CryptoSectorCipherCtx *cipherCtx, DiskLibObject **extent) {
  const char *raw = line == NULL ? "" : line;
  const char *open = strchr(raw, '"');
  const char *close = open == NULL ? NULL : strchr(open + 1, '"');
  if (close == NULL) {
    return OpenFailed(raw, "parse", Fail(DISKLIBERR_INVAL), "Failed to parse backing file name");
  }
  if ((size_t)(close - open - 1) >= kNameBufferSize) {
    return OpenFailed(raw, "parse", Fail(DISKLIBERR_INVAL), "Backing file name too long");
  }
  std::string name(open + 1, close);
  // The offset is the whole rest of the line: "0x800" is no offset of 0.
  int64 backingFileOffset = 0;
  if (!StrUtil_DecimalToInt64(&backingFileOffset, close + 1) || backingFileOffset < 0) {
    return OpenFailed(raw, "parse", Fail(DISKLIBERR_INVALIDDISK),
                      "Failed to parse backing file offset");
  }

  std::string base = basePath == NULL ? "" : basePath;
  std::string fullName = DiskLibExtentPath(base.c_str(), name);
  // Every byte offset of the extent's data in the file must fit in 64 bits,
  // or a transfer would wrap to the start of the file.
  uint64 end;
  if (__builtin_add_overflow(length, (uint64)backingFileOffset, &end) ||
      end > UINT64_MAX / DISKLIB_SECTOR_SIZE) {
    return OpenFailed(fullName, "open", Fail(DISKLIBERR_INVALIDDISK),
                      "Backing file offset out of range");
  }
  if (!DiskLibIsUsableExtentFile(fullName.c_str())) {
    return OpenFailed(fullName, "open", Fail(DISKLIBERR_INVALIDDISK),
                      "Neither a regular file nor a block device");
  }
  Bool isDevice = IsLocalDevice(fullName.c_str());

  AIOHandle handle = NULL;
  dev_t rdev = 0;
  Bool claimed = FALSE;
  if (!((openFlags & DISKLIB_OPEN_NO_IO) && isDevice)) {
    const char *reason = NULL;
    DiskLibError err = OpenBackingFile(fullName, openFlags, &handle, &rdev, &claimed, &reason);
    if (!DiskLib_IsSuccess(err)) {
      return OpenFailed(fullName, "open", err, reason);
    }
    uint64 realSize = 0;
    if (isDevice) {
      SectorType cap;
      DiskGeometry physGeo, biosGeo;
      Bool isIde;
      err = DeviceCreateHost_GetDeviceFacts(fullName.c_str(), &cap, &physGeo, &biosGeo, &isIde);
      reason = "Couldn't get device facts";
      realSize = cap * DISKLIB_SECTOR_SIZE;
    } else {
      AIOMgrError aioErr = AIOMgr_GetSize(handle, &realSize);
      err = AIOMgr_ErrorType(aioErr) == AIOERR_SUCCESS
                ? Success()
                : DiskLib_MakeError(DISKLIBERR_IOMGR, aioErr);
      reason = "Failed to get file size";
    }
    if (DiskLib_IsSuccess(err) && realSize != 0 && realSize < end * DISKLIB_SECTOR_SIZE) {
      err = Fail(DISKLIBERR_INVALIDDISK);
      reason = "Size of extent in descriptor file larger than real size";
    }
    if (!DiskLib_IsSuccess(err)) {
      AIOMgr_Close(handle);
      if (claimed) {
        ReleaseDevice(rdev);
      }
      return OpenFailed(fullName, "open", err, reason);
    }
  }

  FlatExtent *flat = reinterpret_cast<FlatExtent *>(
      DiskLibObjectAlloc(DISKLIB_OBJECT_EXTENT, sizeof(FlatExtent), topSize, &flatExtentInterface));
  flat->aioHandle = handle;
  flat->cipherCtx = CryptoSector_CipherCtxGrab(cipherCtx);
  flat->backingFile = Util_SafeStrdup(fullName.c_str());
  flat->basePath = Util_SafeStrdup(base.c_str());
  flat->offset = offset;
  flat->backingFileOffset = (uint64)backingFileOffset;
  flat->fileSize = length * DISKLIB_SECTOR_SIZE;
  flat->diskOpenFlags = openFlags;
  flat->isZorb = FALSE;
  flat->claimed = claimed;
  flat->claimedDevice = rdev;
  flat->holeMapFd = -1;
  *extent = &flat->hdr;
  return Success();
}

DiskLibError FlatExtentClose(DiskLibObject *extent) {
  FlatExtent *flat = AsFlat(extent);
  DiskLibError result = Success();
  if (flat->aioHandle != NULL) {
    // What was written reaches the host's disk before the close reports
    // success.
    if (!(flat->diskOpenFlags & DISKLIB_OPEN_READ_ONLY)) {
      AIOMgrError err = AIOMgr_Sync(flat->aioHandle);
      if (AIOMgr_ErrorType(err) != AIOERR_SUCCESS) {
        Log("DISKLIB-FLAT  : \"%s\" : failed to sync: %s.\n", flat->backingFile,
            AIOMgr_Err2String(err));
        result = DiskLib_MakeErrorFromAIOMgr(err);
      }
    }
    AIOMgr_Close(flat->aioHandle);
  }
  if (flat->claimed) {
    ReleaseDevice(flat->claimedDevice);
  }
  if (flat->holeMapFd >= 0) {
    close(flat->holeMapFd);
  }
  CryptoSector_CipherCtxRelease(flat->cipherCtx);
  free(flat->backingFile);
  free(flat->basePath);
  free(flat->fileHandle);
  DiskLibObjectFree(extent);
  return result;
}

// The runs of the extent's sectors [iov start, + iov sectors) that its
// file holds as holes or as data, when holes read as zeros: the file is a
// plain local file (not a device, not remote) and not encrypted (a hole
// would decrypt to other bytes). FALSE when there is no such map.
Bool HoleRuns(FlatExtent *flat, const VMIOVec *iov, std::vector<FileRun> *runs) {
  if (flat->cipherCtx != NULL || flat->aioHandle == NULL || flat->isZorb ||
      DiskLibIsRemoteName(flat->backingFile)) {
    return FALSE;
  }
  if (flat->holeMapFd == -1) {
    // A device is never opened again here; other files are asked once.
    struct stat st;
    flat->holeMapFd = stat(flat->backingFile, &st) == 0 && S_ISREG(st.st_mode)
                          ? open(flat->backingFile, O_RDONLY | O_CLOEXEC)
                          : -1;
    if (flat->holeMapFd < 0) {
      flat->holeMapFd = -2;
    }
  }
  if (flat->holeMapFd < 0) {
    return FALSE;
  }
  uint64 start = (iov->startSector + flat->backingFileOffset) * DISKLIB_SECTOR_SIZE;
  return FlatFileRuns(flat->holeMapFd, start, start + iov->numSectors * DISKLIB_SECTOR_SIZE,
                      DISKLIB_SECTOR_SIZE, runs);
}

DiskLibError FlatExtentRWv(DiskLibObject *extent, DiskLibObject *link, DiskLibObject *chain,
                           VMIOVec *iov, CompletionRecord *cr, Token *token, Bool readCache) {
  // A zero-data marker walks the disk (a clone, a combine) or writes zeros
  // (a clone's destination): the holes of the file are told apart as
  // reading zeros, which the walk then neither reads nor writes. Every other
  // request is data here.
  std::vector<FileRun> runs;
  if (!IOV_IsZeroMarker(iov) || !HoleRuns(AsFlat(extent), iov, &runs) ||
      (runs.size() == 1 && !runs[0].hole)) {
    return DISKLIB_SLOT(LinkInterface, link, ProcessRWv)(link, chain, extent, iov, cr, CONTENT_HERE,
                                                         token, readCache);
  }
  // `iov` is ours; each run handed on is a vector of its own. The record
  // cannot complete before the last run is counted, so it is still there
  // for a run refused at once.
  for (const FileRun &run : runs) {
    VMIOVec *piece = IOV_Split(iov, run.length / DISKLIB_SECTOR_SIZE, DISKLIB_SECTOR_SIZE);
    uint64 bytes = piece->numBytes;
    DiskLibError err = DISKLIB_SLOT(LinkInterface, link, ProcessRWv)(
        link, chain, extent, piece, cr, run.hole ? CONTENT_ZEROS : CONTENT_HERE, token, readCache);
    if (DISKLIB_ERROR_TYPE(err) != DISKLIBERR_ASYNC) {
      DiskLinkCompletionRecordUpdate(cr, bytes, err);
    }
  }
  IOV_Free(iov);
  return Async();
}

DiskLibError FlatExtentDoRWv(DiskLibObject *extent, DiskLibObject *, VMIOVec *iov,
                             CompletionRecord *cr) {
  FlatExtent *flat = AsFlat(extent);
  if (flat->aioHandle == NULL) {
    // Opened for information only: no I/O.
    DiskLinkCompletionRecordUpdate(cr, iov->numBytes, Fail(DISKLIBERR_NOIO));
    return Async();
  }
  SafeQueueParam *param = DiskLinkAllocSafeQueueParam(cr, iov->numBytes);
  AIOMgrError err = CryptoSectorCipherCtxRWv(
      flat->cipherCtx, flat->aioHandle, iov->entries, iov->numEntries,
      iov->read ? OP_READ : OP_WRITE,
      (iov->startSector + flat->backingFileOffset) * DISKLIB_SECTOR_SIZE, iov->numBytes,
      DiskLinkSafeQueueCB, param, iov->startSector + flat->offset);
  if (AIOMgr_ErrorType(err) != AIOERR_ASYNC) {
    // Refused at once: the completion was not called.
    DiskLinkSafeQueueCB(
        param, 0, 0,
        AIOMgr_ErrorType(err) == AIOERR_SUCCESS ? AIOMgr_MakeErrorFromSystem(EIO) : err);
  }
  return Async();
}

DiskLibError FlatExtentIsCreateParamValid(const DiskLibExtentCreateParam *param) {
  if (!param->u.flat.create && param->u.flat.allocType == DISKLIB_ALLOC_ZERO_PREALLOC) {
    return Fail(DISKLIBERR_INVAL);
  }
  return Success();
}

DiskLibError FlatExtentCreateSpaceRequired(const DiskLibExtentCreateParam *param,
                                           DiskLibSpaceRequestList *list, Bool *fits) {
  if (DeviceCreateHost_Sanity(param->backingFile)) {
    *fits = TRUE;
    return Success();
  }
  SectorType need;
  if (param->u.flat.allocType != DISKLIB_ALLOC_ZERO_PREALLOC) {
    need = 1;
  } else if (param->u.flat.create) {
    need = param->length;
  } else {
    int64 size = File_GetSize(param->backingFile);
    SectorType have = size > 0 ? (SectorType)size / DISKLIB_SECTOR_SIZE : 0;
    need = have < param->length ? param->length - have : 0;
  }
  DiskLibInternal_AddToSpaceReqList(list, param->backingFile, need);
  *fits = File_SupportsFileSize(param->backingFile, param->length * DISKLIB_SECTOR_SIZE);
  return Success();
}

// The byte range Create must write, from `start` to `end`; empty when
// nothing is to be written.
struct FillRange {
  uint64 start = 0;
  uint64 end = 0;
};

// An encrypted extent is filled whole whatever its allocation: the zeros of
// a hole or of a new file read back, decrypted, as other bytes. Only a
// caller that writes every sector itself (createZeroSize) has nothing
// written.
DiskLibError PlanFill(const DiskLibExtentCreateParam *param, AIOHandle handle, Bool isDevice,
                      Bool encrypted, FillRange *range) {
  uint64 base = param->u.flat.backingFileOffset * DISKLIB_SECTOR_SIZE;
  uint64 end = base + param->length * DISKLIB_SECTOR_SIZE;
  if (param->length == 0) {
    return Success();
  }
  if (!param->u.flat.create) {
    if (isDevice) {
      return Success();
    }
    uint64 size = 0;
    AIOMgrError err = AIOMgr_GetSize(handle, &size);
    if (AIOMgr_ErrorType(err) != AIOERR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, err);
    }
    if (size >= end) {
      return Success();
    }
    // Growing an existing file: what it holds already is data, not to be
    // zeroed.
    base = std::max(base, size);
  }
  if (param->u.flat.allocType == DISKLIB_ALLOC_ZERO_PREALLOC ||
      (encrypted && !param->u.flat.createZeroSize)) {
    *range = {base, end};
  } else if (!param->u.flat.createZeroSize) {
    *range = {end - DISKLIB_SECTOR_SIZE, end};
  }
  return Success();
}

// Writes zeros over `range`, through the cipher so they read back as zeros.
DiskLibError WriteZeros(const DiskLibExtentCreateParam *param, AIOHandle handle,
                        CryptoSectorCipherCtx *cipherCtx, uint64 extentStart,
                        ProgressRecord *progress, const FillRange &range) {
  SectorType chunkSectors =
      diskLibMiscOptions.flatAllocWriteSize == 0 ? 1 : diskLibMiscOptions.flatAllocWriteSize;
  std::vector<uint8> zeros(chunkSectors * DISKLIB_SECTOR_SIZE, 0);
  uint64 base = param->u.flat.backingFileOffset * DISKLIB_SECTOR_SIZE;
  for (uint64 pos = range.start; pos < range.end;) {
    uint64 bytes = std::min<uint64>(zeros.size(), range.end - pos);
    struct iovec entry = {zeros.data(), (size_t)bytes};
    AIOMgrError err =
        CryptoSectorCipherCtxRWv(cipherCtx, handle, &entry, 1, OP_WRITE, pos, bytes, NULL, NULL,
                                 extentStart + (pos - base) / DISKLIB_SECTOR_SIZE);
    if (AIOMgr_ErrorType(err) != AIOERR_SUCCESS) {
      return DiskLib_MakeErrorFromAIOMgr(err);
    }
    pos += bytes;
    if (progress != NULL) {
      DiskLibProgressRecordUpdate(progress, bytes);
      if (progress->cancel) {
        return Fail(DISKLIBERR_CANCELLED);
      }
    }
  }
  return Success();
}

DiskLibError FlatExtentCreate(const DiskLibExtentCreateParam *param,
                              CryptoSectorCipherCtx *cipherCtx, uint64 extentStart,
                              ProgressRecord *progress) {
  const char *name = param->backingFile;
  Bool isDevice = DeviceCreateHost_Sanity(name);
  AIOHandle handle = NULL;
  dev_t rdev = 0;
  Bool claimed = FALSE;
  AIOOpenAction action = param->u.flat.create ? AIO_OPEN_CREATE_SAFE : AIO_OPEN;
  int access = FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE;
  const char *mgr = diskLibMiscOptions.defaultSimpleAioMgr;
  AIOMgrError aioErr = OpenWithRights(&handle, name, access, action, mgr, &rdev, &claimed);
  if (!param->u.flat.create && isDevice && IsSystemError(aioErr, EBUSY) &&
      UnmountBusyDevice("Create", name)) {
    aioErr = OpenWithRights(&handle, name, access, action, mgr, &rdev, &claimed);
  }
  if (AIOMgr_ErrorType(aioErr) != AIOERR_SUCCESS) {
    return DiskLib_MakeErrorFromAIOMgr(aioErr);
  }

  FillRange range;
  DiskLibError err = PlanFill(param, handle, isDevice, cipherCtx != NULL, &range);
  if (DiskLib_IsSuccess(err) && range.start < range.end) {
    err = WriteZeros(param, handle, cipherCtx, extentStart, progress, range);
  }
  AIOMgr_Close(handle);
  if (claimed) {
    ReleaseDevice(rdev);
  }
  if (!DiskLib_IsSuccess(err) && param->u.flat.create) {
    File_Unlink(name);
  }
  return err;
}

DiskLibError FlatExtentWriteDescriptorLine(const DiskLibExtentCreateParam *param,
                                           const char *directory, char **text) {
  std::string offset = Str_Format("%" PRIu64, (uint64)param->u.flat.backingFileOffset);
  *text = Util_SafeStrdup(
      Str_Format("FLAT \"%s\" %s\n",
                 DiskLibExtentNameInDescriptor(param->backingFile, directory).c_str(),
                 offset.c_str())
          .c_str());
  return Success();
}

char *FlatExtentGetExtentLine(DiskLibObject *extent) {
  FlatExtent *flat = AsFlat(extent);
  return Util_SafeStrdup(
      Str_Format("\"%s\" %" PRIu64,
                 DiskLibExtentNameInDescriptor(flat->backingFile, flat->basePath).c_str(),
                 flat->backingFileOffset)
          .c_str());
}

DiskLibError FlatExtentGetInfo(DiskLibObject *extent, ExtentInfo **info) {
  FlatExtent *flat = AsFlat(extent);
  uint64 spaceUsed = flat->fileSize;
  if (flat->isZorb) {
    struct stat st;
    if (stat(flat->backingFile, &st) != 0) {
      int error = errno;
      Log("DISKLIB-FLAT  :Failed to stat backing file %s:%s (ok if doing migrate).\n",
          flat->backingFile, strerror(error));
      return DiskLib_MakeErrorFromSystem(error);
    }
    spaceUsed = (uint64)st.st_blocks * DISKLIB_SECTOR_SIZE;
  }
  ExtentInfo *result = static_cast<ExtentInfo *>(Util_SafeCalloc(1, sizeof *result));
  result->fileName = flat->backingFile == NULL ? NULL : Util_SafeStrdup(flat->backingFile);
  result->length = flat->fileSize / DISKLIB_SECTOR_SIZE;
  result->spaceUsed = spaceUsed;
  result->extentType = TYPE_FLAT;
  result->fileHandles = flat->isZorb ? flat->fileHandle : NULL;
  *info = result;
  return Success();
}

DiskLibError FlatExtentSetInfo(DiskLibObject *extent, const ExtentInfo *info) {
  FlatExtent *flat = AsFlat(extent);
  free(flat->backingFile);
  flat->backingFile = info->fileName == NULL ? NULL : Util_SafeStrdup(info->fileName);
  return Success();
}

Bool FlatExtentWait(DiskLibObject *extent) {
  FlatExtent *flat = AsFlat(extent);
  return flat->aioHandle != NULL && AIOMgr_Wait(flat->aioHandle, NULL, NULL);
}

DiskLibError FlatExtentSetPerformanceHint(DiskLibObject *extent, DiskLibPerformanceHint hint) {
  FlatExtent *flat = AsFlat(extent);
  if (!flat->isZorb && flat->aioHandle != NULL && (hint == DISKLIB_ASYNC || hint == DISKLIB_SYNC)) {
    AIOMgr_ForceSyncMode(flat->aioHandle, hint == DISKLIB_SYNC);
  }
  return Success();
}

// The extent's bytes of its file or device.
Bool FlatExtentGetFileSpan(DiskLibObject *extent, const char **fileName, uint64 *firstByte,
                           uint64 *numBytes) {
  const FlatExtent *flat = AsFlat(extent);
  if (flat->backingFile == NULL) {
    return FALSE;
  }
  *fileName = flat->backingFile;
  *firstByte = flat->backingFileOffset * DISKLIB_SECTOR_SIZE;
  *numBytes = flat->fileSize;
  return TRUE;
}

}  // namespace

const ExtentInterface flatExtentInterface = {
    .name = "flat",
    .Open = FlatExtentOpen,
    .Close = FlatExtentClose,
    .RWv = FlatExtentRWv,
    .DoRWv = FlatExtentDoRWv,
    .IsCreateParamValid = FlatExtentIsCreateParamValid,
    .CreateSpaceRequired = FlatExtentCreateSpaceRequired,
    .Create = FlatExtentCreate,
    .WriteDescriptorLine = FlatExtentWriteDescriptorLine,
    .GetExtentLine = FlatExtentGetExtentLine,
    .GetInfo = FlatExtentGetInfo,
    .SetInfo = FlatExtentSetInfo,
    .Wait = FlatExtentWait,
    .SetPerformanceHint = FlatExtentSetPerformanceHint,
    .GetFileSpan = FlatExtentGetFileSpan,
};

void FlatExtentRegister(void) {
  DiskLibRegisterExtentKind({.type = TYPE_FLAT, .table = &flatExtentInterface});
}
