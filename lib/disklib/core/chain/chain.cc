// The chain object: opening a chain by following parent names, closing it,
// attaching a chain below another, and the chain's operations table. The
// request path, the read-cache fill, combine, clone and the chain-wide
// operations that forward to the links live in the other chain files.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chainInt.h"
#include "checkResults.h"
#include "dataKeys.h"
#include "descriptor.h"
#include "diskLibResult.h"
#include "extentKinds.h"
#include "extentFile.h"
#include "file.h"
#include "log.h"
#include "util.h"

namespace {

// The name of the parent that `hint` names for the disk `fullPath`: the
// hint itself when it is a full path, else the hint in that disk's
// directory. A remote disk's parent lies on its server, never on this host:
// FALSE (logged) when its hint would name a local file.
Bool ParentNameOf(const char *hint, const std::string &fullPath, std::string *parentOut) {
  if (DiskLibIsRemoteName(fullPath.c_str())) {
    if (!DescriptorRemoteResolve(fullPath.c_str(), hint, parentOut)) {
      Log("DISKLIB-CHAIN : Remote disk %s names a local parent \"%s\"\n", fullPath.c_str(), hint);
      return FALSE;
    }
    return TRUE;
  }
  if (File_IsFullPath(hint)) {
    *parentOut = hint;
    return TRUE;
  }
  char *dir = NULL;
  File_GetPathName(fullPath.c_str(), &dir, NULL);
  *parentOut = std::string(dir != NULL ? dir : "") + "/" + hint;
  free(dir);
  return TRUE;
}

DiskLibError ParentName(DiskLibObject *link, const std::string &fullPath, std::string *parentOut,
                        Bool *hasParent) {
  DiskLinkInfo *info = NULL;
  DiskLibError err = DISKLIB_SLOT(LinkInterface, link, GetInfo)(link, &info);
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-CHAIN : ChainOpen: failed to get info: %s(%d)\n", DiskLib_Err2String(err),
        (int)err);
    return err;
  }
  *hasParent = info->parentFileNameHint != NULL;
  if (*hasParent && !ParentNameOf(info->parentFileNameHint, fullPath, parentOut)) {
    err = Fail(DISKLIBERR_FILENOPERMISSION);
  }
  DiskLinkFreeInfo(info);
  return err;
}

using DataKeysPtr = std::unique_ptr<DiskLibDataKeys, FreeWith<DiskLibDataKeysDestroy>>;

// The links of a chain being opened, top first; closed again unless the
// chain takes them.
struct OpenedLinks {
  ChainLink *top = NULL;
  ChainLink *last = NULL;
  ChainLink *parentGen = NULL;  // the lowest generation link so far
  ChainLink *childGen = NULL;   // the generation link above it
  OpenedLinks() = default;
  OpenedLinks(const OpenedLinks &) = delete;
  OpenedLinks &operator=(const OpenedLinks &) = delete;
  ~OpenedLinks() { DiskChainCloseLinks(top); }
  ChainLink *Release() { return std::exchange(top, nullptr); }
};

// Checks that `parent` may stand below `child`, the lowest of the links
// from `top`. A parent id a combine left (see DiskLinkIsCombinedParent) is
// taken, and written to the child's descriptor where `persist`: once the
// top takes a new id on its first write, the match would be gone.
DiskLibError CheckParent(ChainLink *top, ChainLink *child, ChainLink *parent, Bool persist) {
  std::vector<DiskLibObject *> atOrAbove;
  for (ChainLink *n = top; n != child->next; n = n->next) {
    atOrAbove.push_back(n->hdr);
  }
  DiskContentID cid = 0;
  if (!DiskLinkIsCombinedParent(parent->hdr, child->hdr, atOrAbove, &cid)) {
    return LINK_SLOT(parent, IsAttachPossible)(parent->hdr, child->hdr)
               ? Success()
               : Fail(DISKLIBERR_CID_MISMATCH);
  }
  DiskContentID named = LinkOf(child->hdr)->descriptor->parentCID;
  DiskLibError err = DiskLinkSetParentCID(child->hdr, cid, FALSE);
  if (!LINK_SLOT(parent, IsAttachPossible)(parent->hdr, child->hdr)) {
    err = Fail(DISKLIBERR_CID_MISMATCH);
  } else if (persist) {
    err = DiskLinkSetParentCID(child->hdr, cid, TRUE);
  }
  if (!DiskLib_IsSuccess(err)) {
    (void)DiskLinkSetParentCID(child->hdr, named, FALSE);
  }
  return err;
}

// Whether `node`'s link was opened writable.
Bool IsWritable(const ChainLink *node) {
  return !(LinkOf(node->hdr)->openFlags & DISKLIB_OPEN_READ_ONLY);
}

// Refuses a chain in which one link writes bytes of a file that another
// link reaches too (DISKLIBERR_INVALIDDISK, logged): each link keeps its
// own tables of its files in memory, so the writes of one would be lost to
// or garble the other (a child whose extent is its parent's file, a parent
// that names its child's file). Links over separate bytes of one file or
// device may share it.
DiskLibError CheckLinkFiles(const std::vector<ChainLink *> &nodes) {
  std::vector<DiskLibFileSpan> spans;
  for (size_t n = 0; n < nodes.size(); n++) {
    bool writes = IsWritable(nodes[n]);
    int index = 0;
    for (LinkExtent *e = LinkOf(nodes[n]->hdr)->linkExtentList; e != NULL; e = e->next, index++) {
      DiskLibFileSpan span;
      if (DiskLibExtentFileSpan(e, (int)n, index, writes, &span)) {
        spans.push_back(std::move(span));
      }
    }
  }
  const DiskLibFileSpan *a = NULL;
  const DiskLibFileSpan *b = NULL;
  if (!DiskLibFindSpanClash(&spans, &a, &b)) {
    return Success();
  }
  const DiskLibFileSpan *writer = a->writes ? a : b;
  const DiskLibFileSpan *other = writer == a ? b : a;
  Log("DISKLIB-CHAIN : \"%s\" (extent %d) would write bytes of \"%s\" that \"%s\" (extent %d) "
      "uses too.\n",
      LinkOf(nodes[writer->owner]->hdr)->descriptor->fileName, writer->index, writer->name,
      LinkOf(nodes[other->owner]->hdr)->descriptor->fileName, other->index);
  return Fail(DISKLIBERR_INVALIDDISK);
}

// The links from `top` down, in order.
std::vector<ChainLink *> LinksFrom(ChainLink *top) {
  std::vector<ChainLink *> nodes;
  for (ChainLink *n = top; n != NULL; n = n->next) {
    nodes.push_back(n);
  }
  return nodes;
}

// Appends a link just opened below the others: it must be the parent the
// link above it names, and at most two generation links may stand in a
// chain, the lower one's cache checked against the upper one.
DiskLibError AppendLink(OpenedLinks *links, ChainLink *node, Bool isGenLink) {
  ChainLink *child = links->last;
  if (child == NULL) {
    links->top = node;
  } else {
    child->next = node;
  }
  links->last = node;
  if (child != NULL) {
    // Only the top of a chain opened writable is written to: until then the
    // top keeps the id a combine may have left in `node`.
    DiskLibError err = CheckParent(links->top, child, node, IsWritable(links->top));
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
  }
  if (!isGenLink) {
    return Success();
  }
  if (links->parentGen == NULL) {
    links->parentGen = node;
    return Success();
  }
  if (links->childGen != NULL) {
    return Fail(DISKLIBERR_INVGENATTACH);
  }
  DiskLibError err =
      LINK_SLOT(node, CheckOrInvalidateGenCache)(node->hdr, links->parentGen->hdr, NULL, FALSE);
  if (DiskLib_IsSuccess(err)) {
    links->childGen = links->parentGen;
    links->parentGen = node;
  }
  return err;
}

// A parent name that leads back to a disk met before (`met`, from the top
// down) makes the chain loop: following the parents would never end.
// TRUE, logged, when `parent` (the parent that `fullPath` names) is one.
Bool ParentLoops(const std::vector<DiskLibFileId> &met, const DiskLibFileId &parent,
                 const std::string &fullPath, const std::string &parentName) {
  if (std::find(met.begin(), met.end(), parent) == met.end()) {
    return FALSE;
  }
  Log("DISKLIB-CHAIN : The chain loops: %s names \"%s\" as its parent, which is already in "
      "the chain.\n",
      fullPath.c_str(), parentName.c_str());
  return TRUE;
}

// The full path of `name`, or the name when it has none. A URL names the
// same disk from any working directory.
std::string FullPathOf(const std::string &name) {
  CString full(DiskLibIsRemoteName(name.c_str()) ? NULL : File_FullPath(name.c_str()));
  return full ? full.get() : name;
}

// Opens the link `*name` (writable as `flags` say) and, with
// DISKLIB_OPEN_FOLLOW_PARENTS, its parents read only, into `links`. On
// failure *name is the link that failed.
DiskLibError OpenLinks(std::string *name, uint32 flags, KeySafeUserRing *userRing,
                       OpenedLinks *links) {
  const std::string topName = *name;
  std::vector<DiskLibFileId> opened;  // the links opened so far
  DataKeysPtr dataKeys(DiskLibDataKeysCreate());
  for (;;) {
    DiskLibObject *linkObj = NULL;
    Bool isGenLink = FALSE;
    DiskLibError err = DISKLIB_TABLE_SLOT(&linkInterface, Open)(
        name->c_str(), links->top == NULL ? flags : flags | DISKLIB_OPEN_READ_ONLY,
        sizeof(ChainLink), userRing, dataKeys.get(), &linkObj, &isGenLink);
    if (!DiskLib_IsSuccess(err)) {
      if (DISKLIB_ERROR_TYPE(err) != DISKLIBERR_NEEDKEY && links->top != NULL) {
        Log("DISKLIB-CHAIN :\"%s\": Failed to open parent \"%s\": %s.\n", topName.c_str(),
            name->c_str(), DiskLib_Err2String(err));
        err = Fail(DISKLIBERR_OPENPARENT);
      }
      return err;
    }
    err = AppendLink(links, ChainLinkOf(linkObj), isGenLink);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
    if (!(flags & DISKLIB_OPEN_FOLLOW_PARENTS)) {
      return Success();
    }
    std::string fullPath = FullPathOf(*name);
    DiskLibFileId self = DiskLibFileIdOf(fullPath.c_str());
    opened.push_back(self);
    std::string parentName;
    Bool hasParent = FALSE;
    err = ParentName(linkObj, fullPath, &parentName, &hasParent);
    if (!DiskLib_IsSuccess(err) || !hasParent) {
      return err;
    }
    // Files are compared whatever the spelling of their names.
    DiskLibFileId parent = DiskLibFileIdOf(parentName.c_str());
    if (parent == self) {
      Log("DISKLIB-CHAIN : Disk %s points to itself as parent\n", fullPath.c_str());
      return Fail(DISKLIBERR_INVALIDDISK);
    }
    if (ParentLoops(opened, parent, fullPath, parentName)) {
      return Fail(DISKLIBERR_TOOMANYREDO);
    }
    *name = parentName;
  }
}

// A link opened on its own, closed when it goes.
struct LoneLink {
  DiskLibObject *link = NULL;
  LoneLink() = default;
  LoneLink(const LoneLink &) = delete;
  LoneLink &operator=(const LoneLink &) = delete;
  ~LoneLink() { Reset(NULL); }
  void Reset(DiskLibObject *next) {
    if (link != NULL) {
      (void)DISKLIB_SLOT(LinkInterface, link, Close)(link);
    }
    link = next;
  }
};

// The chain's capacity (its top link's) and whether its base is a root disk.
DiskLibError ReadChainFacts(Chain *chain) {
  DiskChainInfo *info = NULL;
  DiskLibError err = DiskChainGetInfo(&chain->hdr, &info);
  if (DiskLib_IsSuccess(err)) {
    chain->capacity = info->linkInfo[0]->capacity;
    chain->complete = info->linkInfo[info->numLinks - 1]->parentCID == DISKLIB_NO_PARENT_CID;
    DiskChainFreeInfo(info);
  }
  return err;
}

}  // namespace

static DiskLibError DiskChainOpen(const char *fileName, uint32 flags, size_t upperSize,
                                  KeySafeUserRing *userRing, DiskLibObject **chainOut) {
  std::string name(fileName);
  OpenedLinks links;
  DiskLibError err = OpenLinks(&name, flags, userRing, &links);
  if (DiskLib_IsSuccess(err)) {
    err = CheckLinkFiles(LinksFrom(links.top));
  }
  if (DiskLib_IsSuccess(err)) {
    auto *chain = reinterpret_cast<Chain *>(
        DiskLibObjectAlloc(DISKLIB_OBJECT_CHAIN, sizeof(Chain), upperSize, &chainInterface));
    chain->chainLinkList = links.top;
    err = ReadChainFacts(chain);
    if (DiskLib_IsSuccess(err)) {
      chain->chainLinkList = links.Release();
      chain->parentGenLink = links.parentGen;
      chain->childGenLink = links.childGen;
      if (flags & DISKLIB_OPEN_READ_CACHE) {
        chain->readCache = chain->chainLinkList;
      }
      *chainOut = &chain->hdr;
      return err;
    }
    DiskLibObjectFree(&chain->hdr);
  }
  Log("DISKLIB-CHAIN : \"%s\" : failed to open (%s).\n", DiskLibNameForLog(name.c_str()).c_str(),
      DiskLib_Err2String(err));
  return err;
}

DiskLibError DiskChainCheckParentLoop(const DiskChainInfo *chain, const char *childName,
                                      KeySafeUserRing *userRing) {
  std::vector<DiskLibFileId> met;
  if (childName != NULL) {
    met.push_back(DiskLibFileIdOf(FullPathOf(childName).c_str()));
  }
  for (int i = 0; i < chain->numLinks; i++) {
    const char *name = chain->linkInfo[i]->descriptorFileName;
    if (name != NULL) {
      met.push_back(DiskLibFileIdOf(FullPathOf(name).c_str()));
    }
  }
  if (chain->numLinks == 0) {
    return Success();
  }
  const DiskLinkInfo *base = chain->linkInfo[chain->numLinks - 1];
  if (base->descriptorFileName == NULL || base->parentFileNameHint == NULL) {
    return Success();
  }
  std::string fullPath = FullPathOf(base->descriptorFileName);
  std::string parentName;
  if (!ParentNameOf(base->parentFileNameHint, fullPath, &parentName)) {
    return Success();  // the chain's open refuses such a parent
  }
  DataKeysPtr dataKeys(DiskLibDataKeysCreate());
  LoneLink opened;  // the parent below the base being looked at
  for (;;) {
    DiskLibFileId parent = DiskLibFileIdOf(parentName.c_str());
    if (ParentLoops(met, parent, fullPath, parentName)) {
      return Fail(DISKLIBERR_TOOMANYREDO);
    }
    met.push_back(parent);
    // Only the names the parent gives are read: no I/O, no lock, read only.
    DiskLibObject *next = NULL;
    Bool isGenLink = FALSE;
    if (!DiskLib_IsSuccess(DISKLIB_TABLE_SLOT(&linkInterface, Open)(
            parentName.c_str(), DISKLIB_OPEN_NO_IO | DISKLIB_OPEN_READ_ONLY, sizeof(ChainLink),
            userRing, dataKeys.get(), &next, &isGenLink))) {
      return Success();  // a parent that does not open ends the walk
    }
    opened.Reset(next);
    fullPath = FullPathOf(parentName);
    Bool hasParent = FALSE;
    if (!DiskLib_IsSuccess(ParentName(next, fullPath, &parentName, &hasParent)) || !hasParent) {
      return Success();
    }
  }
}

static DiskLibError DiskChainClose(DiskLibObject *obj) {
  Chain *chain = ChainOf(obj);
  if (chain->closePending) {
    return Success();
  }
  chain->closePending = TRUE;
  // The abort may deliver completions that close the chain again.
  chain->inUse++;
  if (chain->partialCombineState != NULL) {
    Log("DISKLIB-CHAIN : closing handle while combine in progress. aborting combine.\n");
    DiskChainCombineAbort(chain, Fail(DISKLIBERR_CANCELLED));
  }
  if (--chain->inUse > 0) {
    return Success();
  }
  return DiskChainCloseNow(chain);
}

ChainInUse::~ChainInUse() {
  if (--chain_->inUse == 0 && chain_->closePending) {
    DiskLibError err = DiskChainCloseNow(chain_);
    if (!DiskLib_IsSuccess(err)) {
      Log("DISKLIB-CHAIN : Failed to close the chain: %s (%d).\n", DiskLib_Err2String(err),
          (int)err);
    }
  }
}

DiskLibError DiskChainCloseNow(Chain *chain) {
  DiskLibObject *obj = &chain->hdr;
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

/*
 * Creation and size: the link's.
 */
static DiskLibError DiskChainIsCreateParamValid(const DiskLibCreateParam *param) {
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
static DiskLibError DiskChainAttach(DiskLibObject *parentObj, DiskLibObject *childObj) {
  Chain *parent = ChainOf(parentObj);
  Chain *child = ChainOf(childObj);
  ChainLink *childBase = DiskChainBaseLink(child);
  ChainLink *parentTop = parent->chainLinkList;
  DiskLibError checkErr = CheckParent(child->chainLinkList, childBase, parentTop,
                                      IsWritable(child->chainLinkList) || IsWritable(childBase));
  if (DiskLib_IsSuccess(checkErr)) {
    std::vector<ChainLink *> nodes = LinksFrom(child->chainLinkList);
    std::vector<ChainLink *> below = LinksFrom(parentTop);
    nodes.insert(nodes.end(), below.begin(), below.end());
    checkErr = CheckLinkFiles(nodes);
  }
  if (!DiskLib_IsSuccess(checkErr)) {
    Log("DISKLIB-CHAIN : failed to attach \n");
    return checkErr;
  }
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
  child->complete = parent->complete;
  if (child->readCache == NULL) {
    child->readCache = parent->readCache;
  }
  parent->chainLinkList = NULL;
  return DiskChainClose(parentObj);
}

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
    .CheckResultsFree = DiskLibCheckResultsFree,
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
