// Clone: copying an open disk into a new disk of another create type.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "dataKeys.h"
#include "descriptor.h"
#include "diskLibFileOps.h"
#include "diskLibMaint.h"
#include "diskLibResult.h"
#include "log.h"
#include "util.h"

namespace {

// Where the copy's completion leaves its outcome.
struct CloneResult {
  Bool done;
  DiskLibError err;
};

void StoreCloneResult(void *data, DiskLibError err) {
  CloneResult *r = static_cast<CloneResult *>(data);
  r->done = TRUE;
  r->err = err;
}

// Ends a copy with its outcome `err`: restores the destination's hint,
// gives it the source's content id on success and closes it. This runs
// after the copy's requests have returned, never inside their completion:
// a copy can complete inside the request that issued its last write, and
// the destination must outlive that request.
DiskLibError DiskLibCloneDone(DiskHandle dest, DiskContentID cid, DiskLibError err) {
  DiskLibError hintErr = DiskLib_SetPerformanceHint(dest, DISKLIB_NORMAL_USAGE);
  if (DiskLib_IsSuccess(err)) {
    err = hintErr;
  }
  if (DiskLib_IsSuccess(err)) {
    DiskLibInfo *info = NULL;
    err = DiskLib_GetInfo(dest, &info);
    if (DiskLib_IsSuccess(err)) {
      info->CID = cid;
      err = DiskLib_SetInfo(dest, info);
    }
    DiskLib_FreeInfo(info);
  }
  DiskLibError closeErr = DiskLib_Close(dest);
  return DiskLib_IsSuccess(err) ? closeErr : err;
}

// Copies through the source chain's clone; closes `dest`.
DiskLibError DiskLibCloneHelper(DiskHandle src, DiskHandle dest, DiskLibProgressFunc progressFunc,
                                void *progressData, DiskContentID cid) {
  (void)DiskLib_SetPerformanceHint(src, DISKLIB_SYNC);
  (void)DiskLib_SetPerformanceHint(dest, DISKLIB_SYNC);
  CloneResult result = {FALSE, Success()};
  DiskLibError err = DISKLIB_SLOT(ChainInterface, src->hdr, Clone)(
      src->hdr, dest->hdr, progressFunc, progressData, StoreCloneResult, &result);
  if (DISKLIB_ERROR_TYPE(err) == DISKLIBERR_ASYNC) {
    (void)DiskLib_Wait(src);
    (void)DiskLib_Wait(dest);
    VERIFY(result.done);
    err = result.err;
  }
  return DiskLibCloneDone(dest, cid, err);
}

// Whether the data of `handle` is encrypted (or cannot be told).
Bool IsEncrypted(DiskHandle handle) {
  DiskLibInfo *info = NULL;
  Bool encrypted = !DiskLib_IsSuccess(DiskLib_GetInfo(handle, &info)) || info->encryptedData;
  DiskLib_FreeInfo(info);
  return encrypted;
}

Bool AllZero(const uint8 *buf, size_t size) {
  return std::all_of(buf, buf + size, [](uint8 b) { return b == 0; });
}

// Copies sector by sector through the public requests; closes `dest`.
DiskLibError DiskLibCloneLoop(DiskHandle src, DiskHandle dest, SectorType capacity,
                              CloneProgressData *progress, DiskContentID cid) {
  int32 option = diskLibMiscOptions.cloneNumSectors;
  SectorType chunk = option > 0 ? (SectorType)option : 128;
  // The holes of a thin destination read as zeros, unless it is encrypted.
  Bool thin = DiskLibIsThinProv(dest) && !IsEncrypted(dest);
  std::vector<uint8> buf(chunk * DISKLIB_SECTOR_SIZE);
  DiskLibError err = Success();
  for (SectorType pos = 0; pos < capacity; pos += chunk) {
    SectorType n = std::min(chunk, capacity - pos);
    err = DiskLib_Read(src, pos, n, buf.data(), NULL, NULL);
    if (!DiskLib_IsSuccess(err)) {
      Log("DISKLIB-LIB   : Read error: %s (%d).\n", DiskLib_Err2String(err), (int)err);
      break;
    }
    if (!(thin && AllZero(buf.data(), n * DISKLIB_SECTOR_SIZE))) {
      err = DiskLib_Write(dest, pos, n, buf.data(), NULL, NULL);
      if (!DiskLib_IsSuccess(err)) {
        Log("DISKLIB-LIB   : Write error: %s (%d)\n", DiskLib_Err2String(err), (int)err);
        break;
      }
    }
    if (!DiskLibCloneProgress(progress, pos + n, capacity)) {
      Log("DISKLIB-LIB   : Canceling disk clone operation\n");
      err = Fail(DISKLIBERR_CANCELLED);
      break;
    }
  }
  return DiskLibCloneDone(dest, cid, err);
}

// Whether the destination's flat files are made at their full size as
// holes (read as zeros) rather than empty: those allocated on demand, which
// the copy then writes only where the source does not read as zeros.
// Others start empty and the copy writes every sector of them: preallocated
// files (filled at their creation anyway), and encrypted ones, whose holes
// would not read as zeros (and which are not filled at their creation,
// since the copy writes them whole).
Bool MadeAsHoles(const DiskLibCreateParam *param) {
  if (param->cryptoType != NULL && param->cryptoType->encryptData) {
    return FALSE;
  }
  return (param->type == CREATETYPE_MONOLITHICFLAT &&
          param->u.monoFlat.allocType == DISKLIB_ALLOC_ON_DEMAND) ||
         (param->type == CREATETYPE_2GBMAXEXTENTFLAT && !param->u.twoGBFlat.allocate);
}

// Sets the parameter's capacity to the source's (unless trusted) and checks
// what the type allows.
DiskLibError PrepareCapacity(DiskLibCreateParam *param, SectorType capacity, Bool trustCapacity) {
  if (param->type == CREATETYPE_CUSTOM) {
    SectorType total = 0;
    for (int32 i = 0; i < param->u.custom.numExtents; i++) {
      total += param->u.custom.extent[i].length;
    }
    if (param->u.custom.numExtents < 0 ||
        (param->u.custom.numExtents > 0 && param->u.custom.extent == NULL) || total != capacity) {
      Log("DISKLIB-LIB   : The total capacity of your disk is different than the source.\n");
      return Fail(DISKLIBERR_INVAL);
    }
    return Success();
  }
  if (param->type == CREATETYPE_LEGACYSPARSE) {
    // Whole cylinders that hold the source, not the source's capacity
    // rounded down.
    if (!trustCapacity && !DiskLibLegacyCapacityToHold(param->adapterType, capacity,
                                                       &param->u.legacySparse.capacity)) {
      Log("DISKLIB-LIB   : No legacy sparse disk holds %lld sectors.\n", (long long)capacity);
      return Fail(DISKLIBERR_INVAL);
    }
    return Success();
  }
  SectorType *cap = DiskLibCreateParamCapacity(param);
  if (cap == NULL) {
    // Legacy plain and raw disks and device disks cannot be made from
    // another disk's contents.
    Log("DISKLIB-LIB   : Invalid type (%d)\n", (int)param->type);
    return Fail(DISKLIBERR_INVAL);
  }
  if (DiskLib_IsZORB(param->type) && !DiskLib_IsLegacy(param->type)) {
    param->u.zorb.scrubbedPreallocated = FALSE;
  }
  if (!trustCapacity) {
    *cap = capacity;
  }
  return Success();
}

// Sets every database pair of `src` on `dest`, but the entry that says
// whether a disk is thin: that is the destination's own, from its creation
// (the copy skips what a thin destination reads as zeros already); and an
// id that a descriptor text cannot hold (a hand-made source may have one),
// which the destination refuses.
DiskLibError CopyDatabase(DiskHandle src, DiskHandle dest) {
  char **ids = DiskLib_DBEnum(src);
  DiskLibError err = Success();
  for (char **id = ids; id != NULL && *id != NULL; id++) {
    if (DiskLib_IsSuccess(err) && !DescriptorDBIdIsSafe(*id)) {
      Log("DISKLIB-LIB   : Clone: database entry '%s' not copied.\n", *id);
    } else if (DiskLib_IsSuccess(err) && strcmp(*id, "thinProvisioned") != 0) {
      char *value = NULL;
      err = DiskLib_DBGet(src, *id, &value);
      if (DiskLib_IsSuccess(err) && value != NULL) {
        err = DiskLib_DBSet(dest, *id, value);
      }
      free(value);
    }
    free(*id);
  }
  free(ids);
  return err;
}

DiskAdapterType CloneAdapter(DiskHandle src) {
  char *text = NULL;
  DiskAdapterType adapter = ADAPTER_IDE;
  if (DiskLib_IsSuccess(DiskLib_DBGet(src, "adapterType", &text)) && text != NULL) {
    adapter = DiskLibStr2AdapterType(text);
  }
  free(text);
  // A missing or unknown entry: the disk is cloned as an IDE disk.
  return adapter > ADAPTER_FIRST && adapter < ADAPTER_LAST ? adapter : ADAPTER_IDE;
}

}  // namespace

Bool DiskLibLegacyCloneHolds(DiskHandle src, SectorType *capacity) {
  DiskLibInfo *info = NULL;
  if (!DiskLibHandleIsValid(src) || !DiskLib_IsSuccess(DiskLib_GetInfo(src, &info))) {
    return TRUE;  // the clone reports it
  }
  SectorType request = 0;
  Bool holds = DiskLibLegacyCapacityToHold(CloneAdapter(src), info->capacity, &request);
  DiskLib_FreeInfo(info);
  if (holds) {
    *capacity = request;
  }
  return holds;
}

Bool DiskLibCloneProgress(void *data, SectorType pos, SectorType max) {
  CloneProgressData *p = static_cast<CloneProgressData *>(data);
  if (p->progress == NULL) {
    return TRUE;
  }
  if (p->creating) {
    p->showedProgressDuringCreate = TRUE;
    p->createMax = max;
    return p->progress(p->progressData, pos, 2 * max);
  }
  if (p->showedProgressDuringCreate) {
    // pos x createMax needs more than 64 bits for disks of 2^32 sectors.
    SectorType scaled =
        max == 0 ? p->createMax : (SectorType)((unsigned __int128)pos * p->createMax / max);
    return p->progress(p->progressData, p->createMax + scaled, 2 * p->createMax);
  }
  return p->progress(p->progressData, pos, max);
}

DiskLibError DiskLibCloneGrow(DiskHandle src, DiskLibCreateParam *param,
                              DiskLibProgressFunc progressFunc, void *progressData,
                              Bool trustCapacity) {
  if (diskLib.initCount == 0) {
    return Fail(DISKLIBERR_NOINIT);
  }
  DiskLibError err = Success();
  std::unique_ptr<DiskLibInfo, FreeWith<DiskLib_FreeInfo>> srcInfo;
  DiskHandle dest = NULL;
  Bool created = FALSE;
  // Until the copy took the destination over: close it, delete what was
  // created (by the creation's names: a half-copied flat disk does not
  // open) and log the failure.
  ScopeGuard onFailure([&]() {
    if (dest != NULL) {
      (void)DiskLib_Close(dest);
    }
    if (created) {
      DiskLibDeleteCreated(param);
    }
    Log("DISKLIB-LIB   : Failed to clone : %s (%d).\n", DiskLib_Err2String(err), (int)err);
  });

  if (!DiskLibHandleIsValid(src) || param == NULL) {
    Log("DISKLIB-LIB   : Invalid handle\n");
    return err = Fail(DISKLIBERR_INVAL);
  }
  if (param->type < CREATETYPE_CUSTOM || param->type > CREATETYPE_ZORB_RAW) {
    Log("DISKLIB-LIB   : Invalid type (%d)\n", (int)param->type);
    return err = Fail(DISKLIBERR_INVAL);
  }
  DiskLibInfo *info = NULL;
  err = DiskLib_GetInfo(src, &info);
  srcInfo.reset(info);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  if (srcInfo->parentCID != DISKLIB_NO_PARENT_CID) {
    return err = Fail(DISKLIBERR_PARTIALCHAIN);
  }
  DiskLibCreateType srcType = srcInfo->createType;
  SectorType capacity = srcInfo->capacity;
  param->adapterType = CloneAdapter(src);
  err = PrepareCapacity(param, capacity, trustCapacity);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  const char *name = DiskLibCreateParamName(param);
  if (name == NULL) {
    return err = Fail(DISKLIBERR_INVAL);
  }
  KeySafeUserRing *userRing = param->cryptoType != NULL ? param->cryptoType->userRing : NULL;

  CloneProgressData progress = {progressFunc, progressData, TRUE, FALSE, 0};
  err = DiskLibCreateInt(param, !MadeAsHoles(param), DiskLibCloneProgress, &progress);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  created = TRUE;
  err = DiskLib_Open(name, (diskLibMiscOptions.bufferedMigrate & 1) ? DISKLIB_OPEN_BUFFERED : 0,
                     userRing, &dest);
  if (!DiskLib_IsSuccess(err)) {
    dest = NULL;
    return err;
  }
  {
    DiskLibInfo *destInfo = NULL;
    err = DiskLib_GetInfo(dest, &destInfo);
    if (DiskLib_IsSuccess(err) && destInfo->capacity < capacity) {
      Log("DISKLIB-LIB   : The destination disk isn't large enough: %lld < %lld\n",
          (long long)destInfo->capacity, (long long)capacity);
      err = Fail(DISKLIBERR_RAWTOOSMALL);
    }
    DiskLib_FreeInfo(destInfo);
  }
  if (DiskLib_IsSuccess(err)) {
    err = DiskLib_SetPerformanceHint(dest, DISKLIB_LARGE_OP_USAGE);
  }
  if (DiskLib_IsSuccess(err)) {
    err = CopyDatabase(src, dest);
  }
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }

  progress.creating = FALSE;
  // The copy closes the destination, whatever its outcome.
  if (!DiskLib_IsZORB(param->type) && !DiskLib_IsZORB(srcType)) {
    err = DiskLibCloneHelper(src, dest, DiskLibCloneProgress, &progress, srcInfo->CID);
  } else {
    err = DiskLibCloneLoop(src, dest, capacity, &progress, srcInfo->CID);
  }
  dest = NULL;
  if (DiskLib_IsSuccess(err)) {
    onFailure.Dismiss();
  }
  return err;
}

DiskLibError DiskLib_Clone(DiskHandle src, DiskLibCreateParam *param,
                           DiskLibProgressFunc progressFunc, void *progressData) {
  return DiskLibCloneGrow(src, param, progressFunc, progressData, FALSE);
}
