// Reads and writes of an open sparse extent: the first pass that cuts a
// request into runs of one content class, the second pass that transfers a
// run and allocates grains, and the grain table write policy.
//
// Everything runs on one thread in continuation-passing style: a step queues
// I/O with a completion and returns. The built-in I/O managers complete
// inside AIOMgr_Queue, so every completion may run while the code that
// queued it is still inside its loop; loops therefore never touch a vector
// or record after handing its last piece on, and completions never walk the
// rest of a request themselves (the depth of nested calls does not grow
// with the size of a request).
#ifndef SPARSE_EXTENT_IO_H
#define SPARSE_EXTENT_IO_H

#include <cstdint>
#include <vector>

#include "sparseExtent.h"

// The chain pointer that tells SparseExtentDoRWv that no parent exists: the
// unwritten parts of new grains are zeros.
#define NO_PARENT_CHAIN ((DiskLibObject *)(uintptr_t)0xDEADBEEF)

enum ProcessSpecialType {
  PROCESS_DEFRAG = 0,
  PROCESS_SHRINK = 1,
};

// Takes the place of the link's ProcessRWv during defragment and shrink.
struct ProcessChunkSpecial {
  ProcessSpecialType type;
  DiskLibError (*Process)(VMIOVec *iov, SparseExtent *extent, CompletionRecord *cr,
                          DiskLibDataContent content, ProcessChunkSpecial *special);
};

// A run parked until a busy grain range cools; it then goes through the
// first pass again (isRWvInt, with the link, token, special handler and
// read-cache flag it had) or through the second pass.
struct BusyGrainWaiterParams {
  SparseExtent *sparseExtent;
  DiskLibObject *chainObj;
  CompletionRecord *completionRecord;
  VMIOVec *iov;  // owned
  Token *token;
  Bool isRWvInt;
  DiskLibObject *linkObj;
  ProcessChunkSpecial *processSpecial;
  Bool readCache;
};

struct PendingAction {
  BusyGrainWaiterParams params;
  PendingAction *next;
};

// A grain range being allocated; runs that touch it wait in `waiters`
// (newest first). Once the range's data is being written (dataInFlight),
// reads wait as well: they would otherwise read what lies below the grains.
struct BusyGrains {
  uint64 startSector;
  uint64 numSectors;
  PendingAction *waiters;
  BusyGrains *next;
  Bool dataInFlight;
};

/*
 * The extent slots.
 */
// First pass; consumes `iov` (extent-relative) and answers DISKLIBERR_ASYNC.
DiskLibError SparseExtentRWv(DiskLibObject *extent, DiskLibObject *link, DiskLibObject *chain,
                             VMIOVec *iov, CompletionRecord *cr, Token *token, Bool readCache);
DiskLibError SparseExtentRWvInt(SparseExtent *extent, DiskLibObject *link, DiskLibObject *chain,
                                VMIOVec *iov, CompletionRecord *cr, Token *token,
                                ProcessChunkSpecial *processSpecial, Bool readCache);
// Second pass; answers DISKLIBERR_ASYNC and counts the run's bytes off `cr`.
// The pieces it splits off are its own; `iov` (emptied) stays the caller's.
DiskLibError SparseExtentDoRWv(DiskLibObject *extent, DiskLibObject *chain, VMIOVec *iov,
                               CompletionRecord *cr);
// TRUE when there was outstanding I/O to wait for.
Bool SparseExtentWait(DiskLibObject *extent);
void SparsePeriodic(DiskLibObject *extent);
DiskLibError SparseSetPerformanceHint(DiskLibObject *extent, DiskLibPerformanceHint hint);

/*
 * Shared by the I/O files.
 */
// The length of the run of like grains from extent sector s (at most n
// sectors); see the source for the rules. Sets *split / *merged.
uint64 SparseExtentCoalesceGrains(SparseExtent *extent, uint64 s, uint64 n, Bool coalesce,
                                  Bool *split, Bool *merged);
// Sectors of extent sector s's grain table coverage left from s.
uint64 SparseExtentRestOfTable(const SparseExtent *extent, uint64 s);
// Parks `iov` until table gdIndex is valid, then resumes it in the first
// (isRWvInt) or the second pass.
void SparseExtentWaitForIdleGT(SparseExtent *extent, DiskLibObject *link, DiskLibObject *chain,
                               VMIOVec *iov, CompletionRecord *cr, Token *token,
                               ProcessChunkSpecial *processSpecial, uint32 gdIndex, Bool isRWvInt,
                               Bool readCache);
// Loads table gdIndex, then resumes `iov` as SparseExtentWaitForIdleGT does.
void SparseExtentLoadGT(SparseExtent *extent, DiskLibObject *link, DiskLibObject *chain,
                        VMIOVec *iov, CompletionRecord *cr, Token *token,
                        ProcessChunkSpecial *processSpecial, uint32 gdIndex, Bool isRWvInt,
                        Bool readCache);

// Busy ranges. Cooling unlinks the range with exactly that start and size
// and re-issues its waiters, oldest first.
BusyGrains *SparseSetGrainsBusy(GrainMetaData *metaData, uint64 start, uint64 numSectors);
BusyGrains *SparseFindBusy(GrainMetaData *metaData, uint64 start, uint64 numSectors);
// The busy range whose data is being written that [start, start +
// numSectors) overlaps, or NULL.
BusyGrains *SparseFindBusyWriting(GrainMetaData *metaData, uint64 start, uint64 numSectors);
void SparseSetGrainsCool(SparseExtent *extent, uint64 start, uint64 numSectors);
void SparseParkOnBusy(BusyGrains *busy, const BusyGrainWaiterParams &params);

// A write `iov` (owned) into the unallocated or zero grains [gStart, gEnd)
// of one table, already marked busy: fills the rest of the grains from the
// parent chain (zeros when `zeros` or for NO_PARENT_CHAIN) and appends them.
void SparseExtentFillAndAllocate(SparseExtent *extent, DiskLibObject *chain, VMIOVec *iov,
                                 CompletionRecord *cr, Bool zeros);
// Creates table gdIndex at the end of the file, then runs `iov` (owned)
// through the second pass.
void SparseExtentCreateGT(SparseExtent *extent, DiskLibObject *chain, VMIOVec *iov,
                          CompletionRecord *cr, uint32 gdIndex);
// A write into an allocated grain of a compressed extent.
void SparseExtentCompressedRMW(SparseExtent *extent, VMIOVec *iov, CompletionRecord *cr);

/*
 * Grain tables (the write policy).
 */
// Table gdIndex changed in the cache. With `cr`, every table write started
// now first adds its bytes to cr and counts them off when done.
void SparseExtentWriteGT(SparseExtent *extent, CompletionRecord *cr, uint32 gdIndex);
// What the next Wait reports: flushes deferred tables (when a policy defers
// them), waits for all outstanding I/O and returns the first failure of a
// deferred table write since open (kept until close). *hadPending: whether
// there was anything to wait for.
[[nodiscard]] DiskLibError SparseExtentWaitForIO(SparseExtent *extent, Bool *hadPending);
// Does nothing.
void SparseExtentLogTableChanges(int minlog);

// Queues a transfer of grain data (through the extent's sector cipher, IV
// sector `ivSector` for its first sector) and makes sure `cb` runs exactly
// once: a manager that refuses at once does not call it, so this does (a
// refusal that claims success is an I/O error).
void SparseExtentQueue(SparseExtent *extent, struct iovec *entries, uint32 numEntries, Bool isWrite,
                       uint64 byteOffset, uint64 numBytes, AIOMgrCompletionFn cb, void *cbData,
                       uint64 ivSector);
// The same for metadata (grain directories and tables), which is never
// encrypted.
void SparseExtentQueueMetadata(SparseExtent *extent, struct iovec *entries, uint32 numEntries,
                               Bool isWrite, uint64 byteOffset, uint64 numBytes,
                               AIOMgrCompletionFn cb, void *cbData);

#endif
