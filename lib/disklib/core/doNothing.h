// Shared slot functions for the operations an extent kind does not have.
// Each has the signature of the ExtentInterface slot of the same name.
#ifndef DO_NOTHING_H
#define DO_NOTHING_H

#include "diskLibInt.h"

// Success; nothing written.
DiskLibError DoNothingExtentIsCreateParamValid(const DiskLibExtentCreateParam *createParam);
DiskLibError DoNothingExtentCreate(const DiskLibExtentCreateParam *createParam,
                                   CryptoSectorCipherCtx *cipherCtx, uint64 startSector,
                                   ProgressRecord *progress);
DiskLibError DoNothingExtentSetInfo(DiskLibObject *extent, const ExtentInfo *info);
DiskLibError DoNothingExtentCheck(DiskLibObject *extent, DiskLibConsistencyError *consistency,
                                  void **priv);
DiskLibError DoNothingExtentRepair(DiskLibObject *extent, void *priv);
DiskLibError DoNothingExtentSetPerformanceHint(DiskLibObject *extent, DiskLibPerformanceHint hint);
DiskLibError DoNothingExtentGetAllocatedSectorChunks(DiskLibObject *extent, uint64 chunkSize,
                                                     BitVector *bitVector, uint64 *overhead);

// Fits; nothing added to the list.
DiskLibError DoNothingExtentCreateSpaceRequired(const DiskLibExtentCreateParam *createParam,
                                                DiskLibSpaceRequestList *spaceRequestList,
                                                Bool *fits);

// Never reached for the kinds that use them: they stop the program.
[[noreturn]] DiskLibError DoNothingExtentWriteDescriptorLine(
    const DiskLibExtentCreateParam *createParam, const char *directory, char **text);
[[noreturn]] uint64 DoNothingExtentEmbeddedDescriptorOffset(
    const DiskLibExtentCreateParam *createParam);
[[noreturn]] DiskLibError DoNothingExtentGetLegacyInfo(DiskLibObject *extent, LegacyInfo *info);
[[noreturn]] DiskLibError DoNothingExtentSetLegacyInfo(DiskLibObject *extent,
                                                       const LegacyInfo *info);

// A new empty string.
char *DoNothingExtentGetExtentLine(DiskLibObject *extent);

// Counts the extent's whole length off `cr` at once (its GetInfo error and
// no bytes when that fails); DISKLIBERR_ASYNC.
DiskLibError DoNothingExtentDefragment(DiskLibObject *extent, CompletionRecord *cr,
                                       ProgressRecord *progress);
DiskLibError DoNothingExtentShrink(DiskLibObject *extent, CompletionRecord *cr,
                                   ProgressRecord *progress, Bool isChild, ShrinkMode mode);

// No work; TRUE.
Bool DoNothingExtentGetWorkNeeded(WorkOperation op, DiskLibObject *extent, uint64 *work);
void DoNothingExtentCheckResultsFree(void *priv);
void DoNothingExtentPeriodic(DiskLibObject *extent);
// DISKLIBERR_INVAL.
DiskLibError DoNothingExtentInvalidateSectorChunks(DiskLibObject *extent, uint64 chunkSize,
                                                   ProgressRecord *progress, BitVector *bitVector);
// Both counts 0; success.
DiskLibError DoNothingExtentGetFragmentation(DiskLibObject *extent, uint32 *fragmented,
                                             uint32 *allocated);

#endif
