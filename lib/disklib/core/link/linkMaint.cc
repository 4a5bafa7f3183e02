// The link's maintenance slots, which fan out to its extents.

#include <cstdlib>

#include "checkResults.h"
#include "diskLibCreateType.h"
#include "diskLibResult.h"
#include "linkInt.h"
#include "log.h"
#include "progress.h"
#include "util.h"

namespace {

// Either flag alone is enough to rule out writing.
Bool NoWrites(const Link *link) {
  return (link->openFlags & (DISKLIB_OPEN_READ_ONLY | DISKLIB_OPEN_NO_IO)) != 0;
}

#define EXTENT_SLOT(e, slot) DISKLIB_SLOT(ExtentInterface, (e)->hdr, slot)

// An extent that refused its share of a fanned-out operation without
// counting it: count it off for the extent.
void CountRefusal(CompletionRecord *cr, const LinkExtent *e, DiskLibError err) {
  // DISKLIBERR_ASYNC and success both mean that the extent accounts for its own bytes, so counting
  // here too would complete the record early. Any other result is charged with the extent's whole
  // length: a refusing extent of 2048 sectors counts off 2048 * DISKLIB_SECTOR_SIZE bytes together
  // with its error.
  if (DISKLIB_ERROR_TYPE(err) != DISKLIBERR_ASYNC && !DiskLib_IsSuccess(err)) {
    DiskLinkCompletionRecordUpdate(cr, e->length * DISKLIB_SECTOR_SIZE, err);
  }
}

// The state of one shrink, kept on the heap because the operation may end after DiskLinkShrink has
// returned. The completion record lies inside it, so both are freed together.
struct DiskLinkShrinkParams {
  DiskLibCompletionCB cb;
  void *cbData;
  ProgressRecord *progressRecord;
  CompletionRecord cr;
};

// Runs when the embedded record completes. The caller's callback comes first, while the progress
// record still exists; then both allocations go, and with them the completion record that led
// here.
void ShrinkDone(void *data, DiskLibError err) {
  DiskLinkShrinkParams *params = static_cast<DiskLinkShrinkParams *>(data);
  params->cb(params->cbData, err);
  free(params->progressRecord);
  free(params);
}

}  // namespace

// Adds up the extents' counts. The first error ends the walk, and the outputs then hold the sums
// of the extents before it.
DiskLibError DiskLinkGetFragmentation(DiskLibObject *obj, uint32 *fragmented, uint32 *allocated) {
  *fragmented = 0;
  *allocated = 0;
  for (LinkExtent *e = LinkOf(obj)->linkExtentList; e != NULL; e = e->next) {
    uint32 f = 0;
    uint32 a = 0;
    DiskLibError err = EXTENT_SLOT(e, GetFragmentation)(e->hdr, &f, &a);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
    *fragmented += f;
    *allocated += a;
  }
  return Success();
}

// The outcome reaches the caller through cb, also when there is nothing to do, and the return
// value is DISKLIBERR_ASYNC either way.
DiskLibError DiskLinkDefragment(DiskLibObject *obj, ProgressRecord *progress,
                                DiskLibCompletionCB cb, void *cbData) {
  Link *link = LinkOf(obj);
  uint64 total = 0;
  for (LinkExtent *e = link->linkExtentList; e != NULL; e = e->next) {
    total += e->length;
  }
  // A link that cannot be written counts as done, not as failed. A total of zero must be answered
  // here, since no extent would have bytes to count off and so complete the record.
  if (NoWrites(link) || total == 0) {
    cb(cbData, Success());
    return Async();
  }
  CompletionRecord *cr = static_cast<CompletionRecord *>(Util_SafeCalloc(1, sizeof *cr));
  // The record expects the bytes of all extents. With extents of 100 and 50 sectors it waits for
  // 150 * DISKLIB_SECTOR_SIZE, whether they are counted by the extents or by CountRefusal.
  cr->numBytes = total * DISKLIB_SECTOR_SIZE;
  cr->cb = cb;
  cr->cbData = cbData;
  // Marks the record as a heap allocation of its own; nothing in this function frees it.
  cr->alloced = TRUE;
  for (LinkExtent *e = link->linkExtentList, *next; e != NULL; e = next) {
    next = e->next;  // the record may be gone once the last extent counted
    CountRefusal(cr, e, EXTENT_SLOT(e, Defragment)(e->hdr, cr, progress));
  }
  return Async();
}

DiskLibError DiskLinkShrink(DiskLibObject *obj, DiskLibProgressFunc progressFunc,
                            void *progressData, DiskLibCompletionCB cb, void *cbData,
                            ShrinkMode mode) {
  Link *link = LinkOf(obj);
  Bool isChild = link->descriptor->parentCID != DISKLIB_NO_PARENT_CID;
  // Tested before the open flags, so a child of this type gets DISKLIBERR_CANTSHRINK even when it
  // is open read-only.
  if (isChild && link->descriptor->type == DESCRIPTOR_LEGACYSPARSE) {
    cb(cbData, Fail(DISKLIBERR_CANTSHRINK));
    return Async();
  }
  // Unlike a defragment, which reports success on such a link, a shrink reports an error.
  if (NoWrites(link)) {
    cb(cbData, Fail(DISKLIBERR_RDONLY));
    return Async();
  }
  if (link->capacity == 0) {
    cb(cbData, Success());
    return Async();
  }
  // The result can be ignored: only OP_DEFRAGMENT can make the call return FALSE, so work is set
  // here.
  uint64 work = 0;
  (void)DiskLinkGetWorkNeeded(OP_SHRINK, obj, &work);
  DiskLinkShrinkParams *params =
      static_cast<DiskLinkShrinkParams *>(Util_SafeCalloc(1, sizeof *params));
  params->cb = cb;
  params->cbData = cbData;
  params->progressRecord = DiskLibProgressRecordCreate(work, progressFunc, progressData);
  params->cr.numBytes = link->capacity * DISKLIB_SECTOR_SIZE;
  // The record reports to ShrinkDone rather than to the caller, so that the parameters are
  // released after the caller's callback. Its alloced flag stays zero because it is a part of
  // params.
  params->cr.cb = ShrinkDone;
  params->cr.cbData = params;
  // Taken out of params before the extents start, as the last one to count its bytes may free
  // params.
  ProgressRecord *progress = params->progressRecord;
  for (LinkExtent *e = link->linkExtentList, *next; e != NULL; e = next) {
    // Read ahead for the same reason as in DiskLinkDefragment: after the last extent has counted,
    // the callback has run and the list may no longer be usable.
    next = e->next;
    CountRefusal(&params->cr, e,
                 EXTENT_SLOT(e, Shrink)(e->hdr, &params->cr, progress, isChild, mode));
  }
  return Async();
}

Bool DiskLinkGetWorkNeeded(WorkOperation op, DiskLibObject *obj, uint64 *work) {
  Link *link = LinkOf(obj);
  // Agrees with DiskLinkDefragment, which does nothing on such a link. *work is left untouched, so
  // a caller must look at the result first.
  if (op == OP_DEFRAGMENT && NoWrites(link)) {
    return FALSE;
  }
  uint64 sum = 0;
  for (LinkExtent *e = link->linkExtentList; e != NULL; e = e->next) {
    // Starts at zero so that an extent which gives no figure adds nothing; its answer is not
    // looked at.
    uint64 w = 0;
    (void)EXTENT_SLOT(e, GetWorkNeeded)(op, e->hdr, &w);
    sum += w;
  }
  *work = sum;
  return TRUE;
}

DiskLibError DiskLinkCheck(DiskLibObject *obj, DiskLibConsistencyError *consistency, void **priv) {
  DiskLibError err =
      DiskLibCheckParts<ExtentInterface>(LinkOf(obj)->linkExtentList, consistency, priv);
  const DescriptorInfo *desc = LinkOf(obj)->descriptor;
  // An error from the extents' check is returned as it is, without looking at the descriptor's
  // state.
  if (!DiskLib_IsSuccess(err) || desc->rewriteState == DESCRIPTOR_REWRITE_NONE) {
    return err;
  }
  // The disk opens with the text in effect; the repair (or any write of the
  // descriptor) completes the rewrite or clears what it left.
  Log("DISKLIB-LINK  : \"%s\" : a rewrite of the embedded descriptor was cut short: the %s "
      "descriptor is in effect.\n",
      desc->fileName, desc->rewriteState == DESCRIPTOR_REWRITE_NEW ? "new" : "old");
  consistency->needsRepair = TRUE;
  // The extents' check may already have left results in *priv; the descriptor's finding is added
  // to them. Otherwise a new object carries it, and DiskLinkRepair reads it from there.
  auto *all = *priv != NULL ? static_cast<DiskLibCheckResults *>(*priv) : new DiskLibCheckResults;
  all->finishDescriptor = TRUE;
  *priv = all;
  return err;
}

// priv must be the results that DiskLinkCheck handed out; it is read without a test for NULL.
DiskLibError DiskLinkRepair(DiskLibObject *obj, void *priv) {
  Link *link = LinkOf(obj);
  if (link->openFlags & DISKLIB_OPEN_READ_ONLY) {
    return Fail(DISKLIBERR_RDONLY);
  }
  if (static_cast<const DiskLibCheckResults *>(priv)->finishDescriptor) {
    // No field of the descriptor was edited, so it is marked as changed by hand before it goes to
    // Write.
    link->descriptor->hasChanged = TRUE;
    DiskLibError err =
        diskLinkDescriptorOps->Write(link->descriptor, ExtentObjListOf(link->linkExtentList));
    // The descriptor comes first: if it cannot be written, no extent is repaired.
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
  }
  return DiskLibRepairParts<ExtentInterface>(link->linkExtentList, priv);
}

// Repeats whole passes until one in which no extent answers TRUE, so that extents early in the
// list are asked again after a later one has waited. If the second of two extents answers TRUE
// once, a second pass runs and the result is TRUE; if none ever does, one pass gives FALSE.
Bool DiskLinkWait(DiskLibObject *obj) {
  Bool any = FALSE;
  for (;;) {
    Bool pass = FALSE;
    for (LinkExtent *e = LinkOf(obj)->linkExtentList; e != NULL; e = e->next) {
      if (EXTENT_SLOT(e, Wait)(e->hdr)) {
        pass = TRUE;
      }
    }
    if (!pass) {
      return any;
    }
    any = TRUE;
  }
}

// Every extent gets the hint, whichever failed (a hint writes deferred
// tables, which no extent should keep for another's failure); the answer
// is the first failure.
DiskLibError DiskLinkSetPerformanceHint(DiskLibObject *obj, DiskLibPerformanceHint hint) {
  DiskLibError first = Success();
  for (LinkExtent *e = LinkOf(obj)->linkExtentList; e != NULL; e = e->next) {
    DiskLibError err = EXTENT_SLOT(e, SetPerformanceHint)(e->hdr, hint);
    // Later failures do not replace the first: results of success, error A, error B give A.
    if (!DiskLib_IsSuccess(err) && DiskLib_IsSuccess(first)) {
      first = err;
    }
  }
  return first;
}

void DiskLinkPeriodic(DiskLibObject *obj) {
  for (LinkExtent *e = LinkOf(obj)->linkExtentList; e != NULL; e = e->next) {
    EXTENT_SLOT(e, Periodic)(e->hdr);
  }
}

// Stops at the first failing extent; those before it have already been called and are not undone.
DiskLibError DiskLinkInvalidateSectorChunks(DiskLibObject *obj, uint64 chunkSize,
                                            ProgressRecord *progress, BitVector *bitVector) {
  Link *link = LinkOf(obj);
  if (NoWrites(link)) {
    return Fail(DISKLIBERR_INVAL);
  }
  for (LinkExtent *e = link->linkExtentList; e != NULL; e = e->next) {
    DiskLibError err =
        EXTENT_SLOT(e, InvalidateSectorChunks)(e->hdr, chunkSize, progress, bitVector);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
  }
  return Success();
}

// The extents share one bit vector, while their overheads are summed here. *overhead is written
// only when every extent succeeded.
DiskLibError DiskLinkGetAllocatedSectorChunks(DiskLibObject *obj, uint64 chunkSize,
                                              BitVector *bitVector, uint64 *overhead) {
  uint64 sum = 0;
  for (LinkExtent *e = LinkOf(obj)->linkExtentList; e != NULL; e = e->next) {
    uint64 o = 0;
    DiskLibError err = EXTENT_SLOT(e, GetAllocatedSectorChunks)(e->hdr, chunkSize, bitVector, &o);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
    sum += o;
  }
  // A caller that does not need the sum may pass NULL.
  if (overhead != NULL) {
    *overhead = sum;
  }
  return Success();
}
