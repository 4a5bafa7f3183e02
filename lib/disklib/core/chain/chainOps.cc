// The chain-wide operations that forward to every link: information and
// the disk database, fragmentation and defragmentation, keys, consistency,
// waiting and background work, content ids, chunk queries and generation
// links.

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "bitvector.h"
#include "chainInt.h"
#include "checkResults.h"
#include "dataKeys.h"
#include "diskLibResult.h"
#include "log.h"
#include "util.h"

/*
 * Information and the disk database.
 */
void DiskChainFreeInfo(DiskChainInfo *info) {
  if (info == NULL) {
    return;
  }
  // The records are released through the link interface's own table rather than through an open
  // link, so an info can still be freed when no node is at hand. Only the first numLinks entries
  // are visited, which lets a half-built info be passed here.
  for (int i = 0; i < info->numLinks; i++) {
    DISKLIB_TABLE_SLOT(&linkInterface, FreeInfo)(info->linkInfo[i]);
  }
  free(info->linkInfo);
  free(info);
}

// Walks from the top link down, so linkInfo[0] describes the top and the last entry the base.
// DiskChainSetInfo relies on that order. On failure the records gathered so far are freed and
// infoOut is left unwritten.
DiskLibError DiskChainGetInfo(DiskLibObject *obj, DiskChainInfo **infoOut) {
  Chain *chain = ChainOf(obj);
  DiskChainInfo *info = static_cast<DiskChainInfo *>(Util_SafeCalloc(1, sizeof *info));
  for (ChainLink *node = chain->chainLinkList; node != NULL; node = node->next) {
    DiskLinkInfo *linkInfo = NULL;
    DiskLibError err = LINK_SLOT(node, GetInfo)(node->hdr, &linkInfo);
    if (!DiskLib_IsSuccess(err)) {
      DiskChainFreeInfo(info);
      return err;
    }
    // The array grows by one pointer per link, and numLinks is raised only once the new entry is
    // filled. A failure on the next link therefore frees exactly the records that exist.
    info->linkInfo = static_cast<DiskLinkInfo **>(
        // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of record pointers
        Util_SafeRealloc(info->linkInfo, (info->numLinks + 1) * sizeof *info->linkInfo));
    info->linkInfo[info->numLinks++] = linkInfo;
  }
  info->complete = chain->complete;
  *infoOut = info;
  return Success();
}

// Records are matched to links by position, top first, until either side runs out. A failure
// returns at once: links above the failing one keep their new values, and the chain's own capacity
// and complete stay as they were.
DiskLibError DiskChainSetInfo(DiskLibObject *obj, const DiskChainInfo *info) {
  Chain *chain = ChainOf(obj);
  int i = 0;
  for (ChainLink *node = chain->chainLinkList; node != NULL && i < info->numLinks;
       node = node->next, i++) {
    DiskLibError err = LINK_SLOT(node, SetInfo)(node->hdr, info->linkInfo[i]);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
  }
  // Refreshes the values the chain keeps for itself. With three records, capacity comes from
  // linkInfo[0] and complete from the parentCID of linkInfo[2], so the last record must be the
  // base link's for complete to hold.
  if (info->numLinks > 0) {
    chain->capacity = info->linkInfo[0]->capacity;
    chain->complete = info->linkInfo[info->numLinks - 1]->parentCID == DISKLIB_NO_PARENT_CID;
  }
  return Success();
}

DiskLibError DiskChainDBGet(DiskLibObject *obj, const char *id, char **value, Bool needComplete) {
  Chain *chain = ChainOf(obj);
  if (needComplete && !chain->complete) {
    return Fail(DISKLIBERR_PARTIALCHAIN);
  }
  // This error is the answer only for a chain without links; otherwise each link's DBGet
  // overwrites it.
  DiskLibError err = Fail(DISKLIBERR_INVAL);
  *value = NULL;
  // The topmost link with a value wins, so a child's entry hides its parent's. A link that fails
  // or has no value does not end the search. If none has one, the last link's result is returned,
  // which can be success with a NULL value.
  for (ChainLink *node = chain->chainLinkList; node != NULL; node = node->next) {
    err = LINK_SLOT(node, DBGet)(node->hdr, id, value);
    if (DiskLib_IsSuccess(err) && *value != NULL) {
      break;
    }
  }
  return err;
}

// Only the top link is written, the one DiskChainDBGet asks first, so the new value hides older
// ones further down. The list must not be empty, since the top node is used without a check.
DiskLibError DiskChainDBSet(DiskLibObject *obj, const char *id, const char *value) {
  Chain *chain = ChainOf(obj);
  if (!chain->complete) {
    return Fail(DISKLIBERR_PARTIALCHAIN);
  }
  return LINK_SLOT(chain->chainLinkList, DBSet)(chain->chainLinkList->hdr, id, value);
}

// Joins the ids of all links, top first. An id present in several links appears once for each of
// them.
char **DiskChainDBEnum(DiskLibObject *obj) {
  std::vector<char *> all;
  for (ChainLink *node = ChainOf(obj)->chainLinkList; node != NULL; node = node->next) {
    char **ids = LINK_SLOT(node, DBEnum)(node->hdr);
    for (char **p = ids; p != NULL && *p != NULL; p++) {
      all.push_back(*p);
    }
    // Only the link's array is freed; the strings it pointed to move into the result and now
    // belong to the caller.
    free(ids);
  }
  // The extra zeroed slot is the terminating NULL, so a chain without ids still yields a valid,
  // empty list.
  char **out = static_cast<char **>(Util_SafeCalloc(all.size() + 1, sizeof(char *)));
  std::copy(all.begin(), all.end(), out);
  return out;
}

// Adds up both counts over the links before dividing, so larger links weigh more: 10 of 100 and 90
// of 300 give 100 * 100 / 400 = 25. When a link fails, percent is still set, from the links before
// it, and the error is returned.
DiskLibError DiskChainGetFragmentation(DiskLibObject *obj, uint32 *percent) {
  uint64 fragmented = 0;
  uint64 allocated = 0;
  DiskLibError result = Success();
  for (ChainLink *node = ChainOf(obj)->chainLinkList; node != NULL; node = node->next) {
    uint32 f = 0;
    uint32 a = 0;
    result = LINK_SLOT(node, GetFragmentation)(node->hdr, &f, &a);
    if (!DiskLib_IsSuccess(result)) {
      break;
    }
    fragmented += f;
    allocated += a;
  }
  *percent = allocated == 0 ? 0 : static_cast<uint32>(100 * fragmented / allocated);
  return result;
}

/*
 * Defragment: the links one after the other, top first.
 */
struct DiskChainDefragParams {
  // The link being defragmented now; DefragStep moves it down the chain.
  ChainLink *chainLink;
  // One record for the whole run, created for the summed work of the links and freed with the last
  // step.
  ProgressRecord *progressRecord;
  DiskLibCompletionCB cb;
  void *cbData;
};

// For a clone the work is the whole capacity. For other operations it is the sum over the links
// that report some, and FALSE means that no link did, which DiskChainDefragment turns into
// DISKLIBERR_RDONLY.
static Bool DiskChainGetWorkNeeded(WorkOperation op, Chain *chain, uint64 *work) {
  if (op == OP_CLONE) {
    *work = chain->capacity;
    return TRUE;
  }
  Bool any = FALSE;
  uint64 sum = 0;
  for (ChainLink *node = chain->chainLinkList; node != NULL; node = node->next) {
    uint64 w = 0;
    if (LINK_SLOT(node, GetWorkNeeded)(op, node->hdr, &w)) {
      any = TRUE;
      sum += w;
    }
  }
  *work = sum;
  return any;
}

// Completion callback of each link's Defragment. After a success it starts the next link down with
// itself as callback again; after the base link, or at the first failure, it reports to the
// caller. Results are taken from this callback, so the return value of the slot is ignored.
static void DefragStep(void *data, DiskLibError err) {
  DiskChainDefragParams *p = static_cast<DiskChainDefragParams *>(data);
  if (DiskLib_IsSuccess(err) && p->chainLink->next != NULL) {
    p->chainLink = p->chainLink->next;
    (void)LINK_SLOT(p->chainLink, Defragment)(p->chainLink->hdr, p->progressRecord, DefragStep, p);
    return;
  }
  // The chain is not touched from here on: what remains is to free the run's own two allocations.
  p->cb(p->cbData, err);
  free(p->progressRecord);
  free(p);
}

DiskLibError DiskChainDefragment(DiskLibObject *obj, DiskLibProgressFunc progressFunc,
                                 void *progressData, DiskLibCompletionCB cb, void *cbData) {
  Chain *chain = ChainOf(obj);
  uint64 work = 0;
  if (!DiskChainGetWorkNeeded(OP_DEFRAGMENT, chain, &work)) {
    // The refusal also travels through the callback, which runs before this function returns.
    // Callers get the same Async answer either way and must be ready for an early callback.
    cb(cbData, Fail(DISKLIBERR_RDONLY));
    return Async();
  }
  DiskChainDefragParams *p = static_cast<DiskChainDefragParams *>(Util_SafeCalloc(1, sizeof *p));
  p->chainLink = chain->chainLinkList;
  p->progressRecord = DiskLibProgressRecordCreate(work, progressFunc, progressData);
  p->cb = cb;
  p->cbData = cbData;
  (void)LINK_SLOT(p->chainLink, Defragment)(p->chainLink->hdr, p->progressRecord, DefragStep, p);
  return Async();
}

/*
 * Keys.
 */
DiskLibError DiskChainRekey(DiskLibObject *obj, DiskLibDataKeys *dataKeys,
                            KeySafeUserRing *newUserRing) {
  Chain *chain = ChainOf(obj);
  // Set only when the keys are collected here, so a set passed in by the caller is never destroyed
  // by this function.
  DiskLibDataKeys *made = NULL;
  // Without keys from the caller, those of the links below the top are gathered from the open
  // chain. A partial chain is refused because the keys of its absent parents could not be
  // included.
  if (dataKeys == NULL) {
    if (!chain->complete) {
      return Fail(DISKLIBERR_PARTIALCHAIN);
    }
    made = DiskLibDataKeysCreate();
    // Starts below the top, since the top is the link whose Rekey is called with the collected
    // keys.
    for (ChainLink *node = chain->chainLinkList->next; node != NULL; node = node->next) {
      DiskLinkInfo *info = NULL;
      if (!DiskLib_IsSuccess(LINK_SLOT(node, GetInfo)(node->hdr, &info))) {
        NOT_IMPLEMENTED();
      }
      Bool encrypted = info->encryptedData;
      CryptoSectorCipherCtx *ctx = info->cipherCtx;
      DiskKeyID keyID = info->keyID;
      // An encrypted link without a cipher context has no key to contribute, so the rekey stops
      // before the top link has been changed.
      if (encrypted && ctx == NULL) {
        DiskLinkFreeInfo(info);
        DiskLibDataKeysDestroy(made);
        return Fail(DISKLIBERR_NOIO);
      }
      if (encrypted || ctx != NULL) {
        DiskLibDataKeysAdd(made, keyID, ctx);
      }
      DiskLinkFreeInfo(info);
    }
    dataKeys = made;
  }
  ChainLink *top = chain->chainLinkList;
  DiskLibError err = LINK_SLOT(top, Rekey)(top->hdr, obj, dataKeys, newUserRing);
  DiskLibDataKeysDestroy(made);
  return err;
}

// Works from the top down and stops at the first failure; links already done are not put back.
DiskLibError DiskChainReencryptDescriptor(DiskLibObject *obj, KeySafeUserRing *userRing) {
  for (ChainLink *node = ChainOf(obj)->chainLinkList; node != NULL; node = node->next) {
    DiskLibError err = LINK_SLOT(node, ReencryptDescriptor)(node->hdr, userRing);
    if (!DiskLib_IsSuccess(err)) {
      Log("DISKLIB-CHAIN :DiskChainReencryptDescriptor: link ReencryptDescriptor failed\n");
      return err;
    }
  }
  return Success();
}

/*
 * Consistency.
 */
DiskLibError DiskChainCheck(DiskLibObject *obj, DiskLibConsistencyError *consistency, void **priv) {
  // Runs over the link list through a template shared with other kinds of parts; priv is filled
  // for a later DiskChainRepair over the same list.
  return DiskLibCheckParts<LinkInterface>(ChainOf(obj)->chainLinkList, consistency, priv);
}

DiskLibError DiskChainRepair(DiskLibObject *obj, void *priv) {
  return DiskLibRepairParts<LinkInterface>(ChainOf(obj)->chainLinkList, priv);
}

/*
 * Wait, hints and background work.
 */
void DiskChainWait(DiskLibObject *obj) {
  Chain *chain = ChainOf(obj);
  // A completion delivered by the wait may close the chain. Holding it postpones that close until
  // this object is destroyed, after the flag below has been restored.
  ChainInUse inUse(chain);
  // A wait may run inside another's completions.
  Bool outer = chain->waitInProgress;
  chain->waitInProgress = TRUE;
  DiskChainWaitLinks(chain);
  // Restores the earlier value instead of FALSE: a nested wait found TRUE and leaves TRUE, so the
  // flag drops only when the outermost wait ends. DiskChainPeriodic depends on it.
  chain->waitInProgress = outer;
}

// Every link gets the hint, whichever failed; the answer is the first
// failure.
DiskLibError DiskChainSetPerformanceHint(DiskLibObject *obj, DiskLibPerformanceHint hint) {
  DiskLibError first = Success();
  for (ChainLink *node = ChainOf(obj)->chainLinkList; node != NULL; node = node->next) {
    DiskLibError err = LINK_SLOT(node, SetPerformanceHint)(node->hdr, hint);
    if (!DiskLib_IsSuccess(err) && DiskLib_IsSuccess(first)) {
      first = err;
    }
  }
  return first;
}

void DiskChainPeriodic(DiskLibObject *obj) {
  Chain *chain = ChainOf(obj);
  if (chain->waitInProgress) {
    NOT_IMPLEMENTED();
  }
  // Keeps the links in place during the loop and the combine step, even if something they run
  // closes the chain.
  ChainInUse inUse(chain);
  for (ChainLink *node = chain->chainLinkList; node != NULL; node = node->next) {
    LINK_SLOT(node, Periodic)(node->hdr);
  }
  DiskChainCombinePeriodic(chain);
}

// Gives the top link alone a new content id. SetInfo takes a complete record, so the current one
// is read, its CID replaced, and the whole written back.
DiskLibError DiskChainUpdateContentID(DiskLibObject *obj) {
  ChainLink *top = ChainOf(obj)->chainLinkList;
  DiskLinkInfo *info = NULL;
  DiskLibError err = LINK_SLOT(top, GetInfo)(top->hdr, &info);
  if (DiskLib_IsSuccess(err)) {
    DiskContentID old = info->CID;
    info->CID = DiskLibNewContentID();
    err = LINK_SLOT(top, SetInfo)(top->hdr, info);
    if (DiskLib_IsSuccess(err)) {
      Log("DISKLIB-CHAIN : UpdateContentID: old = %#x, new = %#x\n", old, info->CID);
    }
    DiskLinkFreeInfo(info);
  }
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-CHAIN : UpdateContentID: failed: %s(%d)\n", DiskLib_Err2String(err), (int)err);
  }
  return err;
}

// Works down from linkOffset and ends after numLinks links, at the base, or at the first failure.
// An offset below the base touches nothing and succeeds. Without a progressFunc the links receive
// a NULL progress record.
DiskLibError DiskChainInvalidateSectorChunks(DiskLibObject *obj, uint32 linkOffset, uint32 numLinks,
                                             uint64 chunkSize, DiskLibProgressFunc progressFunc,
                                             void *progressData, BitVector *bitVector) {
  Chain *chain = ChainOf(obj);
  ProgressRecord *progress = NULL;
  if (progressFunc != NULL) {
    uint64 bits = 0;
    // Rounds up so that a partial last chunk counts: 1000 sectors in chunks of 128 give 1127 / 128
    // = 8. A chunkSize of 0 yields no chunks instead of a division by zero.
    uint64 numChunks = chunkSize == 0 ? 0 : (chain->capacity + chunkSize - 1) / chunkSize;
    // A caller's vector may be shorter than the disk.
    for (uint64 i = 0; i < numChunks && i < (uint64)bitVector->n; i++) {
      bits += BitVector_Test(bitVector, static_cast<uint32>(i)) ? 1 : 0;
    }
    // The total is in bytes, and each set bit counts as a full chunk, even the shorter one at the
    // end of the disk.
    uint64 max = bits * chunkSize * DISKLIB_SECTOR_SIZE;
    progress = DiskLibProgressRecordCreate(max, progressFunc, progressData);
    // About a thousand steps for the whole run: a max of 5000 gives a step of 5. Below 1000 the
    // division would give 0, so the step is held at 1.
    progress->step = progress->max <= 999 ? 1 : progress->max / 1000;
  }
  DiskLibError err = Success();
  ChainLink *node = DiskChainNthLink(chain, linkOffset);
  for (uint32 i = 0; i < numLinks && node != NULL; i++, node = node->next) {
    err = LINK_SLOT(node, InvalidateSectorChunks)(node->hdr, chunkSize, progress, bitVector);
    if (!DiskLib_IsSuccess(err)) {
      break;
    }
  }
  free(progress);
  return err;
}

// Every link in the range is handed the same bitVector. On failure overhead is not written, though
// the vector may already carry the results of earlier links.
DiskLibError DiskChainGetAllocatedSectorChunks(DiskLibObject *obj, uint32 linkOffset,
                                               uint32 numLinks, uint64 chunkSize,
                                               BitVector *bitVector, uint64 *overhead) {
  uint64 largest = 0;
  ChainLink *node = DiskChainNthLink(ChainOf(obj), linkOffset);
  for (uint32 i = 0; i < numLinks && node != NULL; i++, node = node->next) {
    uint64 o = 0;
    DiskLibError err =
        LINK_SLOT(node, GetAllocatedSectorChunks)(node->hdr, chunkSize, bitVector, &o);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
    // The answer is the largest overhead of a single link, not the sum: 4, 9 and 6 give 9.
    largest = std::max(largest, o);
  }
  if (overhead != NULL) {
    *overhead = largest;
  }
  return Success();
}

/*
 * Generation links.
 */
DiskLibError DiskChainCheckOrInvalidateGenCache(DiskLibObject *parentObj, DiskLibObject *childObj,
                                                ProgressRecord *progress, Bool now) {
  (void)progress;
  Chain *parent = ChainOf(parentObj);
  Chain *child = ChainOf(childObj);
  // Neither chain may have a childGenLink, and both need a parentGenLink; the two cases give
  // different errors. The parent chain's link then does the work against the child chain's.
  if (parent->childGenLink != NULL || child->childGenLink != NULL) {
    return Fail(DISKLIBERR_INVGENATTACH);
  }
  if (parent->parentGenLink == NULL || child->parentGenLink == NULL) {
    return Fail(DISKLIBERR_GENFILE);
  }
  return LINK_SLOT(parent->parentGenLink, CheckOrInvalidateGenCache)(
      parent->parentGenLink->hdr, child->parentGenLink->hdr, NULL, now);
}

DiskLibError DiskChainGetGenNumbers(DiskLibObject *obj, DiskLibGenChunks *chunks) {
  ChainLink *gen = ChainOf(obj)->parentGenLink;
  if (gen == NULL) {
    return Fail(DISKLIBERR_GENFILE);
  }
  return LINK_SLOT(gen, GenerationRW)(gen->hdr, TRUE, chunks);
}

void DiskChainPrintInMemoryGenFile(DiskLibObject *obj) {
  Chain *chain = ChainOf(obj);
  for (ChainLink *gen : {chain->parentGenLink, chain->childGenLink}) {
    if (gen != NULL) {
      LINK_SLOT(gen, PrintInMemoryGenFile)(gen->hdr);
    }
  }
}

DiskLibError DiskChainPrintOnDiskGenFile(DiskLibObject *obj) {
  Chain *chain = ChainOf(obj);
  // The parent link comes first, and its failure keeps the child's from being printed. A chain
  // with neither link succeeds without output.
  for (ChainLink *gen : {chain->parentGenLink, chain->childGenLink}) {
    if (gen != NULL) {
      DiskLibError err = LINK_SLOT(gen, PrintOnDiskGenFile)(gen->hdr);
      if (!DiskLib_IsSuccess(err)) {
        return err;
      }
    }
  }
  return Success();
}

// Recurses before printing, so the base appears first in the log and the top link last. The node
// must not be NULL.
static void PrintFrom(ChainLink *node, Bool isTop) {
  if (node->next != NULL) {
    PrintFrom(node->next, FALSE);
  }
  // The corner marks join the boxes: the base has no connector above it, and the top has none
  // below.
  Log("DISKLIB-CHAIN : %s/----------------------------------------\n",
      node->next != NULL ? "`" : " ");
  Log("DISKLIB-CHAIN :  |  ");
  LINK_SLOT(node, Print)(node->hdr);
  Log("\nDISKLIB-CHAIN : %s\\----------------------------------------\n", isTop ? " " : ",");
  if (!isTop) {
    Log("DISKLIB-CHAIN : |\n");
  }
}

void DiskChainPrint(DiskLibObject *obj) {
  if (ChainOf(obj)->chainLinkList != NULL) {
    PrintFrom(ChainOf(obj)->chainLinkList, TRUE);
  }
}
