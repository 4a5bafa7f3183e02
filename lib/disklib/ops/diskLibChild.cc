// Child disks: a new disk that records the writes made on top of an open
// disk, created next to it and linked to it by content id and name.

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "chainInt.h"
#include "cryptoError.h"
#include "dataKeys.h"
#include "diskLibFileOps.h"
#include "diskLibResult.h"
#include "file.h"
#include "keySafe.h"
#include "log.h"
#include "util.h"

namespace {

constexpr SectorType kDefaultChildGrain = 128;

// The chain information of an open disk, freed by the destructor.
class ChainInfo {
 public:
  explicit ChainInfo(DiskHandle handle) : handle_(handle) {}
  ChainInfo(const ChainInfo &) = delete;
  ChainInfo &operator=(const ChainInfo &) = delete;
  ~ChainInfo() {
    if (info_ != NULL) {
      DISKLIB_SLOT(ChainInterface, handle_->hdr, FreeInfo)(info_);
    }
  }
  [[nodiscard]] DiskLibError Get() {
    DiskLibError err = DISKLIB_SLOT(ChainInterface, handle_->hdr, GetInfo)(handle_->hdr, &info_);
    if (!DiskLib_IsSuccess(err)) {
      info_ = NULL;
    }
    return err;
  }
  DiskChainInfo *operator->() const { return info_; }
  const DiskChainInfo *get() const { return info_; }

 private:
  DiskHandle handle_;
  DiskChainInfo *info_ = NULL;
};

// Destroys the data key set a child creation made, on every way out: it
// holds references to the parent's cipher contexts and must not outlive
// the call.
class DataKeysGuard {
 public:
  explicit DataKeysGuard(DiskLibCreateParam *param) : param_(param) {}
  DataKeysGuard(const DataKeysGuard &) = delete;
  DataKeysGuard &operator=(const DataKeysGuard &) = delete;
  ~DataKeysGuard() { Destroy(); }
  void Destroy() {
    if (param_ != NULL && param_->cryptoType != NULL && param_->cryptoType->dataKeys != NULL) {
      DiskLibDataKeysDestroy(param_->cryptoType->dataKeys);
      param_->cryptoType->dataKeys = NULL;
    }
  }

 private:
  DiskLibCreateParam *param_;
};

KeySafeUserRing *UserRingOf(const DiskLibCreateParam *param) {
  return param->cryptoType != NULL ? param->cryptoType->userRing : NULL;
}

// The checks of the parent; *capacity is the parent's.
DiskLibError CheckParent(DiskHandle parent, const DiskLibCreateParam *param, SectorType *capacity) {
  DiskLibInfo *info = NULL;
  DiskLibError err = DiskLib_GetInfo(parent, &info);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  DiskLibCreateType parentType = info->createType;
  *capacity = info->capacity;
  DiskLib_FreeInfo(info);
  if (!DiskLib_AllowedAsParent(parentType)) {
    Log("DISKLIB-LIB   : Parent type makes no sense (%d)\n", (int)parentType);
    return Fail(DISKLIBERR_INVAL);
  }
  if (DiskLib_IsLegacy(param->type) && !DiskLib_IsLegacy(parentType)) {
    Log("DISKLIB-LIB   : Invalid child type (%d)\n", (int)parentType);
    return Fail(DISKLIBERR_INVAL);
  }
  return Success();
}

// A generation-tracked child needs the whole chain open and exactly one
// link of it with a generation file.
DiskLibError CheckGeneration(DiskHandle parent) {
  ChainInfo chain(parent);
  DiskLibError err = chain.Get();
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  if (!chain->complete) {
    return Fail(DISKLIBERR_INVGENCREATEOPENCHAIN);
  }
  int withGenFile = 0;
  for (int i = 0; i < chain->numLinks; i++) {
    withGenFile += chain->linkInfo[i]->genFileName != NULL ? 1 : 0;
  }
  return withGenFile == 1 ? Success() : Fail(DISKLIBERR_INVGENCREATE);
}

DiskLibError CheckParentLoop(DiskHandle parent, const DiskLibCreateParam *param) {
  ChainInfo chain(parent);
  DiskLibError err = chain.Get();
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  return DiskChainCheckParentLoop(chain.get(), DiskLibCreateParamName(param), UserRingOf(param));
}

DiskAdapterType ChildAdapter(DiskHandle parent, DiskLibCreateType childType) {
  if (childType != CREATETYPE_LEGACYSPARSE) {
    return ADAPTER_IDE;
  }
  char *text = NULL;
  DiskAdapterType adapter = ADAPTER_LAST;
  if (DiskLib_IsSuccess(DISKLIB_SLOT(ChainInterface, parent->hdr, DBGet)(parent->hdr, "adapterType",
                                                                         &text, FALSE)) &&
      text != NULL) {
    adapter = DiskLibStr2AdapterType(text);
  }
  free(text);
  return adapter;
}

// Creates the child's files with the parent's capacity.
DiskLibError CreateChildFiles(DiskLibCreateParam *param, SectorType capacity) {
  auto grain = [](SectorType *g) {
    if (*g == 0) {
      *g = kDefaultChildGrain;
    }
  };
  switch (param->type) {
    case CREATETYPE_MONOLITHICSPARSE:
      if (param->u.monoSparse.fileName == NULL) {
        return Fail(DISKLIBERR_INVAL);
      }
      param->u.monoSparse.capacity = capacity;
      grain(&param->u.monoSparse.grainSize);
      return DiskLibCreateMonoSparse(param, NULL, NULL);
    case CREATETYPE_LEGACYSPARSE:
      if (param->u.legacySparse.fileName == NULL) {
        return Fail(DISKLIBERR_INVAL);
      }
      param->u.legacySparse.capacity = capacity;
      return DiskLibCreateLegacySparse(param, NULL, NULL, FALSE);
    case CREATETYPE_2GBMAXEXTENTSPARSE:
      if (param->u.twoGBSparse.descriptorFile == NULL) {
        return Fail(DISKLIBERR_INVAL);
      }
      param->u.twoGBSparse.capacity = capacity;
      grain(&param->u.twoGBSparse.grainSize);
      return DiskLibCreate2GBSparse(param, NULL, NULL);
    case CREATETYPE_ZORBSPARSE:
    case CREATETYPE_ZORB_FLATDELTA:
      param->u.zorb.capacity = capacity;
      return DiskLibCreateZORB(param, NULL, NULL);
    default:
      // Legacy clustered sparse children have no creation path.
      Log("DISKLIB-LIB   : Child type cannot be created (%d)\n", (int)param->type);
      return Fail(DISKLIBERR_NOTSUPPORTED);
  }
}

// Writes the parent's content id and name hint into the new child.
DiskLibError LinkChild(DiskHandle parent, const DiskLibCreateParam *param, const char *name) {
  std::string childDir = DiskLibFullDirectory(name);
  DiskHandle child = NULL;
  DiskLibError err = DiskLib_Open(name, DISKLIB_OPEN_NO_IO, UserRingOf(param), &child);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  ChainInfo chain(parent);
  DiskLibInfo *info = NULL;
  err = chain.Get();
  if (DiskLib_IsSuccess(err)) {
    err = DiskLib_GetInfo(child, &info);
  }
  if (DiskLib_IsSuccess(err)) {
    const DiskLinkInfo *top = chain->linkInfo[0];
    const char *parentName = top->descriptorFileName != NULL ? top->descriptorFileName : "";
    CString parentFull(File_FullPath(parentName));
    std::string parentPath = parentFull ? parentFull.get() : parentName;
    std::string parentBase = DiskLibBaseName(parentPath.c_str());
    // Directories are compared exactly: on a file system that tells letter
    // case apart, a hint that drops a differing directory names another
    // file.
    std::string hint =
        DiskLibFullDirectory(parentPath.c_str()) == childDir ? parentBase : parentPath;
    info->CID = top->CID;
    info->parentCID = top->CID;
    free(info->parentFileNameHint);
    info->parentFileNameHint = parentBase.empty() ? NULL : Util_SafeStrdup(hint.c_str());
    info->createType = param->type;
    err = DiskLib_SetInfo(child, info);
  }
  DiskLib_FreeInfo(info);
  DiskLibError closeErr = DiskLib_Close(child);
  return DiskLib_IsSuccess(err) ? closeErr : err;
}

// A plain child is refused on a chain with an encrypted link: everything
// written on top of the encrypted data would be kept in the clear. A link
// opened without I/O, or without its key, has no cipher context; its
// descriptor's key safe (encryptedData) still tells.
DiskLibError PlainChildAllowed(DiskHandle parent) {
  ChainInfo chain(parent);
  DiskLibError err = chain.Get();
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  for (int i = 0; i < chain->numLinks; i++) {
    const DiskLinkInfo *link = chain->linkInfo[i];
    if (link->encryptedData || link->cipherCtx != NULL) {
      Log("DISKLIB-LIB   : A child of an encrypted disk must be encrypted too.\n");
      return Fail(DISKLIBERR_NOKEYOVERRIDE);
    }
  }
  return Success();
}

DiskLibError CreateChild(DiskHandle parent, DiskLibCreateParam *param) {
  if (!DiskLibHandleIsValid(parent) || param == NULL) {
    Log("DISKLIB-LIB   : Invalid disk handle\n");
    return Fail(DISKLIBERR_INVAL);
  }
  if (!DiskLib_AllowedAsChild(param->type)) {
    Log("DISKLIB-LIB   : Child type makes no sense (%d)\n", (int)param->type);
    return Fail(DISKLIBERR_INVAL);
  }
  DataKeysGuard keys(param);
  DiskLibError err = DiskLibCreateChildCrypto(parent, param);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  SectorType capacity = 0;
  err = CheckParent(parent, param, &capacity);
  if (DiskLib_IsSuccess(err) && param->genLink) {
    err = CheckGeneration(parent);
  }
  if (DiskLib_IsSuccess(err)) {
    // The parent may be open without its own parents: a child of a chain
    // that loops (or that would loop through the child) could never open.
    err = CheckParentLoop(parent, param);
  }
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  param->adapterType = ChildAdapter(parent, param->type);
  err = CreateChildFiles(param, capacity);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  // The keys are in the child now.
  keys.Destroy();

  const char *name = DiskLibCreateParamName(param);
  err = LinkChild(parent, param, name);
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-LIB   : Encountered error in DiskLibPostCreateChild: %s.\n",
        DiskLib_Err2String(err));
    DiskLibError unlinkErr = DiskLibCreateChildUnlink(param, name, err);
    if (!DiskLib_IsSuccess(unlinkErr)) {
      Log("DISKLIB-LIB   : We could not clean-up the failed ChildCreate: %s.\n",
          DiskLib_Err2String(unlinkErr));
    }
  }
  return err;
}

}  // namespace

DiskLibError DiskLib_CreateCreateParam(DiskHandle parent, const char *fileName,
                                       DiskLibCreateParam *createParam) {
  if (diskLib.initCount == 0) {
    return Fail(DISKLIBERR_NOINIT);
  }
  if (createParam == NULL || fileName == NULL) {
    return Fail(DISKLIBERR_INVAL);
  }
  DiskLibInfo *info = NULL;
  DiskLibError err = DiskLib_GetInfo(parent, &info);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  DiskLibCreateType parentType = info->createType;
  SectorType capacity = info->capacity;
  DiskLib_FreeInfo(info);

  *createParam = {};
  uint32 grain = diskLibMiscOptions.redoGrainSize;
  // Room for the grains and one table entry per grain, in sectors.
  SectorType grainBytes =
      (SectorType)(grain != 0 ? grain : kDefaultChildGrain) * DISKLIB_SECTOR_SIZE;
  SectorType estimate = capacity + (capacity + grainBytes - 1) / grainBytes * 8;
  if (DiskLib_IsZORB(parentType)) {
    createParam->type = CREATETYPE_ZORBSPARSE;
    createParam->u.zorb.descriptorFile = fileName;
  } else if (DiskLib_IsLegacy(parentType)) {
    createParam->type = CREATETYPE_LEGACYSPARSE;
    createParam->u.legacySparse.fileName = fileName;
    createParam->u.legacySparse.dynamicAllocGT = FALSE;
  } else if (DiskLib_IsMonolithic(parentType) && estimate <= UINT64_MAX / DISKLIB_SECTOR_SIZE &&
             File_SupportsFileSize(fileName, estimate * DISKLIB_SECTOR_SIZE)) {
    createParam->type = CREATETYPE_MONOLITHICSPARSE;
    createParam->u.monoSparse.fileName = fileName;
    createParam->u.monoSparse.grainSize = grain;
  } else {
    createParam->type = CREATETYPE_2GBMAXEXTENTSPARSE;
    createParam->u.twoGBSparse.descriptorFile = fileName;
    createParam->u.twoGBSparse.grainSize = grain;
  }
  return Success();
}

DiskLibError DiskLib_CreateChild(DiskHandle parent, DiskLibCreateParam *createParam) {
  if (diskLib.initCount == 0) {
    return Fail(DISKLIBERR_NOINIT);
  }
  DiskLibError err = CreateChild(parent, createParam);
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-LIB   : Failed to create link: %s (%d)\n", DiskLib_Err2String(err), (int)err);
  }
  return err;
}

DiskLibError DiskLibCreateChildCrypto(DiskHandle parent, DiskLibCreateParam *createParam) {
  DiskLibCryptoCreateParam *crypto = createParam->cryptoType;
  if (crypto == NULL || !crypto->encryptData) {
    return PlainChildAllowed(parent);
  }
  if (crypto->cipher == NULL) {
    DiskLibError err = DiskLib_GetCipher(parent, &crypto->cipher);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
    if (crypto->cipher == NULL) {
      err = DiskLibDefaultCipher(&crypto->cipher);
      if (!DiskLib_IsSuccess(err)) {
        return err;
      }
    }
  }
  if (crypto->userRing == NULL || KeySafeUserRing_IsEmpty(crypto->userRing)) {
    return Fail(DISKLIBERR_NOKEY);
  }
  ChainInfo chain(parent);
  DiskLibError err = chain.Get();
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  DiskLibDataKeysDestroy(crypto->dataKeys);
  crypto->dataKeys = DiskLibDataKeysCreate();
  for (int i = 0; i < chain->numLinks; i++) {
    const DiskLinkInfo *link = chain->linkInfo[i];
    if (link->cipherCtx != NULL) {
      DiskLibDataKeysAdd(crypto->dataKeys, link->keyID, link->cipherCtx);
    } else if (link->encryptedData) {
      // Opened without its key (without I/O): a child made without that
      // key would not open with its own keys, only with them and the
      // link's.
      Log("DISKLIB-LIB   : The data key of %s was not given; a child must carry it.\n",
          link->descriptorFileName != NULL ? link->descriptorFileName : "a link");
      return Fail(DISKLIBERR_NEEDKEY);
    }
  }
  return Success();
}

DiskLibError DiskLibCreateChildUnlink(const DiskLibCreateParam *createParam, const char *fileName,
                                      DiskLibError failError) {
  if (DISKLIB_ERROR_TYPE(failError) != DISKLIBERR_TOOMANYOPENFILES) {
    return DiskLib_Unlink(fileName, UserRingOf(createParam));
  }
  // The disk cannot be opened to find its files: delete them by their names.
  DiskLibError result = Success();
  if (createParam->type == CREATETYPE_2GBMAXEXTENTSPARSE) {
    SectorType capacity = createParam->u.twoGBSparse.capacity;
    SectorType extentSize = diskLibMiscOptions.twoGBSparseExtentSize;
    SectorType n = extentSize == 0 ? 0 : (capacity + extentSize - 1) / extentSize;
    for (SectorType i = 0; i < n; i++) {
      CString extent(DiskLibGenerateName(fileName, (uint32)i, DiskLibExtentTag(createParam->type)));
      if (!File_Exists(extent.get())) {
        Log("DISKLIB-LIB   : Did not find file during clean-up '%s'.\n", extent.get());
        result = Fail(DISKLIBERR_FILENOTFOUND);
      } else if (File_Unlink(extent.get()) != 0) {
        result = DiskLib_MakeErrorFromSystem(errno);
        Log("DISKLIB-LIB   : Could not unlink '%s': %s.\n", extent.get(),
            DiskLib_Err2String(result));
      }
    }
  } else {
    Log("DISKLIB-LIB   : Too many file errors occurred on non-2GB sparse file. Unlinking only "
        "%s.\n",
        fileName);
  }
  if (File_Unlink(fileName) != 0) {
    result = DiskLib_MakeErrorFromSystem(errno);
    Log("DISKLIB-LIB   : CreateChildUnlink failed: %s.\n", DiskLib_Err2String(result));
  }
  return result;
}
