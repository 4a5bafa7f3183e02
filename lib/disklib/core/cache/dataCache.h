// The data cache: a page cache that a disk handle puts in front of its
// chain. It keeps recently read pages in memory, reads ahead when reads are
// sequential, serves repeated and sequential reads from memory, and passes
// writes through to the chain at once while keeping cached copies current.
//
// Counts are in 512-byte sectors unless said; a page is a power-of-two
// number of sectors. Everything runs on the handle's one thread; chain
// requests complete inside the call or later, while somebody waits.
#ifndef DATA_CACHE_H
#define DATA_CACHE_H

#include "bitvector.h"
#include "dbllnklst.h"
#include "diskLibInt.h"

// The cache's configuration, from the library options.
struct DataCacheConfigParams {
  SectorType dataCacheMaxSize;  // sectors the cache may hold
  uint32 dataCachePageSize;
  uint32 dataCacheMinReadAheadSize;
  uint32 dataCacheMaxReadAheadSize;
  uint32 dataCacheMaxSeqRA;
  uint32 dataCacheMaxRABusyCnt;
  uint32 dataCacheSeqThreshold;
  int32 dataCacheUseExtraRA;
  uint32 dataCacheUpdateFrequency;  // carried only
};

// Flags of an entry. A lookup finds an entry only in one of the states of
// DATACACHE_LOOKUP_FLAGS.
enum : uint32 {
  DATACACHE_FLAG_CACHED = 0x01,     // "C": on cacheList (demand page); else on the read-ahead list
  DATACACHE_FLAG_HASHED = 0x02,     // "H": in the hash table
  DATACACHE_FLAG_BUSY = 0x04,       // "B": being read
  DATACACHE_FLAG_VALID = 0x08,      // "V": data valid
  DATACACHE_FLAG_READAHEAD = 0x10,  // "R": read-ahead page
  DATACACHE_FLAG_FREE = 0x20,       // "F": short last page (never recycled), or parked
  DATACACHE_FLAG_QUEUED = 0x40,     // on dispatchList
  DATACACHE_FLAG_RA_BUSY = 0x80,    // first page of a read-ahead read in flight
  // "S": a write that failed, or whose bytes the cache could not copy,
  // left the page's bytes unknown. The page is read again (or dropped)
  // once no write on it is in flight; readers wait until then.
  DATACACHE_FLAG_STALE = 0x100,
};
#define DATACACHE_LOOKUP_FLAGS \
  (DATACACHE_FLAG_BUSY | DATACACHE_FLAG_VALID | DATACACHE_FLAG_QUEUED | DATACACHE_FLAG_STALE)

// Entries, wait items: a circular list with its limit and count.
struct DataCacheList {
  DblLnkLst_Links pageList;
  uint64 maxPageCnt;
  uint64 pageCnt;
};

// One page.
struct DataCacheEntry {
  uint64 page;
  uint32 numBytes;  // page bytes; less for the disk's last page
  uint32 flags;
  VMIOVec pageIov;            // one entry (pageData); start sector = page x page size
  struct iovec pageData;      // page-aligned buffer and its length
  DblLnkLst_Links cacheList;  // cacheList, the read-ahead list or freeEntries
  DblLnkLst_Links hashList;   // the other entries of its hash bucket
  DblLnkLst_Links readList;   // dispatchList while queued; its read's pages while busy
  DblLnkLst_Links waitQueue;  // DataCacheWaitItem.waitList
  Bool ownBuffer;             // pageData is an allocation of its own (not from a block)
};

// One request's interest in one page (or, on the done list, bytes still to
// be counted off a caller's record).
struct DataCacheWaitItem {
  VMIOVec *iov;          // the caller's vector, or NULL once detached
  VMIOVec *allocIov;     // bytes written to the page while its read is in flight
  CompletionRecord *cr;  // the caller's record
  uint64 numBytes;       // bytes of the caller still unserved (done list: to count off)
  uint64 dataLen;        // bytes of the request inside the page
  DiskLibError error;    // a failed write's error, or the done list's result
  DblLnkLst_Links waitList;
  Bool read;
  Bool opaque;        // a write whose bytes the cache does not know (zero mark)
  uint32 pageOffset;  // first byte of the request inside the page
};

struct DataCacheRAConfig {
  uint64 maxPageLowerLimit;
  uint64 maxPageUpperLimit;
  uint64 maxPageIncr;
  uint32 minNumRAPages;
  uint32 maxNumRAPages;
  uint32 seqThreshold;
  uint32 maxDispatchRAPages;
  int useExtraRA;
  uint32 minReqNumSectors;
};

// The read-ahead window [firstRAPage, lastRAPage] (empty while
// lastRAPage < firstRAPage) and what sizes it.
struct DataCacheRAInfo {
  uint64 firstRAPage;
  uint64 lastRAPage;
  uint64 lastStartSector;  // the previous read (lastNumSectors 0: none yet)
  uint64 lastNumSectors;
  uint64 lastNumBytes;
  uint32 numRAPages;
  uint32 minNumRAPages;
  uint32 maxNumRAPages;
  uint32 seqThreshold;
  uint32 maxDispatchRAPages;
  int useExtraRA;
  DataCacheRAConfig raConfig;
  DataCacheList raList;  // read-ahead pages, most recently used first
};

struct DataCacheStats {
  DataCacheConfigParams confParams;  // the configuration the cache was built from
  uint64 numReads;
  uint32 numBusyRAs;  // read-ahead reads in flight
};

// Statistics this system declares but does not gather.
enum DataCacheStatIndex {
  DATACACHE_READ_STAT = 0,         // "sr"
  DATACACHE_READ_AHEAD1_STAT = 1,  // "sra1"
  DATACACHE_READ_AHEAD_STAT = 2,   // "sra"
  DATACACHE_WRITE_STAT = 3,        // "sw"
  DATACACHE_READ_DISK_STAT = 4,    // "rd"
  DATACACHE_WRITE_DISK_STAT = 5,   // "wd"
  DATACACHE_MAX_STAT = 6,          // "f"
};
enum LogStatType {
  DATACACHE_STAT_PERIODIC = 0,
  DATACACHE_STAT_FINAL = 1,
  DATACACHE_STAT_DEBUG = 2,
};
struct DataCachePageReqStats {
  uint64 numReqs;
  uint64 numPages;
};
struct DataCacheReadAheadStats {
  uint64 numRAPages;
  uint64 numRAHits;
};
#define DATACACHE_STAT_NAME_LEN 10
// The statistic names, filled once per process by DataCache_Init.
extern char dataCacheStatNames[DATACACHE_MAX_STAT + 1][DATACACHE_STAT_NAME_LEN + 1];

struct DataCache;

// A block of page buffers, mapped at once.
struct DataCacheBlock {
  DataCacheBlock *next;
  uint8 *base;
  size_t size;
};

// The state of one request sent to the chain (a block of the cache's pool).
struct DataCacheParams {
  VMIOVec *iov;  // what was sent
  DataCache *dataCache;
  CompletionRecord *cr;  // a write's caller's record, or NULL
  CompletionRecord tmpCompletionRecord;
  DblLnkLst_Links runList;    // a read's pages (their readList)
  DblLnkLst_Links writeList;  // a write: in the cache's writesInFlight
  Bool ownsIov;               // iov was made for this request: free it with it
  Bool readAhead;             // a read-ahead read
};

struct DataCache {
  char *fileName;  // the top link's descriptor (for logs)
  DiskLibHandleInt *handle;
  DataCacheList cacheList;     // demand pages, most recently used first
  DataCacheList dispatchList;  // read-ahead pages waiting to be read, in page order
  DataCacheList freeEntries;   // recycled full-size entries
  DataCacheList freeItems;     // recycled wait items
  DataCacheEntry **hashTable;  // bucket page mod hashTableSize; entries ring through hashList
  uint32 hashTableSize;
  uint32 pageSizeShift;    // log2 of the page size
  uint32 numPagesInGrain;  // smallest grain / page size
  uint64 diskCapacity;     // sectors of the top link
  uint64 pageCapacity;     // pages: diskCapacity rounded up
  uint64 lastPageRead;     // last page of the last read issued
  DataCacheRAInfo readAheadInfo;
  DataCacheStats stats;
  PoolCtx freeDataCacheParams;

  uint32 numOutstanding;  // chain requests in flight
  uint64 numCompleted;    // chain requests that completed, ever
  // Every write in flight (DataCacheParams.writeList), also those that met
  // no page: a page read while one is in flight takes its bytes.
  DblLnkLst_Links writesInFlight;
  uint32 depth;              // cache functions running; callers' records wait until 0
  DblLnkLst_Links doneList;  // items whose bytes are to be counted off callers' records
  Bool raPending;            // a read completed: more read-ahead when the cache is left
  Bool closing;              // DataCache_Free runs: no more read-ahead
  DataCacheBlock *blocks;    // every block of page buffers
  uint8 *blockNext;          // the first buffer of the newest block not handed out
  uint8 *blockEnd;
  uint64 blockPages;        // buffers handed out of blocks
  uint64 maxBlockPages;     // beyond which pages get buffers of their own
  void *freeBuffers;        // buffers of destroyed entries, each holding the next's address
  Bool flushing;            // DataCacheLeave counts callers' records off
  Bool destroyWhenFlushed;  // DataCache_Free ran from a completion: the flush frees
};

// Puts a cache built from `config` in front of the handle (its dataCache).
// Refuses (DISKLIBERR_INVAL) a page size that is not a power of two from 1
// to 128 or exceeds dataCacheMaxSize, a maximum read-ahead that is neither
// 0 nor between the page size and dataCacheMaxSize, and a disk of no
// sectors; fails with the chain's GetInfo error. On a sparse chain whose
// smallest grain is below the page size the page size becomes the grain,
// also in `config`.
[[nodiscard]] DiskLibError DataCache_Init(DiskHandle handle, DataCacheConfigParams *config);
// Serves one request through the handle's cache. Answers DISKLIBERR_ASYNC
// and completes through `cr`, except for requests it hands straight to the
// chain, which answer as the chain's RWv.
[[nodiscard]] DiskLibError DataCache_RWv(DiskHandle handle, VMIOVec *iov, CompletionRecord *cr);
// Waits for the chain while the cache has requests in it, fails requests
// still waiting with DISKLIBERR_INVAL, frees the cache and clears the
// handle's dataCache; TRUE. Without a cache it does nothing (TRUE). When
// the chain's wait returns with requests of the cache still in flight and
// finished none of them, it frees nothing and the cache goes on: FALSE.
[[nodiscard]] Bool DataCache_Free(DiskHandle handle);
// The data below the cache changed in the chunks of `chunkSize` sectors
// (from sector 0) that `bv` marks: every page holding sectors of one is
// dropped, or, while it is being read or written, read again for its
// waiting readers once nothing is in flight on it. Without a cache it does
// nothing.
void DataCache_InvalidateChunks(DiskHandle handle, uint64 chunkSize, const BitVector *bv);
// The same for every page.
void DataCache_InvalidateAll(DiskHandle handle);
// Statistics are not gathered; does nothing.
void DataCache_StatsQuery(DiskHandle handle, LogStatType type);

// Logs the handle's cache: its name, the demand pages, the read-ahead pages.
void DataCachePrint(int line, DiskHandle handle);
// Logs one entry (marking `item` among its waiters), prefixed with the line,
// a tag and a name.
void DataCachePrintEntry(int line, const char *tag, const char *name, const DataCacheEntry *entry,
                         const DataCacheWaitItem *item);
// DataCachePrint, thinned out by Util_Throttle over its calls.
void DataCacheDump(int line, DiskHandle handle);

/*
 * Inside the cache (dataCache.cc, dataCacheIo.cc, dataCacheReadAhead.cc).
 */

// Resets the read-ahead state; numRAPages = n, or the configured minimum.
void DataCacheInitReadAhead(DataCacheRAInfo *ra, uint32 n);
// A busy entry for `page` (plus `flags`) at the head of its list and hashed.
[[nodiscard]] DataCacheEntry *DataCacheCreateEntry(DataCache *dc, uint64 page, uint32 flags);
// Frees (or parks) an entry that is neither busy, queued nor stale and has
// no waiters; FALSE when it refuses.
Bool DataCacheFreeEntry(DataCache *dc, DataCacheEntry *e);
// Takes a queued read-ahead page off dispatchList and frees it.
void DataCacheDiscardQueued(DataCache *dc, DataCacheEntry *e);
// Moves the entry to the head of its list and adds `flags`.
void DataCacheTouchEntry(DataCache *dc, DataCacheEntry *e, uint32 flags);
// Trims cacheList and the read-ahead list to their limits.
void DataCacheDelEntries(DataCache *dc);
// The hashed entry of `page`, or NULL.
[[nodiscard]] DataCacheEntry *DataCacheLookup(const DataCache *dc, uint64 page);
// The list an entry belongs to.
[[nodiscard]] DataCacheList *DataCacheListOf(DataCache *dc, const DataCacheEntry *e);
[[nodiscard]] DataCacheWaitItem *DataCacheGetItem(DataCache *dc);
// Frees a wait item's private copy of written bytes.
void DataCacheFreeStash(DataCacheWaitItem *item);
// Frees the item's copy and recycles the item (or frees it).
void DataCacheReleaseItem(DataCache *dc, DataCacheWaitItem *item);
// Counts `bytes` off a caller's record `cr` with `err` once no cache
// function runs any more (it goes on the done list).
void DataCacheCompleteRWv(DataCache *dc, CompletionRecord *cr, uint64 bytes, DiskLibError err);
// Counts the done list off the callers' records.
void DataCacheDoCompleteRWv(DataCache *dc);
// Enter and leave a cache function; the last to leave runs the read-ahead
// that completions asked for and counts off the done list.
void DataCacheEnter(DataCache *dc);
void DataCacheLeave(DataCache *dc);

// Sizes and places the window for a read; FALSE when the read starts no
// read-ahead (it lies inside the previous read).
Bool DataCacheSizeReadAhead(DataCache *dc, const VMIOVec *iov);
// Queues the window's pages from `fromPage` on that are not cached.
void DataCacheReadAhead(DataCache *dc, uint64 fromPage);
// Sends queued read-ahead pages to the chain within the budgets.
void DataCacheDispatchRA(DataCache *dc);
// After a read completed: more read-ahead, or the extra read-ahead.
void DataCacheReadAheadAfterRead(DataCache *dc);
// A page about to be read takes the writes in flight over it, as if they
// had landed on it while it was read.
void DataCacheAttachWritesInFlight(DataCache *dc, DataCacheEntry *e);
// Sends the busy pages linked on `pages` (through readList, in page order)
// to the chain, one read per run of consecutive pages (a read-ahead run
// marks its first page and counts in numBusyRAs).
void DataCacheGenerateRead(DataCache *dc, DblLnkLst_Links *pages, Bool readAhead);
// Sends the parameter block's vector to the chain; its record counts the
// vector's bytes and calls `done`. A chain that refuses at once is logged
// and the record counted down with its error.
void DataCacheDoRWv(DataCacheParams *params, DiskLibCompletionCB done);

#endif
