// The chain: the object behind a disk handle, an ordered list of open links
// from the child (top) down to the base.
#ifndef DISKLIB_CHAIN_INT_H
#define DISKLIB_CHAIN_INT_H

#include "linkInt.h"
#include "progress.h"

struct PartialCombineState;

struct Chain {
  DiskLibObject hdr;
  ChainLink *chainLinkList;  // the top link's node
  uint64 capacity;           // the top link's, sectors
  Bool complete;             // the base link is a root disk
  ChainLink *readCache;
  ChainLink *parentGenLink;
  ChainLink *childGenLink;
  PartialCombineState *partialCombineState;
  Bool waitInProgress;
  uint32 inUse;       // ChainInUse holders on the stack
  Bool closePending;  // closed while in use: the last holder closes it
};

static inline Chain *ChainOf(DiskLibObject *obj) {
  return reinterpret_cast<Chain *>(obj);
}

// Closes the links and frees the chain; a failure of a link's Close is the
// result.
DiskLibError DiskChainCloseNow(Chain *chain);

// Whether the parents named below the base of an open chain (`chain`, its
// information) lead back into it, or to `childName` (a disk about to be
// made on top of it; NULL for none): the parents beyond the base are
// opened one at a time, read only and without I/O (with `userRing`), to
// read the names they give. DISKLIBERR_TOOMANYREDO, logged, when the names
// loop; success when they end, or reach a parent that does not open.
[[nodiscard]] DiskLibError DiskChainCheckParentLoop(const DiskChainInfo *chain,
                                                    const char *childName,
                                                    KeySafeUserRing *userRing);

// Held by the chain's own slots that run what can call back into the
// library (a combine chunk's pieces, the completions a wait delivers) and
// use the chain after it returns: a Close meanwhile is carried out when the
// outermost holder lets go.
class ChainInUse {
 public:
  explicit ChainInUse(Chain *chain) : chain_(chain) { chain_->inUse++; }
  ChainInUse(const ChainInUse &) = delete;
  ChainInUse &operator=(const ChainInUse &) = delete;
  ~ChainInUse();

 private:
  Chain *chain_;
};

#define LINK_SLOT(node, slot) DISKLIB_SLOT(LinkInterface, (node)->hdr, slot)

/*
 * Helpers over the chain's links and transfers (chainUtil.cc).
 */

// Whether `below` is `node` or lies below it.
[[nodiscard]] Bool DiskChainIsAtOrBelow(const ChainLink *node, const ChainLink *below);
// The link `offset` positions below the top, or NULL.
[[nodiscard]] ChainLink *DiskChainNthLink(Chain *chain, uint32 offset);
// The lowest link, or NULL for an empty chain.
[[nodiscard]] ChainLink *DiskChainBaseLink(Chain *chain);
// Closes `node` and every link below it; failures are ignored.
void DiskChainCloseLinks(ChainLink *node);
// Passes through every link's Wait until nothing is outstanding.
void DiskChainWaitLinks(Chain *chain);
// Sets a link's CID (or its parentCID) through GetInfo and SetInfo.
[[nodiscard]] DiskLibError DiskChainSetLinkCID(ChainLink *node, DiskContentID cid, Bool parentCID);
// A vector over one buffer.
[[nodiscard]] VMIOVec *DiskChainBufferIOV(Bool read, SectorType start, SectorType numSectors,
                                          void *buffer);
// A page-aligned buffer; free with free().
[[nodiscard]] uint8 *DiskChainAllocBuffer(uint64 bytes);
// Hands a run to the link's DoRWv; a refusal is counted off `cr`.
void DiskChainDoRWv(DiskLibObject *chain, DiskLibObject *link, DiskLibObject *extent, VMIOVec *iov,
                    CompletionRecord *cr);

// One write of a clone or combine chunk: the buffer the chunk read (owned,
// or IOV_ZERO_BASE for zeros) written to the destination. Its record `cr`
// counts `numBytes`; when it completes, the progress record advances (a
// cancel there turns the result into DISKLIBERR_CANCELLED), the buffer,
// the token and the write are freed, and the bytes are counted off the
// chunk's record with the result.
struct ChainChunkWrite {
  void *buffer;
  uint64 numBytes;
  CompletionRecord *chunk;
  ProgressRecord *progressRecord;
  FreePtr<Token> token;  // a token the writes carry, or NULL
  CompletionRecord cr;
};
[[nodiscard]] ChainChunkWrite *DiskChainChunkWriteCreate(void *buffer, uint64 numBytes,
                                                         CompletionRecord *chunk,
                                                         ProgressRecord *progress);

/*
 * The request path (chainRWv.cc, chainReadCache.cc).
 */

// The decision of the chain for one run without a token; `token` is passed
// on when the run continues in the parent. Frees `iov`.
[[nodiscard]] DiskLibError DiskChainProcessTable(DiskLibObject *chain, DiskLibObject *link,
                                                 DiskLibObject *extent, VMIOVec *iov,
                                                 CompletionRecord *cr, DiskLibDataContent content,
                                                 Token *token, Bool readCache);
// The chain's ProcessRWv and RWv slots.
[[nodiscard]] DiskLibError DiskChainProcessRWv(DiskLibObject *chain, DiskLibObject *link,
                                               DiskLibObject *extent, VMIOVec *iov,
                                               CompletionRecord *cr, DiskLibDataContent content,
                                               Token *token, Bool readCache);
[[nodiscard]] DiskLibError DiskChainRWv(DiskLibObject *chain, VMIOVec *iov, CompletionRecord *cr,
                                        Bool readCache);
// Serves a read that `extent` holds below the read-cache link: reads the
// span of whole read-cache blocks around it through the links below the
// read-cache link, completes the caller's read from it and writes into the
// read-cache link the parts of the span that link holds nothing for.
void DiskChainReadCacheFill(DiskLibObject *chain, DiskLibObject *link, DiskLibObject *extent,
                            VMIOVec *iov, CompletionRecord *cr);

/*
 * Combine and clone (chainCombine.cc, chainClone.cc).
 */

// Starts merging `numLinks` links from `linkOffset` into the lowest of
// them and answers SUCCESS: the outcome then arrives at `finalCb` exactly
// once (possibly before the call returns; a failure to copy the disk
// database into the destination becomes the outcome of a merge that
// succeeded). Any other answer refuses the combine at once and `finalCb` is
// never called.
DiskLibError DiskChainCombine(DiskLibObject *chain, uint32 linkOffset, uint32 numLinks,
                              uint32 ignored, DiskLibProgressFunc progressFunc, void *progressData,
                              DiskLibCompletionCB finalCb, void *finalCbData,
                              DiskLibCompletionCB partialCb, void *partialCbData, Bool partial,
                              Bool combineRC, Bool selectiveRCCombine);
DiskLibError DiskChainCombineNextChunk(DiskLibObject *chain);
DiskLibError DiskChainCombineCancel(DiskLibObject *chain);
// Ends a running combine with `err` once its chunk in flight has finished:
// before it returns, or, when called from inside one of the chunk's own
// pieces, when that chunk finishes. A combine already being ended is left
// alone.
void DiskChainCombineAbort(Chain *chain, DiskLibError err);
// Issues chunks asked for during a Wait.
void DiskChainCombinePeriodic(Chain *chain);
// Copies every sector of `src` into `dest`. A thin destination (database
// entry "thinProvisioned" 1) is taken to be new: it gets no writes where
// `src` holds nothing, since it reads as zeros there already.
DiskLibError DiskChainClone(DiskLibObject *src, DiskLibObject *dest,
                            DiskLibProgressFunc progressFunc, void *progressData,
                            DiskLibCompletionCB cb, void *cbData);

/*
 * The chain-wide operations that forward to the links (chainOps.cc), the
 * slots of the chain's table.
 */

void DiskChainFreeInfo(DiskChainInfo *info);
[[nodiscard]] DiskLibError DiskChainGetInfo(DiskLibObject *chain, DiskChainInfo **info);
[[nodiscard]] DiskLibError DiskChainSetInfo(DiskLibObject *chain, const DiskChainInfo *info);
[[nodiscard]] DiskLibError DiskChainDBGet(DiskLibObject *chain, const char *id, char **value,
                                          Bool needComplete);
[[nodiscard]] DiskLibError DiskChainDBSet(DiskLibObject *chain, const char *id, const char *value);
[[nodiscard]] char **DiskChainDBEnum(DiskLibObject *chain);
[[nodiscard]] DiskLibError DiskChainGetFragmentation(DiskLibObject *chain, uint32 *percent);
[[nodiscard]] DiskLibError DiskChainDefragment(DiskLibObject *chain,
                                               DiskLibProgressFunc progressFunc, void *progressData,
                                               DiskLibCompletionCB cb, void *cbData);
[[nodiscard]] DiskLibError DiskChainRekey(DiskLibObject *chain, DiskLibDataKeys *dataKeys,
                                          KeySafeUserRing *newUserRing);
[[nodiscard]] DiskLibError DiskChainReencryptDescriptor(DiskLibObject *chain,
                                                        KeySafeUserRing *userRing);
[[nodiscard]] DiskLibError DiskChainCheck(DiskLibObject *chain,
                                          DiskLibConsistencyError *consistency, void **priv);
[[nodiscard]] DiskLibError DiskChainRepair(DiskLibObject *chain, void *priv);
void DiskChainWait(DiskLibObject *chain);
[[nodiscard]] DiskLibError DiskChainSetPerformanceHint(DiskLibObject *chain,
                                                       DiskLibPerformanceHint hint);
void DiskChainPeriodic(DiskLibObject *chain);
[[nodiscard]] DiskLibError DiskChainUpdateContentID(DiskLibObject *chain);
[[nodiscard]] DiskLibError DiskChainInvalidateSectorChunks(DiskLibObject *chain, uint32 linkOffset,
                                                           uint32 numLinks, uint64 chunkSize,
                                                           DiskLibProgressFunc progressFunc,
                                                           void *progressData,
                                                           BitVector *bitVector);
[[nodiscard]] DiskLibError DiskChainGetAllocatedSectorChunks(DiskLibObject *chain,
                                                             uint32 linkOffset, uint32 numLinks,
                                                             uint64 chunkSize, BitVector *bitVector,
                                                             uint64 *overhead);
[[nodiscard]] DiskLibError DiskChainCheckOrInvalidateGenCache(DiskLibObject *parentChain,
                                                              DiskLibObject *childChain,
                                                              ProgressRecord *progress, Bool now);
[[nodiscard]] DiskLibError DiskChainGetGenNumbers(DiskLibObject *chain, DiskLibGenChunks *chunks);
void DiskChainPrintInMemoryGenFile(DiskLibObject *chain);
[[nodiscard]] DiskLibError DiskChainPrintOnDiskGenFile(DiskLibObject *chain);

#endif
