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
#include <cstring>
#include <memory>
#include <vector>

#include "alignedBuf.h"
#include "grainCompress.h"
#include "linkInt.h"
#include "sparseExtent.h"
#include "util.h"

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

// A fill of new grains: the shared zero buffer, which is never freed, or a
// buffer of its own.
void SparseFreeFill(uint8 *buf);
using SparseFillPtr = std::unique_ptr<uint8, FreeWith<SparseFreeFill>>;
using SparseCmpTokenPtr = std::unique_ptr<DiskLibCmpToken, FreeWith<DiskLibFreeCmpToken>>;

// A vector of sectors, freed with IOV_Free.
using SparseIovPtr = std::unique_ptr<VMIOVec, FreeWith<IOV_Free>>;

// Where a run of a request goes on after a suspension: the first pass again
// (with the link, token, special handler and read-cache flag it had), or
// the second pass. Nothing here is owned.
struct SparseRun {
  SparseExtent *extent = NULL;
  DiskLibObject *link = NULL;  // first pass only
  DiskLibObject *chain = NULL;
  CompletionRecord *cr = NULL;
  Token *token = NULL;
  ProcessChunkSpecial *processSpecial = NULL;
  Bool readCache = FALSE;
  Bool firstPass = FALSE;
};

// New grains of a run (sparseGrainAlloc.cc): the fills around the run's
// data, read from the links below the extent's link or zeros, and where
// the append went.
struct SparseGrainAlloc {
  uint64 startSector = 0;  // the first sector of the grains
  uint64 numSectors = 0;   // whole grains of one table
  SparseFillPtr head;      // before the run's data, or all of it
  uint64 headBytes = 0;
  SparseFillPtr tail;  // after the run's data
  uint64 tailBytes = 0;
  Bool runInHead = FALSE;             // the run's data was copied into head
  std::vector<struct iovec> entries;  // head, the run's data, tail
  uint64 position = 0;                // where the data went in the file
  uint64 numAppendSectors = 0;        // the sectors it took (a compressed record's)
  uint64 numBytesQueued = 0;          // what the data write moves
  // The reads of the fills from the links below: one of the whole range
  // (head), or one of each side.
  uint64 fillEnd = 0;  // the disk may end inside the last grain
  VMIOVec headRead{};
  struct iovec headReadEntry {};
  VMIOVec tailRead{};
  struct iovec tailReadEntry {};
  CompletionRecord parentReads{};  // counts them

  // The parents' data may be decrypted data of an encrypted disk of the
  // chain (and the run's own data may be copied among it): the buffers of
  // the reads are zeroed before they are freed.
  ~SparseGrainAlloc() {
    if (headRead.numBytes > 0) {
      memset(head.get(), 0, headRead.numBytes);
    }
    if (tailRead.numBytes > 0) {
      memset(tail.get(), 0, tailRead.numBytes);
    }
  }
};

// A write into the last record of a compressed extent
// (sparseRecordRewrite.cc): the record is read into a grain and changed;
// the new record goes past the end of the file, then back to the old
// place (write order 6, sparseFlush.cc).
struct SparseRecordRewrite {
  uint64 grainStart = 0;         // file sector of the record
  uint64 logicalGrainStart = 0;  // its IV sector
  uint64 cmpGrainSize = 0;       // sectors of the record, from the read
  uint64 ofsInGrain = 0;         // bytes
  uint32 gdIndex = 0;            // the grain's entry
  uint32 gtIndex = 0;
  DiskLibAlignedPtr bounceBuffer;  // one grain
  struct iovec bounceIov {};
  SafeQueueParam *safeQueueParam = NULL;  // the answer
  SparseCmpTokenPtr token;                // the new record
  uint64 oldLast = 0;                     // the end of the file before the rewrite
  uint64 newPlace = 0;                    // where the new record went first
  struct iovec entry {};                  // the record, as the write in flight takes it
};

// One run of a request while the request path holds it across a
// suspension: parked on a table or a busy grain range, loading or creating
// a table, filling and appending new grains, or rewriting a compressed
// record. The record owns the run's vector and whatever its steps allocate
// until it is handed on to the next step (through a completion's data, as
// a released pointer that the completion takes back at once); dropping it
// frees them.
struct SparseRequest {
  SparseRun run;
  SparseIovPtr iov;            // the run
  uint32 gdIndex = 0;          // the table it waits for, loads or creates
  uint64 numBytesToWrite = 0;  // of a new table, then of the directory
  uint64 tablePosition = 0;    // where a new table went in the file
  SparseGrainAlloc alloc;
  SparseRecordRewrite rewrite;
};
using SparseRequestPtr = std::unique_ptr<SparseRequest>;

// A new record for `iov` (owned) that resumes as `run` says.
SparseRequestPtr SparseNewRequest(const SparseRun &run, VMIOVec *iov);
// Takes back a record handed to a completion as its data.
inline SparseRequestPtr SparseTakeRequest(void *data) {
  return SparseRequestPtr(static_cast<SparseRequest *>(data));
}
// Runs a parked run again in the pass it came from, then drops the record.
void SparseResume(SparseRequestPtr req);

// A grain range being allocated; runs that touch it wait in `waiters`
// (oldest first). Once the range's data is being written (dataInFlight),
// reads wait as well: they would otherwise read what lies below the grains.
struct BusyGrains {
  uint64 startSector;
  uint64 numSectors;
  std::vector<SparseRequestPtr> waiters;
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
// Parks the run until table gdIndex is valid, then resumes it.
void SparseExtentWaitForIdleGT(SparseRequestPtr req, uint32 gdIndex);
// Loads table gdIndex, then resumes the run.
void SparseExtentLoadGT(SparseRequestPtr req, uint32 gdIndex);

// Busy ranges. Cooling unlinks the range with exactly that start and size
// and re-issues its waiters, oldest first.
BusyGrains *SparseSetGrainsBusy(GrainMetaData *metaData, uint64 start, uint64 numSectors);
BusyGrains *SparseFindBusy(GrainMetaData *metaData, uint64 start, uint64 numSectors);
// The busy range whose data is being written that [start, start +
// numSectors) overlaps, or NULL.
BusyGrains *SparseFindBusyWriting(GrainMetaData *metaData, uint64 start, uint64 numSectors);
void SparseSetGrainsCool(SparseExtent *extent, uint64 start, uint64 numSectors);
void SparseParkOnBusy(BusyGrains *busy, SparseRequestPtr req);

// A write run of the second pass into the unallocated or zero grains
// [gStart, gEnd) of one table, already marked busy: fills the rest of the
// grains from the links of the chain below the extent's own link (zeros
// where none holds data, when `zeros` or for NO_PARENT_CHAIN) and appends
// them. A chain that holds no link of the extent fails the run.
void SparseExtentFillAndAllocate(SparseRequestPtr req, Bool zeros);
// Creates table gdIndex at the end of the file, then runs the run through
// the second pass.
void SparseExtentCreateGT(SparseRequestPtr req, uint32 gdIndex);
// A write run into an allocated grain of a compressed extent.
void SparseExtentCompressedRMW(SparseRequestPtr req);
// Gives back the place of a failed append of `numSectors` sectors at
// `position` when nothing was placed after it (write order 4,
// sparseFlush.cc): the end of the file returns to `position`.
void SparseGiveBackAppend(SparseExtent *extent, uint64 position, uint64 numSectors);
// Cuts the file at `sector`, past which no entry points (nothing written
// there yet, or only what failed appends and the place reserved ahead
// left): none of it is left. Logs a failure and returns the manager's
// answer.
[[nodiscard]] AIOMgrError SparseCutFile(SparseExtent *extent, uint64 sector);

/*
 * Grain tables (the write policy).
 */
// Table gdIndex changed in the cache. With `cr`, every table write started
// now first adds its bytes to cr and counts them off when done.
void SparseExtentWriteGT(SparseExtent *extent, CompletionRecord *cr, uint32 gdIndex);
// Writes both copies of table gdIndex now, whatever the policy, with `cr`
// as SparseExtentWriteGT does. A write that fails leaves its table to be
// written again.
void SparseExtentWriteGTNow(SparseExtent *extent, CompletionRecord *cr, uint32 gdIndex);
// Whether no copy of table gdIndex waits to be written. Through a manager
// that completes inside its calls (as the compressed rewrite's must): the
// tables in the file are those of the cache.
[[nodiscard]] Bool SparseExtentGTIsWritten(const SparseExtent *extent, uint32 gdIndex);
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
