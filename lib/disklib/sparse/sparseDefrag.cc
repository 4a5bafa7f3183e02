// Defragment and shrink of sparse extents through a copy: the extent is
// read grain by grain in logical order and written into a new temporary
// extent, which then takes the old file's place (a shrink leaves the grains
// of zeros out); and the dispatch of shrink modes.
//
// The old file stays untouched until the copy is complete and synced; the
// copy then replaces it with one rename, so that at every moment the old
// name holds either the old extent or the whole new one.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "alignedBuf.h"
#include "descriptor.h"
#include "diskLibResult.h"
#include "file.h"
#include "log.h"
#include "sparseCache.h"
#include "sparseExtentIo.h"
#include "sparseMaint.h"
#include "sparseUtil.h"
#include "util.h"

namespace {

constexpr uint64 kZeroPieceBytes = 0xA0000;

// The handler of the copy, in place of the link's ProcessRWv.
struct ProcessChunkDefrag {
  ProcessChunkSpecial hdr;  // first: the handler is given its address
  ProgressRecord *progressRecord;
  SparseExtent *newExtent;
  SparseExtent *oldExtent;
};
// A shrink's handler record: the same fields, hdr.type PROCESS_SHRINK.
using ProcessChunkShrink = ProcessChunkDefrag;

struct SparseDefragmentParams {
  SparseExtent *oldExtent = NULL;
  SparseExtent *newExtent = NULL;
  CompletionRecord *completionRecord = NULL;  // the caller's
  CompletionRecord cr = {};                   // counts the whole walk
  ProcessChunkDefrag processSpecial = {};
  Bool done = FALSE;  // the walk has been counted down
  DiskLibError result = Success();
  std::string tmpName;     // the copy's file
  std::string besideName;  // the copy's name next to the old file
  LegacyCreateMagic legacyMagic = {};
  std::string driveType;
};

// One chunk read from the old extent and written into the new one.
struct SparseDefragmentReadParams {
  uint8 *buffer;  // the chunk's data; NULL for a chunk of zeros
  uint64 startSector;
  uint64 numSectors;
  CompletionRecord *defragCompletionRecord;  // the walk's
  ProcessChunkDefrag *processSpecial;
  CompletionRecord cr;       // the read; callback SparseExtentDefragmentReadDone
  CompletionRecord writeCr;  // the writes of the chunk's pieces
};

// One piece written into the new extent.
struct SparseDefragmentWriteParams {
  uint64 numBytes;
  CompletionRecord *defragCompletionRecord;  // the chunk's
  CompletionRecord cr;                       // callback SparseExtentDefragmentWriteDone
  ProgressRecord *progressRecord;
};

void InitRecord(CompletionRecord *cr, uint64 bytes, DiskLibCompletionCB cb, void *data) {
  *cr = {};
  cr->numBytes = bytes;
  cr->currentError = Success();
  cr->cb = cb;
  cr->cbData = data;
}

// The vector of a chunk to write: `entries` over `bytes` from `start`.
VMIOVec *WriteVector(uint64 start, uint64 numSectors, uint32 numEntries) {
  VMIOVec *v = IOV_Allocate(numEntries);
  v->read = FALSE;
  v->startSector = start;
  v->numSectors = numSectors;
  v->numBytes = numSectors * DISKLIB_SECTOR_SIZE;
  return v;
}

void SparseExtentDefragmentChunkDone(void *data, DiskLibError err) {
  auto *p = static_cast<SparseDefragmentReadParams *>(data);
  DiskLinkCompletionRecordUpdate(p->defragCompletionRecord, p->numSectors * DISKLIB_SECTOR_SIZE,
                                 err);
  free(p->buffer);
  delete p;
}

// Hands the chunk's data to the new extent's first pass, which brings each
// piece back to the handler as a write.
void WriteChunk(SparseDefragmentReadParams *p, VMIOVec *v) {
  InitRecord(&p->writeCr, v->numBytes, SparseExtentDefragmentChunkDone, p);
  SparseExtent *newExtent = p->processSpecial->newExtent;
  (void)SparseExtentRWvInt(newExtent, NULL, NULL, v, &p->writeCr, NULL, &p->processSpecial->hdr,
                           FALSE);
}

void SparseExtentDefragmentReadDone(void *data, DiskLibError err) {
  auto *p = static_cast<SparseDefragmentReadParams *>(data);
  if (!DiskLib_IsSuccess(err)) {
    SparseExtentDefragmentChunkDone(p, err);
    return;
  }
  VMIOVec *v = WriteVector(p->startSector, p->numSectors, 1);
  v->entries[0] = {p->buffer, p->numSectors * DISKLIB_SECTOR_SIZE};
  WriteChunk(p, v);
}

void SparseExtentDefragmentWriteDone(void *data, DiskLibError err) {
  auto *w = static_cast<SparseDefragmentWriteParams *>(data);
  DiskLibProgressRecordUpdate(w->progressRecord, w->numBytes);
  if (w->progressRecord != NULL && w->progressRecord->cancel) {
    err = Fail(DISKLIBERR_CANCELLED);
  }
  DiskLinkCompletionRecordUpdate(w->defragCompletionRecord, w->numBytes, err);
  delete w;
}

Bool IsAllZero(const VMIOVec *v) {
  for (uint32 i = 0; i < v->numEntries; i++) {
    if (v->entries[i].iov_base != diskLibZeroBufferPtr) {
      return IOV_IsZero(v);
    }
  }
  return TRUE;
}

// A piece of zeros that a shrink leaves out of the copy. With MAGIC_GTE the
// copy records its grains as zero grains (a child's parent must not show
// through them); that needs the piece's table, which every table of a new
// extent has. FALSE: the piece must be written.
Bool LeaveOut(SparseExtent *newExtent, const VMIOVec *piece) {
  GrainMetaData *md = newExtent->metaData;
  uint64 g = md->grainSize;
  uint64 s = piece->startSector;
  uint32 gd = (uint32)SparseUtil_GetGDIndex(s, md);
  if (!(newExtent->header != NULL && (newExtent->header->flags & MAGIC_GTE))) {
    return TRUE;
  }
  if (!GDCacheGTExists(md->gdCache, gd) || !GTCacheGTIsCached(md->gtCache, gd) || s % g != 0 ||
      piece->numSectors % g != 0 || SparseUtil_GetGDIndex(s + piece->numSectors - 1, md) != gd) {
    return FALSE;
  }
  for (uint64 k = 0; k < piece->numSectors / g; k++) {
    GTCacheSetGTE(md->gtCache, gd, (uint32)SparseUtil_GetGTIndex(s + k * g, md), SPARSE_GTE_ZERO);
  }
  SparseExtentWriteGT(newExtent, NULL, gd);
  return TRUE;
}

DiskLibError ProcessWrite(VMIOVec *piece, CompletionRecord *cr, ProcessChunkDefrag *special) {
  SparseExtent *newExtent = special->newExtent;
  if (special->hdr.type == PROCESS_SHRINK && IsAllZero(piece) && LeaveOut(newExtent, piece)) {
    DiskLibProgressRecordUpdate(special->progressRecord, piece->numBytes);
    DiskLinkCompletionRecordUpdate(cr, piece->numBytes, Success());
    IOV_Free(piece);
    return Async();
  }
  auto *w = new SparseDefragmentWriteParams{piece->numBytes, cr, {}, special->progressRecord};
  InitRecord(&w->cr, piece->numBytes, SparseExtentDefragmentWriteDone, w);
  // Grains are allocated in the copy in the order of the walk: logical order.
  (void)SparseExtentDoRWv(&newExtent->hdr, NO_PARENT_CHAIN, piece, &w->cr);
  IOV_Free(piece);
  return Async();
}

DiskLibError SparseExtentProcessDefragChunk(VMIOVec *chunk, SparseExtent *extent,
                                            CompletionRecord *cr, DiskLibDataContent content,
                                            ProcessChunkSpecial *hdr) {
  auto *special = reinterpret_cast<ProcessChunkDefrag *>(hdr);
  if (!DiskLib_IsSuccess(cr->currentError)) {
    DiskLinkCompletionRecordUpdate(cr, chunk->numBytes, cr->currentError);
    IOV_Free(chunk);
    return Async();
  }
  if (!chunk->read) {
    return ProcessWrite(chunk, cr, special);
  }
  uint64 bytes = chunk->numBytes;
  auto *p = new SparseDefragmentReadParams{
      NULL, chunk->startSector, chunk->numSectors, cr, special, {}, {}};
  switch (content) {
    case CONTENT_HERE: {
      p->buffer = static_cast<uint8 *>(DISKLIB_ALIGNED_CALLOC(bytes));
      VMIOVec *v = IOV_Allocate(1);
      v->read = TRUE;
      v->startSector = chunk->startSector;
      v->numSectors = chunk->numSectors;
      v->numBytes = bytes;
      v->entries[0] = {p->buffer, bytes};
      InitRecord(&p->cr, bytes, SparseExtentDefragmentReadDone, p);
      (void)SparseExtentDoRWv(&extent->hdr, NO_PARENT_CHAIN, v, &p->cr);
      IOV_Free(v);
      break;
    }
    case CONTENT_ZEROS: {
      uint32 pieces = (uint32)((bytes + kZeroPieceBytes - 1) / kZeroPieceBytes);
      VMIOVec *v = WriteVector(chunk->startSector, chunk->numSectors, pieces);
      uint64 first = bytes % kZeroPieceBytes != 0 ? bytes % kZeroPieceBytes : kZeroPieceBytes;
      for (uint32 i = 0; i < pieces; i++) {
        v->entries[i] = {diskLibZeroBufferPtr, i == 0 ? first : kZeroPieceBytes};
      }
      WriteChunk(p, v);
      break;
    }
    default:
      // Unallocated grains stay unallocated in the copy.
      delete p;
      DiskLinkCompletionRecordUpdate(cr, bytes, Success());
      break;
  }
  IOV_Free(chunk);
  return Async();
}

void SparseExtentDefragmentWalkDone(void *data, DiskLibError err) {
  auto *p = static_cast<SparseDefragmentParams *>(data);
  p->done = TRUE;
  p->result = err;
}

void UnlinkOrLog(const std::string &name, int line) {
  if (File_UnlinkIfExists(name.c_str()) != 0) {
    Log("DISKLIB-SPARSE: line %d\n", line);
    Log("DISKLIB-SPARSE: failed to unlink '%s'\n", name.c_str());
  }
}

// The legacy header's facts as a creation wants them.
void LegacyMagicFromHeader(const LegacySparseHeader *h, SparseDefragmentParams *p) {
  LegacyCreateMagic *m = &p->legacyMagic;
  Bool big = (h->flags & LEGACY_FLAG_BIG) != 0;
  const LegacyDiskForm form = LegacyHeader_Form(h);
  m->isRoot = form.isRoot;
  m->diskNum = h->diskNum;
  m->numDisks = h->numDisks != 0 ? h->numDisks : 1;
  if (m->isRoot) {
    m->u.root.cylinders = form.geometry.cylinders;
    m->u.root.heads = form.geometry.heads;
    m->u.root.sectors = form.geometry.sectors;
    m->totalCapacity = big ? h->totalCapacity
                           : form.geometry.cylinders * form.geometry.heads * form.geometry.sectors;
  } else {
    m->totalCapacity = std::max(h->numSectors, h->totalCapacity);
    m->u.child.parentGeneration = form.parentGeneration;
    size_t n = std::min(form.parentFileName.size(), sizeof m->u.child.parentFileName - 1);
    memcpy(m->u.child.parentFileName, form.parentFileName.data(), n);
    m->u.child.parentFileName[n] = '\0';
  }
  p->driveType.assign(h->driveType, strnlen(h->driveType, kLegacyDriveTypeSize));
  m->driveType = p->driveType.c_str();
  m->virtualHWVersion = h->virtualHWVersion;
  m->toolsVersion = h->toolsVersion;
  m->generation = h->generation;
  m->singleCOWDiskSize = h->singleCOWDiskSize;
}

// Step 1: a creation that makes the old extent's twin.
void CreateParamFromExtent(const SparseExtent *old, SparseDefragmentParams *p,
                           DiskLibExtentCreateParam *ecp) {
  *ecp = {};
  ecp->backingFile = p->tmpName.c_str();
  ecp->perm = PERM_RW;
  ecp->type = TYPE_SPARSE;
  if (old->header != NULL) {
    const SparseExtentHeader *h = old->header;
    ecp->length = h->capacity;
    ecp->u.sparse.grainSize = h->grainSize;
    ecp->u.sparse.embeddedDescSize = h->descriptorSize;
    ecp->u.sparse.slt = SLTYPE_NOLEGACY;
    ecp->u.sparse.compressAlgorithm = (h->flags & SPARSE_FLAG_COMPRESSED)
                                          ? (DiskLibCompressAlgorithm)h->compressAlgorithm
                                          : DISKLIB_COMP_NONE;
  } else {
    ecp->length = SparseExtentGetExtentCapacity(old);
    ecp->u.sparse.grainSize = old->legacyHeader->grainSize;
    ecp->u.sparse.slt = SLTYPE_LEGACY;
    LegacyMagicFromHeader(old->legacyHeader, p);
    ecp->u.sparse.legacyMagic = &p->legacyMagic;
  }
}

// Step 2: where the copy goes; DISKLIBERR_NOSPACE when no place has room
// for a file of the old one's size.
DiskLibError ChooseTmpName(SparseExtent *old, SparseDefragmentParams *p) {
  uint64 oldSize = 0;
  AIOMgrError aerr = AIOMgr_GetSize(old->aioHandle, &oldSize);
  if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS) {
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  const char *suffix = diskLibMiscOptions.tmpShrinkDefragExtension;
  p->besideName = std::string(old->backingFile) + suffix;
  p->tmpName = p->besideName;
  if (File_GetFreeSpace(p->tmpName.c_str()) >= oldSize) {
    return Success();
  }
  Log("DISKLIB-SPARSE: Not enough space for '%s'\n", p->tmpName.c_str());
  const char *alt = diskLibMiscOptions.altShrinkDefragDirectory;
  if (alt != NULL && alt[0] != '\0') {
    char *base = NULL;
    File_GetPathName(old->backingFile, NULL, &base);
    std::string dir = alt;
    if (dir.back() != '/') {
      dir += "/";
    }
    p->tmpName = dir + (base != NULL ? base : "") + suffix;
    free(base);
    if (File_GetFreeSpace(p->tmpName.c_str()) >= oldSize) {
      return Success();
    }
  }
  Log("DISKLIB-SPARSE: Not enough space.  You need %lld bytes free.\n", (long long)oldSize);
  return Fail(DISKLIBERR_NOSPACE);
}

DiskLibError CopyEmbeddedDescriptor(SparseExtent *old, SparseExtent *copy) {
  const SparseExtentHeader *h = old->header;
  if (h == NULL || h->descriptorSize == 0) {
    return Success();
  }
  uint64 bytes = h->descriptorSize * DISKLIB_SECTOR_SIZE;
  DiskLibAlignedBlock text(bytes);
  DiskLibError err = SparseUtil_RWBlock(old->aioHandle, bytes, FALSE, text.get(),
                                        h->descriptorOffset * DISKLIB_SECTOR_SIZE);
  if (DiskLib_IsSuccess(err)) {
    err = SparseUtil_RWBlock(copy->aioHandle, bytes, TRUE, text.get(),
                             copy->header->descriptorOffset * DISKLIB_SECTOR_SIZE);
  }
  return err;
}

// Steps 1 to 5: the new, empty extent, open.
DiskLibError CreateCopy(SparseExtent *old, int64 newFlags, SparseDefragmentParams *p) {
  DiskLibError err = ChooseTmpName(old, p);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  DiskLibExtentCreateParam ecp;
  CreateParamFromExtent(old, p, &ecp);
  UnlinkOrLog(p->tmpName, __LINE__);
  err = SparseExtentCreate(&ecp, old->cipherCtx, old->offset, NULL);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  std::string line = "\"" + p->tmpName + "\"";
  DiskLibObject *obj = NULL;
  err = SparseExtentOpen(old->openFlags & ~DISKLIB_OPEN_LOCK, PERM_RW, line.c_str(), "",
                         sizeof(void *), old->offset, ecp.length, old->cipherCtx, &obj);
  if (DiskLib_IsSuccess(err)) {
    p->newExtent = SparseExtentFromObject(obj);
    AIOMgr_ForceSyncMode(p->newExtent->aioHandle, TRUE);
    // The copy's tables are written when it closes: until it replaces the
    // old file nothing depends on it.
    (void)SparseSetPerformanceHint(obj, DISKLIB_LARGE_OP_USAGE);
    err = CopyEmbeddedDescriptor(old, p->newExtent);
    if (!DiskLib_IsSuccess(err)) {
      (void)SparseExtentClose(obj);
      p->newExtent = NULL;
    }
  }
  if (!DiskLib_IsSuccess(err)) {
    UnlinkOrLog(p->tmpName, __LINE__);
    return err;
  }
  SparseExtentHeader *h = p->newExtent->header;
  if (newFlags != -1 && h != NULL) {
    // The copy keeps the redundancy its creation gave it.
    h->flags = ((uint32)newFlags & ~SPARSE_FLAG_REDUNDANT) | (h->flags & SPARSE_FLAG_REDUNDANT);
    h->version = SparseUtil_CalculateVersionGivenFlags(h->flags);
  }
  return Success();
}

// Sets option maxNumGrainsCoalesced to 1 for its life, so that every chunk
// of the walk is one grain, and puts the caller's value back on every path.
class OneGrainChunks {
 public:
  OneGrainChunks() : saved_(diskLibMiscOptions.maxNumGrainsCoalesced) {
    diskLibMiscOptions.maxNumGrainsCoalesced = 1;
  }
  ~OneGrainChunks() { diskLibMiscOptions.maxNumGrainsCoalesced = saved_; }
  OneGrainChunks(const OneGrainChunks &) = delete;
  OneGrainChunks &operator=(const OneGrainChunks &) = delete;

 private:
  int32 saved_;
};

// Step 6: every grain of the old extent through the handler, until the
// walk's record is counted down.
void Walk(SparseDefragmentParams *p) {
  SparseExtent *old = p->oldExtent;
  uint64 capacity = SparseExtentGetExtentCapacity(old);
  InitRecord(&p->cr, capacity * DISKLIB_SECTOR_SIZE, SparseExtentDefragmentWalkDone, p);
  if (capacity == 0) {
    p->done = TRUE;
    return;
  }
  VMIOVec *walk = IOV_Allocate(1);
  walk->read = TRUE;
  walk->startSector = 0;
  walk->numSectors = capacity;
  walk->numBytes = capacity * DISKLIB_SECTOR_SIZE;
  walk->entries[0] = {IOV_ZERO_BASE, 0};
  OneGrainChunks oneGrain;
  (void)SparseExtentRWvInt(old, NULL, NULL, walk, &p->cr, NULL, &p->processSpecial.hdr, FALSE);
  while (!p->done) {
    Bool oldBusy = AIOMgr_Wait(old->aioHandle, NULL, NULL);
    Bool newBusy = AIOMgr_Wait(p->newExtent->aioHandle, NULL, NULL);
    if (!oldBusy && !newBusy && !p->done) {
      // Nothing is outstanding, yet the walk was not counted down.
      Log("DISKLIB-SPARSE: \"%s\" : the copy stopped short.\n", old->backingFile);
      p->result = DiskLib_MakeErrorFromSystem(EIO);
      return;
    }
  }
}

// Puts the synced copy in the old file's place: with one rename over the
// old name (after moving it next to the old file when it was made on
// another file system).
DiskLibError ReplaceOldFile(SparseDefragmentParams *p) {
  const char *oldName = p->oldExtent->backingFile;
  if (p->tmpName != p->besideName) {
    UnlinkOrLog(p->besideName, __LINE__);
    if (!File_Rename(p->tmpName.c_str(), p->besideName.c_str())) {
      DiskLibError err = DiskLib_MakeErrorFromSystem(errno);
      Warning("DISKLIB-SPARSE: Failed to rename from '%s' to '%s'\n", p->tmpName.c_str(),
              p->besideName.c_str());
      UnlinkOrLog(p->besideName, __LINE__);
      UnlinkOrLog(p->tmpName, __LINE__);
      return err;
    }
  }
  if (rename(p->besideName.c_str(), oldName) != 0) {
    DiskLibError err = DiskLib_MakeErrorFromSystem(errno);
    Warning("DISKLIB-SPARSE: Failed to rename from '%s' to '%s'\n", p->besideName.c_str(), oldName);
    UnlinkOrLog(p->besideName, __LINE__);
    return err;
  }
  char *dir = NULL;
  File_GetPathName(oldName, &dir, NULL);
  int error = DescriptorSyncDirectory(dir != NULL && *dir != '\0' ? dir : ".");
  free(dir);
  return error == 0 ? Success() : DiskLib_MakeErrorFromSystem(error);
}

// Step 7 (after the walk): the copy closed, and on success put in the old
// file's place and opened again under its name in the old extent object.
DiskLibError SparseExtentDefragmentShrinkDone(SparseDefragmentParams *p, DiskLibError result) {
  SparseExtent *copy = p->newExtent;
  p->newExtent = NULL;
  AIOMgrError aerr = AIOMgr_Sync(copy->aioHandle);
  if (DiskLib_IsSuccess(result) && AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS) {
    result = DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  DiskLibError closeErr = SparseExtentClose(&copy->hdr);
  if (DiskLib_IsSuccess(result)) {
    result = closeErr;
  }
  if (DiskLib_IsSuccess(result)) {
    result = ReplaceOldFile(p);
  } else {
    UnlinkOrLog(p->tmpName, __LINE__);
  }
  if (!DiskLib_IsSuccess(result)) {
    return result;
  }
  SparseExtent *old = p->oldExtent;
  std::string line = std::string("\"") + old->backingFile + "\"";
  DiskLibObject *obj = NULL;
  result = SparseExtentOpen(old->openFlags & ~DISKLIB_OPEN_LOCK, PERM_RW, line.c_str(), "",
                            sizeof(void *), old->offset, SparseExtentGetExtentCapacity(old),
                            old->cipherCtx, &obj);
  if (!DiskLib_IsSuccess(result)) {
    // The old file is gone: the extent must not write into it any more.
    SparseExtentRetire(old);
    return result;
  }
  SparseExtent *reopened = SparseExtentFromObject(obj);
  AIOMgr_ForceSyncMode(reopened->aioHandle, TRUE);
  SparseExtentTakeOver(old, reopened);
  return Success();
}

// The copy with `type` and the header flags `newFlags` (-1: as created).
DiskLibError SparseExtentDefragmentShrink(SparseExtent *old, CompletionRecord *cr,
                                          ProgressRecord *progress, ProcessSpecialType type,
                                          int64 newFlags) {
  uint64 bytes = SparseExtentGetExtentCapacity(old) * DISKLIB_SECTOR_SIZE;
  SparseDefragmentParams p;
  p.oldExtent = old;
  p.completionRecord = cr;
  DiskLibError err = old->metaData == NULL                            ? Fail(DISKLIBERR_NOIO)
                     : (old->openFlags & DISKLIB_OPEN_READ_ONLY) != 0 ? Fail(DISKLIBERR_RDONLY)
                                                                      : Success();
  if (DiskLib_IsSuccess(err)) {
    // The walk reads the tables as they stand on the disk and in the cache.
    Bool pending = FALSE;
    err = SparseExtentWaitForIO(old, &pending);
  }
  if (DiskLib_IsSuccess(err)) {
    err = CreateCopy(old, newFlags, &p);
  }
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-SPARSE: failed to create extent from extent.\n");
    DiskLinkCompletionRecordUpdate(cr, bytes, err);
    return Async();
  }
  p.processSpecial = {{type, SparseExtentProcessDefragChunk}, progress, p.newExtent, old};
  Walk(&p);
  err = SparseExtentDefragmentShrinkDone(&p, p.result);
  DiskLinkCompletionRecordUpdate(cr, bytes, err);
  return Async();
}

}  // namespace

DiskLibError SparseExtentDefragment(DiskLibObject *extent, CompletionRecord *cr,
                                    ProgressRecord *progress) {
  return SparseExtentDefragmentShrink(SparseExtentFromObject(extent), cr, progress, PROCESS_DEFRAG,
                                      -1);
}

DiskLibError SparseExtentShrink(DiskLibObject *obj, CompletionRecord *cr, ProgressRecord *progress,
                                Bool isChild, ShrinkMode mode) {
  SparseExtent *extent = SparseExtentFromObject(obj);
  switch (mode) {
    case SHRINK_IN_PLACE: {
      if (isChild) {
        Log("DISKLIB-SPARSE: Shrink: \"%s\": SHRINK_IN_PLACE not implemented for child links.\n",
            extent->backingFile);
        return Fail(DISKLIBERR_INVAL);
      }
      if (extent->legacyHeader != NULL) {
        Warning("DISKLIB-SPARSE:Shrink: \"%s\": in-place shrink not supported for legacy disks",
                extent->backingFile);
        return Fail(DISKLIBERR_INVAL);
      }
      if (extent->compressor != NULL) {
        // Compressed grains differ in size: none can take another's place.
        Log("DISKLIB-SPARSE: Shrink: \"%s\": SHRINK_IN_PLACE not possible for compressed "
            "extents.\n",
            extent->backingFile);
        return Fail(DISKLIBERR_NOTSUPPORTED);
      }
      if (extent->metaData == NULL) {
        return Fail(DISKLIBERR_NOIO);
      }
      DiskLibError err = SparseExtentInPlaceShrink(extent, progress);
      if (!DiskLib_IsSuccess(err)) {
        return err;
      }
      DiskLinkCompletionRecordUpdate(
          cr, SparseExtentGetExtentCapacity(extent) * DISKLIB_SECTOR_SIZE, Success());
      return Async();
    }
    case SHRINK_DEFAULT:
    case SHRINK_COPY: {
      int64 newFlags = -1;
      if (extent->header != NULL) {
        uint32 flags = extent->header->flags;
        if (isChild) {
          // Zero grains must be recorded: an unallocated grain would show
          // the parent.
          flags |= MAGIC_GTE;
        } else {
          if (flags & MAGIC_GTE) {
            Log("DISKLIB-SPARSE: Removed MAGIC_GTE from older sparse base disk.\n");
          }
          flags &= ~MAGIC_GTE;
        }
        newFlags = flags;
      }
      return SparseExtentDefragmentShrink(extent, cr, progress, PROCESS_SHRINK, newFlags);
    }
  }
  Warning("DISKLIB-SPARSE:Shrink: \"%s\": invalid mode parameter.", extent->backingFile);
  return Fail(DISKLIBERR_INVAL);
}
