// Growing a disk to a larger capacity.

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "diskLibFileOps.h"
#include "diskLibResult.h"
#include "file.h"
#include "genFile.h"
#include "log.h"
#include "util.h"

namespace {

using DatabasePairs = std::vector<std::pair<std::string, std::string>>;

// What the grow needs of the disk before it changes.
struct GrowState {
  // Owned by this struct, like chain below. Neither depends on the handle staying open: both are
  // still read after the disk is closed, for the generation file's name and for the restore.
  DiskLibInfo *info = NULL;
  DiskChainInfo *chain = NULL;
  DiskAdapterType adapter = ADAPTER_IDE;
  DatabasePairs pairs;
  // Non-NULL only while the disk is open and locked. Whoever closes it must set it back to NULL,
  // or the destructor would close it a second time.
  DiskHandle handle = NULL;

  GrowState() = default;
  GrowState(const GrowState &) = delete;
  GrowState &operator=(const GrowState &) = delete;
  ~GrowState() {
    if (handle != NULL) {
      (void)DiskLib_Close(handle);
    }
    DiskLib_FreeInfo(info);
    if (chain != NULL) {
      DISKLIB_TABLE_SLOT(diskLibChain, FreeInfo)(chain);
    }
  }
  // The link that grows. Valid only once ReadState has succeeded, since chain is NULL until then.
  const DiskLinkInfo *top() const { return chain->linkInfo[0]; }
};

// Collects everything the later steps need, because the handle is closed before the disk is
// replaced or restored. On failure the caller can just return: whatever was filled in by then is
// released by the destructor of GrowState.
DiskLibError ReadState(const char *fileName, KeySafeUserRing *userRing, GrowState *s) {
  // Locked: the disk's files are replaced or extended underneath.
  DiskLibError err = DiskLib_Open(fileName, DISKLIB_OPEN_LOCK, userRing, &s->handle);
  if (!DiskLib_IsSuccess(err)) {
    s->handle = NULL;
    Log("DISKLIB-LIB   : Unable to open disk '%s' : %s (%d).\n", fileName, DiskLib_Err2String(err),
        (int)err);
    return err;
  }
  err = DiskLib_GetInfo(s->handle, &s->info);
  if (DiskLib_IsSuccess(err)) {
    err = DISKLIB_SLOT(ChainInterface, s->handle->hdr, GetInfo)(s->handle->hdr, &s->chain);
    if (!DiskLib_IsSuccess(err)) {
      // Whatever the failed call left here must not reach FreeInfo in the destructor.
      s->chain = NULL;
    }
  }
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-LIB   : Unable to get information for '%s' : %s (%d).\n", fileName,
        DiskLib_Err2String(err), (int)err);
    return err;
  }
  char *adapter = NULL;
  err = DiskLib_DBGet(s->handle, "adapterType", &adapter);
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-LIB   : Unable to get adaptertype for '%s' : %s (%d)\n", fileName,
        DiskLib_Err2String(err), (int)err);
    return err;
  }
  // The lookup can succeed without a value; the adapter type then stays at its default,
  // ADAPTER_IDE.
  if (adapter != NULL) {
    s->adapter = DiskLibStr2AdapterType(adapter);
    free(adapter);
  }
  // The database is saved as plain text pairs, which Restore writes into the grown disk. An entry
  // whose value cannot be read is left out and does not fail the grow. Both the array and each of
  // its strings are freed here.
  char **ids = DiskLib_DBEnum(s->handle);
  for (char **id = ids; id != NULL && *id != NULL; id++) {
    char *value = NULL;
    if (DiskLib_IsSuccess(DiskLib_DBGet(s->handle, *id, &value)) && value != NULL) {
      s->pairs.emplace_back(*id, value);
    }
    free(value);
    free(*id);
  }
  free(ids);
  return Success();
}

// Copies the monolithic sparse disk into a temporary disk of the new size,
// which then takes the disk's place in one rename. The disk itself is not
// touched until that rename.
DiskLibError GrowMonolithicSparse(const char *fileName, KeySafeUserRing *userRing, GrowState *s,
                                  SectorType newCapacity, DiskLibProgressFunc progressFunc,
                                  void *progressData) {
  // The extension is appended to the disk's own name, so the copy lies beside the disk and can
  // take its place by a rename.
  std::string tmp = std::string(fileName) + diskLibMiscOptions.tmpShrinkDefragExtension;
  // In bytes: the margin is configured in sectors, hence the multiplication. Only the space in use
  // counts, not the new capacity, since the copy is sparse too and the added range takes up no
  // data.
  uint64 need =
      s->info->spaceUsed + diskLibMiscOptions.createSpaceSafetyMargin * DISKLIB_SECTOR_SIZE;
  if (File_GetFreeSpace(tmp.c_str()) < need) {
    return Fail(DISKLIBERR_NOSPACE);
  }
  DiskLibCompressAlgorithm compress = DISKLIB_COMP_NONE;
  DiskLibError err = DiskLib_GetCompressAlgorithm(s->handle, &compress);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  // The disk is held locked: a copy of this name was left by an interrupted
  // grow, defragment or shrink of it, and would refuse the new copy forever.
  if (File_UnlinkIfExists(tmp.c_str()) != 0) {
    // Only logged: if the old copy is still in the way, the clone below reports the error.
    Log("Failed to unlink '%s' : %d\n", tmp.c_str(), errno);
  }
  DiskLibCreateParam p = {};
  p.type = CREATETYPE_MONOLITHICSPARSE;
  p.adapterType = s->adapter;
  // Borrowed from tmp, which therefore has to outlive the clone.
  p.u.monoSparse.fileName = tmp.c_str();
  p.u.monoSparse.capacity = newCapacity;
  // The copy keeps the grain size and compression of the disk. Grow has already rounded
  // newCapacity up to a multiple of this same grain size.
  p.u.monoSparse.grainSize = s->top()->extentInfo[0]->grainSize;
  p.u.monoSparse.compressAlgorithm = compress;
  // The clone deletes its copy itself when it fails.
  err = DiskLibCloneGrow(s->handle, &p, progressFunc, progressData, TRUE);
  // Closed whether or not the clone worked, and before the rename puts another file under this
  // name. An error of the clone takes precedence over one from closing.
  DiskLibError closeErr = DiskLib_Close(s->handle);
  s->handle = NULL;
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  // From here the copy is ours to delete when the disk is not replaced.
  err = closeErr;
  if (DiskLib_IsSuccess(err)) {
    // The copy takes the disk's generation file along.
    std::string gen;
    // Chooses the name the renamed copy will store. A generation file in the disk's own directory
    // is given by its base name: "/a/d-gen.vd" for the disk "/a/d.vd" becomes "d-gen.vd". One that
    // lies elsewhere is given by its full path, or by the name as it stands if no full path can be
    // made. Without a generation file gen stays empty and NULL is passed.
    if (s->top()->genFileName != NULL) {
      gen = s->top()->genFileName;
      CString full(File_FullPath(gen.c_str()));
      gen = DiskLibFullDirectory(gen.c_str()) == DiskLibFullDirectory(fileName)
                ? DiskLibBaseName(gen.c_str())
                : std::string(full ? full.get() : gen.c_str());
    }
    err = DiskLibRenameInt(tmp.c_str(), fileName, userRing, TRUE, gen.empty() ? NULL : gen.c_str());
    if (!DiskLib_IsSuccess(err)) {
      Log("Failed to renamed temporary disk: %s (%d).\n", DiskLib_Err2String(err), (int)err);
    }
  }
  // Its descriptor may name the disk's own file already: it is deleted by
  // name, never through its descriptor.
  if (!DiskLib_IsSuccess(err) && File_UnlinkIfExists(tmp.c_str()) != 0) {
    // A failed cleanup is only logged, so the caller still gets the error that stopped the grow.
    Log("Failed to unlink '%s' : %d\n", tmp.c_str(), errno);
  }
  return err;
}

// The extents that grow the disk by (newCapacity - old capacity), appended
// after the existing ones or replacing the single extent that grows.
struct GrowExtents {
  // The backingFile of each entry points into the string of the same index in names, so the two
  // vectors must live equally long. Those pointers are taken while names is still growing, which
  // relies on a CString keeping its buffer when it is moved.
  std::vector<DiskLibExtentCreateParam> extents;
  std::vector<CString> names;
  Bool growExtent = FALSE;
};

// Cuts the added sectors into new extents of at most maxExtent, which must not be zero or the loop
// would not advance. Growing from 4096 to 8192 sectors with a limit of 2048 gives two extents of
// 2048; adding 5000 would give 2048, 2048 and 904. The last existing extent is not filled up, even
// if it is shorter than the limit.
void AppendSplit(const char *fileName, const DiskLinkInfo *top, SectorType add,
                 SectorType maxExtent, Bool sparse, GrowExtents *g) {
  // Numbering continues after the existing extents: a disk with two of them gets new names from
  // index 2 on, so the names in use are not generated again.
  uint32 first = (uint32)top->numExtents;
  for (SectorType done = 0, i = 0; done < add; i++) {
    SectorType length = std::min(add - done, maxExtent);
    g->names.emplace_back(DiskLibGenerateName(
        fileName, first + (uint32)i,
        DiskLibExtentTag(sparse ? CREATETYPE_2GBMAXEXTENTSPARSE : CREATETYPE_2GBMAXEXTENTFLAT)));
    DiskLibExtentCreateParam e = {};
    e.backingFile = g->names.back().get();
    e.perm = PERM_RW;
    e.length = length;
    if (sparse) {
      e.type = TYPE_SPARSE;
      e.u.sparse.grainSize = top->extentInfo[0]->grainSize;
      e.u.sparse.compressAlgorithm = top->extentInfo[0]->compressAlgorithm;
      e.u.sparse.slt = SLTYPE_NOLEGACY;
    } else {
      e.type = TYPE_FLAT;
      e.u.flat.create = TRUE;
      e.u.flat.allocType = DISKLIB_ALLOC_ZERO_PREALLOC;
    }
    g->extents.push_back(e);
    done += length;
  }
}

// Describes the growth without changing the disk. Split types get only the added sectors, as
// further extents; single-extent types get one entry with the whole new length and growExtent set.
// Monolithic sparse disks do not come here, because Grow sends them to the copying path.
DiskLibError PlanGrowth(const char *fileName, const GrowState &s, SectorType newCapacity,
                        GrowExtents *g) {
  const DiskLinkInfo *top = s.top();
  SectorType old = top->capacity;
  Bool thin = DiskLibIsThinProv(s.handle);
  // The cases below read extentInfo[0], so a link without extents is refused first.
  if (top->numExtents < 1) {
    return Fail(DISKLIBERR_INVAL);
  }
  switch (s.info->createType) {
    case CREATETYPE_MONOLITHICFLAT: {
      DiskLibExtentCreateParam e = {};
      g->names.emplace_back(Util_SafeStrdup(top->extentInfo[0]->fileName));
      e.backingFile = g->names.back().get();
      e.perm = PERM_RW;
      // The full new capacity, not the difference, since this entry replaces the existing extent.
      e.length = newCapacity;
      e.type = TYPE_FLAT;
      // The entry names the file that already holds the data; it must be extended, not created
      // anew.
      e.u.flat.create = FALSE;
      e.u.flat.allocType = thin ? DISKLIB_ALLOC_ON_DEMAND : DISKLIB_ALLOC_ZERO_PREALLOC;
      g->extents.push_back(e);
      g->growExtent = TRUE;
      return Success();
    }
    case CREATETYPE_2GBMAXEXTENTSPARSE:
      AppendSplit(fileName, top, newCapacity - old, diskLibMiscOptions.twoGBSparseExtentSize, TRUE,
                  g);
      return Success();
    case CREATETYPE_2GBMAXEXTENTFLAT:
      AppendSplit(fileName, top, newCapacity - old, diskLibMiscOptions.twoGBFlatExtentSize, FALSE,
                  g);
      return Success();
    case CREATETYPE_ZORB: {
      DiskLibExtentCreateParam e = {};
      g->names.emplace_back(DiskLibZORBExtentName(CREATETYPE_ZORB, fileName));
      e.backingFile = g->names.back().get();
      e.perm = PERM_RW;
      e.length = newCapacity;
      e.type = TYPE_ZORB;
      // As for the flat disk above, the existing extent is kept and grown. Thin disks allocate the
      // added space on demand, others get it preallocated.
      e.u.zorb.skipCreate = TRUE;
      e.u.zorb.growDisk = TRUE;
      e.u.zorb.allocateOnDemand = thin;
      e.u.zorb.scrubbedPreallocated = !thin;
      g->extents.push_back(e);
      g->growExtent = TRUE;
      return Success();
    }
    default:
      return Fail(DISKLIBERR_INVAL);
  }
}

DiskLibError GrowInPlace(const char *fileName, GrowState *s, SectorType newCapacity,
                         DiskLibProgressFunc progressFunc, void *progressData) {
  GrowExtents g;
  DiskLibError err = PlanGrowth(fileName, *s, newCapacity, &g);
  if (!DiskLib_IsSuccess(err)) {
    // The handle is still open here and is left to the destructor of GrowState.
    return err;
  }
  DiskLibCreateParam custom = {};
  // Serves only the free space check, which takes creation parameters. The grow itself is handed
  // the same extents directly.
  custom.type = CREATETYPE_CUSTOM;
  custom.adapterType = s->adapter;
  custom.u.custom.descriptorFile = fileName;
  custom.u.custom.numExtents = (int32)g.extents.size();
  custom.u.custom.extent = g.extents.data();
  err = DiskLibCheckFreeSpace(&custom);
  if (DiskLib_IsSuccess(err)) {
    err = DISKLIB_SLOT(ChainInterface, s->handle->hdr, Grow)(
        s->handle->hdr, g.extents.data(), (int)g.extents.size(), s->adapter, g.growExtent,
        progressFunc, progressData);
  }
  DiskLibError closeErr = DiskLib_Close(s->handle);
  s->handle = NULL;
  return DiskLib_IsSuccess(err) ? closeErr : err;
}

// Gives the grown disk its information, database and geometry back.
DiskLibError Restore(const char *fileName, KeySafeUserRing *userRing, const GrowState &s,
                     SectorType newCapacity) {
  // Opened again by name, because both ways of growing have closed the handle in GrowState. This
  // one is local, so it has to be closed below on success and failure alike.
  DiskHandle handle = NULL;
  DiskLibError err = DiskLib_Open(fileName, DISKLIB_OPEN_LOCK, userRing, &handle);
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-LIB   : Unable to open disk '%s' : %s (%d).\n", fileName, DiskLib_Err2String(err),
        (int)err);
    return err;
  }
  err = DiskLib_SetInfo(handle, s.info);
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-LIB   : Unable to set info '%s' : %s (%d).\n", fileName, DiskLib_Err2String(err),
        (int)err);
  }
  // Stops at the first entry that cannot be written. The disk already has its new size by now, and
  // an error here does not undo that.
  for (size_t i = 0; DiskLib_IsSuccess(err) && i < s.pairs.size(); i++) {
    err = DiskLib_DBSet(handle, s.pairs[i].first.c_str(), s.pairs[i].second.c_str());
  }
  if (DiskLib_IsSuccess(err)) {
    DiskGeometry geo = {};
    // Computed from the new capacity and set after the saved entries, so that nothing saved from
    // the old size has the last word on the geometry.
    if (!Geometry_Capacity2CHS(s.adapter, newCapacity, &geo)) {
      Log("DISKLIB-LIB   : Invalid disk size of %lld sectors specified\n", (long long)newCapacity);
      err = Fail(DISKLIBERR_INVAL);
    } else {
      err = DiskLibSetGeometry(handle, &geo, FALSE);
      if (!DiskLib_IsSuccess(err)) {
        Log("DISKLIB-LIB   : Unable to set geometry '%s' : %s (%d).\n", fileName,
            DiskLib_Err2String(err), (int)err);
      }
    }
  }
  DiskLibError closeErr = DiskLib_Close(handle);
  return DiskLib_IsSuccess(err) ? closeErr : err;
}

// Reads the state, makes its checks, grows by one of two ways and then restores. The checks on
// size, type and encryption all come before the first change to the disk's files, so a refused
// grow leaves them as they were.
DiskLibError Grow(const char *fileName, KeySafeUserRing *userRing, SectorType newCapacity,
                  DiskLibProgressFunc progressFunc, void *progressData) {
  GrowState s;
  DiskLibError err = ReadState(fileName, userRing, &s);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  DiskLibCreateType type = s.info->createType;
  CString typeName(DiskLibCreateType2Str(type));
  char oldSize[32];
  char newSize[32];
  SectorType old = s.top()->capacity;
  DiskLibPrintSize(old * DISKLIB_SECTOR_SIZE, oldSize, sizeof oldSize);
  // Nothing has checked newCapacity yet, so the product could overflow; the log then shows the
  // largest size instead of a wrapped one.
  DiskLibPrintSize(newCapacity <= UINT64_MAX / DISKLIB_SECTOR_SIZE
                       ? newCapacity * DISKLIB_SECTOR_SIZE
                       : UINT64_MAX,
                   newSize, sizeof newSize);
  Log("DISKLIB-LIB   : Growing disk '%s' : createType = %s\n", fileName,
      typeName ? typeName.get() : "");
  Log("DISKLIB-LIB   : Growing disk '%s' : capacity = %lld sectors - %s\n", fileName,
      (long long)old, oldSize);
  Log("DISKLIB-LIB   : Growing disk '%s' : new capacity = %lld sectors - %s\n", fileName,
      (long long)newCapacity, newSize);
  // The same size is refused too. PlanGrowth relies on this when it subtracts the old capacity
  // from the new one.
  if (newCapacity <= old) {
    Log("DISKLIB-LIB   : capacity needs to be bigger than : %lld (%lld)\n.", (long long)old,
        (long long)newCapacity);
    return Fail(DISKLIBERR_INVAL);
  }
  if (DiskLib_IsSparse(type) && s.top()->numExtents > 0) {
    SectorType grain = s.top()->extentInfo[0]->grainSize;
    if (grain != 0) {
      // Keeps the addition in the rounding below from wrapping to a small capacity.
      if (newCapacity > UINT64_MAX - (grain - 1)) {
        return Fail(DISKLIBERR_INVAL);
      }
      // Rounds up to whole grains: with a grain of 128 sectors, 4097 becomes 4224 and 4096 stays
      // as it is. Everything after this, the restored geometry included, uses the rounded value.
      newCapacity = (newCapacity + grain - 1) / grain * grain;
    }
  }
  // A generation file has no place for the numbers of sectors beyond what
  // it covers.
  if (s.top()->genFileName != NULL && !GenFileCapacityFits(newCapacity)) {
    Log("DISKLIB-LIB   : '%s': %lld sectors are too many for its generation file.\n", fileName,
        (long long)newCapacity);
    return Fail(DISKLIBERR_GENFILE);
  }
  if (!DiskLib_IsGrowable(type)) {
    Log("DISKLIB-LIB   : Grow operation not implemented for createType = %s\n",
        typeName ? typeName.get() : "");
    return Fail(DISKLIBERR_INVAL);
  }
  // A grown disk gets a new descriptor (in place) or is a copy of the disk
  // (monolithic sparse); neither carries keys, so either would leave the
  // data or the descriptor in the clear.
  if (s.info->encryptedData || s.info->encryptedDesc) {
    Log("DISKLIB-LIB   : Encrypted disks cannot be grown.\n");
    return Fail(DISKLIBERR_NOTSUPPORTED);
  }
  // On success both ways have closed s.handle, which releases the lock so that Restore can open
  // the disk again.
  err = type == CREATETYPE_MONOLITHICSPARSE
            ? GrowMonolithicSparse(fileName, userRing, &s, newCapacity, progressFunc, progressData)
            : GrowInPlace(fileName, &s, newCapacity, progressFunc, progressData);
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-LIB   : Unable to grow disk '%s' : %s (%d).\n", fileName, DiskLib_Err2String(err),
        (int)err);
    return err;
  }
  return Restore(fileName, userRing, s, newCapacity);
}

}  // namespace

// Picks the unit by size: from 1 GiB up one decimal is printed, below that whole units rounded
// down. 4096 sectors of 512 bytes print as "2 Mb", one byte less than 1 GiB as "1023 Mb", and
// anything under 1024 bytes as "0 Kb".
void DiskLibPrintSize(uint64 bytes, char *text, size_t textSize) {
  if (bytes > 0x3FFFFFFFull) {
    snprintf(text, textSize, "%.1f Gb", (double)bytes / (double)(1ull << 30));
  } else if (bytes > 0xFFFFFull) {
    snprintf(text, textSize, "%lld Mb", (long long)(bytes >> 20));
  } else {
    snprintf(text, textSize, "%lld Kb", (long long)(bytes / 1024));
  }
}

DiskLibError DiskLib_Grow(const char *fileName, KeySafeUserRing *userRing, SectorType newCapacity,
                          DiskLibProgressFunc progressFunc, void *progressData) {
  if (diskLib.initCount == 0) {
    return Fail(DISKLIBERR_NOINIT);
  }
  if (fileName == NULL) {
    return Fail(DISKLIBERR_INVAL);
  }
  DiskLibError err = Grow(fileName, userRing, newCapacity, progressFunc, progressData);
  if (!DiskLib_IsSuccess(err)) {
    // Logs every failure of Grow, including those it returns without a message of its own, such as
    // too little free space. The two refusals above are not logged.
    Log("DISKLIB-LIB   : Failed to grow disk '%s' : %s (%d).\n", fileName, DiskLib_Err2String(err),
        (int)err);
  }
  return err;
}
