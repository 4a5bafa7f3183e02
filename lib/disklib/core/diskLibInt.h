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
 * Operations tables. A slot a kind leaves empty (NULL, the default) must not
 * be reached; call slots through DISKLIB_SLOT, which stops the program in
 * the not-reached form instead of jumping to NULL.
 */
struct ChainInterface {
  const char *name;
  DiskLibError (*Open)(const char *fileName, uint32 openFlags, size_t upperSize,
                       KeySafeUserRing *userRing, DiskLibObject **chain) = nullptr;
  DiskLibError (*Close)(DiskLibObject *chain) = nullptr;
  DiskLibError (*RWv)(DiskLibObject *chain, VMIOVec *iov, CompletionRecord *cr,
                      Bool readCache) = nullptr;
  DiskLibProcessRWvFn ProcessRWv = nullptr;
  DiskLibError (*IsCreateParamValid)(const DiskLibCreateParam *createParam) = nullptr;
  DiskLibError (*CreateSpaceRequired)(const DiskLibCreateParam *createParam,
                                      DiskLibSpaceRequestList *spaceRequestList,
                                      Bool *fits) = nullptr;
  DiskLibError (*Create)(const DiskLibCreateParam *createParam, DiskLibProgressFunc progressFunc,
                         void *progressData) = nullptr;
  DiskLibError (*Grow)(DiskLibObject *chain, DiskLibExtentCreateParam *extents, int numExtents,
                       DiskAdapterType adapterType, Bool growExtent,
                       DiskLibProgressFunc progressFunc, void *progressData) = nullptr;
  DiskLibError (*Attach)(DiskLibObject *parentChain, DiskLibObject *childChain) = nullptr;
  DiskLibError (*Combine)(DiskLibObject *chain, uint32 linkOffset, uint32 numLinks, uint32 ignored,
                          DiskLibProgressFunc progressFunc, void *progressData,
                          DiskLibCompletionCB finalCb, void *finalCbData,
                          DiskLibCompletionCB partialCb, void *partialCbData, Bool partial,
                          Bool combineRC, Bool selectiveRCCombine) = nullptr;
  DiskLibError (*CombineNextChunk)(DiskLibObject *chain) = nullptr;
  DiskLibError (*CombineCancel)(DiskLibObject *chain) = nullptr;
  DiskLibError (*Clone)(DiskLibObject *srcChain, DiskLibObject *destChain,
                        DiskLibProgressFunc progressFunc, void *progressData,
                        DiskLibCompletionCB cb, void *cbData) = nullptr;
  DiskLibError (*GetInfo)(DiskLibObject *chain, DiskChainInfo **info) = nullptr;
  DiskLibError (*SetInfo)(DiskLibObject *chain, const DiskChainInfo *info) = nullptr;
  void (*FreeInfo)(DiskChainInfo *info) = nullptr;
  DiskLibError (*DBGet)(DiskLibObject *chain, const char *id, char **value,
                        Bool needComplete) = nullptr;
  DiskLibError (*DBSet)(DiskLibObject *chain, const char *id, const char *value) = nullptr;
  DiskLibError (*GetFragmentation)(DiskLibObject *chain, uint32 *percent) = nullptr;
  DiskLibError (*Defragment)(DiskLibObject *chain, DiskLibProgressFunc progressFunc,
                             void *progressData, DiskLibCompletionCB cb, void *cbData) = nullptr;
  DiskLibError (*Shrink)(DiskLibObject *chain, DiskLibProgressFunc progressFunc, void *progressData,
                         DiskLibCompletionCB cb, void *cbData, ShrinkMode mode) = nullptr;
  DiskLibError (*Rekey)(DiskLibObject *chain, DiskLibDataKeys *dataKeys,
                        KeySafeUserRing *newUserRing) = nullptr;
  DiskLibError (*ReencryptDescriptor)(DiskLibObject *chain, KeySafeUserRing *userRing) = nullptr;
  char **(*DBEnum)(DiskLibObject *chain) = nullptr;
  DiskLibError (*Check)(DiskLibObject *chain, DiskLibConsistencyError *consistency,
                        void **priv) = nullptr;
  DiskLibError (*Repair)(DiskLibObject *chain, void *priv) = nullptr;
  void (*CheckResultsFree)(void *priv) = nullptr;
  void (*Wait)(DiskLibObject *chain) = nullptr;
  DiskLibError (*SetPerformanceHint)(DiskLibObject *chain, DiskLibPerformanceHint hint) = nullptr;
  void (*Periodic)(DiskLibObject *chain) = nullptr;
  DiskLibError (*UpdateContentID)(DiskLibObject *chain) = nullptr;
  DiskLibError (*InvalidateSectorChunks)(DiskLibObject *chain, uint32 linkOffset, uint32 numLinks,
                                         uint64 chunkSize, DiskLibProgressFunc progressFunc,
                                         void *progressData, BitVector *bitVector) = nullptr;
  DiskLibError (*GetAllocatedSectorChunks)(DiskLibObject *chain, uint32 linkOffset, uint32 numLinks,
                                           uint64 chunkSize, BitVector *bitVector,
                                           uint64 *overhead) = nullptr;
  DiskLibError (*CheckOrInvalidateGenCache)(DiskLibObject *parentChain, DiskLibObject *childChain,
                                            ProgressRecord *progress, Bool now) = nullptr;
  DiskLibError (*GetGenNumbers)(DiskLibObject *chain, DiskLibGenChunks *chunks) = nullptr;
  void (*PrintInMemoryGenFile)(DiskLibObject *chain) = nullptr;
  DiskLibError (*PrintOnDiskGenFile)(DiskLibObject *chain) = nullptr;
};

struct LinkInterface {
  const char *name;
  DiskLibError (*Open)(const char *fileName, uint32 openFlags, size_t upperSize,
                       KeySafeUserRing *userRing, DiskLibDataKeys *dataKeys, DiskLibObject **link,
                       Bool *isGenLink) = nullptr;
  DiskLibError (*Close)(DiskLibObject *link) = nullptr;
  DiskLibError (*ProcessRWv)(DiskLibObject *link, DiskLibObject *chain, DiskLibObject *extent,
                             VMIOVec *iov, CompletionRecord *cr, DiskLibDataContent content,
                             Token *token, Bool readCache) = nullptr;
  DiskLibError (*RWv)(DiskLibObject *link, DiskLibObject *chain, VMIOVec *iov, CompletionRecord *cr,
                      Token *token, Bool newCIDOnWrite, Bool readCache) = nullptr;
  DiskLibError (*DoRWv)(DiskLibObject *link, DiskLibObject *chain, DiskLibObject *extent,
                        VMIOVec *iov, CompletionRecord *cr) = nullptr;
  DiskLibError (*IsCreateParamValid)(const DiskLibCreateParam *createParam) = nullptr;
  DiskLibError (*CreateSpaceRequired)(const DiskLibCreateParam *createParam,
                                      DiskLibSpaceRequestList *spaceRequestList,
                                      Bool *fits) = nullptr;
  DiskLibError (*Create)(const DiskLibCreateParam *createParam, DiskLibProgressFunc progressFunc,
                         void *progressData) = nullptr;
  DiskLibError (*Grow)(DiskLibObject *link, DiskLibExtentCreateParam *extents, int numExtents,
                       DiskAdapterType adapterType, Bool growExtent,
                       DiskLibProgressFunc progressFunc, void *progressData) = nullptr;
  void (*Print)(DiskLibObject *link) = nullptr;
  Bool (*IsAttachPossible)(DiskLibObject *parentLink, DiskLibObject *childLink) = nullptr;
  DiskLibError (*GetInfo)(DiskLibObject *link, DiskLinkInfo **info) = nullptr;
  DiskLibError (*SetInfo)(DiskLibObject *link, const DiskLinkInfo *info) = nullptr;
  void (*FreeInfo)(DiskLinkInfo *info) = nullptr;
  DiskLibError (*DBGet)(DiskLibObject *link, const char *id, char **value) = nullptr;
  DiskLibError (*DBSet)(DiskLibObject *link, const char *id, const char *value) = nullptr;
  DiskLibError (*GetFragmentation)(DiskLibObject *link, uint32 *fragmented,
                                   uint32 *allocated) = nullptr;
  DiskLibError (*Defragment)(DiskLibObject *link, ProgressRecord *progress, DiskLibCompletionCB cb,
                             void *cbData) = nullptr;
  DiskLibError (*Shrink)(DiskLibObject *link, DiskLibProgressFunc progressFunc, void *progressData,
                         DiskLibCompletionCB cb, void *cbData, ShrinkMode mode) = nullptr;
  DiskLibError (*Rekey)(DiskLibObject *link, DiskLibObject *chain, DiskLibDataKeys *dataKeys,
                        KeySafeUserRing *newUserRing) = nullptr;
  DiskLibError (*ReencryptDescriptor)(DiskLibObject *link, KeySafeUserRing *userRing) = nullptr;
  Bool (*GetWorkNeeded)(WorkOperation op, DiskLibObject *link, uint64 *work) = nullptr;
  char **(*DBEnum)(DiskLibObject *link) = nullptr;
  DiskLibError (*Check)(DiskLibObject *link, DiskLibConsistencyError *consistency,
                        void **priv) = nullptr;
  DiskLibError (*Repair)(DiskLibObject *link, void *priv) = nullptr;
  void (*CheckResultsFree)(void *priv) = nullptr;
  Bool (*Wait)(DiskLibObject *link) = nullptr;
  DiskLibError (*SetPerformanceHint)(DiskLibObject *link, DiskLibPerformanceHint hint) = nullptr;
  void (*Periodic)(DiskLibObject *link) = nullptr;
  DiskLibError (*InvalidateSectorChunks)(DiskLibObject *link, uint64 chunkSize,
                                         ProgressRecord *progress, BitVector *bitVector) = nullptr;
  DiskLibError (*GetAllocatedSectorChunks)(DiskLibObject *link, uint64 chunkSize,
                                           BitVector *bitVector, uint64 *overhead) = nullptr;
  DiskLibError (*CheckOrInvalidateGenCache)(DiskLibObject *parentLink, DiskLibObject *childLink,
                                            ProgressRecord *progress, Bool now) = nullptr;
  DiskLibError (*GenerationRW)(DiskLibObject *link, Bool read, DiskLibGenChunks *chunks) = nullptr;
  void (*PrintInMemoryGenFile)(DiskLibObject *link) = nullptr;
  DiskLibError (*PrintOnDiskGenFile)(DiskLibObject *link) = nullptr;
  DiskLibError (*EnsureGenAware)(const char *fileName, uint32 openFlags,
                                 KeySafeUserRing *userRing) = nullptr;
};

// The default of the extent slot GetFileSpan: the extent keeps no local
// file of its own (FALSE).
[[nodiscard]] Bool DoNothingExtentGetFileSpan(DiskLibObject *extent, const char **fileName,
                                              uint64 *firstByte, uint64 *numBytes);

// An open flag of the library's own that extents receive beside the public
// DISKLIB_OPEN_* flags: the disk's data is encrypted and the open (one
// without I/O) has no key for it, so that what the extent stores cannot be
// read as data.
#define DISKLIB_OPEN_DATA_KEY_MISSING 0x40000000

struct ExtentInterface {
  const char *name;
  DiskLibError (*Open)(uint32 openFlags, DiskLibPermission perm, const char *extentLine,
                       const char *directory, size_t upperSize, uint64 startSector, uint64 length,
                       CryptoSectorCipherCtx *cipherCtx, DiskLibObject **extent) = nullptr;
  DiskLibError (*Close)(DiskLibObject *extent) = nullptr;
  DiskLibError (*RWv)(DiskLibObject *extent, DiskLibObject *link, DiskLibObject *chain,
                      VMIOVec *iov, CompletionRecord *cr, Token *token, Bool readCache) = nullptr;
  DiskLibError (*DoRWv)(DiskLibObject *extent, DiskLibObject *chain, VMIOVec *iov,
                        CompletionRecord *cr) = nullptr;
  DiskLibError (*IsCreateParamValid)(const DiskLibExtentCreateParam *createParam) = nullptr;
  DiskLibError (*CreateSpaceRequired)(const DiskLibExtentCreateParam *createParam,
                                      DiskLibSpaceRequestList *spaceRequestList,
                                      Bool *fits) = nullptr;
  DiskLibError (*Create)(const DiskLibExtentCreateParam *createParam,
                         CryptoSectorCipherCtx *cipherCtx, uint64 startSector,
                         ProgressRecord *progress) = nullptr;
  DiskLibError (*WriteDescriptorLine)(const DiskLibExtentCreateParam *createParam,
                                      const char *directory, char **text) = nullptr;
  char *(*GetExtentLine)(DiskLibObject *extent) = nullptr;
  uint64 (*EmbeddedDescriptorOffset)(const DiskLibExtentCreateParam *createParam) = nullptr;
  DiskLibError (*GetInfo)(DiskLibObject *extent, ExtentInfo **info) = nullptr;
  DiskLibError (*SetInfo)(DiskLibObject *extent, const ExtentInfo *info) = nullptr;
  DiskLibError (*GetFragmentation)(DiskLibObject *extent, uint32 *fragmented,
                                   uint32 *allocated) = nullptr;
  DiskLibError (*Defragment)(DiskLibObject *extent, CompletionRecord *cr,
                             ProgressRecord *progress) = nullptr;
  DiskLibError (*Shrink)(DiskLibObject *extent, CompletionRecord *cr, ProgressRecord *progress,
                         Bool isChild, ShrinkMode mode) = nullptr;
  Bool (*GetWorkNeeded)(WorkOperation op, DiskLibObject *extent, uint64 *work) = nullptr;
  DiskLibError (*Check)(DiskLibObject *extent, DiskLibConsistencyError *consistency,
                        void **priv) = nullptr;
  DiskLibError (*Repair)(DiskLibObject *extent, void *priv) = nullptr;
  void (*CheckResultsFree)(void *priv) = nullptr;
  DiskLibError (*GetLegacyInfo)(DiskLibObject *extent, LegacyInfo *info) = nullptr;
  DiskLibError (*SetLegacyInfo)(DiskLibObject *extent, const LegacyInfo *info) = nullptr;
  Bool (*Wait)(DiskLibObject *extent) = nullptr;
  DiskLibError (*SetPerformanceHint)(DiskLibObject *extent, DiskLibPerformanceHint hint) = nullptr;
  void (*Periodic)(DiskLibObject *extent) = nullptr;
  DiskLibError (*InvalidateSectorChunks)(DiskLibObject *extent, uint64 chunkSize,
                                         ProgressRecord *progress, BitVector *bitVector) = nullptr;
  DiskLibError (*GetAllocatedSectorChunks)(DiskLibObject *extent, uint64 chunkSize,
                                           BitVector *bitVector, uint64 *overhead) = nullptr;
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
void DiskLibHandleRelease(DiskLibHandleInt *handle);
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
