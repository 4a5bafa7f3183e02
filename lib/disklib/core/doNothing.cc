// Shared slot functions for the operations an extent kind does not have.

#include "doNothing.h"

#include <cstdlib>

#include "createTypes.h"
#include "diskLibResult.h"
#include "extentInfo.h"
#include "linkInt.h"
#include "util.h"

namespace {

// Both maintenance operations leave such an extent as it is: its whole
// length is counted off at once. That is its length in its link, which the
// link's record holds for it; what GetInfo reports is no measure there (a
// zero extent reports no length, and a failed GetInfo would count nothing:
// either way the link's record would never complete). Only an extent
// opened outside a link, without a length in its node, counts what its
// GetInfo reports (its error and no bytes when that fails).
DiskLibError CompleteWholeLength(DiskLibObject *extent, CompletionRecord *cr) {
  uint64 sectors = LinkExtentOf(extent)->length;
  DiskLibError err = Success();
  if (sectors == 0) {
    ExtentInfo *info = NULL;
    err = DISKLIB_SLOT(ExtentInterface, extent, GetInfo)(extent, &info);
    sectors = DiskLib_IsSuccess(err) ? info->length : 0;
    if (info != NULL) {
      free(info->fileName);
      free(info->scsiDiskId);
      free(info->hbaMapping);
      free(info);
    }
  }
  DiskLinkCompletionRecordUpdate(cr, sectors * DISKLIB_SECTOR_SIZE, err);
  return Async();
}

}  // namespace

DiskLibError DoNothingExtentIsCreateParamValid(const DiskLibExtentCreateParam *) {
  return Success();
}

DiskLibError DoNothingExtentCreate(const DiskLibExtentCreateParam *, CryptoSectorCipherCtx *,
                                   uint64, ProgressRecord *) {
  return Success();
}

DiskLibError DoNothingExtentSetInfo(DiskLibObject *, const ExtentInfo *) {
  return Success();
}

DiskLibError DoNothingExtentCheck(DiskLibObject *, DiskLibConsistencyError *, void **) {
  return Success();
}

DiskLibError DoNothingExtentRepair(DiskLibObject *, void *) {
  return Success();
}

DiskLibError DoNothingExtentSetPerformanceHint(DiskLibObject *, DiskLibPerformanceHint) {
  return Success();
}

DiskLibError DoNothingExtentGetAllocatedSectorChunks(DiskLibObject *, uint64, BitVector *,
                                                     uint64 *) {
  return Success();
}

DiskLibError DoNothingExtentCreateSpaceRequired(const DiskLibExtentCreateParam *,
                                                DiskLibSpaceRequestList *, Bool *fits) {
  *fits = TRUE;
  return Success();
}

DiskLibError DoNothingExtentWriteDescriptorLine(const DiskLibExtentCreateParam *, const char *,
                                                char **) {
  NOT_REACHED();
}

uint64 DoNothingExtentEmbeddedDescriptorOffset(const DiskLibExtentCreateParam *) {
  NOT_REACHED();
}

DiskLibError DoNothingExtentGetLegacyInfo(DiskLibObject *, LegacyInfo *) {
  NOT_REACHED();
}

DiskLibError DoNothingExtentSetLegacyInfo(DiskLibObject *, const LegacyInfo *) {
  NOT_REACHED();
}

char *DoNothingExtentGetExtentLine(DiskLibObject *) {
  return Util_SafeStrdup("");
}

DiskLibError DoNothingExtentDefragment(DiskLibObject *extent, CompletionRecord *cr,
                                       ProgressRecord *) {
  return CompleteWholeLength(extent, cr);
}

DiskLibError DoNothingExtentShrink(DiskLibObject *extent, CompletionRecord *cr, ProgressRecord *,
                                   Bool, ShrinkMode) {
  return CompleteWholeLength(extent, cr);
}

Bool DoNothingExtentGetWorkNeeded(WorkOperation, DiskLibObject *, uint64 *work) {
  *work = 0;
  return TRUE;
}

void DoNothingExtentCheckResultsFree(void *) {}

void DoNothingExtentPeriodic(DiskLibObject *) {}

DiskLibError DoNothingExtentInvalidateSectorChunks(DiskLibObject *, uint64, ProgressRecord *,
                                                   BitVector *) {
  return Fail(DISKLIBERR_INVAL);
}

DiskLibError DoNothingExtentGetFragmentation(DiskLibObject *, uint32 *fragmented,
                                             uint32 *allocated) {
  *fragmented = 0;
  *allocated = 0;
  return Success();
}

Bool DoNothingExtentGetFileSpan(DiskLibObject *, const char **, uint64 *, uint64 *) {
  return FALSE;
}
