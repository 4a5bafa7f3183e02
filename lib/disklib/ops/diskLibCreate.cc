// Disk creation: every create type turned into a custom creation, made by
// the chain, link and extent layers, then given its identity, geometry and
// disk database entries.

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "cryptoError.h"
#include "dataKeys.h"
#include "diskLibCreate.h"
#include "diskLibDevice.h"
#include "diskLibInfo.h"
#include "diskLibResult.h"
#include "file.h"
#include "fileIO.h"
#include "keySafe.h"
#include "linkInt.h"
#include "log.h"
#include "util.h"
#include "zeroExtent.h"

namespace {

DiskLibError Invalid() {
  return Fail(DISKLIBERR_INVAL);
}

constexpr SectorType kLegacyExtentSize = 4192256;
constexpr SectorType kLegacyMaxIde = 268435456;       // 128 GiB
constexpr SectorType kLegacyMaxBusLogic = 536870912;  // 256 GiB
constexpr SectorType kDeviceMax = (SectorType)1 << 32;
constexpr SectorType kEmptyPassthroughSectors = 8192;

// One custom creation built from another create type, with the storage of
// its names.
struct Custom {
  const char *descriptorFile = NULL;
  std::vector<DiskLibExtentCreateParam> extents;
  std::deque<std::string> names;  // stable addresses
  std::vector<std::unique_ptr<LegacyCreateMagic>> magics;

  const char *Keep(char *owned) {
    names.push_back(owned);
    free(owned);
    return names.back().c_str();
  }
  DiskLibExtentCreateParam &Add(const char *backingFile, SectorType length,
                                DiskLibExtentType type) {
    DiskLibExtentCreateParam e = {};
    e.backingFile = backingFile;
    e.perm = PERM_RW;
    e.length = length;
    e.type = type;
    extents.push_back(e);
    return extents.back();
  }
};

// What the dispatcher needs of the created disk afterwards.
struct Outcome {
  const char *descriptorName = NULL;
  SectorType capacity = 0;
  DiskGeometry physGeo = {};
  DiskGeometry biosGeo = {};
  Bool thin = FALSE;
  Bool geometryKnown = FALSE;  // device types bring their own
  std::string madeFile;        // made before the custom creation; removed if it fails
};

DiskLibCreateParam CustomParam(const DiskLibCreateParam *orig, Custom *c) {
  DiskLibCreateParam p = {};
  p.adapterType = orig->adapterType;
  p.type = CREATETYPE_CUSTOM;
  p.genLink = orig->genLink;
  p.cryptoType = orig->cryptoType;
  p.u.custom.descriptorFile = c->descriptorFile;
  p.u.custom.numExtents = (int32)c->extents.size();
  p.u.custom.extent = c->extents.data();
  return p;
}

// Extents of at most `maxExtent` sectors covering `capacity`.
template <typename Fill>
void Split(SectorType capacity, SectorType maxExtent, Fill fill) {
  uint32 n = (uint32)((capacity + maxExtent - 1) / maxExtent);
  for (uint32 i = 0; i < n; i++) {
    fill(i, std::min(capacity - (SectorType)i * maxExtent, maxExtent));
  }
}

void BuildMonoSparse(const DiskLibCreateParam *p, Custom *c) {
  auto &e = c->Add(p->u.monoSparse.fileName, p->u.monoSparse.capacity, TYPE_SPARSE);
  e.u.sparse.grainSize = p->u.monoSparse.grainSize;
  e.u.sparse.compressAlgorithm = p->u.monoSparse.compressAlgorithm;
  e.u.sparse.embeddedDescSize = diskLibMiscOptions.defaultEmbeddedDescSize;
  e.u.sparse.slt = SLTYPE_NOLEGACY;
}

void BuildMonoFlat(const DiskLibCreateParam *p, Bool createZeroSize, Custom *c) {
  c->descriptorFile = p->u.monoFlat.descriptorFile;
  const char *name = c->Keep(DiskLibGenerateName(p->u.monoFlat.descriptorFile, DISKLIB_NAME_SINGLE,
                                                 DiskLibExtentTag(CREATETYPE_MONOLITHICFLAT)));
  auto &e = c->Add(name, p->u.monoFlat.capacity, TYPE_FLAT);
  e.u.flat.create = TRUE;
  e.u.flat.allocType = p->u.monoFlat.allocType;
  e.u.flat.createZeroSize = createZeroSize;
}

void BuildTwoGbSparse(const DiskLibCreateParam *p, Custom *c) {
  const auto &s = p->u.twoGBSparse;
  c->descriptorFile = s.descriptorFile;
  Split(s.capacity, diskLibMiscOptions.twoGBSparseExtentSize, [&](uint32 i, SectorType len) {
    auto &e = c->Add(c->Keep(DiskLibGenerateName(s.descriptorFile, i, DiskLibExtentTag(p->type))),
                     len, TYPE_SPARSE);
    e.u.sparse.grainSize = s.grainSize;
    e.u.sparse.compressAlgorithm = s.compressAlgorithm;
    e.u.sparse.slt = SLTYPE_NOLEGACY;
  });
}

void BuildTwoGbFlat(const DiskLibCreateParam *p, Bool createZeroSize, Custom *c) {
  const auto &f = p->u.twoGBFlat;
  c->descriptorFile = f.descriptorFile;
  Split(f.capacity, diskLibMiscOptions.twoGBFlatExtentSize, [&](uint32 i, SectorType len) {
    auto &e = c->Add(c->Keep(DiskLibGenerateName(f.descriptorFile, i, DiskLibExtentTag(p->type))),
                     len, TYPE_FLAT);
    e.u.flat.create = TRUE;
    e.u.flat.allocType = f.allocate ? DISKLIB_ALLOC_ZERO_PREALLOC : DISKLIB_ALLOC_ON_DEMAND;
    e.u.flat.createZeroSize = createZeroSize;
  });
}

// The set of legacy sparse files of a legacy sparse disk. A root disk's
// capacity (in the caller's record) is rounded down to whole cylinders.
DiskLibError BuildLegacySparse(DiskLibCreateParam *p, Bool isRoot, Custom *c) {
  auto &l = p->u.legacySparse;
  if (p->adapterType != ADAPTER_IDE && p->adapterType != ADAPTER_BUSLOGIC) {
    Log("DISKLIB-LIB   : Invalid adapter type (%d)\n", (int)p->adapterType);
    return Invalid();
  }
  SectorType max = p->adapterType == ADAPTER_IDE ? kLegacyMaxIde : kLegacyMaxBusLogic;
  if (l.capacity > max) {
    Log("DISKLIB-LIB   : Too big a disk for legacy use (%lld)\n", (long long)l.capacity);
    return Invalid();
  }
  DiskGeometry geo = {};
  if (isRoot) {
    uint32 rounded = 0;
    if (!Geometry_LegacyCapacity2CapCHS(p->adapterType, l.capacity, &rounded, &geo) ||
        rounded == 0) {
      Log("DISKLIB-LIB   : Disk is too small\n");
      return Invalid();
    }
    l.capacity = rounded;
  }
  uint32 n = (uint32)((l.capacity + kLegacyExtentSize - 1) / kLegacyExtentSize);
  Split(l.capacity, kLegacyExtentSize, [&](uint32 i, SectorType len) {
    auto magic = std::make_unique<LegacyCreateMagic>();
    *magic = {};
    magic->isRoot = isRoot;
    magic->driveType = p->adapterType == ADAPTER_IDE ? "ide" : "scsi";
    magic->diskNum = i;
    magic->numDisks = n;
    magic->totalCapacity = (uint32)l.capacity;
    if (isRoot) {
      magic->u.root.cylinders = geo.cylinders;
      magic->u.root.heads = geo.heads;
      magic->u.root.sectors = geo.sectors;
    }
    auto &e = c->Add(c->Keep(DiskLibLegacyExtentName(l.fileName, i)), len, TYPE_SPARSE);
    e.u.sparse.grainSize = 128;
    e.u.sparse.slt = SLTYPE_LEGACY;
    e.u.sparse.dynamicAllocGT = l.dynamicAllocGT;
    e.u.sparse.legacyMagic = magic.get();
    c->magics.push_back(std::move(magic));
  });
  return Success();
}

DiskLibError AdapterMatches(DiskAdapterType adapterType, Bool isIde) {
  if ((adapterType == ADAPTER_IDE) != (isIde != FALSE)) {
    Log("DISKLIB-LIB   : Mismatched adapter type (%d vs %d)\n", (int)adapterType, (int)isIde);
    return Fail(DISKLIBERR_INVALIDDEVICE);
  }
  return Success();
}

DiskLibError BuildFullDevice(const DiskLibCreateParam *p, Custom *c, Outcome *o) {
  const char *device = p->u.fullDevice.deviceName;
  if (device == NULL) {
    return Invalid();
  }
  Bool isIde = FALSE;
  DiskLibError err =
      DeviceCreateHost_GetDeviceFacts(device, &o->capacity, &o->physGeo, &o->biosGeo, &isIde);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  if (o->capacity >= kDeviceMax) {
    Log("DISKLIB-LIB   : Full device disk too big (%lld, max: %lld)\n", (long long)o->capacity,
        (long long)kDeviceMax);
    return Fail(DISKLIBERR_RAWTOOBIG);
  }
  err = AdapterMatches(p->adapterType, isIde);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  c->descriptorFile = p->u.fullDevice.descriptorFile;
  auto &e = c->Add(device, o->capacity, TYPE_FLAT);
  e.u.flat.allocType = DISKLIB_ALLOC_ON_DEMAND;
  o->geometryKnown = TRUE;
  return Success();
}

// The partition table copy file of a partitioned-device disk: every table
// area of the scan (hidden partitions marked in it).
DiskLibError WritePartitionTables(const char *name, const PartitionList *scan) {
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  FileIOResult res =
      FileIO_Open(&fd, name, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE, FILEIO_OPEN_CREATE_SAFE);
  if (res != FILEIO_SUCCESS) {
    Log("DISKLIB-LIB   : Couldn't create partition table backing file.\n");
    return DiskLib_MakeErrorFromFileIO(res);
  }
  res = FileIO_Write(&fd, DynBuf_Get(&scan->PTdata), DynBuf_GetSize(&scan->PTdata), NULL);
  FileIO_Close(&fd);
  if (res != FILEIO_SUCCESS) {
    File_Unlink(name);
    Log("DISKLIB-LIB   : Failed to write partition table. (%d)\n", (int)res);
    return DiskLib_MakeErrorFromFileIO(res);
  }
  return Success();
}

// A flat extent on a file or device that exists already.
void AddExistingFlat(Custom *c, const char *file, SectorType length, SectorType backingFileOffset) {
  auto &e = c->Add(file, length, TYPE_FLAT);
  e.u.flat.allocType = DISKLIB_ALLOC_ON_DEMAND;
  e.u.flat.backingFileOffset = backingFileOffset;
}

// The extents of a partitioned-device disk, covering the device from
// sector 0 without gap: each partition on its own device (or the whole
// device at its offset) when it is accessible, else zeros (and hidden in
// the table copy); the first sectors of each partition table area (at most
// a track, and never past the next table area or partition) from the table
// copy file, also after the last partition; zeros elsewhere.
DiskLibError BuildPartitionedDevice(const DiskLibCreateParam *p, Custom *c, Outcome *o) {
  DiskLibPartitionList *pl = p->u.partitionedDevice.partitionList;
  const char *descriptor = p->u.partitionedDevice.descriptorFile;
  if (pl == NULL || pl->magic == NULL || pl->magic->partitionList == NULL ||
      pl->deviceName == NULL || descriptor == NULL) {
    return Invalid();
  }
  const PartitionCreateMagic *pcm = pl->magic;
  o->capacity = pcm->capacity;
  o->physGeo = pcm->physGeo;
  o->biosGeo = pcm->biosGeo;
  o->geometryKnown = TRUE;
  if (o->capacity >= kDeviceMax) {
    Log("DISKLIB-LIB   : Partitioned device disk too big (%lld, max: %lld)\n",
        (long long)o->capacity, (long long)kDeviceMax);
    return Fail(DISKLIBERR_RAWTOOBIG);
  }
  DiskLibError err = AdapterMatches(p->adapterType, pcm->isIde);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  SectorType track = pcm->physGeo.sectors;
  if (track == 0) {
    return Invalid();
  }
  c->descriptorFile = descriptor;
  const char *ptFile = c->Keep(DiskLibGenerateName(descriptor, DISKLIB_NAME_SINGLE,
                                                   DiskLibExtentTag(CREATETYPE_PARTITIONEDDEVICE)));

  // The table areas by their place on the device, each with the index of
  // its copy (table copy k lies 63 x k sectors into the copy file).
  std::vector<std::pair<SectorType, int>> tables;
  tables.reserve(pcm->numPartitionTables);
  for (int k = 0; k < pcm->numPartitionTables; k++) {
    tables.push_back({pcm->partTableStart[k], k});
  }
  std::stable_sort(tables.begin(), tables.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });

  size_t nextTable = 0;
  int nextPart = 0;
  SectorType offset = 0;
  while (offset < o->capacity) {
    // A table area inside a mapped partition is not mapped again.
    while (nextTable < tables.size() && tables[nextTable].first < offset) {
      nextTable++;
    }
    const DiskLibPartition *part = NULL;
    SectorType partStart = o->capacity;
    if (nextPart < pl->numPartitions) {
      part = &pl->partition[nextPart];
      if (part->start < offset || part->size == 0 || part->start + part->size > o->capacity) {
        // Overlapping or out of the device: no layout covers it.
        Log("DISKLIB-LIB   : Partition at sector %llu (%llu sectors) does not fit the layout.\n",
            (unsigned long long)part->start, (unsigned long long)part->size);
        return Fail(DISKLIBERR_INVALIDPARTITIONTABLE);
      }
      partStart = part->start;
    }
    if (part != NULL && part->start == offset) {
      if (part->accessible) {
        CString node(DiskLibUsePartitionInDescriptor()
                         ? DiskLibGetPartitionName(pl->deviceName, part)
                         : NULL);
        if (node != NULL) {
          AddExistingFlat(c, c->Keep(node.release()), part->size, 0);
        } else {
          AddExistingFlat(c, pl->deviceName, part->size, part->start);
        }
      } else {
        c->Add(kZeroExtentFileName, part->size, TYPE_ZERO);
        if (!Partition_Hide(pcm->partitionList, part->magic)) {
          Log("DISKLIB-LIB   : Couldn't hide partition\n");
          return Invalid();
        }
      }
      offset += part->size;
      nextPart++;
      continue;
    }
    // What follows the offset: the next partition, or the next table area
    // after the one that starts here (each table's sectors come from its
    // own copy, never from the copy of the table before it).
    size_t after = nextTable;
    while (after < tables.size() && tables[after].first <= offset) {
      after++;
    }
    SectorType end = partStart;
    if (after < tables.size() && tables[after].first < end) {
      end = tables[after].first;
    }
    if (nextTable < tables.size() && tables[nextTable].first == offset) {
      SectorType length = std::min(end - offset, track);
      AddExistingFlat(c, ptFile, length,
                      (SectorType)PARTITION_TABLE_SECTORS * tables[nextTable].second);
      offset += length;
      nextTable = after;
    } else {
      c->Add(kZeroExtentFileName, end - offset, TYPE_ZERO);
      offset = end;
    }
  }
  err = WritePartitionTables(ptFile, pcm->partitionList);
  if (DiskLib_IsSuccess(err)) {
    o->madeFile = ptFile;
  }
  return err;
}

// The clustered file system kinds; their extents refuse creation on this
// host.
DiskLibError BuildZorb(const DiskLibCreateParam *p, Custom *c) {
  const auto &z = p->u.zorb;
  if (DiskLib_IsLegacy(p->type)) {
    Warning("DISKLIB-LIB   :CreateZORB: creation of legacy disks not supported\n");
    return Fail(DISKLIBERR_NOTSUPPORTED);
  }
  if (z.allocateOnDemand && z.scrubbedPreallocated) {
    Warning("DISKLIB-LIB   :CreateZORB: allocate-on-demand and scrubbed-preallocated shouldn't "
            "be used simultaneously\n");
    return Invalid();
  }
  if (z.descriptorFile == NULL) {
    return Invalid();
  }
  c->descriptorFile = z.descriptorFile;
  DiskLibExtentType type;
  const char *name;
  switch (p->type) {
    case CREATETYPE_ZORB:
      type = TYPE_ZORB;
      break;
    case CREATETYPE_ZORBSPARSE:
      type = TYPE_ZORBSPARSE;
      break;
    case CREATETYPE_RDM:
    case CREATETYPE_RDMPASSTHROUGH:
      type = TYPE_ZORB_RDM;
      break;
    case CREATETYPE_ZORB_FLATDELTA:
      type = TYPE_ZORB_FLATDELTA;
      break;
    default:
      type = TYPE_ZORB_RAW;
      break;
  }
  if (type == TYPE_ZORB_RAW) {
    if (z.devicePath == NULL) {
      return Invalid();
    }
    name = c->Keep(Util_SafeStrdup(z.devicePath));
  } else {
    name = c->Keep(DiskLibZORBExtentName(p->type, z.descriptorFile));
  }
  auto &e = c->Add(name, z.capacity, type);
  e.u.zorb.allocateOnDemand = z.allocateOnDemand;
  e.u.zorb.scrubbedPreallocated = z.scrubbedPreallocated;
  e.u.zorb.cowGran = z.cowGran;
  if (type == TYPE_ZORB_RDM || type == TYPE_ZORB_RAW) {
    e.u.zorb.devicePath = z.devicePath;
  }
  return Success();
}

// The custom creation of `p` by its kind, and what the dispatcher needs of
// that kind afterwards. Nothing is made on disk, but for the partition table copy of
// a partitioned-device disk (Outcome::madeFile).
DiskLibError BuildKind(DiskLibCreateParam *p, Bool createZeroSize, Custom *c, Outcome *o) {
  switch (p->type) {
    case CREATETYPE_MONOLITHICSPARSE:
      BuildMonoSparse(p, c);
      return Success();
    case CREATETYPE_MONOLITHICFLAT:
      o->thin = p->u.monoFlat.allocType == DISKLIB_ALLOC_ON_DEMAND;
      BuildMonoFlat(p, createZeroSize, c);
      return Success();
    case CREATETYPE_LEGACYSPARSE:
      return BuildLegacySparse(p, TRUE, c);
    case CREATETYPE_2GBMAXEXTENTSPARSE:
      BuildTwoGbSparse(p, c);
      return Success();
    case CREATETYPE_2GBMAXEXTENTFLAT:
      BuildTwoGbFlat(p, createZeroSize, c);
      return Success();
    case CREATETYPE_FULLDEVICE:
      return BuildFullDevice(p, c, o);
    case CREATETYPE_PARTITIONEDDEVICE:
      return BuildPartitionedDevice(p, c, o);
    case CREATETYPE_RDM:
    case CREATETYPE_RDMPASSTHROUGH:
    case CREATETYPE_ZORB_RAW: {
      int64 size = p->u.zorb.devicePath != NULL ? File_GetSize(p->u.zorb.devicePath) : -1;
      if (size < 0) {
        return Invalid();
      }
      p->u.zorb.capacity = (SectorType)size / DISKLIB_SECTOR_SIZE;
      if (p->type == CREATETYPE_RDMPASSTHROUGH && size == 0) {
        p->u.zorb.capacity = kEmptyPassthroughSectors;
      }
    }
      [[fallthrough]];
    default:  // the other clustered kinds
      o->thin = p->type == CREATETYPE_ZORB && p->u.zorb.allocateOnDemand;
      return BuildZorb(p, c);
  }
}

// Builds the custom creation of `p` (which must name the disk) and what the
// dispatcher needs afterwards: the disk's name and capacity as the type's fields hold them
// once its kind was built (which may set the capacity).
DiskLibError Build(DiskLibCreateParam *p, Bool createZeroSize, Custom *c, Outcome *o) {
  o->descriptorName = DiskLibCreateParamName(p);
  if (o->descriptorName == NULL) {
    return Invalid();
  }
  DiskLibError err = BuildKind(p, createZeroSize, c, o);
  if (SectorType *capacity = DiskLibCreateParamCapacity(p)) {
    o->capacity = *capacity;
  }
  return err;
}

// Makes the new disk a root disk of its type with its geometry and adapter.
// The first failure is the result.
DiskLibError FinishCreation(const DiskLibCreateParam *p, const Outcome &o) {
  DiskHandle handle = NULL;
  KeySafeUserRing *ring = p->cryptoType != NULL ? p->cryptoType->userRing : NULL;
  DiskLibError err = DiskLib_Open(o.descriptorName, DISKLIB_OPEN_NO_IO, ring, &handle);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  DiskLibInfo *info = NULL;
  err = DiskLib_GetInfo(handle, &info);
  if (DiskLib_IsSuccess(err)) {
    info->createType = p->type;
    info->CID = DiskLibNewContentID();
    info->parentCID = DISKLIB_NO_PARENT_CID;
    err = DiskLib_SetInfo(handle, info);
    DiskLib_FreeInfo(info);
  }
  if (DiskLib_IsSuccess(err)) {
    err = DiskLibSetGeometry(handle, &o.physGeo, FALSE);
  }
  if (DiskLib_IsSuccess(err) && o.biosGeo.cylinders != 0) {
    err = DiskLibSetGeometry(handle, &o.biosGeo, TRUE);
  }
  if (DiskLib_IsSuccess(err)) {
    CString adapter(DiskLibAdapterType2Str(p->adapterType));
    err = DiskLib_DBSet(handle, "adapterType", adapter.get());
  }
  if (DiskLib_IsSuccess(err) && o.thin) {
    err = DiskLib_DBSet(handle, "thinProvisioned", "1");
  }
  DiskLibError closeErr = DiskLib_Close(handle);
  return DiskLib_IsSuccess(err) ? closeErr : err;
}

// Refusals that need no more than the record's header fields.
DiskLibError CheckHeader(const DiskLibCreateParam *p) {
  if (p->type <= CREATETYPE_FIRST || p->type >= CREATETYPE_LAST) {
    Log("DISKLIB-LIB   : Invalid create type (%d)\n", (int)p->type);
    return Invalid();
  }
  if (p->type == CREATETYPE_LEGACYPLAIN || p->type == CREATETYPE_LEGACYSAFERAW) {
    Log("DISKLIB-LIB   : Unsupported create type (%d)\n", (int)p->type);
    return Invalid();
  }
  if (p->adapterType <= ADAPTER_FIRST || p->adapterType >= ADAPTER_LAST) {
    Log("DISKLIB-LIB   : Invalid adapter type (%d)\n", (int)p->adapterType);
    return Invalid();
  }
  // The legacy clustered kinds have no creation path.
  if (p->type == CREATETYPE_LEGACYZORB || p->type == CREATETYPE_LEGACYZORB_SPARSE ||
      p->type == CREATETYPE_LEGACYZORB_RDM) {
    Log("DISKLIB-LIB   : Unsupported create type (%d)\n", (int)p->type);
    return Fail(DISKLIBERR_NOTSUPPORTED);
  }
  return Success();
}

// The data key set of an encrypted creation; *made tells whether one was
// made (and must be destroyed at the end).
DiskLibError PrepareEncryption(DiskLibCreateParam *p, Bool *made) {
  *made = FALSE;
  DiskLibCryptoCreateParam *crypto = p->cryptoType;
  if (crypto == NULL || !crypto->encryptData) {
    return Success();
  }
  if (crypto->cipher == NULL) {
    DiskLibError err = DiskLibDefaultCipher(&crypto->cipher);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
  }
  if (KeySafeUserRing_IsEmpty(crypto->userRing)) {
    return Fail(DISKLIBERR_NOKEY);
  }
  crypto->dataKeys = DiskLibDataKeysCreate();
  *made = TRUE;
  return Success();
}

// An encrypted disk keeps its keys in its descriptor text and reads as
// zeros until written: every extent must be a sparse extent of the current
// format or a flat file that the creation makes (and fills). Storage that
// exists already (a host device, a file made before) would read, decrypted,
// as other bytes.
DiskLibError CheckEncryptable(const DiskLibCreateParam *custom) {
  const DiskLibCryptoCreateParam *crypto = custom->cryptoType;
  if (crypto == NULL || !crypto->encryptData || custom->u.custom.extent == NULL) {
    return Success();
  }
  for (int i = 0; i < custom->u.custom.numExtents; i++) {
    const DiskLibExtentCreateParam *e = &custom->u.custom.extent[i];
    Bool fits = (e->type == TYPE_SPARSE && e->u.sparse.slt == SLTYPE_NOLEGACY) ||
                (e->type == TYPE_FLAT && e->u.flat.create) || e->type == TYPE_ZERO;
    if (!fits) {
      Log("DISKLIB-LIB   : Extent %d (%s) of this kind cannot be encrypted.\n", i,
          e->backingFile != NULL ? e->backingFile : "");
      return Fail(DISKLIBERR_NOTSUPPORTED);
    }
  }
  return Success();
}

SectorType CustomCapacity(const DiskLibCreateParam *p) {
  SectorType sum = 0;
  for (int i = 0; p->u.custom.extent != NULL && i < p->u.custom.numExtents; i++) {
    sum += p->u.custom.extent[i].length;
  }
  return sum;
}

DiskLibError CreateAndFinish(DiskLibCreateParam *p, Bool createZeroSize,
                             DiskLibProgressFunc progressFunc, void *progressData) {
  Custom c;
  Outcome o;
  DiskLibCreateParam built;
  const DiskLibCreateParam *custom = p;
  if (p->type == CREATETYPE_CUSTOM) {
    o.capacity = CustomCapacity(p);
    o.descriptorName = p->u.custom.descriptorFile;
    if (o.descriptorName == NULL && p->u.custom.extent != NULL && p->u.custom.numExtents > 0) {
      o.descriptorName = p->u.custom.extent[0].backingFile;
    }
  } else {
    DiskLibError err = Build(p, createZeroSize, &c, &o);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
    built = CustomParam(p, &c);
    custom = &built;
  }
  if (!o.geometryKnown && !Geometry_Capacity2CHS(p->adapterType, o.capacity, &o.physGeo)) {
    Log("DISKLIB-LIB   : Invalid disk size of %lld sectors specified\n", (long long)o.capacity);
    return Invalid();
  }
  DiskLibError err = CheckEncryptable(custom);
  if (DiskLib_IsSuccess(err)) {
    err = DiskLibCreateCustom(custom, progressFunc, progressData);
  }
  if (DiskLib_IsSuccess(err)) {
    err = FinishCreation(p, o);
    if (!DiskLib_IsSuccess(err)) {
      Log("DISKLIB-LIB   : Failed to finish creating '%s' (%s); removing it.\n", o.descriptorName,
          DiskLib_Err2String(err));
      DiskLinkDeleteCreation(custom);
    }
  }
  if (!DiskLib_IsSuccess(err) && !o.madeFile.empty()) {
    File_Unlink(o.madeFile.c_str());
  }
  return err;
}

}  // namespace

DiskLibError DiskLibCreateCustom(const DiskLibCreateParam *customParam,
                                 DiskLibProgressFunc progressFunc, void *progressData) {
  DiskLibError err = DISKLIB_TABLE_SLOT(diskLibChain, IsCreateParamValid)(customParam);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  if (customParam->u.custom.extent[0].type != TYPE_ZORBSPARSE) {
    err = DiskLibCheckFreeSpace(customParam);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
  }
  return DISKLIB_TABLE_SLOT(diskLibChain, Create)(customParam, progressFunc, progressData);
}

DiskLibError DiskLibCreateInt(DiskLibCreateParam *createParam, Bool createZeroSize,
                              DiskLibProgressFunc progressFunc, void *progressData) {
  if (diskLib.initCount == 0) {
    return Fail(DISKLIBERR_NOINIT);
  }
  if (createParam == NULL) {
    Log("DISKLIB-LIB   : Invalid create param\n");
    return Invalid();
  }
  DiskLibError err = CheckHeader(createParam);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  Bool madeKeys = FALSE;
  err = PrepareEncryption(createParam, &madeKeys);
  if (DiskLib_IsSuccess(err)) {
    err = CreateAndFinish(createParam, createZeroSize, progressFunc, progressData);
  }
  if (madeKeys) {
    DiskLibDataKeysDestroy(createParam->cryptoType->dataKeys);
    createParam->cryptoType->dataKeys = NULL;
  }
  return err;
}

DiskLibError DiskLib_Create(DiskLibCreateParam *createParam, DiskLibProgressFunc progressFunc,
                            void *progressData) {
  return DiskLibCreateInt(createParam, FALSE, progressFunc, progressData);
}

Bool DiskLibLegacyCapacityToHold(DiskAdapterType adapterType, SectorType capacity,
                                 SectorType *request) {
  if (adapterType != ADAPTER_IDE && adapterType != ADAPTER_BUSLOGIC) {
    return FALSE;
  }
  SectorType max = adapterType == ADAPTER_IDE ? kLegacyMaxIde : kLegacyMaxBusLogic;
  // A creation rounds its capacity down to whole cylinders, and the heads
  // and sectors of a cylinder depend on the capacity: try the source's
  // capacity, then one cylinder more, until the rounded capacity holds it.
  SectorType c = capacity;
  for (int tries = 0; tries < 4 && c <= max; tries++) {
    uint32 rounded = 0;
    DiskGeometry geo = {};
    if (Geometry_LegacyCapacity2CapCHS(adapterType, c, &rounded, &geo) && rounded != 0 &&
        rounded >= capacity) {
      *request = c;
      return TRUE;
    }
    if (geo.heads == 0 || geo.sectors == 0) {
      return FALSE;
    }
    c = ((SectorType)geo.cylinders + 1) * geo.heads * geo.sectors;
  }
  return FALSE;
}

void DiskLibDeleteCreated(const DiskLibCreateParam *createParam) {
  DiskLibCreateParam p = *createParam;
  if (p.type == CREATETYPE_CUSTOM) {
    DiskLinkDeleteCreation(&p);
    return;
  }
  Custom c;
  Outcome o;
  // A legacy set is named by the capacity it was made with, which the
  // creation already rounded: it is not rounded again.
  DiskLibError err = p.type == CREATETYPE_LEGACYSPARSE ? BuildLegacySparse(&p, FALSE, &c)
                                                       : Build(&p, FALSE, &c, &o);
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-LIB   : Cannot name the files of the disk to delete: %s.\n",
        DiskLib_Err2String(err));
    return;
  }
  DiskLibCreateParam custom = CustomParam(&p, &c);
  DiskLinkDeleteCreation(&custom);
}

/*
 * The creation of one type's files alone, without the root-disk finishing
 * of the dispatcher: child disks are linked to their parent instead.
 */
namespace {

template <typename BuildFn>
DiskLibError CreateBuilt(const DiskLibCreateParam *p, DiskLibProgressFunc progressFunc,
                         void *progressData, BuildFn build) {
  Custom c;
  DiskLibError err = build(&c);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  DiskLibCreateParam custom = CustomParam(p, &c);
  return DiskLibCreateCustom(&custom, progressFunc, progressData);
}

}  // namespace

DiskLibError DiskLibCreateMonoSparse(const DiskLibCreateParam *p, DiskLibProgressFunc progressFunc,
                                     void *progressData) {
  return CreateBuilt(p, progressFunc, progressData, [&](Custom *c) {
    BuildMonoSparse(p, c);
    return Success();
  });
}

DiskLibError DiskLibCreateLegacySparse(DiskLibCreateParam *p, DiskLibProgressFunc progressFunc,
                                       void *progressData, Bool isRoot) {
  return CreateBuilt(p, progressFunc, progressData,
                     [&](Custom *c) { return BuildLegacySparse(p, isRoot, c); });
}

DiskLibError DiskLibCreate2GBSparse(const DiskLibCreateParam *p, DiskLibProgressFunc progressFunc,
                                    void *progressData) {
  return CreateBuilt(p, progressFunc, progressData, [&](Custom *c) {
    BuildTwoGbSparse(p, c);
    return Success();
  });
}

DiskLibError DiskLibCreateZORB(const DiskLibCreateParam *p, DiskLibProgressFunc progressFunc,
                               void *progressData) {
  return CreateBuilt(p, progressFunc, progressData, [&](Custom *c) { return BuildZorb(p, c); });
}
