// When grain data and grain metadata reach the file: the write policy of
// each copy of a changed table (table and redundant table), the dirty lists
// of deferred tables and their batched flush, the clean and unclean marks,
// and the extent slots Wait, Periodic and SetPerformanceHint.
//
// Write order. A sparse extent file stays consistent whenever its writer
// stops, because its writes keep the rules below; the code that keeps a
// rule cites its number.
//
// 1. A new grain's data is written before any grain table entry that points
//    at it. The entry is set in the table cache only once the data write has
//    completed (sparseGrainAlloc.cc), so no table write, immediate or
//    deferred, can carry it earlier. Otherwise a writer stopped in between
//    leaves an entry that points at the end of the file; the next
//    allocation after reopening puts another grain at the same place, and
//    two logical grains silently share one grain of the file.
// 2. A new grain table is written before the directory entry that points at
//    it, and requests that need the table wait until the directory has been
//    written (sparseGrainAlloc.cc): a grain recorded in a table that no
//    directory entry reaches would be lost although its request completed.
// 3. A changed table is written before its redundant copy. Readers use the
//    primary table: a writer stopped between the two leaves the change in
//    effect and only the copy behind, which a repair brings up to date from
//    the primary wherever the primary holds a grain.
// 4. A failed append gives its place back: the end of the file returns to
//    its last whole grain (sparseGrainAlloc.cc), and an open finds the next
//    grain boundary past a ragged end (sparseExtent.cc). A partial grain
//    left at the end would otherwise push every later grain off its
//    boundary, and the extent would take no new grain again. Rule 1 keeps
//    entries out of the place given back. Where cutting the place off
//    fails, it keeps what reached the file of the failed write: the grain
//    placed there next is written whole, zeros included, never only its
//    own sectors, or sectors never written would read that write's data.
// 5. The clean mark is written only after every grain and table change has
//    reached the file and the file has been synced, and it is synced
//    itself; the unclean mark of a writable open is synced before any grain
//    or table is written. The host may reorder writes that were not synced:
//    after a power cut the unclean mark is what says that tables may be
//    incomplete, so it must never be outrun by them, nor the clean mark
//    outrun them.
// 6. A compressed grain is never written over in place: a new record of it
//    goes past the end of the file, where nothing points, and its entry is
//    switched once it is written (as in 1). The record then moves back to
//    the grain's old place, and the file is cut after it: the old place is
//    written only once both tables in the file point at the new record, and
//    the file is cut only once they point at the copy, so these table
//    writes go out at once, whatever the policy (sparseRecordRewrite.cc).
//    Otherwise a writer stopped inside the write of a record leaves an
//    entry on a torn record, and the grain's earlier data is lost with it.
// 7. New grains reserve the place of kSparseReserveAheadGrains grains past
//    the end of the file at once (sparseGrainAlloc.cc); the grains that
//    follow take it without a call of their own. Nothing points into that
//    place and it reads as zeros. A reservation that fails may have grown
//    the file part of the way: the file is cut back at once. The close cuts
//    whatever lies past the last grain, whatever the file's size (what is
//    left of the place, what a failed cut left), before the clean mark is
//    written (5), so a closed file ends with its last grain (else its check
//    would find bytes past it and ask for a repair after a clean close). A
//    writer stopped before that leaves the place at the end of a file
//    marked unclean: the check takes whole grains there that nothing
//    points at and that read as zeros, at most that many, for that place
//    (sparseChecker.cc) when nothing else is wrong, and the open keeps
//    them reserved (sparseExtent.cc). Otherwise every crash of an open
//    disk would leave orphans that ask for a repair, even with no request
//    under way.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "diskLibResult.h"
#include "log.h"
#include "sparseCache.h"
#include "sparseExtentIo.h"
#include "sparseUtil.h"
#include "util.h"

namespace {

constexpr uint32 kFlushBatchSectors = 128;  // 64 KiB per batched write

// One write of grain tables, handed to its completion, which takes it back.
struct WriteGTParams {
  uint64 numBytesToWrite;
  uint32 gdIndex;  // the first table of the write
  SparseExtent *sparseExtent;
  Bool redundant;
  CompletionRecord *cr;  // the request's record, or NULL for a deferred write
};
using WriteGTParamsPtr = std::unique_ptr<WriteGTParams>;

DirtyGTList *ListOf(GTPolicy *policy, Bool redundant) {
  return redundant ? &policy->dirtyRGTList : &policy->dirtyGTList;
}

uint64 TableSector(const SparseExtent *extent, uint32 d, Bool redundant) {
  return redundant ? GDCacheGetRGDE(extent, d) : GDCacheGetGDE(extent->metaData->gdCache, d);
}

void SparseExtentWriteGTDone(void *data, AIOMgrRequestId, uint64 bytes, AIOMgrError aerr) {
  WriteGTParamsPtr p(static_cast<WriteGTParams *>(data));
  SparseExtent *extent = p->sparseExtent;
  GrainMetaData *md = extent->metaData;
  DiskLibError err = DiskLib_MakeErrorFromAIOMgr(aerr);
  if (bytes != p->numBytesToWrite || !DiskLib_IsSuccess(err)) {
    Log("DISKLIB-SPARSE: \"%s\" : Failed to write %sGT %d. Requested %lld byte(s), returned "
        "%lld byte(s). %s (%d).\n",
        extent->backingFile, p->redundant ? "R" : "", (int)p->gdIndex,
        (long long)p->numBytesToWrite, (long long)bytes, AIOMgr_Err2String(aerr), (int)aerr);
    if (DiskLib_IsSuccess(err)) {
      err = DiskLib_MakeErrorFromFileIO(FILEIO_WRITE_ERROR_NOSPC);
    }
    // The tables are not forgotten: they stay dirty for the next flush.
    uint32 numTables = (uint32)(p->numBytesToWrite / md->gtSize);
    for (uint32 i = 0; i < numTables; i++) {
      SparseExtentUpdateDirtyGT(ListOf(&md->policy, p->redundant), md->policy.numEntries,
                                p->gdIndex + i, TRUE);
    }
    if (p->cr == NULL && DiskLib_IsSuccess(md->policy.deferredError)) {
      md->policy.deferredError = err;
    }
  }
  if (diskLibMiscOptions.maxUnsyncedWrites > 0 &&
      ++extent->unsyncedWrites > (uint32)diskLibMiscOptions.maxUnsyncedWrites) {
    extent->unsyncedWrites = 0;
  }
  CompletionRecord *cr = p->cr;
  uint64 requested = p->numBytesToWrite;
  p.reset();
  if (cr != NULL) {
    DiskLinkCompletionRecordUpdate(cr, requested, err);
  }
}

// Queues one write of `count` tables from entries at the first table's
// place; with cr its bytes are added to cr first.
void QueueTableWrite(SparseExtent *extent, struct iovec *entries, uint32 count, uint32 firstIndex,
                     Bool redundant, CompletionRecord *cr) {
  GrainMetaData *md = extent->metaData;
  uint64 bytes = (uint64)count * md->gtSize;
  auto p = std::make_unique<WriteGTParams>(WriteGTParams{bytes, firstIndex, extent, redundant, cr});
  if (cr != NULL) {
    cr->numBytes += bytes;
  }
  SparseExtentQueueMetadata(extent, entries, count, TRUE,
                            TableSector(extent, firstIndex, redundant) * DISKLIB_SECTOR_SIZE, bytes,
                            SparseExtentWriteGTDone, p.release());
}

struct iovec TableEntry(const GrainMetaData *md, uint32 d) {
  return {GCache_GetPtrToEntryRead(md->gtCache->gCache, d), md->gtSize};
}

// Whether to write now, and which table (-1: flush everything).
Bool SparseExtentEvalGTPolicy(GTPolicy *policy, Bool isGT, int32 *indexToWrite) {
  DiskLibMetaDataWritePolicyType type = isGT ? policy->gtWritePolicy : policy->rgtWritePolicy;
  DirtyGTList *list = ListOf(policy, !isGT);
  switch (type) {
    case DISKLIB_WRITE_METADATA_ON_EVERY_CHANGE:
      return TRUE;
    case DISKLIB_WRITE_METADATA_ON_FLUSH:
    case DISKLIB_WRITE_METADATA_PERIODIC:
      return FALSE;
    case DISKLIB_WRITE_METADATA_ON_GT_CHANGE: {
      int32 last = policy->lastGTTouched;
      if (last == -1 || last == *indexToWrite) {
        return FALSE;
      }
      *indexToWrite = last;
      if (list->dirty[last]) {
        SparseExtentUpdateDirtyGT(list, policy->numEntries, (uint32)last, FALSE);
        return TRUE;
      }
      return FALSE;
    }
    case DISKLIB_WRITE_METADATA_ON_N_CHANGES:
      if (policy->maxGTChanges < 2) {
        return TRUE;
      }
      if (policy->numGTChanges >= policy->maxGTChanges) {
        *indexToWrite = -1;
        return TRUE;
      }
      return FALSE;
  }
  NOT_IMPLEMENTED();
}

// Marks table d of one copy after a decision.
void MarkAfterDecision(GTPolicy *policy, Bool redundant, uint32 d, Bool writeNow, int32 index) {
  Bool writesD = writeNow && index == (int32)d;
  SparseExtentUpdateDirtyGT(ListOf(policy, redundant), policy->numEntries, d, !writesD);
}

// Writes the dirty tables of one list in runs of file-contiguous tables.
Bool SparseExtentFlushDirtyGTs(DirtyGTList *list, SparseExtent *extent, uint32 batch,
                               std::vector<struct iovec> *entries, Bool redundant) {
  GrainMetaData *md = extent->metaData;
  uint32 numEntries = md->policy.numEntries;
  uint64 gtSectors = (md->gtSize + DISKLIB_SECTOR_SIZE - 1) / DISKLIB_SECTOR_SIZE;
  // Only tables that fill whole sectors are joined into one write: the
  // entries of a shorter table would land in the padding of the one before.
  Bool join = md->gtSize % DISKLIB_SECTOR_SIZE == 0;
  Bool queued = FALSE;
  uint32 d = list->minIndex;
  while (list->numDirtyGTs > 0) {
    while (d < numEntries && !list->dirty[d]) {
      d++;
    }
    if (d >= numEntries) {
      break;
    }
    uint32 first = d;
    entries->clear();
    do {
      entries->push_back(TableEntry(md, d));
      SparseExtentUpdateDirtyGT(list, numEntries, d, FALSE);
      d++;
    } while (join && entries->size() < batch && d < numEntries && list->dirty[d] &&
             TableSector(extent, d, redundant) ==
                 TableSector(extent, d - 1, redundant) + gtSectors);
    QueueTableWrite(extent, entries->data(), (uint32)entries->size(), first, redundant, NULL);
    queued = TRUE;
  }
  return queued;
}

DiskLibError SyncFile(SparseExtent *extent) {
  AIOMgrError aerr = AIOMgr_Sync(extent->aioHandle);
  if (AIOMgr_ErrorType(aerr) == AIOERR_SUCCESS) {
    return Success();
  }
  Log("DISKLIB-SPARSE: \"%s\" : failed to sync: %s (%d).\n", extent->backingFile,
      AIOMgr_Err2String(aerr), (int)aerr);
  return DiskLib_MakeErrorFromAIOMgr(aerr);
}

void WaitAll(SparseExtent *extent) {
  while (AIOMgr_Wait(extent->aioHandle, NULL, NULL)) {
  }
}

Bool PolicyIs(const GTPolicy *policy, DiskLibMetaDataWritePolicyType type) {
  return policy->gtWritePolicy == type || policy->rgtWritePolicy == type;
}

void SetPolicies(GTPolicy *policy, DiskLibMetaDataWritePolicyType gt,
                 DiskLibMetaDataWritePolicyType rgt, int32 maxChanges) {
  policy->gtWritePolicy = gt;
  policy->rgtWritePolicy = rgt;
  policy->maxGTChanges = (uint32)maxChanges;
}

}  // namespace

void SparseExtentUpdateDirtyGT(DirtyGTList *list, uint32 numEntries, uint32 index, Bool dirty) {
  if ((list->dirty[index] != 0) == (dirty != 0)) {
    return;
  }
  list->dirty[index] = dirty ? 1 : 0;
  if (dirty) {
    list->numDirtyGTs++;
    if (index < list->minIndex) {
      list->minIndex = index;
    }
  } else if (--list->numDirtyGTs == 0) {
    list->minIndex = numEntries - 1;
  }
}

void SparseExtentWriteGT(SparseExtent *extent, CompletionRecord *cr, uint32 d) {
  GrainMetaData *md = extent->metaData;
  GTPolicy *policy = &md->policy;
  policy->numGTChanges++;

  int32 gtIndex = (int32)d;
  Bool writeGT = SparseExtentEvalGTPolicy(policy, TRUE, &gtIndex);
  MarkAfterDecision(policy, FALSE, d, writeGT, gtIndex);

  int32 rgtIndex = (int32)d;
  Bool writeRGT = FALSE;
  if (extent->header != NULL && (extent->header->flags & SPARSE_FLAG_REDUNDANT)) {
    writeRGT = SparseExtentEvalGTPolicy(policy, FALSE, &rgtIndex);
    MarkAfterDecision(policy, TRUE, d, writeRGT, rgtIndex);
  }
  policy->lastGTTouched = (int32)d;

  if ((writeGT && gtIndex == -1) || (writeRGT && rgtIndex == -1)) {
    (void)SparseExtentFlushTableChanges(extent, TRUE);
  }
  // The primary table before its redundant copy (write order 3).
  if (writeGT && gtIndex != -1) {
    struct iovec e = TableEntry(md, (uint32)gtIndex);
    QueueTableWrite(extent, &e, 1, (uint32)gtIndex, FALSE, cr);
  }
  if (writeRGT && rgtIndex != -1) {
    struct iovec e = TableEntry(md, (uint32)rgtIndex);
    QueueTableWrite(extent, &e, 1, (uint32)rgtIndex, TRUE, cr);
  }
}

void SparseExtentWriteGTNow(SparseExtent *extent, CompletionRecord *cr, uint32 d) {
  GrainMetaData *md = extent->metaData;
  GTPolicy *policy = &md->policy;
  struct iovec e = TableEntry(md, d);
  // The primary table before its redundant copy (write order 3).
  SparseExtentUpdateDirtyGT(&policy->dirtyGTList, policy->numEntries, d, FALSE);
  QueueTableWrite(extent, &e, 1, d, FALSE, cr);
  if (extent->header != NULL && (extent->header->flags & SPARSE_FLAG_REDUNDANT)) {
    SparseExtentUpdateDirtyGT(&policy->dirtyRGTList, policy->numEntries, d, FALSE);
    QueueTableWrite(extent, &e, 1, d, TRUE, cr);
  }
}

Bool SparseExtentGTIsWritten(const SparseExtent *extent, uint32 d) {
  const GTPolicy *policy = &extent->metaData->policy;
  return !policy->dirtyGTList.dirty[d] && !policy->dirtyRGTList.dirty[d];
}

DiskLibError SparseExtentFlushTableChanges(SparseExtent *extent, Bool waitForFinish) {
  GrainMetaData *md = extent->metaData;
  if (md == NULL) {
    return Success();
  }
  GTPolicy *policy = &md->policy;
  uint32 most = std::max(policy->dirtyGTList.numDirtyGTs, policy->dirtyRGTList.numDirtyGTs);
  if (most > 0) {
    uint32 gtSectors = (md->gtSize + (uint32)DISKLIB_SECTOR_SIZE - 1) / (uint32)DISKLIB_SECTOR_SIZE;
    uint32 batch = std::max<uint32>(1, std::min(most, kFlushBatchSectors / gtSectors));
    std::vector<struct iovec> entries;
    entries.reserve(batch);
    // The primary tables before their redundant copies (write order 3).
    Bool queued = SparseExtentFlushDirtyGTs(&policy->dirtyGTList, extent, batch, &entries, FALSE);
    queued =
        SparseExtentFlushDirtyGTs(&policy->dirtyRGTList, extent, batch, &entries, TRUE) || queued;
    policy->numGTChanges = 0;
    if (waitForFinish && queued) {
      WaitAll(extent);
    }
  }
  return policy->deferredError;
}

// Under the deferring policies every wait writes the dirty tables: a
// request without a callback waits, so it finds its tables in the file when
// it returns, and those policies batch only the changes made between two
// waits (requests with callbacks, large operations).
DiskLibError SparseExtentWaitForIO(SparseExtent *extent, Bool *hadPending) {
  GrainMetaData *md = extent->metaData;
  Bool defers = md != NULL && (md->policy.gtWritePolicy != DISKLIB_WRITE_METADATA_ON_EVERY_CHANGE ||
                               md->policy.rgtWritePolicy != DISKLIB_WRITE_METADATA_ON_EVERY_CHANGE);
  // Completions may start more I/O (runs that waited go on) and change
  // more tables: until a wait finds nothing left.
  *hadPending = FALSE;
  for (;;) {
    if (defers) {
      (void)SparseExtentFlushTableChanges(extent, FALSE);
    }
    if (!AIOMgr_Wait(extent->aioHandle, NULL, NULL)) {
      break;
    }
    *hadPending = TRUE;
  }
  return md != NULL ? md->policy.deferredError : Success();
}

Bool SparseExtentWait(DiskLibObject *obj) {
  Bool pending = FALSE;
  DiskLibError err = SparseExtentWaitForIO(SparseExtentFromObject(obj), &pending);
  if (!DiskLib_IsSuccess(err)) {
    Warning("DISKLIB-SPARSE: \"%s\" : grain table writes failed: %s (%d).\n",
            SparseExtentFromObject(obj)->backingFile, DiskLib_Err2String(err), (int)err);
  }
  return pending;
}

void SparsePeriodic(DiskLibObject *obj) {
  SparseExtent *extent = SparseExtentFromObject(obj);
  if (extent->metaData != NULL &&
      PolicyIs(&extent->metaData->policy, DISKLIB_WRITE_METADATA_PERIODIC)) {
    (void)SparseExtentFlushTableChanges(extent, FALSE);
  }
}

// Writes the deferred tables before the new hint takes effect, and answers
// with the outcome of their writes: the hint back to normal use ends the
// large operations, whose tables it writes, and a failure there is theirs.
// The hint is set either way; the failure stays kept for the close.
DiskLibError SparseSetPerformanceHint(DiskLibObject *obj, DiskLibPerformanceHint hint) {
  SparseExtent *extent = SparseExtentFromObject(obj);
  GrainMetaData *md = extent->metaData;
  DiskLibError err = Success();
  if (md != NULL) {
    err = SparseExtentFlushTableChanges(extent, TRUE);
  }
  const DiskLibMiscOptions &o = diskLibMiscOptions;
  switch (hint) {
    case DISKLIB_LARGE_OP_USAGE:
      if (md != NULL) {
        SetPolicies(&md->policy, o.bigJobGTWritePolicy, o.bigJobRGTWritePolicy,
                    o.bigJobMaxChangesBeforeFlush);
      }
      break;
    case DISKLIB_NORMAL_USAGE:
      if (md != NULL) {
        SetPolicies(&md->policy, o.gtWritePolicy, o.rgtWritePolicy, o.maxChangesBeforeFlush);
      }
      break;
    case DISKLIB_ASYNC:
      AIOMgr_ForceSyncMode(extent->aioHandle, FALSE);
      break;
    case DISKLIB_SYNC:
      AIOMgr_ForceSyncMode(extent->aioHandle, TRUE);
      break;
  }
  return err;
}

void SparseExtentLogTableChanges(int) {}

DiskLibError SparseExtentMarkUnclean(SparseExtent *extent) {
  extent->header->uncleanShutdown = TRUE;
  DiskLibError err = SparseUtil_WriteHeader(extent);
  if (DiskLib_IsSuccess(err)) {
    err = SyncFile(extent);  // before any grain or table (write order 5)
  }
  if (!DiskLib_IsSuccess(err)) {
    Warning("DISKLIB-SPARSE: Failed to mark disk as unclean : %s (%d).\n", DiskLib_Err2String(err),
            (int)err);
  }
  return err;
}

namespace {

// Cuts whatever lies past the last grain off the file, whatever the file's
// size says (write order 7): what is left of the place reserved ahead, and
// what a failed append or reservation left where its own cut failed. Only
// whole sectors: a compressed file may end inside its last record's sector.
DiskLibError CutPastLastGrain(SparseExtent *extent) {
  uint64 size = 0;
  AIOMgrError aerr = AIOMgr_GetSize(extent->aioHandle, &size);
  if (AIOMgr_ErrorType(aerr) == AIOERR_SUCCESS && size / DISKLIB_SECTOR_SIZE > extent->lastSector) {
    aerr = SparseCutFile(extent, extent->lastSector);
  }
  if (AIOMgr_ErrorType(aerr) != AIOERR_SUCCESS) {
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  return Success();
}

}  // namespace

DiskLibError SparseExtentMarkClean(SparseExtent *extent) {
  Bool noIO = (extent->openFlags & DISKLIB_OPEN_NO_IO) != 0;
  DiskLibError result = Success();
  if (!noIO) {
    // Requests still in flight finish first: the tables they change are
    // then part of the flush (write order 5).
    WaitAll(extent);
    result = SparseExtentFlushTableChanges(extent, TRUE);
    if (DiskLib_IsSuccess(result) && extent->metaData != NULL) {
      result = extent->metaData->policy.deferredError;
    }
  }
  if (extent->openFlags & DISKLIB_OPEN_READ_ONLY) {
    return result;
  }
  // What lies past the last grain goes before the mark (write order 7). Grains
  // and tables are on the host's disk before the mark says so, and the
  // mark is on it before the close returns (write order 5). Any failure
  // leaves the file marked unclean.
  if (DiskLib_IsSuccess(result) && !noIO) {
    result = CutPastLastGrain(extent);
  }
  if (DiskLib_IsSuccess(result)) {
    result = SyncFile(extent);
  }
  if (!DiskLib_IsSuccess(result)) {
    return result;
  }
  if (extent->header != NULL && !noIO) {
    extent->header->uncleanShutdown = FALSE;
  }
  result = SparseUtil_WriteHeader(extent);
  if (!DiskLib_IsSuccess(result)) {
    Warning("DISKLIB-SPARSE: Failed to write out header: %s (%d).\n", DiskLib_Err2String(result),
            (int)result);
    return result;
  }
  return SyncFile(extent);
}
