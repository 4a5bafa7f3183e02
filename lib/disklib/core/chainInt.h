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
};

static inline Chain *ChainOf(DiskLibObject *obj) {
  return reinterpret_cast<Chain *>(obj);
}

#define LINK_SLOT(node, slot) DISKLIB_SLOT(LinkInterface, (node)->hdr, slot)

// The decision of the chain for one run without a token; `token` is passed
// on when the run continues in the parent. Frees `iov`.
[[nodiscard]] DiskLibError DiskChainProcessTable(DiskLibObject *chain, DiskLibObject *link,
                                                 DiskLibObject *extent, VMIOVec *iov,
                                                 CompletionRecord *cr, DiskLibDataContent content,
                                                 Token *token, Bool readCache);
// Hands a run to the link's DoRWv; a refusal is counted off `cr`.
void DiskChainDoRWv(DiskLibObject *chain, DiskLibObject *link, DiskLibObject *extent, VMIOVec *iov,
                    CompletionRecord *cr);
// Whether `below` is `node` or lies below it.
[[nodiscard]] Bool DiskChainIsAtOrBelow(const ChainLink *node, const ChainLink *below);
// A vector over one buffer.
[[nodiscard]] VMIOVec *DiskChainBufferIOV(Bool read, SectorType start, SectorType numSectors,
                                          void *buffer);
// A page-aligned buffer; free with free().
[[nodiscard]] uint8 *DiskChainAllocBuffer(uint64 bytes);
// Passes through every link's Wait until nothing is outstanding.
void DiskChainWaitLinks(Chain *chain);
// The link `offset` positions below the top, or NULL.
[[nodiscard]] ChainLink *DiskChainNthLink(Chain *chain, uint32 offset);
// Sets a link's CID (or its parentCID) through GetInfo and SetInfo.
[[nodiscard]] DiskLibError DiskChainSetLinkCID(ChainLink *node, DiskContentID cid, Bool parentCID);

DiskLibError DiskChainCombine(DiskLibObject *chain, uint32 linkOffset, uint32 numLinks,
                              uint32 ignored, DiskLibProgressFunc progressFunc, void *progressData,
                              DiskLibCompletionCB finalCb, void *finalCbData,
                              DiskLibCompletionCB partialCb, void *partialCbData, Bool partial,
                              Bool combineRC, Bool selectiveRCCombine);
DiskLibError DiskChainCombineNextChunk(DiskLibObject *chain);
DiskLibError DiskChainCombineCancel(DiskLibObject *chain);
// Ends a running combine with `err` once its chunk in flight has finished.
void DiskChainCombineAbort(Chain *chain, DiskLibError err);
// Issues chunks asked for during a Wait.
void DiskChainCombinePeriodic(Chain *chain);
// Copies every sector of `src` into `dest`. A thin destination (database
// entry "thinProvisioned" 1) is taken to be new: it gets no writes where
// `src` holds nothing, since it reads as zeros there already.
DiskLibError DiskChainClone(DiskLibObject *src, DiskLibObject *dest,
                            DiskLibProgressFunc progressFunc, void *progressData,
                            DiskLibCompletionCB cb, void *cbData);

#endif
