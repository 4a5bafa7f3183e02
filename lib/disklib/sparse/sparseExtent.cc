// Opening and closing sparse extents.

#include "sparseExtent.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cryptoSector.h"
#include "diskLibResult.h"
#include "extentFile.h"
#include "file.h"
#include "grainCompress.h"
#include "log.h"
#include "sparseCache.h"
#include "sparseChecker.h"
#include "sparseExtentIo.h"
#include "sparseMaint.h"
#include "sparseUtil.h"
#include "util.h"
#include "alignedBuf.h"
#include "extentKinds.h"

namespace {

constexpr size_t kMaxNameSize = 1024;  // names of 1024 characters or more are refused
// Limits that keep a damaged header from asking for absurd amounts of
// memory: no extent this library creates comes near them.
constexpr uint64 kMaxGrainSectors = (uint64)1 << 20;
constexpr uint32 kMaxGTEsPerGT = (uint32)1 << 24;

constexpr const char kNotAFile[] = "Neither a regular file nor a block device.";
constexpr const char kMetadataDoesNotFit[] = "Grain metadata does not fit the file.";
constexpr const char kLongerThanMapped[] = "Extent larger than its grain directory maps.";

Bool IsPowerOfTwo(uint64 v) {
  return v != 0 && (v & (v - 1)) == 0;
}

// An open that failed: what to log and return.
struct OpenFailure {
  DiskLibError err;
  const char *detail;
};

void Cancel(const SparseRequest &req) {
  DiskLinkCompletionRecordUpdate(req.run.cr, req.iov->numBytes, Fail(DISKLIBERR_CANCELLED));
}

// Ends the runs that still wait when the metadata goes: once the extent's
// own I/O is done, only grains whose fills are read from the parent chain
// (through other files) can be in flight. Those grains stay unwritten and
// their runs, and every run parked on a table or a busy range, are answered
// as cancelled. A fill read that finishes later finds its run abandoned and
// touches nothing of the extent.
void CancelWaitingRuns(GrainMetaData *md) {
  for (SparseRequest *req : md->parentFills) {
    Cancel(*req);
    req->run.extent = NULL;
  }
  md->parentFills.clear();
  while (md->busyList != NULL) {
    std::unique_ptr<BusyGrains> b(md->busyList);
    md->busyList = b->next;
    for (const SparseRequestPtr &w : b->waiters) {
      Cancel(*w);
    }
  }
  GTCache *cache = md->gtCache;
  for (uint32 gd = 0; cache != NULL && cache->notifyList != NULL && gd < cache->numEntries; gd++) {
    GTCacheNotifyItem *waiters = GTCacheTakeWaiters(cache, gd);
    while (waiters != NULL) {
      GTCacheNotifyItem *item = waiters;
      waiters = item->next;
      Cancel(*SparseTakeRequest(item->clientData));
      free(item);
    }
  }
}

void SparseExtentGrainMetaDataFree(GrainMetaData *md) {
  if (md != NULL) {
    CancelWaitingRuns(md);
    free(md->policy.dirtyGTList.dirty);
    free(md->policy.dirtyRGTList.dirty);
    GDCacheExit(md->gdCache);
    GTCacheExit(md->gtCache);
    delete md;
  }
}

// Closes the file, then frees the metadata and headers.
void SparseExtentCloseFile(SparseExtent *extent) {
  // Completions still held by the manager run when it closes the handle:
  // they may touch the grain metadata, so that goes afterwards.
  if (extent->aioHandle != NULL) {
    AIOMgr_Close(extent->aioHandle);
    extent->aioHandle = NULL;
  }
  SparseExtentGrainMetaDataFree(extent->metaData);
  extent->metaData = NULL;
  free(extent->header);
  extent->header = NULL;
  free(extent->legacyHeader);
  extent->legacyHeader = NULL;
}

void SparseExtentFree(SparseExtent *extent) {
  SparseExtentCloseFile(extent);
  CryptoSector_CipherCtxRelease(extent->cipherCtx);
  free(extent->backingFile);
  free(extent->basePath);
  DiskLibObjectFree(&extent->hdr);
}

// The name between the first and the last double quote of the line.
Bool ParseExtentName(const char *line, std::string *name) {
  const char *first = strchr(line, '"');
  const char *last = strrchr(line, '"');
  if (first == NULL || last == first) {
    return FALSE;
  }
  name->assign(first + 1, last);
  return name->size() < kMaxNameSize;
}

// Opens the file; *mgrUsed receives the name of the manager that opened it.
DiskLibError OpenHandle(const std::string &path, uint32 openFlags, AIOHandle *h,
                        const char **mgrUsed) {
  const char *simple = diskLibMiscOptions.defaultSimpleAioMgr;
  Bool remote = DiskLibIsRemoteName(path.c_str());
  const char *mgr = DiskLibExtentAioMgr(path.c_str(), openFlags);
  int access = DiskLibFlagsToAioFlags(openFlags) | FILEIO_ACCESS_READ;
  AIOMgrError aerr = AIOMgr_Open(h, path.c_str(), access, AIO_OPEN, mgr);
  if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS && strcasecmp(mgr, simple) != 0 && !remote) {
    Log("DISKLIB-SPARSE: Opening unbuffered failed; trying Simple.\n");
    mgr = simple;
    aerr = AIOMgr_Open(h, path.c_str(), access, AIO_OPEN, mgr);
  }
  *mgrUsed = mgr;
  if (AIOMgr_ErrorType(aerr) == AIOERR_SUCCESS) {
    return Success();
  }
  *h = NULL;
  return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
}

Bool HeaderGeometryIsSane(const SparseExtent *extent, uint64 fileBytes) {
  uint64 numGDEs = SparseUtil_NumGDEsFromExtent(extent);
  if (numGDEs > INT32_MAX || numGDEs * SPARSE_GTE_SIZE > fileBytes) {
    return FALSE;
  }
  if (extent->legacyHeader != NULL) {
    uint32 g = extent->legacyHeader->grainSize;
    return g != 0 && g <= kMaxGrainSectors;
  }
  const SparseExtentHeader *h = extent->header;
  return h->grainSize >= 8 && IsPowerOfTwo(h->grainSize) && h->grainSize <= kMaxGrainSectors &&
         h->numGTEsPerGT != 0 && h->numGTEsPerGT <= kMaxGTEsPerGT;
}

// Reads and judges the header (current format, else legacy).
Bool LoadHeader(SparseExtent *extent, OpenFailure *fail) {
  // A failed read leaves no header; the legacy read below meets the same
  // failure and reports it.
  (void)SparseExtentReadSparseHeader(extent->aioHandle, 0, &extent->header);
  if (extent->header != NULL) {
    SparseExtentHeader *h = extent->header;
    if (h->version > 3) {
      *fail = {Fail(DISKLIBERR_UNSUPPORTEDDISKVERSION), "Unsupported file header version."};
      return FALSE;
    }
    if (h->version == 3 && (h->flags & ~SPARSE_FLAG_COMPRESSED & SPARSE_FLAGS_INCOMPAT_MASK)) {
      *fail = {Fail(DISKLIBERR_UNSUPPORTEDFEATURE), "Unsupported incompatible flags."};
      return FALSE;
    }
    if (h->version < 3 && (h->flags & SPARSE_FLAGS_INCOMPAT_MASK)) {
      Warning("DISKLIB-SPARSE: Dropping incompatible flags from disk whose version pre-dates "
              "incompatible flags.\n");
      h->flags &= ~SPARSE_FLAGS_INCOMPAT_MASK;
    }
    return TRUE;
  }
  Bool isLegacy = FALSE;
  DiskLibError err =
      SparseExtentLegacyHeaderReadFromHandle(extent->aioHandle, &extent->legacyHeader, &isLegacy);
  if (!isLegacy) {
    // An I/O manager's error comes back as the error it names (a system
    // error such as a timeout, a file error): each is the read's failure,
    // not a verdict on the file.
    DiskLibErrorType kind = DISKLIB_ERROR_TYPE(err);
    *fail = {kind == DISKLIBERR_IOMGR || kind == DISKLIBERR_SYSTEM || kind == DISKLIBERR_FILEIO
                 ? err
                 : Fail(DISKLIBERR_INVALIDDISK),
             "Failed to load header."};
    return FALSE;
  }
  return TRUE;
}

uint64 ExtentOverhead(const SparseExtent *extent) {
  if (extent->header != NULL) {
    return extent->header->overHead;
  }
  uint64 entries = extent->legacyHeader->numRootEntries;
  uint64 gtSectors = SparseUtil_GTSizeInSectors(LEGACY_GTES_PER_GT);
  return LEGACY_HEADER_SECTORS +
         SparseUtil_NumGTEs(entries * SPARSE_GTE_SIZE, DISKLIB_SECTOR_SIZE) + entries * gtSectors;
}

Bool IsWritable(const SparseExtent *extent) {
  return (extent->openFlags & DISKLIB_OPEN_READ_ONLY) == 0;
}

void WriteHeaderOrWarn(SparseExtent *extent) {
  if (!DiskLib_IsSuccess(SparseUtil_WriteHeader(extent))) {
    Warning("DISKLIB-SPARSE: Failed to write header to update consistency info\n");
  }
}

// The consistency check; a writable open of a damaged legacy file marks it
// inconsistent.
Bool CheckAndMark(SparseExtent *extent, OpenFailure *fail) {
  Bool legacy = extent->legacyHeader != NULL;
  Bool problems = FALSE;
  if (IsWritable(extent) || diskLibMiscOptions.sparseOpenForceCheck || legacy ||
      extent->header->uncleanShutdown) {
    DiskLibConsistencyError cErr = {};
    void *results = NULL;
    DiskLibError err = SparseExtentCheck(&extent->hdr, &cErr, &results);
    if (!DiskLib_IsSuccess(err)) {
      *fail = {err, "Failed trying to check disk for errors."};
      return FALSE;
    }
    problems = results != NULL;
    SparseExtentCheckResultsFree(results);
  }
  OpenFailure needsRepair = {Fail(DISKLIBERR_NEEDSREPAIR), "Disk needs repair."};
  if (!IsWritable(extent)) {
    if (problems) {
      *fail = needsRepair;
    }
    return !problems;
  }
  if (legacy) {
    LegacySparseHeader *lh = extent->legacyHeader;
    if (problems) {
      lh->flags |= LEGACY_FLAG_INCONSISTENT;
      lh->savedGeneration = lh->generation + 1;
      WriteHeaderOrWarn(extent);
      *fail = needsRepair;
      return FALSE;
    }
    return TRUE;
  }
  if (problems) {
    *fail = needsRepair;
    return FALSE;
  }
  return TRUE;
}

// The marks of a writable open of a consistent extent, once everything
// about the file has been checked.
// Nothing may be written before the unclean mark is (write order 5,
// sparseFlush.cc): an open that cannot write it fails.
Bool MarkOpen(SparseExtent *extent, OpenFailure *fail) {
  if (!IsWritable(extent)) {
    return TRUE;
  }
  LegacySparseHeader *lh = extent->legacyHeader;
  if (lh == NULL) {
    DiskLibError err = SparseExtentMarkUnclean(extent);
    if (!DiskLib_IsSuccess(err)) {
      *fail = {err, "Failed to mark disk as unclean."};
      return FALSE;
    }
  } else if ((lh->flags & LEGACY_FLAG_INCONSISTENT) || lh->savedGeneration != lh->generation) {
    lh->flags &= ~LEGACY_FLAG_INCONSISTENT;
    lh->savedGeneration = lh->generation;
    WriteHeaderOrWarn(extent);
  }
  return TRUE;
}

void InitDirtyList(DirtyGTList *list, uint32 numEntries) {
  list->numDirtyGTs = 0;
  list->minIndex = numEntries - 1;
  list->dirty = static_cast<uint8 *>(Util_SafeCalloc(numEntries + 1, 1));
}

// Whether the redundant directory and tables are (or are about to be, by
// the redundancy toggle of a writable open) in use.
Bool RedundantInUse(const SparseExtent *extent) {
  const SparseExtentHeader *h = extent->header;
  if (h == NULL) {
    return FALSE;
  }
  if (h->flags & SPARSE_FLAG_REDUNDANT) {
    return TRUE;
  }
  return IsWritable(extent) && !(extent->openFlags & DISKLIB_OPEN_NO_IO) &&
         diskLibMiscOptions.redundantGrainMetadata;
}

// Reads the directory, checks that every table lies inside the file apart
// from all other metadata, and sets up the caches. Writes nothing.
Bool LoadGrainMetaData(SparseExtent *extent, uint64 fileSize, OpenFailure *fail) {
  auto *md = new GrainMetaData{};
  extent->metaData = md;
  DiskLibError err = GDCacheInit(extent);
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-SPARSE: \"%s\" : Grain MD init failed : %s\n", extent->backingFile,
        "Failed to initialize GD cache.");
    *fail = {err, "Failed to init meta data cache."};
    return FALSE;
  }
  err = SparseUtil_CheckMetadataLayout(extent, fileSize, md->gdCache->gd, RedundantInUse(extent),
                                       &md->metadataRanges);
  if (!DiskLib_IsSuccess(err)) {
    *fail = {err, kMetadataDoesNotFit};
    return FALSE;
  }
  md->fileEndAtOpen = fileSize / DISKLIB_SECTOR_SIZE;
  md->gtSize = md->numGTEsPerGT * SPARSE_GTE_SIZE;
  GTCacheInit(md);
  uint32 numGDEs = (uint32)md->gdCache->numGDEs;
  GTPolicy *policy = &md->policy;
  InitDirtyList(&policy->dirtyGTList, numGDEs);
  InitDirtyList(&policy->dirtyRGTList, numGDEs);
  policy->gtWritePolicy = diskLibMiscOptions.gtWritePolicy;
  policy->rgtWritePolicy = diskLibMiscOptions.rgtWritePolicy;
  policy->maxGTChanges = (uint32)diskLibMiscOptions.maxChangesBeforeFlush;
  policy->lastGTTouched = -1;
  policy->numEntries = numGDEs;
  return TRUE;
}

// A writable current-format extent keeps its redundant metadata as option
// redundantGrainMetadata says.
Bool MatchRedundancy(SparseExtent *extent, OpenFailure *fail) {
  if (!IsWritable(extent) || extent->header == NULL) {
    return TRUE;
  }
  Bool want = diskLibMiscOptions.redundantGrainMetadata;
  Bool have = (extent->header->flags & SPARSE_FLAG_REDUNDANT) != 0;
  if (want == have) {
    return TRUE;
  }
  DiskLibError err = SparseExtentToggleRedundantGrainMetaData(extent, want);
  if (DiskLib_IsSuccess(err)) {
    return TRUE;
  }
  Log("DISKLIB-SPARSE: \"%s\" : Grain MD init failed : %s\n", extent->backingFile, "");
  *fail = {err, "Failed to init meta data cache."};
  return FALSE;
}

// The sectors the directory and tables of the extent map.
SectorType MappedSectors(const SparseExtent *extent) {
  uint64 grainSize =
      extent->header != NULL ? extent->header->grainSize : extent->legacyHeader->grainSize;
  uint64 mapped;
  if (__builtin_mul_overflow(SparseUtil_NumGDEsFromExtent(extent),
                             (uint64)SparseUtil_GTEsPerGTFromExtent(extent), &mapped) ||
      __builtin_mul_overflow(mapped, grainSize, &mapped)) {
    return UINT64_MAX;
  }
  return mapped;
}

// Whether the extent can serve `length` sectors: no more than its capacity
// and than its directory maps. A legacy header's own capacity (which the
// legacy descriptor takes as the extent's length) must be mapped as well.
Bool LengthFits(const SparseExtent *extent, SectorType length) {
  SectorType capacity = SparseExtentGetExtentCapacity(extent);
  SectorType mapped = MappedSectors(extent);
  return length <= capacity && length <= mapped &&
         (extent->legacyHeader == NULL || capacity <= mapped);
}

Bool SetUpCompression(SparseExtent *extent, OpenFailure *fail) {
  const SparseExtentHeader *h = extent->header;
  if (h == NULL || !(h->flags & SPARSE_FLAG_COMPRESSED) || h->compressAlgorithm == 0) {
    return TRUE;
  }
  extent->compressor = DiskLibGetCompressor(h->compressAlgorithm);
  if (extent->compressor == NULL) {
    Log("DISKLIB-SPARSE: \"%s\" : unknown compression algorithm %d.\n", extent->backingFile,
        (int)h->compressAlgorithm);
    *fail = {Fail(DISKLIBERR_CMPUNSUP), "Unknown compression algorithm."};
    return FALSE;
  }
  return TRUE;
}

// Steps of an open once the extent object exists. Everything about the
// file is checked before anything is written to it.
Bool OpenSteps(SparseExtent *extent, SectorType length, OpenFailure *fail) {
  if (!LoadHeader(extent, fail)) {
    return FALSE;
  }
  uint64 size = 0;
  AIOMgrError aerr = AIOMgr_GetSize(extent->aioHandle, &size);
  if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS) {
    *fail = {DiskLib_MakeError(DISKLIBERR_IOMGR, aerr), "Failed to determine file size."};
    return FALSE;
  }
  extent->lastSector = size / DISKLIB_SECTOR_SIZE;
  if (!HeaderGeometryIsSane(extent, size)) {
    *fail = {Fail(DISKLIBERR_INVALIDDISK), "Invalid grain geometry in header."};
    return FALSE;
  }
  DiskLibError err =
      SparseUtil_CheckMetadataLayout(extent, size, NULL, RedundantInUse(extent), NULL);
  if (!DiskLib_IsSuccess(err)) {
    *fail = {err, kMetadataDoesNotFit};
    return FALSE;
  }
  if (!LengthFits(extent, length)) {
    *fail = {Fail(DISKLIBERR_INVALIDDISK), kLongerThanMapped};
    return FALSE;
  }
  if (!SetUpCompression(extent, fail)) {
    return FALSE;
  }
  if (extent->openFlags & DISKLIB_OPEN_NO_IO) {
    return TRUE;
  }
  if (diskLibMiscOptions.sparseMaxFileSizeCheck) {
    uint64 need =
        IsWritable(extent)
            ? (SparseExtentGetExtentCapacity(extent) + ExtentOverhead(extent)) * DISKLIB_SECTOR_SIZE
            : size;
    if (!AIOMgr_SupportsFileSize(extent->aioHandle, need)) {
      *fail = {DiskLib_MakeErrorFromFileIO(FILEIO_WRITE_ERROR_FBIG),
               "Underlying file system does not support files that large."};
      return FALSE;
    }
  }
  // The consistency check reads the file as it lies (the tables from their
  // layout places): it runs first, so that a damaged file asks for a repair.
  if (!CheckAndMark(extent, fail)) {
    return FALSE;
  }
  // A writer stopped with grains reserved ahead: they stay reserved for
  // this open's new grains (write order 7, sparseFlush.cc).
  if (extent->reservedTailFound > 0) {
    extent->reservedEnd = extent->lastSector;
    extent->lastSector -= extent->reservedTailFound;
  }
  if (!LoadGrainMetaData(extent, size, fail) || !MarkOpen(extent, fail) ||
      !MatchRedundancy(extent, fail)) {
    return FALSE;
  }
  // A crash in the middle of an append leaves part of a grain at the end
  // of the file, which no entry points at (write orders 1 and 4, sparseFlush.cc):
  // new grains start at the next grain boundary.
  if (extent->header != NULL && extent->compressor == NULL) {
    uint64 g = extent->metaData->grainSize;
    extent->lastSector = (extent->lastSector + g - 1) / g * g;
  }
  return TRUE;
}

// Reads `size` bytes at `byteOffset` and decodes them into a new record
// (free with free()), or leaves *out NULL and returns the read's or the
// decoder's error.
template <typename Header>
DiskLibError ReadHeaderRecord(AIOHandle h, uint64 byteOffset, size_t size,
                              DiskLibError (*decode)(const uint8 *, size_t, Header *),
                              Header **out) {
  *out = NULL;
  DiskLibAlignedBlock block(size);
  DiskLibError err = SparseUtil_RWBlock(h, size, FALSE, block.get(), byteOffset);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  auto *hdr = static_cast<Header *>(Util_SafeCalloc(1, sizeof(Header)));
  err = decode(block.get(), size, hdr);
  if (!DiskLib_IsSuccess(err)) {
    free(hdr);
    return err;
  }
  *out = hdr;
  return err;
}

}  // namespace

DiskLibError SparseExtentCheckLength(DiskLibObject *obj, SectorType length) {
  SparseExtent *extent = SparseExtentFromObject(obj);
  if (LengthFits(extent, length)) {
    return Success();
  }
  DiskLibError err = Fail(DISKLIBERR_INVALIDDISK);
  Log("DISKLIB-SPARSE: \"%s\" : failed to %s (%d): %s\n", extent->backingFile, "open", (int)err,
      kLongerThanMapped);
  return err;
}

SectorType SparseExtentGetExtentCapacity(const SparseExtent *extent) {
  return extent->header != NULL ? extent->header->capacity
                                : LegacyHeader_Capacity(extent->legacyHeader, extent->offset);
}

DiskLibError SparseExtentReadSparseHeader(AIOHandle h, uint64 byteOffset,
                                          SparseExtentHeader **header) {
  return ReadHeaderRecord(h, byteOffset, kSparseHeaderSize, SparseHeader_Decode, header);
}

DiskLibError SparseExtentLegacyHeaderReadFromHandle(AIOHandle h, LegacySparseHeader **header,
                                                    Bool *isLegacy) {
  *header = NULL;
  *isLegacy = FALSE;
  uint64 size = 0;
  AIOMgrError aerr = AIOMgr_GetSize(h, &size);
  if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS) {
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  if (size < kLegacyHeaderSize) {
    return Success();
  }
  DiskLibError err = ReadHeaderRecord(h, 0, kLegacyHeaderSize, LegacyHeader_Decode, header);
  *isLegacy = *header != NULL;
  return err;
}

Bool SparseExtentIsSparseExtent(AIOHandle h, uint64 sector, uint64 *descriptorBegin,
                                uint64 *descriptorLength, uint64 *capacity) {
  SparseExtentHeader *hdr = NULL;
  if (!DiskLib_IsSuccess(SparseExtentReadSparseHeader(h, sector * DISKLIB_SECTOR_SIZE, &hdr))) {
    return FALSE;
  }
  if (descriptorBegin != NULL) {
    *descriptorBegin = hdr->descriptorOffset * DISKLIB_SECTOR_SIZE;
  }
  if (descriptorLength != NULL) {
    *descriptorLength = hdr->descriptorSize * DISKLIB_SECTOR_SIZE;
  }
  if (capacity != NULL) {
    *capacity = hdr->capacity;
  }
  free(hdr);
  return TRUE;
}

Bool SparseExtentIsLegacyExtent(AIOHandle h, uint32 *diskNum, uint32 *numDisks) {
  LegacySparseHeader *hdr = NULL;
  Bool isLegacy = FALSE;
  (void)SparseExtentLegacyHeaderReadFromHandle(h, &hdr, &isLegacy);
  if (isLegacy) {
    if (diskNum != NULL) {
      *diskNum = hdr->diskNum;
    }
    if (numDisks != NULL) {
      *numDisks = hdr->numDisks;
    }
  }
  free(hdr);
  return isLegacy;
}

DiskLibError SparseExtentOpen(uint32 openFlags, DiskLibPermission perm, const char *extentLine,
                              const char *directory, size_t clientDataSize, uint64 startSector,
                              uint64 length, CryptoSectorCipherCtx *cipherCtx,
                              DiskLibObject **extentOut) {
  (void)perm;
  std::string name;
  extentLine = extentLine == NULL ? "" : extentLine;  // a line that ends after its kind
  if (!ParseExtentName(extentLine, &name)) {
    DiskLibError err = Fail(DISKLIBERR_INVAL);
    Log("DISKLIB-SPARSE: \"%s\" : failed to %s (%d): %s\n", extentLine, "parse", (int)err,
        "Failed to parse backing file name.");
    return err;
  }
  std::string path = DiskLibExtentPath(directory, name);
  if (!DiskLibIsUsableExtentFile(path.c_str())) {
    DiskLibError err = Fail(DISKLIBERR_INVALIDDISK);
    Log("DISKLIB-SPARSE: \"%s\" : failed to %s (%d): %s\n", path.c_str(), "open", (int)err,
        kNotAFile);
    return err;
  }
  AIOHandle h = NULL;
  const char *mgr = NULL;
  DiskLibError err = OpenHandle(path, openFlags, &h, &mgr);
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-SPARSE: \"%s\" : failed to %s (%d): %s\n", path.c_str(), "open", (int)err,
        "AIOMgr_Open failed");
    DiskLibSetLastBrokenFile(path.c_str());
    return err;
  }

  auto *extent = reinterpret_cast<SparseExtent *>(DiskLibObjectAlloc(
      DISKLIB_OBJECT_EXTENT, sizeof(SparseExtent), clientDataSize, &sparseExtentInterface));
  extent->aioHandle = h;
  extent->backingFile = Util_SafeStrdup(path.c_str());
  extent->basePath = Util_SafeStrdup(directory != NULL ? directory : "");
  extent->unbuffered = strcasecmp(mgr, diskLibMiscOptions.defaultUnbufAioMgr) == 0;
  extent->openFlags = openFlags;
  extent->offset = startSector;
  extent->cipherCtx = CryptoSector_CipherCtxGrab(cipherCtx);

  OpenFailure fail = {};
  if (!OpenSteps(extent, length, &fail)) {
    Log("DISKLIB-SPARSE: \"%s\" : failed to %s (%d): %s\n", path.c_str(), "open", (int)fail.err,
        fail.detail);
    SparseExtentFree(extent);
    return fail.err;
  }
  *extentOut = &extent->hdr;
  return Success();
}

DiskLibError SparseExtentToggleRedundantGrainMetaData(SparseExtent *extent, Bool enable) {
  GrainMetaData *md = extent->metaData;
  uint64 gtSectors = SparseUtil_GTSizeInSectors(md->numGTEsPerGT);
  DiskLibAlignedBlock table(md->gtSize);
  for (int32 i = 0; i < md->gdCache->numGDEs; i++) {
    uint32 gde = GDCacheGetGDE(md->gdCache, (uint32)i);
    if (gde == 0) {
      continue;  // no table yet, nothing to mirror
    }
    uint64 rgde = GDCacheGetRGDE(extent, (uint32)i);
    // A table outside the file belongs to a damaged directory: never write
    // a copy over whatever lies at such a place.
    if (gde + gtSectors > extent->lastSector || rgde == 0 ||
        rgde + gtSectors > extent->lastSector) {
      return Fail(DISKLIBERR_INVALIDDISK);
    }
    memset(table.get(), 0, md->gtSize);
    DiskLibError err;
    if (enable) {
      err = SparseUtil_RWGT(extent, FALSE, gde, 1, reinterpret_cast<uint32 *>(table.get()));
      if (!DiskLib_IsSuccess(err)) {
        Log("DISKLIB-SPARSE: \"%s\" : toggle grain MD failed to read GT #%d (%d)\n",
            extent->backingFile, (int)gde, (int)err);
        return err;
      }
    }
    err = SparseUtil_RWGT(extent, TRUE, rgde, 1, reinterpret_cast<uint32 *>(table.get()));
    if (!DiskLib_IsSuccess(err)) {
      Log("DISKLIB-SPARSE: \"%s\" : toggle grain MD failed to write RGT #%d (%d)\n",
          extent->backingFile, (int)rgde, (int)err);
      return err;
    }
  }
  if (enable) {
    extent->header->flags |= SPARSE_FLAG_REDUNDANT;
  } else {
    extent->header->flags &= ~SPARSE_FLAG_REDUNDANT;
  }
  DiskLibError err = SparseUtil_WriteHeader(extent);
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-SPARSE: \"%s\" : ToggleRedundant failed to write header\n", extent->backingFile);
  }
  return err;
}

DiskLibError SparseExtentClose(DiskLibObject *obj) {
  SparseExtent *extent = SparseExtentFromObject(obj);
  DiskLibError result = SparseExtentMarkClean(extent);
  SparseExtentFree(extent);
  return result;
}

void SparseExtentTakeOver(SparseExtent *into, SparseExtent *from) {
  VERIFY(into->offset == from->offset);
  SparseExtentCloseFile(into);
  into->aioHandle = from->aioHandle;
  into->lastSector = from->lastSector;
  into->reservedEnd = from->reservedEnd;
  into->staleEnd = from->staleEnd;
  into->openFlags = from->openFlags;
  into->unbuffered = from->unbuffered;
  into->metaData = from->metaData;
  into->header = from->header;
  into->legacyHeader = from->legacyHeader;
  into->compressor = from->compressor;
  into->unsyncedWrites = 0;
  from->aioHandle = NULL;
  from->metaData = NULL;
  from->header = NULL;
  from->legacyHeader = NULL;
  SparseExtentFree(from);
}

void SparseExtentRetire(SparseExtent *extent) {
  if (extent->aioHandle != NULL) {
    while (AIOMgr_Wait(extent->aioHandle, NULL, NULL)) {
    }
  }
  SparseExtentGrainMetaDataFree(extent->metaData);
  extent->metaData = NULL;
  extent->openFlags |= DISKLIB_OPEN_NO_IO | DISKLIB_OPEN_READ_ONLY;
}

DiskLibError SparseExtentCheck(DiskLibObject *obj, DiskLibConsistencyError *consistency,
                               void **priv) {
  SparseExtent *extent = SparseExtentFromObject(obj);
  auto *results = static_cast<SparseCheckResults *>(Util_SafeCalloc(1, sizeof(SparseCheckResults)));
  results->legacy = extent->legacyHeader != NULL;
  DiskLibError err = results->legacy
                         ? LegacyChecker_Check(extent, consistency, &results->checkerPrivate)
                         : SparseChecker_Check(extent, consistency, &results->checkerPrivate);
  if (DiskLib_IsSuccess(err) && results->checkerPrivate != NULL) {
    *priv = results;
  } else {
    SparseExtentCheckResultsFree(results);
    *priv = NULL;
  }
  return err;
}

DiskLibError SparseExtentRepair(DiskLibObject *obj, void *priv) {
  SparseExtent *extent = SparseExtentFromObject(obj);
  auto *results = static_cast<SparseCheckResults *>(priv);
  return extent->legacyHeader != NULL ? LegacyChecker_Repair(extent, results->checkerPrivate)
                                      : SparseChecker_Repair(extent, results->checkerPrivate);
}

void SparseExtentCheckResultsFree(void *priv) {
  auto *results = static_cast<SparseCheckResults *>(priv);
  if (results == NULL) {
    return;
  }
  if (results->legacy) {
    LegacyChecker_CheckResultsFree(results->checkerPrivate);
  } else {
    SparseChecker_CheckResultsFree(results->checkerPrivate);
  }
  free(results);
}

// A sparse extent owns its whole file: grains, tables and header lie
// anywhere in it.
static Bool SparseExtentGetFileSpan(DiskLibObject *obj, const char **fileName, uint64 *firstByte,
                                    uint64 *numBytes) {
  const SparseExtent *extent = SparseExtentFromObject(obj);
  if (extent->backingFile == NULL) {
    return FALSE;
  }
  *fileName = extent->backingFile;
  *firstByte = 0;
  *numBytes = UINT64_MAX;
  return TRUE;
}

const ExtentInterface sparseExtentInterface = {
    .name = "sparse",
    .Open = SparseExtentOpen,
    .Close = SparseExtentClose,
    .RWv = SparseExtentRWv,
    .DoRWv = SparseExtentDoRWv,
    .IsCreateParamValid = SparseExtentIsCreateParamValid,
    .CreateSpaceRequired = SparseExtentCreateSpaceRequired,
    .Create = SparseExtentCreate,
    .WriteDescriptorLine = SparseExtentWriteDescriptorLine,
    .GetExtentLine = SparseExtentGetExtentLine,
    .EmbeddedDescriptorOffset = SparseExtentEmbeddedDescriptorOffset,
    .GetInfo = SparseExtentGetInfo,
    .SetInfo = SparseExtentSetInfo,
    .GetFragmentation = SparseExtentGetFragmentation,
    .Defragment = SparseExtentDefragment,
    .Shrink = SparseExtentShrink,
    .GetWorkNeeded = SparseExtentGetWorkNeeded,
    .Check = SparseExtentCheck,
    .Repair = SparseExtentRepair,
    .CheckResultsFree = SparseExtentCheckResultsFree,
    .GetLegacyInfo = SparseExtentGetLegacyInfo,
    .SetLegacyInfo = SparseExtentSetLegacyInfo,
    .Wait = SparseExtentWait,
    .SetPerformanceHint = SparseSetPerformanceHint,
    .Periodic = SparsePeriodic,
    .InvalidateSectorChunks = SparseExtentInvalidateSectorChunks,
    .GetAllocatedSectorChunks = SparseExtentGetAllocatedSectorChunks,
    .GetFileSpan = SparseExtentGetFileSpan,
};

void SparseExtentRegister(void) {
  DiskLibRegisterExtentKind({.type = TYPE_SPARSE, .table = &sparseExtentInterface});
}
