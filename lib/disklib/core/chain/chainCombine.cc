// Combine: merging a range of links of a chain into its lowest link, chunk
// by chunk. Each chunk is a read of zero-data markers through the range;
// the combine token copies every run some link above the destination holds
// into the destination.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "chainInt.h"
#include "diskLibResult.h"
#include "extentKinds.h"
#include "log.h"
#include "util.h"

// Runs a combine as a state machine kept in chain->partialCombineState, with one chunk in flight
// at a time. DiskChainCombine checks the range, copies the disk database down and starts the first
// chunk. DiskChainCombineNextChunk issues a read whose token hands runs to
// DiskChainCombineProcess, and CombineReadDone writes what was read. Once the chunk's record has
// counted its bytes, DiskChainCombineNextChunkDone reports progress or, at the end or on an error,
// calls CombineDone, which updates the content ids, frees the state and calls finalCb. A cancel
// must first wait for outstanding pieces before that same teardown.
struct CombineToken {
  // Has to stay the first member, because DiskChainCombineProcess casts the Token pointer it
  // receives back to this struct.
  Token hdr;
  ChainLink *dstLink;
  ProgressRecord *progressRecord;
  Bool combineRC;
  Bool selectiveRCCombine;
};

// Token for the extra write into the read cache, allocated for one run and owned by that run's
// chunk write. Here too hdr must come first for the cast in the Process function.
struct RCCombineToken {
  Token hdr;
  Bool selectiveRCCombine;
};

// Lives from DiskChainCombine until CombineDone, and a non-NULL pointer to it on the chain is what
// marks a combine as in progress. progressRecord is the same object the token points to, so it is
// freed only once.
struct PartialCombineState {
  ChainLink *srcChainLink;
  // Advances when a chunk is issued, not when it completes, so reaching the capacity means only
  // that the last chunk has been started.
  uint64 nextSector;
  ProgressRecord *progressRecord;
  DiskLibCompletionCB finalCb;
  void *finalCbData;
  DiskLibCompletionCB partialCb;
  void *partialCbData;
  DiskContentID srcCid;
  DiskLibError ddbError;  // the first failure of copying the disk database
  CombineToken *combineToken;
  uint64 partialWorkSize;
  CompletionRecord cr;  // the chunk in flight
  // Requests for a chunk that arrived while the chain was waiting; DiskChainCombinePeriodic
  // replays them.
  int numQueued;
  // Tells DiskChainCombineNextChunk and the chunk's completion which of them came first: it is set
  // before the read is issued, and whichever gets there first clears it.
  Bool isAsyncIO;
  // Set once a run of the chunk has to be copied. Chunks that complete at once without setting it
  // are passed over in the same call.
  Bool dataMoved;
  Bool chunkInFlight;  // a chunk's pieces are still out
  Bool ending;         // being ended: the chunk's completion must not end it too
  Bool endWithChunk;   // ended from inside the chunk's own pieces: the chunk's
                       // completion ends it with endError
  DiskLibError endError;
};

namespace {

// Carries one run from its read to its write. The read's own record is embedded here, so the block
// must stay allocated until CombineReadDone frees it.
struct CombineReadParams {
  ChainLink *dstChainLink;
  DiskLibObject *srcLink;
  ChainLink *readCacheLink;
  DiskLibObject *chainObj;
  VMIOVec *iov;  // the run, over `buffer`
  CompletionRecord *completionRecord;
  CompletionRecord cr;
  ProgressRecord *progressRecord;
  Bool combineRC;
  Bool selectiveRCCombine;
  uint8 *buffer;
};

// Decides per run whether the read cache is written. In selective mode a run the link does not
// hold is left out, and otherwise the write goes ahead. The result travels through cr, so the
// function returns Async even when nothing is outstanding.
DiskLibError DiskChainRCCombineProcess(DiskLibObject *chain, DiskLibObject *link,
                                       DiskLibObject *extent, VMIOVec *iov, CompletionRecord *cr,
                                       DiskLibDataContent content, Token *token, Bool readCache) {
  (void)readCache;
  RCCombineToken *rc = reinterpret_cast<RCCombineToken *>(token);
  if (!DiskLib_IsSuccess(cr->currentError)) {
    DiskLinkCompletionRecordUpdate(cr, iov->numBytes, cr->currentError);
  } else if (content != CONTENT_NOT_HERE || !rc->selectiveRCCombine) {
    DiskChainDoRWv(chain, link, extent, iov, cr);
  } else {
    // A skipped run still has to be counted, or the write's record would never reach its byte
    // total and the chunk would not finish.
    DiskLinkCompletionRecordUpdate(cr, iov->numBytes, Success());
  }
  IOV_Free(iov);
  return Async();
}

// Completes the read of one run and turns the same vector round into a write. The chunk's record
// is not told of success here: the chunk write created below takes that over together with the
// buffer.
void CombineReadDone(void *data, DiskLibError err) {
  CombineReadParams *rp = static_cast<CombineReadParams *>(data);
  if (!DiskLib_IsSuccess(err)) {
    // The chunk's record and the size are copied out first because rp is freed before the update,
    // and that update may finish the chunk and with it the whole combine.
    CompletionRecord *chunk = rp->completionRecord;
    uint64 bytes = rp->iov->numBytes;
    free(rp->buffer);
    IOV_Free(rp->iov);
    free(rp);
    DiskLinkCompletionRecordUpdate(chunk, bytes, err);
    return;
  }
  VMIOVec *writeIov = rp->iov;
  writeIov->read = FALSE;
  ChainChunkWrite *wp = DiskChainChunkWriteCreate(rp->buffer, writeIov->numBytes,
                                                  rp->completionRecord, rp->progressRecord);
  Bool toReadCache = rp->combineRC && rp->readCacheLink != NULL &&
                     DiskChainIsAtOrBelow(ChainLinkOf(rp->srcLink), rp->readCacheLink);
  Bool selective = rp->selectiveRCCombine;
  ChainLink *dst = rp->dstChainLink;
  ChainLink *rcLink = rp->readCacheLink;
  DiskLibObject *chainObj = rp->chainObj;
  free(rp);
  // The read cache gets its copy through a token, while the destination below is written without
  // one and so unconditionally.
  if (toReadCache) {
    auto *rcToken = static_cast<RCCombineToken *>(Util_SafeCalloc(1, sizeof(RCCombineToken)));
    rcToken->hdr.type = TOKEN_RCCOMBINE;
    rcToken->hdr.Process = DiskChainRCCombineProcess;
    rcToken->selectiveRCCombine = selective;
    wp->token.reset(&rcToken->hdr);
    // Both writes report to this one record, so it must expect twice the run: 8 sectors of 512
    // bytes make 4096 bytes, and the record waits for 8192. This has to happen before the first
    // write is issued, which may complete at once.
    wp->cr.numBytes *= 2;
    // Each RWv copies the vector, so one vector serves both writes; the
    // record (with the buffer) lives until both have finished.
    (void)LINK_SLOT(rcLink, RWv)(rcLink->hdr, chainObj, writeIov, &wp->cr, wp->token.get(), FALSE,
                                 FALSE);
  }
  (void)LINK_SLOT(dst, RWv)(dst->hdr, chainObj, writeIov, &wp->cr, NULL, FALSE, FALSE);
  IOV_Free(writeIov);
}

// Called for a run with what `link` holds for it. Each path either frees iov or passes it on, and
// each one ends in cr being updated by the run's size, now or on completion.
DiskLibError DiskChainCombineProcess(DiskLibObject *chainObj, DiskLibObject *link,
                                     DiskLibObject *extent, VMIOVec *iov, CompletionRecord *cr,
                                     DiskLibDataContent content, Token *token, Bool readCache) {
  Chain *chain = ChainOf(chainObj);
  CombineToken *ct = reinterpret_cast<CombineToken *>(token);
  ChainLink *node = ChainLinkOf(link);
  PartialCombineState *state = chain->partialCombineState;
  // A combine ended from inside its chunk moves nothing more.
  DiskLibError stop = state->endWithChunk ? state->endError : cr->currentError;
  if (!DiskLib_IsSuccess(stop)) {
    DiskLinkCompletionRecordUpdate(cr, iov->numBytes, stop);
    IOV_Free(iov);
    return Async();
  }
  // Nothing above the destination holds the run (the destination itself
  // keeps what it has).
  if (content == CONTENT_NOT_HERE && (node->next == ct->dstLink || node == ct->dstLink)) {
    // The run needs no copying but still counts as progress, so that the reported position can
    // reach the full capacity.
    DiskLibProgressRecordUpdate(ct->progressRecord, iov->numBytes);
    DiskLinkCompletionRecordUpdate(cr, iov->numBytes, Success());
    IOV_Free(iov);
    return Async();
  }
  // Links above the destination remain to be asked, so the run and its vector go on with the same
  // token. With top, mid and base, a run missing in top comes through here, and one missing in mid
  // as well stops at the test above.
  if (content == CONTENT_NOT_HERE) {
    return DiskChainProcessTable(chainObj, link, extent, iov, cr, content, token, readCache);
  }
  state->dataMoved = TRUE;
  CombineReadParams *rp = static_cast<CombineReadParams *>(Util_SafeCalloc(1, sizeof *rp));
  rp->dstChainLink = ct->dstLink;
  rp->srcLink = link;
  rp->readCacheLink = chain->readCache;
  rp->chainObj = chainObj;
  rp->buffer = DiskChainAllocBuffer(iov->numBytes);
  rp->iov = DiskChainBufferIOV(TRUE, iov->startSector, iov->numSectors, rp->buffer);
  rp->completionRecord = cr;
  rp->progressRecord = ct->progressRecord;
  rp->combineRC = ct->combineRC;
  rp->selectiveRCCombine = ct->selectiveRCCombine;
  IOV_Free(iov);
  // Zeros are written out as real data. Skipping them would let older data in the destination show
  // through where the upper link had hidden it.
  if (content == CONTENT_ZEROS) {
    memset(rp->buffer, 0, rp->iov->numBytes);
    CombineReadDone(rp, Success());
    return Async();
  }
  rp->cr.numBytes = rp->iov->numBytes;
  rp->cr.cb = CombineReadDone;
  rp->cr.cbData = rp;
  // The read gets a vector of its own: the run's vector is reused for the
  // write and the link makes reads extent-relative in place.
  VMIOVec *readIov = IOV_Duplicate(rp->iov);
  DiskChainDoRWv(chainObj, link, extent, readIov, &rp->cr);
  IOV_Free(readIov);
  return Async();
}

// The single end of a combine, for success, failure and cancel alike. Content ids change only on
// success: with top 0x300, mid and base combined, the base's id and mid's parent id both become
// 0x300.
void CombineDone(Chain *chain, DiskLibError err) {
  PartialCombineState *state = chain->partialCombineState;
  CombineToken *ct = state->combineToken;
  if (DiskLib_IsSuccess(err)) {
    ChainLink *dst = ct->dstLink;
    ChainLink *aboveDst = NULL;
    // Links point only downwards, so the destination's child is found by walking from the top. It
    // stays NULL when the destination is the top itself.
    for (ChainLink *n = chain->chainLinkList; n != NULL; n = n->next) {
      if (n->next == dst) {
        aboveDst = n;
      }
    }
    // Two writes to two files: the base takes the top's id, then its child
    // names it. Killed between them, the chain still opens: its open takes
    // a parent id equal to a link's above as this combine's (see
    // DiskLinkIsCombinedParent).
    DiskLibError e = DiskChainSetLinkCID(dst, state->srcCid, FALSE);
    if (!DiskLib_IsSuccess(e)) {
      Log("DISKLIB-CHAIN : Combine: Failed to update cid of the destination.");
      err = e;
    } else if (aboveDst != NULL &&
               !DiskLib_IsSuccess(e = DiskChainSetLinkCID(aboveDst, state->srcCid, TRUE))) {
      Log("DISKLIB-CHAIN : Combine: Failed to update parentCID of the destination's child.");
      err = e;
    } else if (ct->combineRC && chain->readCache != NULL) {
      ChainLink *rc = chain->readCache;
      e = DiskChainSetLinkCID(rc, state->srcCid, FALSE);
      if (!DiskLib_IsSuccess(e)) {
        Log("DISKLIB-CHAIN : Combine: Failed to update cid of the readCache.");
        err = e;
      } else {
        for (ChainLink *n = chain->chainLinkList; n != NULL; n = n->next) {
          // A failure here is logged only and leaves err unchanged.
          if (n->next == rc && !DiskLib_IsSuccess(DiskChainSetLinkCID(n, state->srcCid, TRUE))) {
            Log("DISKLIB-CHAIN : Combine: Failed to update parentCID of the readCache's "
                "child.");
          }
        }
      }
    }
  }
  // An error in copying the disk database did not stop the data from being merged; it is reported
  // now, unless a later error takes precedence.
  if (DiskLib_IsSuccess(err)) {
    err = state->ddbError;
  }
  // The callback may close the disk or start another combine, so it is copied out and called last,
  // after the state has been detached and freed.
  DiskLibCompletionCB finalCb = state->finalCb;
  void *finalCbData = state->finalCbData;
  chain->partialCombineState = NULL;
  free(state->progressRecord);
  free(ct);
  free(state);
  if (finalCb != NULL) {
    finalCb(finalCbData, err);
  }
}

// Runs when the chunk's bytes are all accounted for, possibly still inside the read that
// DiskChainCombineNextChunk issued. The order of the tests matters: a combine being ended must not
// be reported as progress or finished a second time.
void DiskChainCombineNextChunkDone(void *data, DiskLibError err) {
  Chain *chain = static_cast<Chain *>(data);
  PartialCombineState *state = chain->partialCombineState;
  if (state == NULL) {
    Log("DISKLIB-CHAIN : NextChunkDone: Combine state has already been torn apart.\n");
    return;
  }
  state->chunkInFlight = FALSE;
  if (state->endWithChunk) {
    CombineDone(chain, state->endError);
    return;
  }
  // DiskChainCombineAbort is waiting further up the stack and calls CombineDone itself.
  if (state->ending) {
    return;
  }
  if (state->nextSector >= chain->capacity || !DiskLib_IsSuccess(err)) {
    if (!DiskLib_IsSuccess(err)) {
      Log("DISKLIB-CHAIN : Combine failed due to %s (0x%x). Aborting.\n", DiskLib_Err2String(err),
          err);
    }
    CombineDone(chain, err);
    return;
  }
  // The issuing call has already returned, so its caller learns of this chunk only through
  // partialCb, whether or not data was moved.
  if (!state->isAsyncIO) {
    state->dataMoved = FALSE;
    if (state->partialCb != NULL) {
      state->partialCb(state->partialCbData, Success());
    }
    return;
  }
  // Still inside the issuing call: clearing the flag tells its loop that the chunk is complete. An
  // empty chunk is not reported, since the loop goes straight on to the next.
  state->isAsyncIO = FALSE;
  if (state->dataMoved && state->partialCb != NULL) {
    state->partialCb(state->partialCbData, Success());
  }
}

}  // namespace

// Issues chunks until one moves data, is left outstanding or is the last. Failures of the chunk
// itself reach finalCb; the return value only says whether the request was accepted.
DiskLibError DiskChainCombineNextChunk(DiskLibObject *obj) {
  Chain *chain = ChainOf(obj);
  // Callbacks fired below may close the disk, and the loop reads the chain again afterwards, so
  // the guard covers the whole method.
  ChainInUse inUse(chain);
  PartialCombineState *state = chain->partialCombineState;
  if (state == NULL) {
    Log("DISKLIB-CHAIN : either combine is not set-up for asynchronous mode or hasbeen "
        "completed or aborted or cancelled.\n");
    return Fail(DISKLIBERR_INVAL);
  }
  if (chain->waitInProgress) {
    state->numQueued++;
    return Async();
  }
  // The state has a single completion record, which the loop resets for each chunk, so a second
  // chunk must not start while one is out.
  if (state->nextSector >= chain->capacity || state->chunkInFlight) {
    Log("DISKLIB-CHAIN : either combine has already been completed or enough workhas been "
        "started to complete the operation.\n ");
    return Fail(DISKLIBERR_INVAL);
  }
  for (;;) {
    // The last chunk is cut to what remains: with a capacity of 3000 and a work size of 256,
    // eleven full chunks cover 2816 sectors and the twelfth takes 184.
    SectorType n = std::min<uint64>(chain->capacity - state->nextSector, state->partialWorkSize);
    VMIOVec *iov = DiskChainBufferIOV(TRUE, state->nextSector, n, IOV_ZERO_BASE);
    state->nextSector += n;
    state->cr = CompletionRecord{};
    state->cr.numBytes = iov->numBytes;
    state->cr.cb = DiskChainCombineNextChunkDone;
    state->cr.cbData = chain;
    state->isAsyncIO = TRUE;
    state->chunkInFlight = TRUE;
    ChainLink *src = state->srcChainLink;
    (void)LINK_SLOT(src, RWv)(src->hdr, obj, iov, &state->cr, &state->combineToken->hdr, TRUE,
                              FALSE);
    IOV_Free(iov);
    // The read may have completed and freed the state. The pointer is compared before nextSector
    // is read through it, so the order of the two tests must stay.
    if (chain->partialCombineState != state || state->nextSector >= chain->capacity) {
      return Async();
    }
    // The completion has not run yet. Clearing the flag makes it take the path that always reports
    // to partialCb.
    if (state->isAsyncIO) {
      state->isAsyncIO = FALSE;
      return Async();
    }
    if (state->dataMoved) {
      state->dataMoved = FALSE;
      return Async();
    }
  }
}

// The caller must have checked that a combine is in progress. Setting `ending` before the wait
// keeps completions run by it from tearing down the state, and makes a nested abort return at
// once.
void DiskChainCombineAbort(Chain *chain, DiskLibError err) {
  PartialCombineState *state = chain->partialCombineState;
  if (state->ending) {
    return;
  }
  state->ending = TRUE;
  // Pieces still out use the state, the token and the chunk's record.
  DiskChainWaitLinks(chain);
  if (state->chunkInFlight) {
    // Nothing is outstanding below, yet the chunk has not finished: this
    // runs inside one of its pieces (a progress function that cancels),
    // which finishes the chunk when it returns.
    state->endWithChunk = TRUE;
    state->endError = err;
    return;
  }
  CombineDone(chain, err);
}

// Success means the cancel was taken; finalCb receives DISKLIBERR_CANCELLED, either before this
// returns or, when called from inside a chunk's piece, once that chunk completes.
DiskLibError DiskChainCombineCancel(DiskLibObject *obj) {
  Chain *chain = ChainOf(obj);
  ChainInUse inUse(chain);
  if (chain->partialCombineState == NULL || chain->partialCombineState->ending) {
    Log("DISKLIB-CHAIN : Either combine has already completed or been aborted or is not "
        "cancellable.\n");
    return Fail(DISKLIBERR_INVAL);
  }
  DiskChainCombineAbort(chain, Fail(DISKLIBERR_CANCELLED));
  return Success();
}

// The state is fetched anew each time round because a chunk may end the combine. It must run with
// waitInProgress clear, or each call would put back the count just taken and the loop would not
// end.
void DiskChainCombinePeriodic(Chain *chain) {
  while (chain->partialCombineState != NULL && chain->partialCombineState->numQueued >= 1) {
    chain->partialCombineState->numQueued--;
    (void)DiskChainCombineNextChunk(&chain->hdr);
  }
}

namespace {

// Whether the data of `node`'s link is encrypted: it has a cipher context,
// or its descriptor holds sealed data keys; *name is its descriptor's name.
DiskLibError LinkEncrypted(ChainLink *node, Bool *encrypted, std::string *name) {
  DiskLinkInfo *info = NULL;
  DiskLibError err = LINK_SLOT(node, GetInfo)(node->hdr, &info);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  *encrypted = info->encryptedData || info->cipherCtx != NULL;
  *name = info->descriptorFileName != NULL ? info->descriptorFileName : "";
  // The name has been copied into the string by now, as freeing the info releases the original.
  DiskLinkFreeInfo(info);
  return Success();
}

// The data of the links from `src` up to `dst` is written into `dst` (and,
// with `rc`, into that read-cache link): data of an encrypted link written
// into a plain one would be kept in the clear, so such a combine is
// refused, as a plain child of an encrypted disk is.
DiskLibError CheckCombineKeepsEncryption(ChainLink *src, ChainLink *dst, ChainLink *rc) {
  std::string encryptedName;
  for (ChainLink *n = src; n != dst && encryptedName.empty(); n = n->next) {
    Bool encrypted = FALSE;
    std::string name;
    DiskLibError err = LinkEncrypted(n, &encrypted, &name);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
    if (encrypted) {
      encryptedName = name.empty() ? "a link" : name;
    }
  }
  if (encryptedName.empty()) {
    return Success();
  }
  for (ChainLink *target : {dst, rc}) {
    if (target == NULL) {
      continue;
    }
    Bool encrypted = FALSE;
    std::string name;
    DiskLibError err = LinkEncrypted(target, &encrypted, &name);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
    if (!encrypted) {
      Log("DISKLIB-CHAIN : Combine: the data of %s is encrypted and %s is not: merged into it, "
          "the data would be kept in the clear.\n",
          encryptedName.c_str(), name.c_str());
      return Fail(DISKLIBERR_NOTENCRYPTED);
    }
  }
  return Success();
}

}  // namespace

// Refusals up to the point where the state is attached to the chain come back as the return value,
// without finalCb. After that the call returns success and the outcome goes to finalCb, which may
// run before this returns.
DiskLibError DiskChainCombine(DiskLibObject *obj, uint32 linkOffset, uint32 numLinks,
                              uint32 ignored, DiskLibProgressFunc progressFunc, void *progressData,
                              DiskLibCompletionCB finalCb, void *finalCbData,
                              DiskLibCompletionCB partialCb, void *partialCbData, Bool partial,
                              Bool combineRC, Bool selectiveRCCombine) {
  (void)ignored;
  Chain *chain = ChainOf(obj);
  if (chain->partialCombineState != NULL) {
    Log("DISKLIB-CHAIN : combine is already in progress.\n");
    return Fail(DISKLIBERR_INVAL);
  }
  uint32 count = 0;
  for (ChainLink *n = chain->chainLinkList; n != NULL; n = n->next) {
    count++;
  }
  ChainLink *src = DiskChainNthLink(chain, linkOffset);
  if (numLinks == 0 || linkOffset > count || linkOffset + numLinks > count || src == NULL) {
    return Fail(DISKLIBERR_INVAL);
  }
  // Offset 0 is the top, so offset 0 with two links of top, mid and base makes mid the
  // destination.
  ChainLink *dst = src;
  for (uint32 i = 1; i < numLinks; i++) {
    dst = dst->next;
  }
  DiskLibError err = CheckCombineKeepsEncryption(src, dst, combineRC ? chain->readCache : NULL);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  DiskLinkInfo *info = NULL;
  err = LINK_SLOT(src, GetInfo)(src->hdr, &info);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  DiskContentID srcCid = info->CID;
  DiskLibCreateType srcType = info->createType;
  DiskLinkFreeInfo(info);

  DiskLibError ddbError = Success();
  // Values move down one link at a time, so what top passes to mid is then passed on to base and
  // the uppermost value wins. An adapterType of "lsilogic" in mid replaces "ide" in base, while a
  // key only base has is kept.
  for (ChainLink *n = src; n != dst; n = n->next) {
    char **ids = LINK_SLOT(n, DBEnum)(n->hdr);
    for (char **p = ids; p != NULL && *p != NULL; p++) {
      char *value = NULL;
      if (DiskLib_IsSuccess(LINK_SLOT(n, DBGet)(n->hdr, *p, &value)) && value != NULL) {
        DiskLibError e = LINK_SLOT(n->next, DBSet)(n->next->hdr, *p, value);
        if (!DiskLib_IsSuccess(e) && DiskLib_IsSuccess(ddbError)) {
          Log("DISKLIB-CHAIN : Combine: Failed to copy \"%s\" of the disk database: %s.\n", *p,
              DiskLib_Err2String(e));
          ddbError = e;
        }
      }
      free(value);
      free(*p);
    }
    free(ids);
  }

  CombineToken *ct = static_cast<CombineToken *>(Util_SafeCalloc(1, sizeof *ct));
  ct->hdr.type = TOKEN_COMBINE;
  ct->hdr.Process = DiskChainCombineProcess;
  ct->dstLink = dst;
  ct->progressRecord = DiskLibProgressRecordCreate(chain->capacity, progressFunc, progressData);
  ct->combineRC = combineRC;
  ct->selectiveRCCombine = selectiveRCCombine;
  PartialCombineState *state =
      static_cast<PartialCombineState *>(Util_SafeCalloc(1, sizeof *state));
  state->srcChainLink = src;
  state->progressRecord = ct->progressRecord;
  state->finalCb = finalCb;
  state->finalCbData = finalCbData;
  state->partialCb = partialCb;
  state->partialCbData = partialCbData;
  state->srcCid = srcCid;
  state->ddbError = ddbError;
  state->combineToken = ct;
  // At least one sector, since a work size of zero would never advance nextSector.
  state->partialWorkSize = partial ? std::max<uint32>(diskLibMiscOptions.combineSize, 1)
                                   : std::max<uint64>(chain->capacity, 1);
  chain->partialCombineState = state;

  // The bound is checked before the type indexes the property table. For these types the host
  // service merges the links in one go, so no chunk is issued and CombineDone is called directly.
  if (srcType < CREATETYPE_LAST && createTypeProperties[srcType].isZORB &&
      createTypeProperties[srcType].isSparse) {
    DiskChainInfo *chainInfo = NULL;
    err = DISKLIB_SLOT(ChainInterface, obj, GetInfo)(obj, &chainInfo);
    if (DiskLib_IsSuccess(err)) {
      const DiskLibHostServices &s = DiskLibHostServicesOf();
      err = s.CombineClustered != nullptr ? s.CombineClustered(chainInfo, linkOffset, numLinks)
                                          : Fail(DISKLIBERR_NOTSUPPORTED);
      DISKLIB_SLOT(ChainInterface, obj, FreeInfo)(chainInfo);
    }
    CombineDone(chain, err);
    return Success();
  }
  (void)DiskChainCombineNextChunk(obj);
  return Success();
}
