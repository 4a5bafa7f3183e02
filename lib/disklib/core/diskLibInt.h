// The disk library's objects and operations tables.
//
// An open disk is a chain of links (child first), each link a list of
// extents. The three layers talk only through their operations tables:
// ChainInterface, LinkInterface and ExtentInterface. Every request carries a
// CompletionRecord that counts its outstanding bytes down to zero.
#ifndef DISKLIB_INT_H
#define DISKLIB_INT_H

#include "aioMgr.h"
#include "diskGeometry.h"
#include "diskLib.h"
#include "diskLibMaint.h"
#include "diskLibOps.h"
#include "iovector.h"
#include "panic.h"
#include "poolCtx.h"
#include "syncMutex.h"

/*
 * Types of other parts of the library that the tables only pass along.
 */
struct BitVector;
struct DiskChainInfo;
struct DiskLinkInfo;
struct ExtentInfo;
struct LegacyInfo;
struct ProgressRecord;
struct DiskLibCreateParam;
struct DiskLibExtentCreateParam;
struct DiskLibConsistencyError;
struct DiskLibDataKeys;
struct DiskLibSpaceRequestList;
struct DiskLibGenChunks;
struct CryptoSectorCipherCtx;
struct DataCache;
struct DiskLibHandleInt;

enum DiskLibPermission {
  PERM_RDONLY = 1,
  PERM_RW = 2,
  PERM_NOACCESS = 3,
};

/*
 * Objects.
 */
enum DiskLibObjectType {
  DISKLIB_OBJECT_CHAIN = 0,
  DISKLIB_OBJECT_LINK = 1,
  DISKLIB_OBJECT_EXTENT = 2,
};

// The first member of every chain, link and extent record.
struct DiskLibObject {
  DiskLibObjectType type;
  int size;           // bytes allocated: own record + the upper layer's node
  const void *iface;  // ChainInterface, LinkInterface or ExtentInterface
  void *clientData;   // the upper layer's node, behind the own record
};

// Allocates, zeroed and in one block, an object record of `ownSize` bytes
// followed by the upper layer's node of `upperSize` bytes (at least a
// pointer). Fills the header; `clientData` points at the node, whose first
// word points back at the object. Allocation failure panics. Free with
// DiskLibObjectFree, which frees the node with it.
[[nodiscard]] DiskLibObject *DiskLibObjectAlloc(DiskLibObjectType type, size_t ownSize,
                                                size_t upperSize, const void *iface);
void DiskLibObjectFree(DiskLibObject *obj);

/*
 * Requests.
 */

struct CompletionRecord;

// The parameter of one host transfer's completion (DiskLinkSafeQueueCB).
struct SafeQueueParam {
  uint64 numBytesRequested;
  CompletionRecord *cr;
};

// The countdown of one request. Every layer that fans a request out sets
// numBytes to the total first; each piece then counts its own bytes off,
// exactly once, with DiskLinkCompletionRecordUpdate.
struct CompletionRecord {
  uint64 numBytes;            // bytes still outstanding
  DiskLibError currentError;  // success, or the error of the last failing piece
  DiskLibCompletionCB cb;     // called once when numBytes reaches 0; may be NULL
  void *cbData;
  Bool alloced;  // allocated alone: freed after cb returns
  Bool split;    // served in several data cache transfers
  Bool merged;   // served by a transfer shared with other requests
  // A write of data that may be older than what the link holds (the copy
  // of a read into the read cache): a link writes a run only where it
  // still holds nothing when the run's transfer starts, also after the run
  // waited for grains being allocated, and counts the rest off unwritten.
  Bool onlyWhereNotHeld = FALSE;
  // The completion parameter of one host transfer on this record, so that
  // a request served by one transfer allocates none; further transfers in
  // flight at the same time get their own (DiskLinkAllocSafeQueueParam).
  Bool transferPlaceTaken = FALSE;
  SafeQueueParam transferPlace{};
};

// Counts `bytes` off `cr`, keeping `err` when it is a failure. At zero, calls
// the callback and then frees an allocated record; nothing of the record is
// read after the callback, which may free it. Counting more bytes than are
// outstanding is a program error.
void DiskLinkCompletionRecordUpdate(CompletionRecord *cr, uint64 bytes, DiskLibError err);

// A layer that has handed a request (or any piece of it) down must answer
// DISKLIBERR_ASYNC and complete through the record. `totalBytes` is what the
// record held before the call.
#define DISKLIB_ASSERT_NOTHING_HANDED_DOWN(result, cr, totalBytes) \
  ASSERT(DISKLIB_ERROR_TYPE(result) == DISKLIBERR_ASYNC ||         \
         ((cr)->numBytes == (totalBytes) && DiskLib_IsSuccess((cr)->currentError)))

enum DiskLibDataContent {
  CONTENT_HERE = 0,      // the extent stores the data
  CONTENT_NOT_HERE = 1,  // the parent's data shows through
  CONTENT_ZEROS = 2,     // reads as zeros and hides the parent
};

enum WorkOperation {
  OP_DEFRAGMENT = 0,
  OP_SHRINK = 1,
  OP_CLONE = 2,
  OP_CHECK = 3,
};

enum {
  TOKEN_COMBINE = 0,
  TOKEN_RCCOMBINE = 1,
  TOKEN_CLONE = 2,
  TOKEN_READCACHE = 3,
};

struct Token;

// The argument lists of the chain's ProcessRWv and of a token's Process.
typedef DiskLibError (*DiskLibProcessRWvFn)(DiskLibObject *chain, DiskLibObject *link,
                                            DiskLibObject *extent, VMIOVec *iov,
                                            CompletionRecord *cr, DiskLibDataContent content,
                                            Token *token, Bool readCache);

// The header of a chain-wide redirection record riding on a request.
struct Token {
  int type;
  DiskLibProcessRWvFn Process;
};

/*
 * Operations tables. An extent slot that most kinds do not implement has
 * its do-nothing function as its default, so that a kind's table lists only
 * what the kind does. Every other slot defaults to NULL: a table that leaves
 * it empty must not reach it; call slots through DISKLIB_SLOT, which stops
 * the program in the not-reached form instead of jumping to NULL.
 *
 * The request path. A write (a read takes the same way) goes down the chain,
 * comes back up once for every run of sectors that one extent stores one way,
 * and goes down again to the extent that transfers the run. The chain's rules
 * (what a run that the link does not hold means) thus live in one place,
 * DiskChainProcessTable, whatever the extent kind.
 *
 *  1. DiskLib_RWv (diskLibRWv.cc) takes a DiskLibRWvCompletionParams block
 *     from the handle's pool, copies the caller's vector into it and sets its
 *     CompletionRecord to the request's bytes, with
 *     DiskLibRWvCompletionHandler as the record's callback. It hands the
 *     request to the data cache, DataCache_RWv (dataCacheIo.cc), or, without
 *     one, to ChainInterface::RWv. The cache updates the pages it holds of
 *     a write and sends the write on to ChainInterface::RWv under a record of
 *     its own (SendToChain), whose completion counts into the caller's. A
 *     caller without a callback waits in DiskLib_Wait.
 *  2. DiskChainRWv (chainRWv.cc) calls the top link's LinkInterface::RWv with
 *     no token and newCIDOnWrite TRUE.
 *  3. DiskLinkRWv (linkRWv.cc) refuses what it must (no I/O, read only, out
 *     of range, permissions) by counting the bytes off with the error; before
 *     the first write of the open it gives the link a new content id and
 *     writes its descriptor. It copies the entries, cuts the request at
 *     extent boundaries (IOV_Split), makes each piece extent-relative and
 *     calls that extent's ExtentInterface::RWv.
 *  4. The extent's RWv cuts its piece into runs of one DiskLibDataContent and
 *     hands each run, a vector of its own, to LinkInterface::ProcessRWv. The
 *     sparse extent (SparseExtentRWv, sparseExtentIo.cc) looks each grain up
 *     in its grain table (loading the table first, or waiting for a grain
 *     being allocated) and hands on HERE, NOT_HERE or ZEROS runs
 *     (ProcessChunk); the flat and zero extents hand the piece on whole as
 *     HERE (a flat file's holes as ZEROS for a zero-data marker).
 *  5. DiskLinkProcessRWv (linkRWv.cc) makes the run link-relative again and
 *     calls ChainInterface::ProcessRWv.
 *  6. DiskChainProcessRWv (chainRWv.cc) gives the run to the token's Process
 *     when a chain-wide operation (combine, clone, read-cache combine) rides
 *     on the request; else DiskChainProcessTable decides: HERE goes to
 *     DiskChainDoRWv (a read may fill the read cache); a read NOT_HERE goes
 *     to the parent link's LinkInterface::RWv (step 3 one link down); any
 *     other read reads zeros; a write of data goes to DiskChainDoRWv; a write
 *     of zeros over NOT_HERE with a parent is rewritten from the shared zero
 *     buffer and goes to DiskChainDoRWv (it must hide the parent's data);
 *     other writes of zeros are dropped. What is not handed on is counted off
 *     at once. The run's vector is freed.
 *  7. DiskChainDoRWv (chainUtil.cc) calls LinkInterface::DoRWv and counts the
 *     run off itself when the answer is not ASYNC. DiskLinkDoRWv (linkRWv.cc)
 *     bumps the generation numbers of the chunks a write touches on a link
 *     with a generation file, makes the run extent-relative and calls
 *     ExtentInterface::DoRWv.
 *  8. The extent's DoRWv transfers the run. SparseExtentDoRWv
 *     (sparseExtentIo.cc) sends allocated grains to TransferHere and new
 *     grains to SparseExtentFillAndAllocate (sparseGrainAlloc.cc), which
 *     writes their data at the end of the file before the tables that point
 *     at it (sparseFlush.cc states the write order); the flat extent's
 *     FlatExtentDoRWv (flatExtent.cc) likewise. Both queue the host transfer
 *     with DiskLinkSafeQueueCB as its completion through
 *     CryptoSectorCipherCtxRWv (dataKeysRWv.cc, which encrypts a copy of the
 *     data for an encrypted disk) and AIOMgr_Queue (aioMgr.cc). The manager
 *     (aioSimple.cc, aioUnbuf.cc) moves the bytes in AIOMgrFileRWv
 *     (aioFileCommon.cc), FileIO_Pwritev (fileIOPosix.cc) and there pwrite or
 *     pwritev.
 *  9. On the way back DiskLinkSafeQueueCB counts the run's bytes off the
 *     record. When the last run is counted the record's callback runs once:
 *     DiskLibRWvCompletionHandler reports the request to the caller's
 *     callback (or to the waiting caller) and gives the block back.
 *
 * Every slot that takes a CompletionRecord either answers DISKLIBERR_ASYNC
 * and counts all the bytes it was given off the record exactly once (now or
 * later), or answers another result having counted nothing and handed nothing
 * down (DISKLIB_ASSERT_NOTHING_HANDED_DOWN); the caller then counts them off
 * with that result.
 */

// The chain: the object behind a disk handle, its links child first. Its
// slots are called by the handle layer (the DiskLib_* functions), its
// ProcessRWv by the links, and its GetGenNumbers by DiskLinkDoRWv.
struct ChainInterface {
  const char *name;
  // Opens the disk's top link and, with DISKLIB_OPEN_FOLLOW_PARENTS, its parents; *chain owns them.
  DiskLibError (*Open)(const char *fileName, uint32 openFlags, size_t upperSize,
                       KeySafeUserRing *userRing, DiskLibObject **chain) = nullptr;
  // Closes every link and frees the chain with the handle behind it; a failed close's error.
  DiskLibError (*Close)(DiskLibObject *chain) = nullptr;
  // A request on the top link: ASYNC, its bytes counted off `cr`; `iov` stays the caller's.
  DiskLibError (*RWv)(DiskLibObject *chain, VMIOVec *iov, CompletionRecord *cr,
                      Bool readCache) = nullptr;
  // Called by a link for each run an extent reports: handles it, counts it off or hands it on.
  // Owns and frees `iov`; ASYNC.
  DiskLibProcessRWvFn ProcessRWv = nullptr;
  // DiskLib_Create's check of a custom create parameter: the link table's.
  DiskLibError (*IsCreateParamValid)(const DiskLibCreateParam *createParam) = nullptr;
  // Adds the files a creation makes to the list; *fits FALSE when one cannot hold its size.
  DiskLibError (*CreateSpaceRequired)(const DiskLibCreateParam *createParam,
                                      DiskLibSpaceRequestList *spaceRequestList,
                                      Bool *fits) = nullptr;
  // DiskLib_Create of a custom create parameter: the link table's.
  DiskLibError (*Create)(const DiskLibCreateParam *createParam, DiskLibProgressFunc progressFunc,
                         void *progressData) = nullptr;
  // DiskLib_Grow: adds or lengthens extents of the top link.
  DiskLibError (*Grow)(DiskLibObject *chain, DiskLibExtentCreateParam *extents, int numExtents,
                       DiskAdapterType adapterType, Bool growExtent,
                       DiskLibProgressFunc progressFunc, void *progressData) = nullptr;
  // DiskLib_Attach: moves the parent chain's links below the child's and frees the parent chain.
  DiskLibError (*Attach)(DiskLibObject *parentChain, DiskLibObject *childChain) = nullptr;
  // Merges links [linkOffset, +numLinks) into the lowest; finalCb (and partialCb per chunk) once.
  DiskLibError (*Combine)(DiskLibObject *chain, uint32 linkOffset, uint32 numLinks, uint32 ignored,
                          DiskLibProgressFunc progressFunc, void *progressData,
                          DiskLibCompletionCB finalCb, void *finalCbData,
                          DiskLibCompletionCB partialCb, void *partialCbData, Bool partial,
                          Bool combineRC, Bool selectiveRCCombine) = nullptr;
  // Issues the next chunk of a partial combine; an error when none is running.
  DiskLibError (*CombineNextChunk)(DiskLibObject *chain) = nullptr;
  // Ends a running combine: its final callback gets DISKLIBERR_CANCELLED.
  DiskLibError (*CombineCancel)(DiskLibObject *chain) = nullptr;
  // DiskLib_Clone: walks srcChain with a clone token writing into destChain; ASYNC, `cb` once.
  DiskLibError (*Clone)(DiskLibObject *srcChain, DiskLibObject *destChain,
                        DiskLibProgressFunc progressFunc, void *progressData,
                        DiskLibCompletionCB cb, void *cbData) = nullptr;
  // The facts of every link, child first, in a new record freed with FreeInfo.
  DiskLibError (*GetInfo)(DiskLibObject *chain, DiskChainInfo **info) = nullptr;
  // Stores changed facts (names, content ids, geometry) in the links' descriptors.
  DiskLibError (*SetInfo)(DiskLibObject *chain, const DiskChainInfo *info) = nullptr;
  // Frees what GetInfo returned.
  void (*FreeInfo)(DiskChainInfo *info) = nullptr;
  // Entry `id` of the first link, child first, that has it (*value NULL when none does).
  DiskLibError (*DBGet)(DiskLibObject *chain, const char *id, char **value,
                        Bool needComplete) = nullptr;
  // Sets entry `id` in the top link's database; DISKLIBERR_PARTIALCHAIN on an incomplete chain.
  DiskLibError (*DBSet)(DiskLibObject *chain, const char *id, const char *value) = nullptr;
  // The share of fragmented grains among the allocated ones of every link, in percent.
  DiskLibError (*GetFragmentation)(DiskLibObject *chain, uint32 *percent) = nullptr;
  // DiskLib_Defragment: the links one after the other, top first; ASYNC and `cb` once.
  DiskLibError (*Defragment)(DiskLibObject *chain, DiskLibProgressFunc progressFunc,
                             void *progressData, DiskLibCompletionCB cb, void *cbData) = nullptr;
  // DiskLib_Shrink of the top link: ASYNC and `cb` once with the result.
  DiskLibError (*Shrink)(DiskLibObject *chain, DiskLibProgressFunc progressFunc, void *progressData,
                         DiskLibCompletionCB cb, void *cbData, ShrinkMode mode) = nullptr;
  // Gives the top link new data keys or key ring and rewrites its descriptor.
  DiskLibError (*Rekey)(DiskLibObject *chain, DiskLibDataKeys *dataKeys,
                        KeySafeUserRing *newUserRing) = nullptr;
  // Seals the top link's descriptor anew for `userRing`.
  DiskLibError (*ReencryptDescriptor)(DiskLibObject *chain, KeySafeUserRing *userRing) = nullptr;
  // The ids of every link's database, child first, in a NULL-terminated array the caller frees.
  char **(*DBEnum)(DiskLibObject *chain) = nullptr;
  // Checks every link; *priv holds what Repair needs (NULL when all is sound).
  DiskLibError (*Check)(DiskLibObject *chain, DiskLibConsistencyError *consistency,
                        void **priv) = nullptr;
  // Mends what Check found, from its `priv`.
  DiskLibError (*Repair)(DiskLibObject *chain, void *priv) = nullptr;
  // Frees a Check's `priv` (NULL is allowed).
  void (*CheckResultsFree)(void *priv) = nullptr;
  // Returns when no request of any link is outstanding (their completions have run).
  void (*Wait)(DiskLibObject *chain) = nullptr;
  // Passes the hint to every link.
  DiskLibError (*SetPerformanceHint)(DiskLibObject *chain, DiskLibPerformanceHint hint) = nullptr;
  // DiskLib_Periodic: background work of every link (deferred table writes), queued combines.
  void (*Periodic)(DiskLibObject *chain) = nullptr;
  // Gives the top link a new content id and writes its descriptor.
  DiskLibError (*UpdateContentID)(DiskLibObject *chain) = nullptr;
  // Drops the data of every chunk whose bit is set in links [linkOffset, +numLinks).
  DiskLibError (*InvalidateSectorChunks)(DiskLibObject *chain, uint32 linkOffset, uint32 numLinks,
                                         uint64 chunkSize, DiskLibProgressFunc progressFunc,
                                         void *progressData, BitVector *bitVector) = nullptr;
  // Sets the bit of every chunk that links [linkOffset, +numLinks) hold data of.
  DiskLibError (*GetAllocatedSectorChunks)(DiskLibObject *chain, uint32 linkOffset, uint32 numLinks,
                                           uint64 chunkSize, BitVector *bitVector,
                                           uint64 *overhead) = nullptr;
  // Compares a child's generation cache with its parent's; with `now`, drops what is stale.
  DiskLibError (*CheckOrInvalidateGenCache)(DiskLibObject *parentChain, DiskLibObject *childChain,
                                            ProgressRecord *progress, Bool now) = nullptr;
  // The parent generation file's number of each chunk listed; DISKLIBERR_GENFILE without one.
  DiskLibError (*GetGenNumbers)(DiskLibObject *chain, DiskLibGenChunks *chunks) = nullptr;
  // Logs the generation numbers held in memory.
  void (*PrintInMemoryGenFile)(DiskLibObject *chain) = nullptr;
  // Logs the generation numbers of the generation files.
  DiskLibError (*PrintOnDiskGenFile)(DiskLibObject *chain) = nullptr;
};

// A link: one descriptor and its extents in order. Its slots are called by
// the chain (chain*.cc), its ProcessRWv by its extents; a slot that takes a
// link answers for that link alone.
struct LinkInterface {
  const char *name;
  // Reads a descriptor and opens its extents; upperSize is the chain's node, *isGenLink set.
  DiskLibError (*Open)(const char *fileName, uint32 openFlags, size_t upperSize,
                       KeySafeUserRing *userRing, DiskLibDataKeys *dataKeys, DiskLibObject **link,
                       Bool *isGenLink) = nullptr;
  // Writes the descriptor (unless read only), closes the extents, frees the link with its node.
  DiskLibError (*Close)(DiskLibObject *link) = nullptr;
  // Called by an extent for one run: makes it link-relative and calls the chain's ProcessRWv.
  // Owns `iov` from then on; the chain's answer.
  DiskLibError (*ProcessRWv)(DiskLibObject *link, DiskLibObject *chain, DiskLibObject *extent,
                             VMIOVec *iov, CompletionRecord *cr, DiskLibDataContent content,
                             Token *token, Bool readCache) = nullptr;
  // Checks a request and cuts it at extent boundaries into the extents' RWv; ASYNC.
  // `iov` stays the caller's; a refusal is counted off `cr` with its error.
  DiskLibError (*RWv)(DiskLibObject *link, DiskLibObject *chain, VMIOVec *iov, CompletionRecord *cr,
                      Token *token, Bool newCIDOnWrite, Bool readCache) = nullptr;
  // Transfers a HERE run (or zeros written into the link) through the extent's DoRWv.
  // ASYNC with the run counted off `cr`, or a failure with nothing counted.
  DiskLibError (*DoRWv)(DiskLibObject *link, DiskLibObject *chain, DiskLibObject *extent,
                        VMIOVec *iov, CompletionRecord *cr) = nullptr;
  // Checks a custom create parameter, each extent's part through its kind's table.
  DiskLibError (*IsCreateParamValid)(const DiskLibCreateParam *createParam) = nullptr;
  // Adds the descriptor's and the extents' needs to the list; *fits FALSE when one cannot fit.
  DiskLibError (*CreateSpaceRequired)(const DiskLibCreateParam *createParam,
                                      DiskLibSpaceRequestList *spaceRequestList,
                                      Bool *fits) = nullptr;
  // Creates the extents' files, then the descriptor; refuses files that exist already.
  DiskLibError (*Create)(const DiskLibCreateParam *createParam, DiskLibProgressFunc progressFunc,
                         void *progressData) = nullptr;
  // Adds extents or lengthens the last one and rewrites the descriptor.
  DiskLibError (*Grow)(DiskLibObject *link, DiskLibExtentCreateParam *extents, int numExtents,
                       DiskAdapterType adapterType, Bool growExtent,
                       DiskLibProgressFunc progressFunc, void *progressData) = nullptr;
  // Logs the descriptor file name.
  void (*Print)(DiskLibObject *link) = nullptr;
  // Whether childLink may stand on parentLink (capacity, parent's type and content id agree).
  Bool (*IsAttachPossible)(DiskLibObject *parentLink, DiskLibObject *childLink) = nullptr;
  // The link's facts and its extents' in a new record freed with FreeInfo.
  DiskLibError (*GetInfo)(DiskLibObject *link, DiskLinkInfo **info) = nullptr;
  // Stores changed facts in the descriptor and the extents (new CID through the extents' SetInfo).
  DiskLibError (*SetInfo)(DiskLibObject *link, const DiskLinkInfo *info) = nullptr;
  // Frees what GetInfo returned (the chain always calls linkInterface's).
  void (*FreeInfo)(DiskLinkInfo *info) = nullptr;
  // The database entry `id`; *value NULL when absent.
  DiskLibError (*DBGet)(DiskLibObject *link, const char *id, char **value) = nullptr;
  // Sets entry `id` and writes the descriptor.
  DiskLibError (*DBSet)(DiskLibObject *link, const char *id, const char *value) = nullptr;
  // The sums of the extents' fragmented and allocated grains.
  DiskLibError (*GetFragmentation)(DiskLibObject *link, uint32 *fragmented,
                                   uint32 *allocated) = nullptr;
  // Defragments every extent under one record of the link's length; ASYNC, `cb` once.
  DiskLibError (*Defragment)(DiskLibObject *link, ProgressRecord *progress, DiskLibCompletionCB cb,
                             void *cbData) = nullptr;
  // Shrinks every extent under one record of the link's length; ASYNC, `cb` once.
  DiskLibError (*Shrink)(DiskLibObject *link, DiskLibProgressFunc progressFunc, void *progressData,
                         DiskLibCompletionCB cb, void *cbData, ShrinkMode mode) = nullptr;
  // Takes new data keys or a new key ring and rewrites the descriptor.
  DiskLibError (*Rekey)(DiskLibObject *link, DiskLibObject *chain, DiskLibDataKeys *dataKeys,
                        KeySafeUserRing *newUserRing) = nullptr;
  // Seals the descriptor anew for `userRing`.
  DiskLibError (*ReencryptDescriptor)(DiskLibObject *link, KeySafeUserRing *userRing) = nullptr;
  // The sum of the extents' work for `op` in *work; FALSE when the link cannot do it.
  Bool (*GetWorkNeeded)(WorkOperation op, DiskLibObject *link, uint64 *work) = nullptr;
  // The database's ids in a NULL-terminated array the caller frees (NULL when none).
  char **(*DBEnum)(DiskLibObject *link) = nullptr;
  // Checks the descriptor and every extent; *priv lists what Repair needs (NULL when sound).
  DiskLibError (*Check)(DiskLibObject *link, DiskLibConsistencyError *consistency,
                        void **priv) = nullptr;
  // Mends what Check found, extent by extent.
  DiskLibError (*Repair)(DiskLibObject *link, void *priv) = nullptr;
  // Frees a Check's `priv` (NULL is allowed).
  void (*CheckResultsFree)(void *priv) = nullptr;
  // Waits for the extents' outstanding transfers; TRUE when some extent had any.
  Bool (*Wait)(DiskLibObject *link) = nullptr;
  // Passes the hint to every extent.
  DiskLibError (*SetPerformanceHint)(DiskLibObject *link, DiskLibPerformanceHint hint) = nullptr;
  // Background work of every extent.
  void (*Periodic)(DiskLibObject *link) = nullptr;
  // Drops the data of every chunk whose bit is set, extent by extent.
  DiskLibError (*InvalidateSectorChunks)(DiskLibObject *link, uint64 chunkSize,
                                         ProgressRecord *progress, BitVector *bitVector) = nullptr;
  // Sets the bit of every chunk an extent holds data of; *overhead the extents' metadata sectors.
  DiskLibError (*GetAllocatedSectorChunks)(DiskLibObject *link, uint64 chunkSize,
                                           BitVector *bitVector, uint64 *overhead) = nullptr;
  // Compares the child's generation file with the parent's; with `now`, drops what is stale.
  DiskLibError (*CheckOrInvalidateGenCache)(DiskLibObject *parentLink, DiskLibObject *childLink,
                                            ProgressRecord *progress, Bool now) = nullptr;
  // Reads or writes the generation numbers of the chunks listed.
  DiskLibError (*GenerationRW)(DiskLibObject *link, Bool read, DiskLibGenChunks *chunks) = nullptr;
  // Logs the generation numbers held in memory.
  void (*PrintInMemoryGenFile)(DiskLibObject *link) = nullptr;
  // Logs the generation numbers of the generation file.
  DiskLibError (*PrintOnDiskGenFile)(DiskLibObject *link) = nullptr;
  // Gives the descriptor file `fileName` (not an open link) a generation file.
  DiskLibError (*EnsureGenAware)(const char *fileName, uint32 openFlags,
                                 KeySafeUserRing *userRing) = nullptr;
};

/*
 * The do-nothing slot functions of extent kinds: the defaults of the
 * ExtentInterface slots that most kinds do not implement. Each has the
 * signature of the slot of the same name.
 */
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

// Never reached for the kinds that use them: they stop the program. A kind
// whose WriteDescriptorLine is this one cannot be created.
[[noreturn]] DiskLibError DoNothingExtentWriteDescriptorLine(
    const DiskLibExtentCreateParam *createParam, const char *directory, char **text);
[[noreturn]] uint64 DoNothingExtentEmbeddedDescriptorOffset(
    const DiskLibExtentCreateParam *createParam);
[[noreturn]] DiskLibError DoNothingExtentGetLegacyInfo(DiskLibObject *extent, LegacyInfo *info);
[[noreturn]] DiskLibError DoNothingExtentSetLegacyInfo(DiskLibObject *extent,
                                                       const LegacyInfo *info);

// A new empty string.
char *DoNothingExtentGetExtentLine(DiskLibObject *extent);

// Counts the extent's whole length in its link off `cr` at once (an extent
// outside a link: GetInfo's length, or its error and no bytes when that
// fails); DISKLIBERR_ASYNC.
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
// The extent keeps no local file of its own (FALSE).
[[nodiscard]] Bool DoNothingExtentGetFileSpan(DiskLibObject *extent, const char **fileName,
                                              uint64 *firstByte, uint64 *numBytes);

// An open flag of the library's own that extents receive beside the public
// DISKLIB_OPEN_* flags: the disk's data is encrypted and the open (one
// without I/O) has no key for it, so that what the extent stores cannot be
// read as data.
#define DISKLIB_OPEN_DATA_KEY_MISSING 0x40000000

// An extent: one stretch of a link's sectors stored one way. Its slots are
// called by the link (link*.cc), Open by the descriptor reader, and
// the create and descriptor slots by link creation and growth; sectors are
// extent-relative.
struct ExtentInterface {
  const char *name;
  // Opens the extent an extent line names; upperSize is the link's node. An error leaves none.
  DiskLibError (*Open)(uint32 openFlags, DiskLibPermission perm, const char *extentLine,
                       const char *directory, size_t upperSize, uint64 startSector, uint64 length,
                       CryptoSectorCipherCtx *cipherCtx, DiskLibObject **extent) = nullptr;
  // Finishes the extent's writes and frees it with its node; the error of one that failed.
  DiskLibError (*Close)(DiskLibObject *extent) = nullptr;
  // Cuts `iov` (the extent's own from now on) into runs of one content, each a vector of its
  // own handed to the link's ProcessRWv; ASYNC, every byte reaching `cr` through the runs.
  DiskLibError (*RWv)(DiskLibObject *extent, DiskLibObject *link, DiskLibObject *chain,
                      VMIOVec *iov, CompletionRecord *cr, Token *token, Bool readCache) = nullptr;
  // Transfers a run; ASYNC with its bytes counted off `cr` once (now or later). `iov` stays the
  // caller's and goes when the call returns: a transfer that ends later keeps what it needs.
  DiskLibError (*DoRWv)(DiskLibObject *extent, DiskLibObject *chain, VMIOVec *iov,
                        CompletionRecord *cr) = nullptr;
  // Whether the kind can make an extent of this create parameter.
  DiskLibError (*IsCreateParamValid)(const DiskLibExtentCreateParam *createParam) =
      DoNothingExtentIsCreateParamValid;
  // Adds the extent's files and sizes to the list; *fits FALSE when one cannot hold its size.
  DiskLibError (*CreateSpaceRequired)(const DiskLibExtentCreateParam *createParam,
                                      DiskLibSpaceRequestList *spaceRequestList,
                                      Bool *fits) = DoNothingExtentCreateSpaceRequired;
  // Makes the extent's files; startSector is its first sector inside the link (for the cipher).
  DiskLibError (*Create)(const DiskLibExtentCreateParam *createParam,
                         CryptoSectorCipherCtx *cipherCtx, uint64 startSector,
                         ProgressRecord *progress) = DoNothingExtentCreate;
  // The text after the access word and sector count of the descriptor line of a new extent.
  DiskLibError (*WriteDescriptorLine)(const DiskLibExtentCreateParam *createParam,
                                      const char *directory,
                                      char **text) = DoNothingExtentWriteDescriptorLine;
  // The same text for an open extent (new, the caller frees it); a rename stores it.
  char *(*GetExtentLine)(DiskLibObject *extent) = DoNothingExtentGetExtentLine;
  // The sector of a new extent's file where its embedded descriptor goes (sparse only).
  uint64 (*EmbeddedDescriptorOffset)(const DiskLibExtentCreateParam *createParam) =
      DoNothingExtentEmbeddedDescriptorOffset;
  // The extent's facts (file, kind, length, space used) in a new record the caller frees.
  DiskLibError (*GetInfo)(DiskLibObject *extent, ExtentInfo **info) = nullptr;
  // Takes a new file name or content id (the link passes the CID in `info`).
  DiskLibError (*SetInfo)(DiskLibObject *extent, const ExtentInfo *info) = nullptr;
  // The extent's fragmented and allocated grains.
  DiskLibError (*GetFragmentation)(DiskLibObject *extent, uint32 *fragmented,
                                   uint32 *allocated) = DoNothingExtentGetFragmentation;
  // Defragments; ASYNC with the extent's length in bytes counted off `cr` once, or an error
  // with nothing counted (the link counts it off).
  DiskLibError (*Defragment)(DiskLibObject *extent, CompletionRecord *cr,
                             ProgressRecord *progress) = DoNothingExtentDefragment;
  // Gives back what holds no data; the same counting as Defragment.
  DiskLibError (*Shrink)(DiskLibObject *extent, CompletionRecord *cr, ProgressRecord *progress,
                         Bool isChild, ShrinkMode mode) = DoNothingExtentShrink;
  // The sectors of work `op` has on the extent in *work; FALSE when it cannot tell.
  Bool (*GetWorkNeeded)(WorkOperation op, DiskLibObject *extent,
                        uint64 *work) = DoNothingExtentGetWorkNeeded;
  // Checks the extent's metadata; *priv stays NULL when nothing is wrong.
  DiskLibError (*Check)(DiskLibObject *extent, DiskLibConsistencyError *consistency,
                        void **priv) = DoNothingExtentCheck;
  // Mends what Check found, from its `priv`.
  DiskLibError (*Repair)(DiskLibObject *extent, void *priv) = DoNothingExtentRepair;
  // Frees a Check's `priv` (NULL is allowed).
  void (*CheckResultsFree)(void *priv) = DoNothingExtentCheckResultsFree;
  // The facts a legacy or synthesised descriptor takes from the extent's file itself.
  DiskLibError (*GetLegacyInfo)(DiskLibObject *extent,
                                LegacyInfo *info) = DoNothingExtentGetLegacyInfo;
  // Stores such facts in the extent's file (legacy sparse files).
  DiskLibError (*SetLegacyInfo)(DiskLibObject *extent,
                                const LegacyInfo *info) = DoNothingExtentSetLegacyInfo;
  // Waits for the extent's outstanding transfers; TRUE when it had any.
  Bool (*Wait)(DiskLibObject *extent) = nullptr;
  // Takes a hint on how requests will come (for example synchronous ones).
  DiskLibError (*SetPerformanceHint)(DiskLibObject *extent, DiskLibPerformanceHint hint) =
      DoNothingExtentSetPerformanceHint;
  // Background work (deferred metadata writes); may queue transfers.
  void (*Periodic)(DiskLibObject *extent) = DoNothingExtentPeriodic;
  // Drops the data of every chunk whose bit is set, so that it reads from the parent again.
  DiskLibError (*InvalidateSectorChunks)(DiskLibObject *extent, uint64 chunkSize,
                                         ProgressRecord *progress, BitVector *bitVector) =
      DoNothingExtentInvalidateSectorChunks;
  // Sets the bit of every chunk holding data; *overhead its metadata sectors.
  DiskLibError (*GetAllocatedSectorChunks)(DiskLibObject *extent, uint64 chunkSize,
                                           BitVector *bitVector, uint64 *overhead) =
      DoNothingExtentGetAllocatedSectorChunks;
  // Called by the descriptor reader once the extents of a link are open, so
  // that no two of them write the same bytes of one file. TRUE with the
  // host file the extent keeps open (*fileName, owned by the extent) and
  // the part of it the extent uses: *numBytes bytes from *firstByte on, or
  // *numBytes UINT64_MAX when the extent writes anywhere in the file (its
  // metadata) whatever its line's access. FALSE for an extent without a
  // local file of its own.
  Bool (*GetFileSpan)(DiskLibObject *extent, const char **fileName, uint64 *firstByte,
                      uint64 *numBytes) = DoNothingExtentGetFileSpan;
};

// The link's node of one extent (the extent object's upper node).
struct LinkExtent {
  DiskLibObject *hdr;  // the extent
  DiskLibPermission perm;
  LinkExtent *next;  // the following extent, NULL after the last
  uint64 offset;     // first sector of the extent inside the link
  uint64 length;     // sectors
};

typedef void (*DiskLibAnySlot)(void);
#define DISKLIB_TABLE_SLOTS(T) ((sizeof(T) - sizeof(const char *)) / sizeof(DiskLibAnySlot))
static_assert(DISKLIB_TABLE_SLOTS(ChainInterface) == 37);
static_assert(DISKLIB_TABLE_SLOTS(LinkInterface) == 36);
static_assert(DISKLIB_TABLE_SLOTS(ExtentInterface) == 27);

// Stops the program in the not-reached form, naming the call site.
[[noreturn]] void DiskLibEmptySlot(const char *file, int line);

template <typename Fn>
inline Fn DiskLibCheckedSlot(Fn fn, const char *file, int line) {
  if (UNLIKELY(fn == nullptr)) {
    DiskLibEmptySlot(file, line);
  }
  return fn;
}

// The slot `slot` of an object's table of type `Table`, never NULL:
//   DISKLIB_SLOT(ChainInterface, chain, RWv)(chain, iov, cr, TRUE)
#define DISKLIB_SLOT(Table, obj, slot) \
  DiskLibCheckedSlot(static_cast<const Table *>((obj)->iface)->slot, __FILE__, __LINE__)
#define DISKLIB_TABLE_SLOT(table, slot) DiskLibCheckedSlot((table)->slot, __FILE__, __LINE__)

// The completion of one host transfer queued with AIOMgr_Queue: counts the
// requested bytes (not those the manager reports) off the record, with the
// manager's error converted; a transfer that reports success for fewer bytes
// than requested is an I/O error. Frees its parameter (or gives the record's
// own place back).
[[nodiscard]] SafeQueueParam *DiskLinkAllocSafeQueueParam(CompletionRecord *cr, uint64 bytes);
void DiskLinkSafeQueueCB(void *cbData, AIOMgrRequestId ioRequestId, uint64 bytesProcessed,
                         AIOMgrError err);
// Ends the transfer of `param` with the disk library's own `err` (a failure
// found before the transfer is queued): as DiskLinkSafeQueueCB, counts the
// requested bytes off the record and frees the parameter.
void DiskLinkSafeQueueDone(SafeQueueParam *param, DiskLibError err);
// Queues the transfer of `iov`'s entries at byte `offset` of `handle` with
// DiskLinkSafeQueueCB on `cr` as its completion; a transfer the manager
// refuses at once (without calling the completion) is completed with its
// error here. Either way the bytes reach `cr` exactly once.
void DiskLinkSafeQueue(AIOHandle handle, const VMIOVec *iov, uint64 offset, CompletionRecord *cr);

extern const ChainInterface chainInterface;

/*
 * Library state and handles.
 */
struct DiskLib {
  uint32 initCount;              // DiskLib_Init calls not matched by DiskLib_Exit
  DiskLibHandleInt *handleList;  // open handles, newest first
  SyncMutex lock;                // guards handleList
  // The last DiskLib_Exit came while synchronous operations were running:
  // their disks stay listed, and the library is shut down when the last of
  // them has been closed (DiskLibSyncOpEnded).
  Bool exitPending;
};
extern DiskLib diskLib;

// The chain table that opens disks (chainInterface); tests put a fake here.
extern const ChainInterface *diskLibChain;
// Starts the I/O managers (AIOMgr_Init); tests put a failing one here.
extern Bool (*diskLibStartIOManagers)(void);

// A handle: the upper node of its chain object, freed with it.
struct DiskLibHandleInt {
  DiskLibObject *hdr;  // the chain
  uint32 diskOpenFlags;
  uint32 numIOs;  // requests completed through the completion handler
  uint32 numSplitIOs;
  uint32 numMergedIOs;
  DataCache *dataCache;
  PoolCtx freeRWvCompletionParams;
  uint32 syncOps;     // synchronous maintenance operations and waits running on it
  Bool syncCombine;   // the innermost of them is a combine
  Bool closePending;  // DiskLib_Close was called during one of them
  DiskLibHandleInt *next;
};

#define DISKLIB_RWV_STATIC_ENTRIES 128

// One request in flight (a block of the handle's pool).
struct DiskLibRWvCompletionParams {
  DiskLibCompletionCB cb;
  void *cbData;
  VMIOVec iov;  // the library's copy of the caller's vector
  struct iovec entries[DISKLIB_RWV_STATIC_ENTRIES];
  DiskLibError *err;  // where a waiting caller expects the result
  uint32 ioId;
  CompletionRecord cr;
  DiskLibHandleInt *handle;
};

extern uint32 ioCount;
extern uint32 ioReported;
// At least 640 KiB of zeros aligned to 4096 bytes, set by DiskLib_Init.
extern uint8 *diskLibZeroBufferPtr;
#define DISKLIB_ZERO_BUFFER_SIZE ((size_t)640 * 1024)
// The link right below the link of `chain` whose extents include `extent`
// goes to *below (NULL when that link is the base): what that link shows
// where it holds nothing. FALSE when `chain` is not a chain of links or none
// of its links holds `extent`.
[[nodiscard]] Bool DiskChainLinkBelowExtent(DiskLibObject *chain, const DiskLibObject *extent,
                                            DiskLibObject **below);

void DiskLibLock(void);
void DiskLibUnlock(void);
void DiskLibAddHandleToList(DiskLibHandleInt *handle);
void DiskLibRemoveDiskHandle(DiskLibHandleInt *handle);
[[nodiscard]] Bool DiskLibHandleIsValid(const DiskLibHandleInt *handle);
void DiskLibHandleInitPoolCtx(DiskLibHandleInt *handle);
// Frees the handle's data cache and request pool: TRUE. FALSE, freeing
// nothing, while requests of its cache are in flight that the chain's wait
// cannot finish (DataCache_Free).
[[nodiscard]] Bool DiskLibHandleRelease(DiskLibHandleInt *handle);
// Called when the last synchronous operation on `handle` has ended: closes
// the handle when DiskLib_Close or DiskLib_Exit asked for it meanwhile, and
// finishes a pending DiskLib_Exit once no disk is left.
void DiskLibSyncOpEnded(DiskLibHandleInt *handle);
// Counts a synchronous operation or a wait on `handle` for its lifetime
// (syncOps); the last one to end carries out what DiskLibSyncOpEnded says.
class DiskLibHandleInUse {
 public:
  explicit DiskLibHandleInUse(DiskLibHandleInt *handle) : handle_(handle) { handle_->syncOps++; }
  DiskLibHandleInUse(const DiskLibHandleInUse &) = delete;
  DiskLibHandleInUse &operator=(const DiskLibHandleInUse &) = delete;
  ~DiskLibHandleInUse() {
    if (--handle_->syncOps == 0) {
      DiskLibSyncOpEnded(handle_);
    }
  }

 private:
  DiskLibHandleInt *handle_;
};
// The open's repair of a disk whose bottom link was converted from the VHD
// formats: stores the physical geometry its adapter and capacity give and
// the BIOS geometry its partition table gives, where the stored ones differ
// or are missing. Other disks are left alone. An error is logged.
[[nodiscard]] DiskLibError DiskLibRepairConvertedGeometry(DiskLibHandleInt *handle);

// The FileIO access bits (without FILEIO_ACCESS_READ) for a disk's files.
[[nodiscard]] int DiskLibFlagsToAioFlags(uint32 openFlags);
// Whether `iov` describes its sectors consistently; an invalid one is logged.
[[nodiscard]] Bool DiskLibIOVIsValid(const VMIOVec *iov);
// Reports a finished request: traces it, counts it, frees the copy's
// separate entries, and logs a failure.
void DiskLibRWvCompleted(DiskLibError err, VMIOVec *iov, uint32 ioId, const char *detail);

typedef void (*DiskLibStatsLogFunc)(const char *fmt, ...);
// Prints the non-zero counters of the handle statistics through `logFunc`.
void diskHandle_StatsLog(uint32 epoch, DiskLibStatsLogFunc logFunc);

// The English part of a message text: after the first ')' of a text that
// starts with the message magic, else (and when there is no ')') the text.
const char *DiskLibMsgEnglish(const char *text);

// The last extent file that could not be opened (its path, shortened to
// the buffer when longer).
extern char diskLibLastBrokenFile[1024];
void DiskLibSetLastBrokenFile(const char *fileName);

#endif
