// The chain object: opening a chain by following parent names, the
// decision for every run of a request, the read-cache fill, and the
// chain-wide operations that forward to the links.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "blklstExtent.h"
#include "bitvector.h"
#include "chainInt.h"
#include "dataKeys.h"
#include "diskLibResult.h"
#include "file.h"
#include "genFile.h"
#include "log.h"
#include "util.h"

// A chain is a singly linked list of links, with the top link at chainLinkList and each link's
// parent in next. A request enters at the top link, which hands runs back with a verdict on where
// their content lies; the chain then transfers the run, passes it to the parent, or settles it as
// zeros. Each path accounts for its bytes in the completion record passed along with the request.
// The generation links, the read-cache link, capacity and the complete flag are set at open and
// must be kept in step when chains are attached or their information is changed.
uint32 diskLibChainAttachCount;

namespace {

constexpr uint64 kZeroPiece = 655360;
constexpr SectorType kReadCacheAlign = 128;

Bool IsMarker(const VMIOVec *iov) {
  // Such a vector carries no memory: it stands for zeros, so its entries must not be read from or
  // written to.
  return iov->numEntries >= 1 && iov->entries[0].iov_base == IOV_ZERO_BASE;
}

void CountOff(CompletionRecord *cr, uint64 bytes, DiskLibError err) {
  DiskLinkCompletionRecordUpdate(cr, bytes, err);
}

ChainLink *BaseLink(Chain *chain) {
  ChainLink *node = chain->chainLinkList;
  while (node != NULL && node->next != NULL) {
    node = node->next;
  }
  return node;
}

// Replaces a write of zeros by one from the shared zero buffer.
void RebuildZeroWrite(VMIOVec *iov) {
  // Rounds up to whole pieces. For 1048576 bytes n is 2: the first entry gets (1048575 % 655360) +
  // 1 = 393216 bytes and the second 655360, which adds up to the total.
  uint64 n = (iov->numBytes + kZeroPiece - 1) / kZeroPiece;
  // The existing entry array is reused if it has room; otherwise it is replaced by one that the
  // vector owns through allocEntries.
  if (n > iov->numEntries) {
    free(iov->allocEntries);
    iov->allocEntries = static_cast<struct iovec *>(Util_SafeMalloc(n * sizeof(struct iovec)));
    iov->entries = iov->allocEntries;
  }
  for (uint64 i = 0; i < n; i++) {
    // All entries point to the same buffer, so that buffer must hold at least kZeroPiece bytes.
    iov->entries[i].iov_base = diskLibZeroBufferPtr;
    iov->entries[i].iov_len = i == 0 ? ((iov->numBytes - 1) % kZeroPiece) + 1 : kZeroPiece;
  }
  iov->numEntries = static_cast<uint32>(n);
}

/*
 * Read-cache fill: a read served below the read-cache link is widened to
 * whole 128-sector blocks, returned to the caller and copied into the read
 * cache.
 */
struct ReadCacheParams {
  DiskLibObject *chain;
  VMIOVec *srcIov;    // duplicate of the caller's vector
  VMIOVec *writeIov;  // the widened span, over `buffer`
  // The caller's record. It is counted off as soon as the caller's data is there, without waiting
  // for the cache write.
  CompletionRecord *completionRecord;
  // Used twice, first for the widened read and then for the cache write.
  CompletionRecord cr;
  uint8 *buffer;
  SectorType start;  // link-relative first sector of the span
};

// Called once per fill: after a failed read, or when the cache write has finished. The completion
// record of the caller is not touched.
void ReadCacheFree(ReadCacheParams *p) {
  free(p->buffer);
  IOV_Free(p->srcIov);
  IOV_Free(p->writeIov);
  free(p);
}

void ReadCacheWriteDone(void *data, DiskLibError err) {
  ReadCacheParams *p = static_cast<ReadCacheParams *>(data);
  if (!DiskLib_IsSuccess(err)) {
    // The caller already has its data and its result, so a failed cache write is logged and goes
    // no further.
    Log("DISKLIB-CHAIN : Failed to write to the read-cache link: %s (%d)\n",
        DiskLib_Err2String(err), (int)err);
  }
  ReadCacheFree(p);
}

void ReadCacheReadDone(void *data, DiskLibError err) {
  ReadCacheParams *p = static_cast<ReadCacheParams *>(data);
  uint64 callerBytes = p->srcIov->numBytes;
  if (!DiskLib_IsSuccess(err)) {
    // Only the caller's own byte count is reported, not the size of the widened span, because the
    // caller's record knows nothing of the widening.
    CountOff(p->completionRecord, callerBytes, err);
    ReadCacheFree(p);
    return;
  }
  // The span may begin before the caller's first sector. With a request at sector 200 and a span
  // from 128, copying starts 72 sectors into the buffer.
  IOV_WriteBufToIov(p->buffer + (p->srcIov->startSector - p->start) * DISKLIB_SECTOR_SIZE,
                    callerBytes, p->srcIov->entries, p->srcIov->numEntries);
  CountOff(p->completionRecord, callerBytes, Success());
  Chain *chain = ChainOf(p->chain);
  // The vector that served the read is turned into a write of the same span, from the same buffer.
  // Buffer and vector must therefore live until ReadCacheWriteDone.
  p->writeIov->read = FALSE;
  p->writeIov->startSector = p->start;
  // The record still holds the state of the finished read and has to be cleared before it can
  // count the write.
  p->cr = CompletionRecord{};
  p->cr.numBytes = p->writeIov->numBytes;
  p->cr.cb = ReadCacheWriteDone;
  p->cr.cbData = p;
  (void)LINK_SLOT(chain->readCache, RWv)(chain->readCache->hdr, p->chain, p->writeIov, &p->cr, NULL,
                                         FALSE, FALSE);
}

void ReadCacheFill(DiskLibObject *chainObj, DiskLibObject *link, DiskLibObject *extent,
                   VMIOVec *iov, CompletionRecord *cr) {
  // The extent's bounds are in the same link-relative sectors as the vector, so both can be
  // compared directly below.
  const LinkExtent *node = LinkExtentOf(extent);
  // Start is rounded down and end up. Sectors 200 to 299 give start 128 and end (300 + 127) / 128
  // * 128 = 384, a span of 256 sectors.
  SectorType start = iov->startSector / kReadCacheAlign * kReadCacheAlign;
  SectorType end = (iov->startSector + iov->numSectors + kReadCacheAlign - 1) / kReadCacheAlign *
                   kReadCacheAlign;
  // The span stays inside the serving extent.
  if (start < node->offset) {
    start = node->offset;
  }
  if (end > node->offset + node->length) {
    end = node->offset + node->length;
  }
  ReadCacheParams *p = static_cast<ReadCacheParams *>(Util_SafeCalloc(1, sizeof *p));
  p->chain = chainObj;
  // DiskChainProcessTable frees its vector as soon as this function returns, while the read may
  // still be running, so the callback needs its own copy.
  p->srcIov = IOV_Duplicate(iov);
  p->buffer = DiskChainAllocBuffer((end - start) * DISKLIB_SECTOR_SIZE);
  p->writeIov = DiskChainBufferIOV(TRUE, start, end - start, p->buffer);
  p->completionRecord = cr;
  p->start = start;
  p->cr.numBytes = p->writeIov->numBytes;
  p->cr.cb = ReadCacheReadDone;
  p->cr.cbData = p;
  // The read may complete within this call and p may be freed by then, so p must not be used
  // afterwards.
  DiskChainDoRWv(chainObj, link, extent, p->writeIov, &p->cr);
}

}  // namespace

/*
 * Helpers shared by the chain's files.
 */
Bool DiskChainIsAtOrBelow(const ChainLink *node, const ChainLink *below) {
  for (; node != NULL; node = node->next) {
    if (node == below) {
      return TRUE;
    }
  }
  return FALSE;
}

uint8 *DiskChainAllocBuffer(uint64 bytes) {
  // aligned_alloc wants a size that is a multiple of the alignment: 5000 bytes become 8192. A
  // request for 0 bytes still gets one page. The caller releases the buffer with free.
  size_t size = (bytes + 4095) / 4096 * 4096;
  void *buf = aligned_alloc(4096, size == 0 ? 4096 : size);
  VERIFY_MEM_ALLOC(buf);
  return static_cast<uint8 *>(buf);
}

// Builds a vector with a single entry over the buffer. Buffer and vector have separate lifetimes
// here: the read-cache fill frees each of them itself.
VMIOVec *DiskChainBufferIOV(Bool read, SectorType start, SectorType numSectors, void *buffer) {
  VMIOVec *iov = IOV_Allocate(1);
  iov->read = read;
  iov->startSector = start;
  iov->numSectors = numSectors;
  iov->numBytes = numSectors * DISKLIB_SECTOR_SIZE;
  iov->entries[0].iov_base = buffer;
  // A zero marker has no memory behind it, so its entry has length 0 while numBytes still gives
  // the full size of the request.
  iov->entries[0].iov_len = buffer == IOV_ZERO_BASE ? 0 : iov->numBytes;
  return iov;
}

// Starts the transfer in the link and makes sure that the record is updated for it, whether it
// finishes at once or later.
void DiskChainDoRWv(DiskLibObject *chain, DiskLibObject *link, DiskLibObject *extent, VMIOVec *iov,
                    CompletionRecord *cr) {
  // The vector may be gone once the transfer completed: read it first.
  uint64 bytes = iov->numBytes;
  DiskLibError err = DISKLIB_SLOT(LinkInterface, link, DoRWv)(link, chain, extent, iov, cr);
  // A result other than Async means that the transfer is over, with success or failure, and nobody
  // else will report it. For Async the bytes must not be counted here, or they would count twice.
  if (!IsAsync(err)) {
    CountOff(cr, bytes, err);
  }
}

// Repeats whole passes until one finds no link with work. A single pass is not enough, since a
// completion on one link can start work on another, as the read-cache fill and the defragment
// steps do.
void DiskChainWaitLinks(Chain *chain) {
  for (;;) {
    Bool any = FALSE;
    for (ChainLink *node = chain->chainLinkList; node != NULL; node = node->next) {
      if (LINK_SLOT(node, Wait)(node->hdr)) {
        any = TRUE;
      }
    }
    if (!any) {
      return;
    }
  }
}

// Offset 0 is the top link. An offset past the base gives NULL, which callers have to expect.
ChainLink *DiskChainNthLink(Chain *chain, uint32 offset) {
  ChainLink *node = chain->chainLinkList;
  for (uint32 i = 0; i < offset && node != NULL; i++) {
    node = node->next;
  }
  return node;
}

// Reads the link's whole information, changes one of the two content IDs and writes it back, so
// the other fields keep the values just read. With parentCID set, the link's record of its
// parent's ID is changed instead of its own.
DiskLibError DiskChainSetLinkCID(ChainLink *node, DiskContentID cid, Bool parentCID) {
  DiskLinkInfo *info = NULL;
  DiskLibError err = LINK_SLOT(node, GetInfo)(node->hdr, &info);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  if (parentCID) {
    info->parentCID = cid;
  } else {
    info->CID = cid;
  }
  err = LINK_SLOT(node, SetInfo)(node->hdr, info);
  DiskLinkFreeInfo(info);
  return err;
}

// Carries out the verdict for one run. It takes over iov and frees it on every path, so the caller
// must not use the vector afterwards. The result is Async unless the run goes to the parent, whose
// result is then returned.
DiskLibError DiskChainProcessTable(DiskLibObject *chainObj, DiskLibObject *link,
                                   DiskLibObject *extent, VMIOVec *iov, CompletionRecord *cr,
                                   DiskLibDataContent content, Token *token, Bool readCache) {
  Chain *chain = ChainOf(chainObj);
  ChainLink *node = ChainLinkOf(link);
  ChainLink *parent = node->next;
  DiskLibError result = Async();
  if (content == CONTENT_HERE) {
    // A fill is worthwhile only if the data came from beneath the read-cache link. If that link is
    // the serving link or lies further down, the normal transfer is used.
    if (iov->read && readCache && chain->readCache != NULL &&
        !DiskChainIsAtOrBelow(node, chain->readCache)) {
      ReadCacheFill(chainObj, link, extent, iov, cr);
    } else {
      DiskChainDoRWv(chainObj, link, extent, iov, cr);
    }
  } else if (iov->read) {
    // The parent works with the same completion record, so the run's bytes are counted off by
    // whichever link finally serves them.
    if (content == CONTENT_NOT_HERE && parent != NULL) {
      result = LINK_SLOT(parent, RWv)(parent->hdr, chainObj, iov, cr, token, TRUE, readCache);
    } else {
      // No link further down can supply data, so the run reads as zeros. A marker has no memory to
      // clear.
      if (!IsMarker(iov)) {
        IOV_Zero(iov);
      }
      CountOff(cr, iov->numBytes, Success());
    }
  } else if (!IsMarker(iov) && !IOV_IsZero(iov)) {
    DiskChainDoRWv(chainObj, link, extent, iov, cr);
  } else if (content == CONTENT_NOT_HERE && parent != NULL) {
    RebuildZeroWrite(iov);
    DiskChainDoRWv(chainObj, link, extent, iov, cr);
  } else {
    // The run already reads as zeros, so writing zeros changes nothing and completes without a
    // transfer.
    CountOff(cr, iov->numBytes, Success());
  }
  IOV_Free(iov);
  return result;
}

static DiskLibError DiskChainProcessRWv(DiskLibObject *chain, DiskLibObject *link,
                                        DiskLibObject *extent, VMIOVec *iov, CompletionRecord *cr,
                                        DiskLibDataContent content, Token *token, Bool readCache) {
  // A token takes the decision away from the default table and gets every argument needed to call
  // DiskChainProcessTable itself.
  if (token != NULL) {
    return token->Process(chain, link, extent, iov, cr, content, token, readCache);
  }
  return DiskChainProcessTable(chain, link, extent, iov, cr, content, NULL, readCache);
}

/*
 * Opening and closing.
 */
static void CloseLinks(ChainLink *node) {
  while (node != NULL) {
    // The node is part of the link object being closed, so next has to be read before the call.
    ChainLink *next = node->next;
    (void)LINK_SLOT(node, Close)(node->hdr);
    node = next;
  }
}

// Finds the parent's path from the link's information. A relative hint is resolved against the
// directory of fullPath, not the working directory. Without a hint, hasParent becomes FALSE and
// parentOut stays unchanged.
static DiskLibError ParentName(DiskLibObject *link, const std::string &fullPath,
                               std::string *parentOut, Bool *hasParent) {
  DiskLinkInfo *info = NULL;
  DiskLibError err = DISKLIB_SLOT(LinkInterface, link, GetInfo)(link, &info);
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-CHAIN : ChainOpen: failed to get info: %s(%d)\n", DiskLib_Err2String(err),
        (int)err);
    return err;
  }
  *hasParent = info->parentFileNameHint != NULL;
  if (*hasParent) {
    const char *hint = info->parentFileNameHint;
    if (File_IsFullPath(hint)) {
      *parentOut = hint;
    } else {
      char *dir = NULL;
      File_GetPathName(fullPath.c_str(), &dir, NULL);
      *parentOut = std::string(dir != NULL ? dir : "") + "/" + hint;
      free(dir);
    }
  }
  // The hint points into info, so info can be freed only after the path has been copied out.
  DiskLinkFreeInfo(info);
  return Success();
}

static DiskLibError DiskChainGetInfo(DiskLibObject *chain, DiskChainInfo **info);
static void DiskChainFreeInfo(DiskChainInfo *info);

// Opens the top link, then each parent in turn until a link names none, checking each new link
// against its child. On failure the links opened so far are closed and chainOut is not set.
static DiskLibError DiskChainOpen(const char *fileName, uint32 flags, size_t upperSize,
                                  KeySafeUserRing *userRing, DiskLibObject **chainOut) {
  std::string topName(fileName);
  std::string name(fileName);
  std::set<std::string> opened;  // full paths of the links opened so far
  DiskLibDataKeys *dataKeys = DiskLibDataKeysCreate();
  ChainLink *top = NULL;
  ChainLink *last = NULL;
  ChainLink *parentGen = NULL;
  ChainLink *childGen = NULL;
  DiskLibError err = Success();
  // Variables that outlive the loop are declared before the first goto, and the block after the
  // loop has its own scope, because C++ forbids a jump past an initialisation into its scope.
  Chain *chain = NULL;

  for (;;) {
    DiskLibObject *linkObj = NULL;
    Bool isGenLink = FALSE;
    // Only the top link gets the caller's flags as they are; parents are opened read-only. Passing
    // sizeof(ChainLink) reserves room in the link object for the chain's list node.
    err = DISKLIB_TABLE_SLOT(&linkInterface, Open)(
        name.c_str(), top == NULL ? flags : flags | DISKLIB_OPEN_READ_ONLY, sizeof(ChainLink),
        userRing, dataKeys, &linkObj, &isGenLink);
    if (!DiskLib_IsSuccess(err)) {
      // A missing key is reported unchanged, even for a parent, so that the caller can tell it
      // from other failures. Other errors on a parent become DISKLIBERR_OPENPARENT.
      if (DISKLIB_ERROR_TYPE(err) != DISKLIBERR_NEEDKEY && top != NULL) {
        Log("DISKLIB-CHAIN :\"%s\": Failed to open parent \"%s\": %s.\n", topName.c_str(),
            name.c_str(), DiskLib_Err2String(err));
        err = Fail(DISKLIBERR_OPENPARENT);
      }
      goto failed;
    }
    ChainLink *node = ChainLinkOf(linkObj);
    // The node joins the list before it is checked, so that the failure path, which closes
    // everything from top, also closes this link.
    if (top == NULL) {
      top = node;
    } else {
      last->next = node;
    }
    ChainLink *child = last;
    last = node;
    if (child != NULL && !LINK_SLOT(node, IsAttachPossible)(node->hdr, child->hdr)) {
      err = Fail(DISKLIBERR_CID_MISMATCH);
      goto failed;
    }
    // A chain holds at most two generation links. As the walk goes downwards, the first one found
    // is parentGen; a second one takes that place and moves the first to childGen. A third is
    // refused.
    if (isGenLink) {
      if (parentGen == NULL) {
        parentGen = node;
      } else if (childGen != NULL) {
        err = Fail(DISKLIBERR_INVGENATTACH);
        goto failed;
      } else {
        err = LINK_SLOT(node, CheckOrInvalidateGenCache)(node->hdr, parentGen->hdr, NULL, FALSE);
        if (!DiskLib_IsSuccess(err)) {
          goto failed;
        }
        childGen = parentGen;
        parentGen = node;
      }
    }
    // Without this flag the chain consists of the top link alone and may be incomplete.
    if (!(flags & DISKLIB_OPEN_FOLLOW_PARENTS)) {
      break;
    }
    // If no full path can be had, the name is used as it stands.
    CString full(File_FullPath(name.c_str()));
    std::string fullPath = full ? full.get() : name;
    opened.insert(fullPath);
    std::string parentName;
    Bool hasParent = FALSE;
    err = ParentName(linkObj, fullPath, &parentName, &hasParent);
    if (!DiskLib_IsSuccess(err)) {
      goto failed;
    }
    if (!hasParent) {
      break;
    }
    // The set below would catch this case too; testing it first gives a more exact log message.
    if (parentName == fullPath) {
      Log("DISKLIB-CHAIN : Disk %s points to itself as parent\n", fullPath.c_str());
      err = Fail(DISKLIBERR_INVALIDDISK);
      goto failed;
    }
    // Keeps a loop of names from being followed forever. If A names B and B names A, the walk
    // stops at B, because A is already in the set. The comparison is by path text.
    if (opened.count(parentName) != 0) {
      Log("DISKLIB-CHAIN : Disk %s names \"%s\" as parent, which is already in the chain\n",
          fullPath.c_str(), parentName.c_str());
      err = Fail(DISKLIBERR_INVALIDDISK);
      goto failed;
    }
    name = parentName;
  }

  {
    chain = reinterpret_cast<Chain *>(
        DiskLibObjectAlloc(DISKLIB_OBJECT_CHAIN, sizeof(Chain), upperSize, &chainInterface));
    chain->chainLinkList = top;
    DiskChainInfo *info = NULL;
    err = DiskChainGetInfo(&chain->hdr, &info);
    if (!DiskLib_IsSuccess(err)) {
      // Only the chain object is released here; the links are still reachable through top and are
      // closed at failed.
      DiskLibObjectFree(&chain->hdr);
      goto failed;
    }
    // The chain is as large as its top link, whatever the size of its parents.
    chain->capacity = info->linkInfo[0]->capacity;
    // The last entry is the base. If it still records a parent's content ID, part of the chain has
    // not been opened.
    chain->complete = info->linkInfo[info->numLinks - 1]->parentCID == DISKLIB_NO_PARENT_CID;
    DiskChainFreeInfo(info);
    chain->parentGenLink = parentGen;
    chain->childGenLink = childGen;
    if (flags & DISKLIB_OPEN_READ_CACHE) {
      // The top link becomes the cache, so reads served by any link beneath it can be copied up
      // into it.
      chain->readCache = top;
    }
  }
  DiskLibDataKeysDestroy(dataKeys);
  *chainOut = &chain->hdr;
  return Success();

failed:
  // At this point name is the link being handled when the error came up, which need not be the top
  // one.
  Log("DISKLIB-CHAIN : \"%s\" : failed to open (%s).\n",
      BlklstExtentNameForLog(name.c_str()).c_str(), DiskLib_Err2String(err));
  CloseLinks(top);
  DiskLibDataKeysDestroy(dataKeys);
  return err;
}

static DiskLibError DiskChainClose(DiskLibObject *obj) {
  Chain *chain = ChainOf(obj);
  // A combine in progress is aborted first, while the links are still open.
  if (chain->partialCombineState != NULL) {
    Log("DISKLIB-CHAIN : closing handle while combine in progress. aborting combine.\n");
    DiskChainCombineAbort(chain, Fail(DISKLIBERR_CANCELLED));
  }
  // Closing goes on after a failure, and the last error is returned. The object is freed in either
  // case, so the handle is gone even when an error comes back. An empty list is allowed.
  DiskLibError result = Success();
  ChainLink *node = chain->chainLinkList;
  while (node != NULL) {
    ChainLink *next = node->next;
    DiskLibError err = LINK_SLOT(node, Close)(node->hdr);
    if (!DiskLib_IsSuccess(err)) {
      result = err;
    }
    node = next;
  }
  DiskLibObjectFree(obj);
  return result;
}

static DiskLibError DiskChainRWv(DiskLibObject *obj, VMIOVec *iov, CompletionRecord *cr,
                                 Bool readCache) {
  ChainLink *top = ChainOf(obj)->chainLinkList;
  // Each request starts at the top with no token, so runs are decided by DiskChainProcessTable
  // unless a token is supplied further on.
  return LINK_SLOT(top, RWv)(top->hdr, obj, iov, cr, NULL, TRUE, readCache);
}

/*
 * Creation and size: the link's.
 */
static DiskLibError DiskChainIsCreateParamValid(const DiskLibCreateParam *param) {
  // No chain object exists yet at creation, so these three calls go straight to the link's
  // function table.
  return DISKLIB_TABLE_SLOT(&linkInterface, IsCreateParamValid)(param);
}

static DiskLibError DiskChainCreateSpaceRequired(const DiskLibCreateParam *param,
                                                 DiskLibSpaceRequestList *list, Bool *fits) {
  return DISKLIB_TABLE_SLOT(&linkInterface, CreateSpaceRequired)(param, list, fits);
}

static DiskLibError DiskChainCreate(const DiskLibCreateParam *param,
                                    DiskLibProgressFunc progressFunc, void *progressData) {
  return DISKLIB_TABLE_SLOT(&linkInterface, Create)(param, progressFunc, progressData);
}

static DiskLibError DiskChainGrow(DiskLibObject *obj, DiskLibExtentCreateParam *extents,
                                  int numExtents, DiskAdapterType adapterType, Bool growExtent,
                                  DiskLibProgressFunc progressFunc, void *progressData) {
  // Only the top link changes size; the parents stay as they are.
  ChainLink *top = ChainOf(obj)->chainLinkList;
  return LINK_SLOT(top, Grow)(top->hdr, extents, numExtents, adapterType, growExtent, progressFunc,
                              progressData);
}

static DiskLibError DiskChainShrink(DiskLibObject *obj, DiskLibProgressFunc progressFunc,
                                    void *progressData, DiskLibCompletionCB cb, void *cbData,
                                    ShrinkMode mode) {
  ChainLink *top = ChainOf(obj)->chainLinkList;
  return LINK_SLOT(top, Shrink)(top->hdr, progressFunc, progressData, cb, cbData, mode);
}

/*
 * Attach.
 */
static DiskLibError DiskChainCheckOrInvalidateGenCache(DiskLibObject *parentObj,
                                                       DiskLibObject *childObj,
                                                       ProgressRecord *progress, Bool now);

// Puts the parent's links below the child's base. On success the parent object is consumed and
// must not be used again; if a check fails, neither list has been changed.
static DiskLibError DiskChainAttach(DiskLibObject *parentObj, DiskLibObject *childObj) {
  Chain *parent = ChainOf(parentObj);
  Chain *child = ChainOf(childObj);
  ChainLink *childBase = BaseLink(child);
  ChainLink *parentTop = parent->chainLinkList;
  if (!LINK_SLOT(parentTop, IsAttachPossible)(parentTop->hdr, childBase->hdr)) {
    Log("DISKLIB-CHAIN : failed to attach \n");
    return Fail(DISKLIBERR_CID_MISMATCH);
  }
  // Both chains have a generation link. The check lets at most one on each side pass, after which
  // the child's becomes childGenLink and the parent's, lying deeper, parentGenLink.
  if (parent->parentGenLink != NULL && child->parentGenLink != NULL) {
    DiskLibError err = DiskChainCheckOrInvalidateGenCache(parentObj, childObj, NULL, FALSE);
    if (!DiskLib_IsSuccess(err)) {
      Log("DISKLIB-CHAIN : failed to attach \n");
      return err;
    }
    child->childGenLink = child->parentGenLink;
    child->parentGenLink = parent->parentGenLink;
  } else if (parent->parentGenLink != NULL) {
    child->parentGenLink = parent->parentGenLink;
    child->childGenLink = parent->childGenLink;
  }
  childBase->next = parentTop;
  diskLibChainAttachCount++;
  // Whether the joined chain is complete depends on its base, which now comes from the parent.
  child->complete = parent->complete;
  // The child's own read-cache link takes precedence, being nearer to the top.
  if (child->readCache == NULL) {
    child->readCache = parent->readCache;
  }
  // The links now belong to the child. Emptying the list makes the close below free just the
  // parent object instead of closing them.
  parent->chainLinkList = NULL;
  return DiskChainClose(parentObj);
}

/*
 * Information and the disk database.
 */
static void DiskChainFreeInfo(DiskChainInfo *info) {
  if (info == NULL) {
    return;
  }
  // Also used on a partly built result, where numLinks covers only the entries already stored.
  for (int i = 0; i < info->numLinks; i++) {
    DISKLIB_TABLE_SLOT(&linkInterface, FreeInfo)(info->linkInfo[i]);
  }
  free(info->linkInfo);
  free(info);
}

static DiskLibError DiskChainGetInfo(DiskLibObject *obj, DiskChainInfo **infoOut) {
  Chain *chain = ChainOf(obj);
  DiskChainInfo *info = static_cast<DiskChainInfo *>(Util_SafeCalloc(1, sizeof *info));
  // Entries are stored top first, so linkInfo[0] is the top and the last entry the base;
  // DiskChainOpen and DiskChainSetInfo rely on this order.
  for (ChainLink *node = chain->chainLinkList; node != NULL; node = node->next) {
    DiskLinkInfo *linkInfo = NULL;
    DiskLibError err = LINK_SLOT(node, GetInfo)(node->hdr, &linkInfo);
    if (!DiskLib_IsSuccess(err)) {
      DiskChainFreeInfo(info);
      return err;
    }
    info->linkInfo = static_cast<DiskLinkInfo **>(
        Util_SafeRealloc(info->linkInfo, (info->numLinks + 1) * sizeof(DiskLinkInfo *)));
    // The count goes up together with the store, so a failure on a later link frees exactly the
    // entries obtained.
    info->linkInfo[info->numLinks++] = linkInfo;
  }
  info->complete = chain->complete;
  *infoOut = info;
  return Success();
}

static DiskLibError DiskChainSetInfo(DiskLibObject *obj, const DiskChainInfo *info) {
  Chain *chain = ChainOf(obj);
  int i = 0;
  // Links and entries are paired by position, and the shorter list ends the loop. On an error the
  // links already handled keep their new information.
  for (ChainLink *node = chain->chainLinkList; node != NULL && i < info->numLinks;
       node = node->next, i++) {
    DiskLibError err = LINK_SLOT(node, SetInfo)(node->hdr, info->linkInfo[i]);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
  }
  // The cached values are refreshed only once all paired links have accepted their information.
  if (info->numLinks > 0) {
    chain->capacity = info->linkInfo[0]->capacity;
    chain->complete = info->linkInfo[info->numLinks - 1]->parentCID == DISKLIB_NO_PARENT_CID;
  }
  return Success();
}

// The value nearest the top wins. If no link has one, value ends up being whatever the last link
// left there and the result is the last link's, so callers must test both.
static DiskLibError DiskChainDBGet(DiskLibObject *obj, const char *id, char **value,
                                   Bool needComplete) {
  Chain *chain = ChainOf(obj);
  if (needComplete && !chain->complete) {
    return Fail(DISKLIBERR_PARTIALCHAIN);
  }
  DiskLibError err = Fail(DISKLIBERR_INVAL);
  *value = NULL;
  for (ChainLink *node = chain->chainLinkList; node != NULL; node = node->next) {
    err = LINK_SLOT(node, DBGet)(node->hdr, id, value);
    if (DiskLib_IsSuccess(err) && *value != NULL) {
      break;
    }
  }
  return err;
}

static DiskLibError DiskChainDBSet(DiskLibObject *obj, const char *id, const char *value) {
  Chain *chain = ChainOf(obj);
  // The entry is written to the top link alone, where DiskChainDBGet looks first.
  if (!chain->complete) {
    return Fail(DISKLIBERR_PARTIALCHAIN);
  }
  return LINK_SLOT(chain->chainLinkList, DBSet)(chain->chainLinkList->hdr, id, value);
}

static char **DiskChainDBEnum(DiskLibObject *obj) {
  std::vector<char *> all;
  for (ChainLink *node = ChainOf(obj)->chainLinkList; node != NULL; node = node->next) {
    char **ids = LINK_SLOT(node, DBEnum)(node->hdr);
    for (char **p = ids; p != NULL && *p != NULL; p++) {
      // The strings themselves pass to the result; only each link's outer array is freed. An ID
      // found in several links appears several times.
      all.push_back(*p);
    }
    free(ids);
  }
  // The extra zeroed slot is the NULL that ends the list, so an empty chain gives a valid empty
  // list.
  char **out = static_cast<char **>(Util_SafeCalloc(all.size() + 1, sizeof(char *)));
  std::copy(all.begin(), all.end(), out);
  return out;
}

static DiskLibError DiskChainGetFragmentation(DiskLibObject *obj, uint32 *percent) {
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
    // The percentage is taken over the totals, not averaged over links: 10 of 100 and 0 of 300
    // give 100 * 10 / 400 = 2. After a failure it covers only the links before the failing one.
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
  // The link being defragmented now; DefragStep moves it towards the base.
  ChainLink *chainLink;
  // One record for the whole run, sized for the work of all links, and freed with the parameters.
  ProgressRecord *progressRecord;
  DiskLibCompletionCB cb;
  void *cbData;
};

// Gives the chain's capacity for a clone and otherwise the sum over the links that report work.
// FALSE means that no link did.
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

// Completion callback of each link, which starts the next one. The first failure, or the end of
// the list, reports to the caller and frees the state. Links must report through this callback,
// since their return values are dropped.
static void DefragStep(void *data, DiskLibError err) {
  DiskChainDefragParams *p = static_cast<DiskChainDefragParams *>(data);
  if (DiskLib_IsSuccess(err) && p->chainLink->next != NULL) {
    p->chainLink = p->chainLink->next;
    (void)LINK_SLOT(p->chainLink, Defragment)(p->chainLink->hdr, p->progressRecord, DefragStep, p);
    return;
  }
  p->cb(p->cbData, err);
  free(p->progressRecord);
  free(p);
}

static DiskLibError DiskChainDefragment(DiskLibObject *obj, DiskLibProgressFunc progressFunc,
                                        void *progressData, DiskLibCompletionCB cb, void *cbData) {
  Chain *chain = ChainOf(obj);
  uint64 work = 0;
  // The error reaches the caller through cb, like every other outcome, and the return value is
  // Async in both cases.
  if (!DiskChainGetWorkNeeded(OP_DEFRAGMENT, chain, &work)) {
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
static DiskLibError DiskChainRekey(DiskLibObject *obj, DiskLibDataKeys *dataKeys,
                                   KeySafeUserRing *newUserRing) {
  Chain *chain = ChainOf(obj);
  DiskLibDataKeys *made = NULL;
  // Without keys from the caller, a set is built from the parents. That needs the whole chain, as
  // a missing parent's key could not be collected.
  if (dataKeys == NULL) {
    if (!chain->complete) {
      return Fail(DISKLIBERR_PARTIALCHAIN);
    }
    made = DiskLibDataKeysCreate();
    // Starts below the top link, since that is the one being given new keys.
    for (ChainLink *node = chain->chainLinkList->next; node != NULL; node = node->next) {
      DiskLinkInfo *info = NULL;
      if (!DiskLib_IsSuccess(LINK_SLOT(node, GetInfo)(node->hdr, &info))) {
        NOT_IMPLEMENTED();
      }
      Bool encrypted = info->encryptedData;
      CryptoSectorCipherCtx *ctx = info->cipherCtx;
      DiskKeyID keyID = info->keyID;
      // The link is encrypted but its cipher context is not available, so its key cannot be passed
      // on.
      if (encrypted && ctx == NULL) {
        DiskLinkFreeInfo(info);
        DiskLibDataKeysDestroy(made);
        return Fail(DISKLIBERR_NOIO);
      }
      // After the check above, this holds exactly when there is a cipher context.
      if (encrypted || ctx != NULL) {
        DiskLibDataKeysAdd(made, keyID, ctx);
      }
      DiskLinkFreeInfo(info);
    }
    dataKeys = made;
  }
  ChainLink *top = chain->chainLinkList;
  DiskLibError err = LINK_SLOT(top, Rekey)(top->hdr, obj, dataKeys, newUserRing);
  // Only the set built here is destroyed; one passed in stays with the caller.
  DiskLibDataKeysDestroy(made);
  return err;
}

static DiskLibError DiskChainReencryptDescriptor(DiskLibObject *obj, KeySafeUserRing *userRing) {
  // Stops at the first failure. Links nearer the top have then already been handled and are not
  // changed back.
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
struct LinkCheckResults {
  LinkCheckResults *next;
  void *linkPrivate;
};

static void DiskChainCheckResultsFree(void *priv) {
  LinkCheckResults *node = static_cast<LinkCheckResults *>(priv);
  while (node != NULL) {
    LinkCheckResults *next = node->next;
    if (node->linkPrivate != NULL) {
      DISKLIB_TABLE_SLOT(&linkInterface, CheckResultsFree)(node->linkPrivate);
    }
    free(node);
    node = next;
  }
}

// Keeps one result node per link, in link order, even if a link has nothing to report, because
// DiskChainRepair matches the two lists by position. If no link has anything, priv is left
// unwritten, so the caller should set it to NULL beforehand.
static DiskLibError DiskChainCheck(DiskLibObject *obj, DiskLibConsistencyError *consistency,
                                   void **priv) {
  LinkCheckResults *head = NULL;
  LinkCheckResults **tail = &head;
  Bool any = FALSE;
  for (ChainLink *node = ChainOf(obj)->chainLinkList; node != NULL; node = node->next) {
    LinkCheckResults *r = static_cast<LinkCheckResults *>(Util_SafeCalloc(1, sizeof *r));
    *tail = r;
    // The node is in the list before the check runs, so the failure path frees it together with
    // the earlier ones.
    tail = &r->next;
    DiskLibError err = LINK_SLOT(node, Check)(node->hdr, consistency, &r->linkPrivate);
    if (!DiskLib_IsSuccess(err)) {
      DiskChainCheckResultsFree(head);
      return err;
    }
    any = any || r->linkPrivate != NULL;
  }
  if (any) {
    *priv = head;
  } else {
    DiskChainCheckResultsFree(head);
  }
  return Success();
}

static DiskLibError DiskChainRepair(DiskLibObject *obj, void *priv) {
  LinkCheckResults *r = static_cast<LinkCheckResults *>(priv);
  // Stops at the first repair that fails. The results are not freed here; they remain valid until
  // DiskChainCheckResultsFree.
  for (ChainLink *node = ChainOf(obj)->chainLinkList; node != NULL && r != NULL;
       node = node->next, r = r->next) {
    if (r->linkPrivate != NULL) {
      DiskLibError err = LINK_SLOT(node, Repair)(node->hdr, r->linkPrivate);
      if (!DiskLib_IsSuccess(err)) {
        return err;
      }
    }
  }
  return Success();
}

/*
 * Wait, hints and background work.
 */
static void DiskChainWait(DiskLibObject *obj) {
  Chain *chain = ChainOf(obj);
  // Marks the wait so that DiskChainPeriodic can detect being called from within it, for instance
  // by a completion callback.
  chain->waitInProgress = TRUE;
  DiskChainWaitLinks(chain);
  chain->waitInProgress = FALSE;
}

static DiskLibError DiskChainSetPerformanceHint(DiskLibObject *obj, DiskLibPerformanceHint hint) {
  for (ChainLink *node = ChainOf(obj)->chainLinkList; node != NULL; node = node->next) {
    DiskLibError err = LINK_SLOT(node, SetPerformanceHint)(node->hdr, hint);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
  }
  return Success();
}

static void DiskChainPeriodic(DiskLibObject *obj) {
  Chain *chain = ChainOf(obj);
  // Background work must not run during a wait.
  if (chain->waitInProgress) {
    NOT_IMPLEMENTED();
  }
  for (ChainLink *node = chain->chainLinkList; node != NULL; node = node->next) {
    LINK_SLOT(node, Periodic)(node->hdr);
  }
  DiskChainCombinePeriodic(chain);
}

// Gives the top link a new content ID. Parent IDs recorded by other disks are not updated.
static DiskLibError DiskChainUpdateContentID(DiskLibObject *obj) {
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

static DiskLibError DiskChainInvalidateSectorChunks(DiskLibObject *obj, uint32 linkOffset,
                                                    uint32 numLinks, uint64 chunkSize,
                                                    DiskLibProgressFunc progressFunc,
                                                    void *progressData, BitVector *bitVector) {
  Chain *chain = ChainOf(obj);
  ProgressRecord *progress = NULL;
  if (progressFunc != NULL) {
    uint64 bits = 0;
    // The last chunk may be partial: capacity 1000 with chunks of 128 sectors gives 1127 / 128 =
    // 8. A chunk size of 0 gives no chunks and avoids the division.
    uint64 numChunks = chunkSize == 0 ? 0 : (chain->capacity + chunkSize - 1) / chunkSize;
    for (uint64 i = 0; i < numChunks; i++) {
      bits += BitVector_Test(bitVector, static_cast<uint32>(i)) ? 1 : 0;
    }
    // Chunk size is in sectors, progress in bytes: 3 set bits with chunks of 128 give 3 * 128 *
    // 512 = 196608. A partial last chunk counts in full.
    uint64 max = bits * chunkSize * 512;
    progress = DiskLibProgressRecordCreate(max, progressFunc, progressData);
    // About a thousand steps in all, here 196608 / 1000 = 196, and at least 1 for small totals.
    progress->step = progress->max <= 999 ? 1 : progress->max / 1000;
  }
  DiskLibError err = Success();
  ChainLink *node = DiskChainNthLink(chain, linkOffset);
  // A range reaching past the base is cut short without an error.
  for (uint32 i = 0; i < numLinks && node != NULL; i++, node = node->next) {
    err = LINK_SLOT(node, InvalidateSectorChunks)(node->hdr, chunkSize, progress, bitVector);
    if (!DiskLib_IsSuccess(err)) {
      break;
    }
  }
  free(progress);
  return err;
}

static DiskLibError DiskChainGetAllocatedSectorChunks(DiskLibObject *obj, uint32 linkOffset,
                                                      uint32 numLinks, uint64 chunkSize,
                                                      BitVector *bitVector, uint64 *overhead) {
  uint64 largest = 0;
  ChainLink *node = DiskChainNthLink(ChainOf(obj), linkOffset);
  // Every link gets the same bit vector, while the overhead is the largest single value, not the
  // sum. On failure overhead is not written.
  for (uint32 i = 0; i < numLinks && node != NULL; i++, node = node->next) {
    uint64 o = 0;
    DiskLibError err =
        LINK_SLOT(node, GetAllocatedSectorChunks)(node->hdr, chunkSize, bitVector, &o);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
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
static DiskLibError DiskChainCheckOrInvalidateGenCache(DiskLibObject *parentObj,
                                                       DiskLibObject *childObj,
                                                       ProgressRecord *progress, Bool now) {
  (void)progress;
  Chain *parent = ChainOf(parentObj);
  Chain *child = ChainOf(childObj);
  // If either side already has two generation links, joining would make three, more than a chain
  // can hold.
  if (parent->childGenLink != NULL || child->childGenLink != NULL) {
    return Fail(DISKLIBERR_INVGENATTACH);
  }
  if (parent->parentGenLink == NULL || child->parentGenLink == NULL) {
    return Fail(DISKLIBERR_GENFILE);
  }
  return LINK_SLOT(parent->parentGenLink, CheckOrInvalidateGenCache)(
      parent->parentGenLink->hdr, child->parentGenLink->hdr, NULL, now);
}

static DiskLibError DiskChainGetGenNumbers(DiskLibObject *obj, DiskLibGenChunks *chunks) {
  // With two generation links this is the deeper one.
  ChainLink *gen = ChainOf(obj)->parentGenLink;
  if (gen == NULL) {
    return Fail(DISKLIBERR_GENFILE);
  }
  return LINK_SLOT(gen, GenerationRW)(gen->hdr, TRUE, chunks);
}

static void DiskChainPrintInMemoryGenFile(DiskLibObject *obj) {
  Chain *chain = ChainOf(obj);
  for (ChainLink *gen : {chain->parentGenLink, chain->childGenLink}) {
    if (gen != NULL) {
      LINK_SLOT(gen, PrintInMemoryGenFile)(gen->hdr);
    }
  }
}

static DiskLibError DiskChainPrintOnDiskGenFile(DiskLibObject *obj) {
  Chain *chain = ChainOf(obj);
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

// Recurses to the base first, so the base is logged at the top and the chain's top link last. The
// leading characters draw the line that joins neighbouring boxes.
static void PrintFrom(ChainLink *node, Bool isTop) {
  if (node->next != NULL) {
    PrintFrom(node->next, FALSE);
  }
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
  // PrintFrom needs a node, so an empty chain logs nothing.
  if (ChainOf(obj)->chainLinkList != NULL) {
    PrintFrom(ChainOf(obj)->chainLinkList, TRUE);
  }
}

// DiskChainOpen puts this table into each chain object, and callers reach the static functions
// above through it. C++ requires the named members to keep the order in which the structure
// declares them.
const ChainInterface chainInterface = {
    .name = "chain",
    .Open = DiskChainOpen,
    .Close = DiskChainClose,
    .RWv = DiskChainRWv,
    .ProcessRWv = DiskChainProcessRWv,
    .IsCreateParamValid = DiskChainIsCreateParamValid,
    .CreateSpaceRequired = DiskChainCreateSpaceRequired,
    .Create = DiskChainCreate,
    .Grow = DiskChainGrow,
    .Attach = DiskChainAttach,
    .Combine = DiskChainCombine,
    .CombineNextChunk = DiskChainCombineNextChunk,
    .CombineCancel = DiskChainCombineCancel,
    .Clone = DiskChainClone,
    .GetInfo = DiskChainGetInfo,
    .SetInfo = DiskChainSetInfo,
    .FreeInfo = DiskChainFreeInfo,
    .DBGet = DiskChainDBGet,
    .DBSet = DiskChainDBSet,
    .GetFragmentation = DiskChainGetFragmentation,
    .Defragment = DiskChainDefragment,
    .Shrink = DiskChainShrink,
    .Rekey = DiskChainRekey,
    .ReencryptDescriptor = DiskChainReencryptDescriptor,
    .DBEnum = DiskChainDBEnum,
    .Check = DiskChainCheck,
    .Repair = DiskChainRepair,
    .CheckResultsFree = DiskChainCheckResultsFree,
    .Wait = DiskChainWait,
    .SetPerformanceHint = DiskChainSetPerformanceHint,
    .Periodic = DiskChainPeriodic,
    .UpdateContentID = DiskChainUpdateContentID,
    .InvalidateSectorChunks = DiskChainInvalidateSectorChunks,
    .GetAllocatedSectorChunks = DiskChainGetAllocatedSectorChunks,
    .CheckOrInvalidateGenCache = DiskChainCheckOrInvalidateGenCache,
    .GetGenNumbers = DiskChainGetGenNumbers,
    .PrintInMemoryGenFile = DiskChainPrintInMemoryGenFile,
    .PrintOnDiskGenFile = DiskChainPrintOnDiskGenFile,
};
