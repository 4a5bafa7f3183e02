// Creating and growing links.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cryptoError.h"
#include "cryptoSector.h"
#include "dataKeys.h"
#include "createTypes.h"
#include "diskLibResult.h"
#include "extentInfo.h"
#include "file.h"
#include "doNothing.h"
#include "linkInt.h"
#include "log.h"
#include "progress.h"
#include "util.h"

namespace {

// Checks the parameters of a new link, creates its extents and descriptor, undoes such a creation,
// and grows a link that is open. DiskLinkCreate refuses names already in use, then makes the
// extents, the generation file and the descriptor in that order, because the descriptor names the
// other two. DiskLinkGrow makes the added or enlarged extent first, writes a new descriptor under
// a temporary name and renames it over the old one. Both run CreateExtents, whose count of
// finished extents tells DeleteMadeFiles what to remove after a failure.
DiskLibError Invalid() {
  return Fail(DISKLIBERR_INVAL);
}

// Whether creating the extent makes its backing file (rather than using
// storage that exists already).
Bool MakesItsFile(const DiskLibExtentCreateParam *e) {
  // The answer decides both which names must be free before creation and which files a clean-up
  // may delete, so a wrong TRUE here would delete storage that was there before.
  switch (e->type) {
    case TYPE_FLAT:
      return e->u.flat.create;
    case TYPE_ZERO:
    case TYPE_ZORB_RAW:
      return FALSE;
    default:
      return !(DiskLibExtentTypeIsClustered(e->type) && e->u.zorb.skipCreate);
  }
}

const ExtentInterface *TableOf(const DiskLibExtentCreateParam *e) {
  // The cast turns a negative type into a large number, so one comparison rejects values on both
  // sides of the range before the lookup.
  return (unsigned)e->type <= TYPE_THIRDPARTY ? DiskLinkExtentInterface(e->type) : NULL;
}

DiskLibError FileExists(const char *name) {
  Log("DISKLIB-LINK  : File '%s' already exists.\n", name);
  return DiskLib_MakeErrorFromFileIO(FILEIO_OPEN_ERROR_EXIST);
}

// Deletes the files the first `count` extents made; only regular files.
void DeleteMadeFiles(const DiskLibExtentCreateParam *extents, int count) {
  for (int i = 0; i < count; i++) {
    const DiskLibExtentCreateParam *e = &extents[i];
    // MakesItsFile is asked first so that storage the caller supplied is left alone. A failed
    // unlink is logged and the loop goes on to the remaining files.
    if (MakesItsFile(e) && File_IsFile(e->backingFile) && File_Unlink(e->backingFile) != 0) {
      Log("Failed to unlink '%s': (%d)\n", e->backingFile, errno);
    }
  }
}

// Creates the extents in order, each starting where the previous one ends
// (the first at `start`). *made is the number created.
DiskLibError CreateExtents(const DiskLibExtentCreateParam *extents, int count,
                           CryptoSectorCipherCtx *cipherCtx, uint64 start, ProgressRecord *progress,
                           int *made) {
  *made = 0;
  // On failure *made stays at the index of the extent that failed: if the third of three fails,
  // *made is 2, so extents[*made] is the failing one and the clean-up covers the two before it.
  for (int i = 0; i < count; i++) {
    const DiskLibExtentCreateParam *e = &extents[i];
    const ExtentInterface *iface = TableOf(e);
    DiskLibError err = iface == NULL
                           ? Fail(DISKLIBERR_NOTSUPPORTED)
                           : DISKLIB_TABLE_SLOT(iface, Create)(e, cipherCtx, start, progress);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
    *made = i + 1;
    // Lengths 100 and 4096 from start 0 place the extents at 0 and 100; the same two appended to a
    // link of capacity 500 go to 500 and 600.
    start += e->length;
  }
  return Success();
}

uint64 SumOfLengths(const DiskLibExtentCreateParam *extents, int count) {
  uint64 sum = 0;
  for (int i = 0; i < count; i++) {
    sum += extents[i].length;
  }
  return sum;
}

}  // namespace

// Checks each extent by itself first, then where the descriptor text goes, then the mix of legacy
// and current sparse extents. The later passes read type-specific fields of the union, so they
// rely on the types having been checked by the first pass.
DiskLibError DiskLinkIsCreateParamValid(const DiskLibCreateParam *createParam) {
  const auto &c = createParam->u.custom;
  if (c.numExtents <= 0) {
    Log("DISKLIB-LINK  : Invalid # of custom extents\n");
    return Invalid();
  }
  if (c.extent == NULL) {
    Log("DISKLIB-LINK  : Invalid custom extent descriptor list\n");
    return Invalid();
  }
  for (int i = 0; i < c.numExtents; i++) {
    const DiskLibExtentCreateParam *e = &c.extent[i];
    if (e->backingFile == NULL) {
      Log("DISKLIB-LINK  : Invalid backing file for extent %d\n", i);
      return Invalid();
    }
    if (e->perm != PERM_RDONLY && e->perm != PERM_RW && e->perm != PERM_NOACCESS) {
      Log("DISKLIB-LINK  : Invalid permission for extent %d (%d)\n", i, e->perm);
      return Invalid();
    }
    if (e->length == 0) {
      Log("DISKLIB-LINK  : Invalid length for extent %d\n", i);
      return Invalid();
    }
    // This limit is tighter than that of TableOf, which still looks up TYPE_THIRDPARTY itself. The
    // cast makes negative types fail here too.
    if ((unsigned)e->type >= TYPE_THIRDPARTY) {
      Log("DISKLIB-LINK  : Invalid type for extent %d (%d)\n", i, (int)e->type);
      return Invalid();
    }
    const ExtentInterface *iface = TableOf(e);
    // Kinds that only synthesised descriptors hold (VHD images, network and
    // block-list disks) have no descriptor line and are never created.
    if (iface == NULL || iface->WriteDescriptorLine == DoNothingExtentWriteDescriptorLine) {
      Log("DISKLIB-LINK  : Extents of type %d cannot be created.\n", (int)e->type);
      return Fail(DISKLIBERR_NOTSUPPORTED);
    }
    // Rules that depend on the extent kind, such as which allocation types suit an existing flat
    // file, are left to the kind's own check.
    DiskLibError err = DISKLIB_TABLE_SLOT(iface, IsCreateParamValid)(e);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
  }

  const DiskLibExtentCreateParam *first = &c.extent[0];
  // With no descriptor file the text has to go into the first extent, or the extent has to be of a
  // legacy kind. A sparse first extent with an area of 20 passes, while an area of 0 or 1 passes
  // only with SLTYPE_LEGACY.
  if (c.descriptorFile == NULL) {
    Bool sparse = first->type == TYPE_SPARSE;
    Bool carries =
        first->type == TYPE_LEGACYZORB ||
        (sparse && (first->u.sparse.embeddedDescSize > 1 || first->u.sparse.slt == SLTYPE_LEGACY));
    if (!carries) {
      Log("DISKLIB-LINK  : Invalid/ambiguous descriptor specified (%d, %d)\n",
          sparse ? 0 : (int)first->type, sparse ? (int)first->u.sparse.slt : 0);
      return Invalid();
    }
  }
  // Only one place may hold the descriptor. With a descriptor file no sparse extent may reserve an
  // area, so the scan starts at 0; without one the first extent may have it, so the scan starts at
  // 1.
  for (int i = c.descriptorFile == NULL ? 1 : 0; i < c.numExtents; i++) {
    const DiskLibExtentCreateParam *e = &c.extent[i];
    if (e->type == TYPE_SPARSE && e->u.sparse.embeddedDescSize != 0) {
      Log("DISKLIB-LINK  : Invalid/ambiguous descriptor specified (%d)\n", 0);
      return Invalid();
    }
  }

  // All extents must be legacy sparse or none may be. An extent that isn't sparse counts as
  // current, so a flat extent followed by a legacy one fails at the second, and so does the
  // reverse order.
  Bool seenLegacy = FALSE;
  Bool seenCurrent = FALSE;
  for (int i = 0; i < c.numExtents; i++) {
    const DiskLibExtentCreateParam *e = &c.extent[i];
    Bool legacy = e->type == TYPE_SPARSE && e->u.sparse.slt != SLTYPE_NOLEGACY;
    if (legacy && seenCurrent) {
      Log("DISKLIB-LINK  : Inconsistent legacy usage\n");
      return Invalid();
    }
    if (!legacy && seenLegacy) {
      Log("DISKLIB-LINK  : Inconsistent legacy usage (%d, %d)\n", (int)e->type,
          e->type == TYPE_SPARSE ? (int)e->u.sparse.slt : 0);
      return Invalid();
    }
    seenLegacy |= legacy;
    seenCurrent |= !legacy;
  }
  return Success();
}

// Adds the needs of the descriptor file and of each extent to the list. *fits ends up TRUE only if
// no extent reported otherwise, and an error from an extent stops the walk with the list partly
// filled.
DiskLibError DiskLinkCreateSpaceRequired(const DiskLibCreateParam *createParam,
                                         DiskLibSpaceRequestList *list, Bool *fits) {
  const auto &c = createParam->u.custom;
  if (c.descriptorFile != NULL) {
    DiskLibInternal_AddToSpaceReqList(list, c.descriptorFile, 1);
  }
  *fits = TRUE;
  Bool encrypted = createParam->cryptoType != NULL && createParam->cryptoType->encryptData;
  for (int i = 0; i < c.numExtents; i++) {
    const ExtentInterface *iface = TableOf(&c.extent[i]);
    Bool extentFits = TRUE;
    if (iface != NULL) {
      // A new encrypted flat file is filled whole at creation (its zeros
      // encrypted), whatever its allocation: it needs the space of a
      // preallocated one.
      DiskLibExtentCreateParam e = c.extent[i];
      // The change is made to a local copy, so the caller's parameters keep the allocation type
      // that the creation itself will use.
      if (encrypted && e.type == TYPE_FLAT && e.u.flat.create) {
        e.u.flat.allocType = DISKLIB_ALLOC_ZERO_PREALLOC;
      }
      DiskLibError err = DISKLIB_TABLE_SLOT(iface, CreateSpaceRequired)(&e, list, &extentFits);
      if (!DiskLib_IsSuccess(err)) {
        return err;
      }
    }
    if (!extentFits) {
      *fits = FALSE;
    }
  }
  return Success();
}

// Expects parameters that DiskLinkIsCreateParamValid has accepted: the extents are read here
// without checks for a missing list or name. On failure the files counted as made are removed
// again.
DiskLibError DiskLinkCreate(const DiskLibCreateParam *createParam, DiskLibProgressFunc progressFunc,
                            void *progressData) {
  const auto &c = createParam->u.custom;
  // All names are checked before the first file is made. A clash at the last extent therefore
  // leaves nothing to clean up, and the later deletion by name doesn't hit a file found here.
  for (int i = 0; i < c.numExtents; i++) {
    if (MakesItsFile(&c.extent[i]) && File_Exists(c.extent[i].backingFile)) {
      return FileExists(c.extent[i].backingFile);
    }
  }
  if (c.descriptorFile != NULL && File_Exists(c.descriptorFile)) {
    return FileExists(c.descriptorFile);
  }

  CryptoSectorCipherCtx *cipherCtx = NULL;
  // Without data encryption the context stays NULL and is handed to the extents and the descriptor
  // writer that way.
  if (createParam->cryptoType != NULL && createParam->cryptoType->encryptData) {
    CryptoError cerr = CryptoSector_CipherCtxGenerate(createParam->cryptoType->cipher, &cipherCtx);
    if (cerr != CRYPTO_ERROR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_CRYPTO, cerr);
    }
  }
  ProgressRecord *progress =
      DiskLibProgressRecordCreate(SumOfLengths(c.extent, c.numExtents), progressFunc, progressData);

  int made = 0;
  char *genPath = NULL;
  DiskLibError err = CreateExtents(c.extent, c.numExtents, cipherCtx, 0, progress, &made);
  // The path must be known before the descriptor is written, since the writer takes it. The name
  // is based on the descriptor file, or on the first extent when the text is embedded;
  // DiskLinkDeleteCreation picks its base name the same way.
  if (DiskLib_IsSuccess(err) && createParam->genLink) {
    err = DiskLinkCreateGenFile(
        c.descriptorFile != NULL ? c.descriptorFile : c.extent[0].backingFile, &genPath);
  }
  if (DiskLib_IsSuccess(err)) {
    err = DiskLinkWriteDescriptor(createParam, cipherCtx, genPath);
  }
  if (!DiskLib_IsSuccess(err)) {
    DeleteMadeFiles(c.extent, made);
    // The generation file belongs to this half-made disk as well.
    if (genPath != NULL) {
      File_Unlink(genPath);
    }
  }
  free(genPath);
  CryptoSector_CipherCtxRelease(cipherCtx);
  free(progress);
  return err;
}

// Undoes a creation that ran to its end, so it passes the full extent count instead of a count of
// finished ones. Extents on storage that existed before are kept, as in DeleteMadeFiles.
void DiskLinkDeleteCreation(const DiskLibCreateParam *createParam) {
  const auto &c = createParam->u.custom;
  DeleteMadeFiles(c.extent, c.numExtents);
  const char *descriptor = c.descriptorFile;
  if (descriptor != NULL && File_IsFile(descriptor)) {
    File_Unlink(descriptor);
  }
  if (createParam->genLink) {
    CString gen(DiskLibGenerateName(descriptor != NULL ? descriptor : c.extent[0].backingFile,
                                    DISKLIB_NAME_SINGLE, "gen"));
    File_UnlinkIfExists(gen.get());
  }
}

namespace {

// The present extents of a link as create parameters of existing files.
// Names are kept in `names`.
DiskLibError PresentExtents(const DiskLinkInfo *info, std::vector<DiskLibExtentCreateParam> *out,
                            std::vector<std::string> *names) {
  // The parameters point into these strings. A reallocation could move short strings, which keep
  // their characters inside the object, and leave earlier backingFile pointers dangling. Each
  // extent adds at most one name, so this reserve is enough. The caller must keep `names` alive as
  // long as `out`.
  names->reserve(info->numExtents);
  for (int i = 0; i < info->numExtents; i++) {
    const ExtentInfo *x = info->extentInfo[i];
    DiskLibExtentCreateParam e = {};
    e.perm = x->permission;
    e.length = x->length;
    e.type = x->extentType;
    if (x->extentType == TYPE_ZERO) {
      names->push_back(kZeroExtentFileName);
    } else if (x->fileName != NULL &&
               (x->extentType == TYPE_FLAT || x->extentType == TYPE_SPARSE)) {
      char *base = NULL;
      // Only the last path component is kept, so /vm/disk-f001.dsk is entered as disk-f001.dsk.
      File_GetPathName(x->fileName, NULL, &base);
      names->push_back(base != NULL ? base : "");
      free(base);
    } else {
      Log("DISKLIB-LINK  : Extents of type %d cannot be carried into a grown disk.\n",
          (int)x->extentType);
      return Fail(DISKLIBERR_NOTSUPPORTED);
    }
    e.backingFile = names->back().c_str();
    if (x->extentType == TYPE_FLAT) {
      // Marks the file as existing storage, so that MakesItsFile answers FALSE for it.
      e.u.flat.create = FALSE;
      e.u.flat.backingFileOffset = 0;
      e.u.flat.allocType = DISKLIB_ALLOC_ON_DEMAND;
    } else if (x->extentType == TYPE_SPARSE) {
      e.u.sparse.grainSize = info->extentInfo[0]->grainSize;
      e.u.sparse.embeddedDescSize = 0;
      e.u.sparse.slt = SLTYPE_NOLEGACY;
    }
    out->push_back(e);
  }
  return Success();
}

}  // namespace

// With growExtent the single extent given takes the place of the present one at its new length;
// otherwise the given extents are appended after the present ones. The open link's own capacity
// and descriptor fields are not updated here.
DiskLibError DiskLinkGrow(DiskLibObject *obj, DiskLibExtentCreateParam *extents, int numExtents,
                          DiskAdapterType adapterType, Bool growExtent,
                          DiskLibProgressFunc progressFunc, void *progressData) {
  Link *link = LinkOf(obj);
  DescriptorInfo *desc = link->descriptor;
  // A grown descriptor would have to carry the data keys over, and the
  // creation-time writer has no source for them.
  if (link->cipherCtx != NULL || desc->dataKeySafe != NULL) {
    Log("DISKLIB-LINK  : Encrypted disks cannot be grown.\n");
    return Fail(DISKLIBERR_NOTSUPPORTED);
  }
  // The new descriptor replaces the old file: only a descriptor file of its
  // own can be replaced so (an embedded one is the extent file itself).
  if (desc->type != DESCRIPTOR_NORMAL || DescriptorIsEmbedded(desc)) {
    Log("DISKLIB-LINK  : Only disks with a descriptor file of their own can be grown.\n");
    return Fail(DISKLIBERR_NOTSUPPORTED);
  }
  if (extents == NULL || numExtents <= 0 || (growExtent && numExtents != 1)) {
    return Invalid();
  }

  DiskLinkInfo *info = NULL;
  DiskLibError err = DISKLIB_SLOT(LinkInterface, obj, GetInfo)(obj, &info);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  // Appending to the full descriptor name keeps the temporary file in the same directory, so the
  // later rename stays within one file system.
  std::string tmpName = std::string(desc->fileName) + diskLibMiscOptions.tmpShrinkDefragExtension;
  std::vector<DiskLibExtentCreateParam> list;
  std::vector<std::string> names;
  uint64 work;
  if (growExtent) {
    list.push_back(extents[0]);
    uint64 old = info->numExtents > 0 ? info->extentInfo[0]->length : 0;
    // Only the added sectors count as work: growing from 100 to 150 gives 50. The comparison keeps
    // the unsigned subtraction from wrapping when the new length is smaller.
    work = extents[0].length > old ? extents[0].length - old : 0;
  } else {
    err = PresentExtents(info, &list, &names);
    list.insert(list.end(), extents, extents + numExtents);
    work = SumOfLengths(extents, numExtents);
  }
  // The result of PresentExtents is looked at only after this, so the info is released on both
  // paths. The list stays usable because its names were copied.
  DiskLinkFreeInfo(info);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  // An extent that is being enlarged is expected to have its file already, so only appended
  // extents need free names.
  if (!growExtent) {
    for (int i = 0; i < numExtents; i++) {
      if (MakesItsFile(&extents[i]) && File_Exists(extents[i].backingFile)) {
        Log("DISKLIB-LINK  : '%s' already exists. Aborting the process.\n", extents[i].backingFile);
        return DiskLib_MakeErrorFromFileIO(FILEIO_OPEN_ERROR_EXIST);
      }
    }
  }

  ProgressRecord *progress = DiskLibProgressRecordCreate(work, progressFunc, progressData);
  int made = 0;
  // A grown extent starts where it did: at the beginning of the link.
  err = CreateExtents(extents, numExtents, link->cipherCtx, growExtent ? 0 : link->capacity,
                      progress, &made);
  free(progress);
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-LINK  : Failed to create '%s'\n.", extents[made].backingFile);
    // When an extent is enlarged its file holds the disk's existing data, so it must not be
    // deleted on failure. Only appended files are removed.
    if (!growExtent) {
      DeleteMadeFiles(extents, made);
    }
    return err;
  }

  // Only the copy that goes into the descriptor is changed; the caller's array was already used
  // for the creation.
  if (growExtent && list[0].type == TYPE_FLAT) {
    list[0].u.flat.backingFileOffset = 0;
  }
  DiskLibCreateParam param = {};
  param.adapterType = adapterType;
  param.type = CREATETYPE_CUSTOM;
  param.u.custom.descriptorFile = tmpName.c_str();
  param.u.custom.numExtents = (int32)list.size();
  param.u.custom.extent = list.data();
  // The writer removes what it made when it fails. The generation file
  // stays the link's, named as the descriptor names it.
  err = DiskLinkWriteDescriptor(&param, NULL, desc->genFilePath);
  // The descriptor is replaced only after the new text was written completely. errno is saved
  // before Log, which may overwrite it.
  if (DiskLib_IsSuccess(err) && rename(tmpName.c_str(), desc->fileName) != 0) {
    // One step: the old descriptor stands until the new one replaces it.
    int error = errno;
    Log("DISKLIB-LINK  : Couldn't replace '%s': %d\n", desc->fileName, error);
    err = DiskLib_MakeErrorFromSystem(error);
    File_Unlink(tmpName.c_str());
  }
  if (!DiskLib_IsSuccess(err)) {
    if (!growExtent) {
      DeleteMadeFiles(extents, made);
    }
    return err;
  }
  char *dir = NULL;
  File_GetPathName(desc->fileName, &dir, NULL);
  // The rename survives a crash only once the directory is synced. A descriptor name without a
  // directory part means the current directory. A failure here is reported but removes nothing,
  // since the descriptor in place already names the new extents.
  int error = DescriptorSyncDirectory(dir != NULL && *dir != '\0' ? dir : ".");
  free(dir);
  return error == 0 ? Success() : DiskLib_MakeErrorFromSystem(error);
}
