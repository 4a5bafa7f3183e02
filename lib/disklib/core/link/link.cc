// The link: opening and closing, information, attachment checks, the disk
// database, keys and the generation file hooks.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#else
#include <ctime>
#endif

#include "checkResults.h"
#include "cryptoCipher.h"
#include "cryptoKey.h"
#include "cryptoSector.h"
#include "dataKeys.h"
#include "ddb.h"
#include "diskLibResult.h"
#include "extentKinds.h"
#include "file.h"
#include "genFile.h"
#include "keySafe.h"
#include "bitvector.h"
#include "linkInt.h"
#include "log.h"
#include "progress.h"
#include "util.h"

// Opens disk links and carries out the work on them that concerns their descriptor: information,
// parent checks, disk database, keys and generation numbers. Opening reads the descriptor with its
// extents, joins them into one Link and hands it out behind an interface table, through whose
// slots callers and some functions here reach the rest. Changes are made in the in-memory
// descriptor record first and then stored through `diskLinkDescriptorOps`; several of them keep
// the old values until the write succeeds and put them back when it fails. Closing a writable link
// writes the descriptor once more before the extents go away. Block-list links share most of this
// but read their database from the server.
const DiskLinkDescriptorOps diskLinkFileDescriptorOps = {
    .Open = DescriptorOpen,
    .Write = DescriptorWrite,
    .Free = DescriptorFree,
};
// Each descriptor open, write and free below goes through this pointer, so pointing it at another
// table changes where descriptors live. A record must be written and freed by the table that
// opened it, so it must not change while a link is open.
const DiskLinkDescriptorOps *diskLinkDescriptorOps = &diskLinkFileDescriptorOps;

// The server properties that hold a block-list link's disk database.
static constexpr char kBlklstDDBPrefix[] = "ddb.";

namespace {

// Only a fast-changing number is wanted here, not a time of day: the cycle counter on x86,
// nanoseconds of the monotonic clock elsewhere.
uint64 TimeStampCounter() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64>(ts.tv_sec) * 1000000000ull + static_cast<uint64>(ts.tv_nsec);
#endif
}

// The extent list goes along with the record, so the extents must still be open when this is
// called.
DiskLibError WriteDescriptor(Link *link) {
  return diskLinkDescriptorOps->Write(link->descriptor, ExtentObjListOf(link->linkExtentList));
}

// After a failed write of a change that the caller took back: a write
// refused before anything was written (DISKLIBERR_INVAL: the text would not
// be read back) leaves the record as stored again, marked changed only if
// it was before the change. After any other failure part of the change may
// be stored: the next write stores the record whole again.
void AfterTakeBack(DescriptorInfo *desc, Bool wasChanged, DiskLibError err) {
  // For other errors `hasChanged` is left as the caller set it before the write, which makes the
  // next write store the record.
  if (DISKLIB_ERROR_TYPE(err) == DISKLIBERR_INVAL) {
    desc->hasChanged = wasChanged;
  }
}

// Generation numbers have no place beyond the capacity a generation file
// covers: such a disk cannot be a generation link.
DiskLibError RefuseGenCapacity(const char *fileName, uint64 capacity) {
  // The limit works out at 67108864 sectors, 524288 chunks of 128 sectors: a disk of that size
  // opens, one sector more ends here.
  Log("DISKLIB-LINK  : '%s': %lld sectors are too many for a generation file.\n", fileName,
      (long long)capacity);
  return Fail(DISKLIBERR_GENFILE);
}

}  // namespace

// Folds both halves of the counter into 32 bits: 0x0000000200000005 gives 2 ^ 5 = 7. Equal halves,
// as in 0x0000000100000001, give 0 and the counter is read again.
DiskContentID DiskLibNewContentID(void) {
  for (;;) {
    uint64 tsc = TimeStampCounter();
    DiskContentID id = static_cast<uint32>(tsc) ^ static_cast<uint32>(tsc >> 32);
    // Both values have a meaning of their own: 0 is what some old disk types show, and the other
    // marks a link without a parent. Content carrying either could not be matched with its
    // children.
    if (id != 0 && id != DISKLIB_NO_PARENT_CID) {
      return id;
    }
  }
}

// An absent list counts as a programming error, not as an empty disk, so the clean-up of a failed
// open and DiskLinkEnsureGenAware test for it before calling.
DiskLibError DiskLinkCloseExtents(LinkExtent *extents) {
  if (extents == NULL) {
    NOT_IMPLEMENTED();
  }
  return LinkExtentListClose(extents);
}

// Opens descriptor and extents in one call, checks the keys, builds the link, opens its generation
// file and lays the extents end to end. `linkOut` is set only on success. `isGenLink` can already
// be TRUE when the capacity check fails, so it means something only after a successful open.
DiskLibError DiskLinkOpen(const char *fileName, uint32 openFlags, size_t upperSize,
                          KeySafeUserRing *userRing, DiskLibDataKeys *dataKeys,
                          DiskLibObject **linkOut, Bool *isGenLink) {
  DescriptorInfo *desc = NULL;
  DiskLibObject *extentObjs = NULL;
  LinkExtent *extents = NULL;
  CryptoSectorCipherCtx *cipherCtx = NULL;
  Link *link = NULL;
  DiskLibError err = diskLinkDescriptorOps->Open(fileName, &desc, openFlags, userRing, dataKeys,
                                                 &extentObjs, &cipherCtx);
  extents = LinkExtentListOf(extentObjs);
  // Until the link is handed out: free what was opened, and say why.
  ScopeGuard onFailure([&]() {
    // The guard captures by reference and sees the values at the moment of return. Each failing
    // path therefore stores its error in `err` before returning, or the log would give the wrong
    // reason.
    if (link != NULL) {
      GenFileClose(link->genFileShadow);
      free(link->genFilePath);
      // Only the object itself goes here. Extents, descriptor and cipher context are released
      // below through the local variables, even if the link already points at them, so that each
      // is released once.
      DiskLibObjectFree(&link->hdr);
    }
    if (extents != NULL) {
      (void)DiskLinkCloseExtents(extents);
    }
    diskLinkDescriptorOps->Free(desc);
    CryptoSector_CipherCtxRelease(cipherCtx);
    Log("DISKLIB-LINK  : \"%s\" : failed to open (%s).  %s\n", DiskLibNameForLog(fileName).c_str(),
        DiskLib_Err2String(err), "");
  });
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  // A key id says the data is encrypted: without the sealed keys it can
  // neither be read nor written, and the next write of the descriptor would
  // drop whatever damaged line still holds them.
  if (desc->keyID != 0 && desc->dataKeySafe == NULL) {
    Log("DISKLIB-LINK  : \"%s\" : the data key %08x has no encryption keys.\n", fileName,
        desc->keyID);
    err = DiskLib_MakeError(DISKLIBERR_KEYSAFE, KEYSAFE_ERROR_EMPTY);
    return err;
  }
  // `capacity` and `genFileShadow` are read further down without being set first, so they start
  // from what the allocation holds.
  link = reinterpret_cast<Link *>(
      DiskLibObjectAlloc(DISKLIB_OBJECT_LINK, sizeof(Link), upperSize,
                         desc->type == DESCRIPTOR_BLKLST ? &blklstLinkInterface : &linkInterface));
  link->linkExtentList = extents;
  if (desc->type == DESCRIPTOR_BLKLST && extents != NULL) {
    // The kind's hook may be missing, and then the link has no server handle. The handle is taken
    // from the first extent and later serves the database functions of block-list links.
    BlkList_Handle (*handleOf)(DiskLibObject *) = DiskLibExtentKindOf(TYPE_BLKLST).BlockListHandle;
    link->blklstHandle = handleOf != nullptr ? handleOf(extents->hdr) : NULL;
  }
  link->descriptor = desc;
  link->openFlags = openFlags;
  link->cipherCtx = cipherCtx;
  *isGenLink = FALSE;
  if (desc->genFilePath != NULL) {
    // Found from the descriptor's directory, never from the working one.
    std::string genPath = DescriptorGenFilePath(desc);
    // A non-null `genFileShadow` is what marks a generation link from here on; the generation
    // functions below test or use it.
    err = GenFileOpen(genPath.c_str(), &link->genFileShadow);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
    link->genFilePath = Util_SafeStrdup(genPath.c_str());
    *isGenLink = TRUE;
  }
  // Offsets are running sums: extents of 100 and 50 sectors start at 0 and 100 and give a capacity
  // of 150. One extent without sectors fails the whole open.
  for (LinkExtent *e = extents; e != NULL; e = e->next) {
    if (e->length == 0) {
      err = Fail(DISKLIBERR_INVALIDDISK);
      return err;
    }
    e->offset = link->capacity;
    link->capacity += e->length;
  }
  // This has to wait for the loop above, since the capacity is known only when all extents are
  // added up.
  if (link->genFileShadow != NULL && !GenFileCapacityFits(link->capacity)) {
    err = RefuseGenCapacity(fileName, link->capacity);
    return err;
  }
  // Set up after the last step that can fail, which is why the guard has no pool to free.
  PoolCtx_Init(&link->freeIOVec, DISKLIB_LINK_POOL_ENTRIES * sizeof(struct iovec));
  if (!(openFlags & DISKLIB_OPEN_NO_IO)) {
    CString typeName(DiskLibCreateType2Str(desc->createType));
    // For the log only, with 512-byte sectors and rounding up: 3 sectors show as 2 Kb, 2048 as
    // 1024 Kb, and 2049 already as 2 Mb.
    Bool small = link->capacity <= 2048;
    uint64 size = small ? (link->capacity + 1) / 2 : (link->capacity + 2047) / 2048;
    Log("DISKLIB-LINK  : Opened '%s' (%#x): %s, %lld sectors / %lld %s.\n", fileName, openFlags,
        typeName ? typeName.get() : "", (long long)link->capacity, (long long)size,
        small ? "Kb" : "Mb");
  }
  *linkOut = &link->hdr;
  // From here the caller owns the link, and DiskLinkClose releases what the guard would have.
  onFailure.Dismiss();
  return Success();
}

// Every step runs even if an earlier one failed, so the link is gone whatever is returned. An
// error from closing the extents takes precedence over one from writing the descriptor.
DiskLibError DiskLinkClose(DiskLibObject *obj) {
  Link *link = LinkOf(obj);
  DiskLibError writeErr = Success();
  if (!(link->openFlags & DISKLIB_OPEN_READ_ONLY)) {
    // Must come before the extents are closed, because the write is handed their list. A read-only
    // link skips it and leaves the stored descriptor alone.
    writeErr = WriteDescriptor(link);
  }
  DiskLibError extentErr = DiskLinkCloseExtents(link->linkExtentList);
  GenFileClose(link->genFileShadow);
  free(link->genFilePath);
  CryptoSector_CipherCtxRelease(link->cipherCtx);
  diskLinkDescriptorOps->Free(link->descriptor);
  PoolCtx_FreeAll(&link->freeIOVec);
  DiskLibObjectFree(obj);
  return DiskLib_IsSuccess(extentErr) ? writeErr : extentErr;
}

void DiskLinkPrint(DiskLibObject *obj) {
  Log("%s", LinkOf(obj)->descriptor->fileName);
}

// Tests capacity, the parent's type and the content ids, and logs the first mismatch; the caller
// learns only yes or no. The parent's id is taken from its GetInfo, not straight from its
// descriptor, because some disk types show a different id there.
Bool DiskLinkIsAttachPossible(DiskLibObject *parent, DiskLibObject *child) {
  Link *p = LinkOf(parent);
  Link *c = LinkOf(child);
  if (p->capacity != c->capacity) {
    Log("DISKLIB-LINK  : Attach: the capacity of each link is different (%lld != %lld).\n",
        (long long)p->capacity, (long long)c->capacity);
    return FALSE;
  }
  DiskLinkInfo *info = NULL;
  if (!DiskLib_IsSuccess(DISKLIB_SLOT(LinkInterface, parent, GetInfo)(parent, &info))) {
    Log("DISKLIB-LINK  : Attach: failed to get parent CID\n");
    return FALSE;
  }
  // Copied out first, since the record is freed before the tests that use them.
  DiskLibCreateType type = info->createType;
  DiskContentID parentCID = info->CID;
  DiskLinkFreeInfo(info);
  // The range test comes first because the type indexes the property table.
  if (type >= CREATETYPE_LAST || !createTypeProperties[type].allowedAsParent) {
    Log("DISKLIB-LINK  : Attach: base disk type %d not allowed as parent.\n", (int)type);
    return FALSE;
  }
  if (c->descriptor->parentCID == DISKLIB_NO_PARENT_CID) {
    Log("DISKLIB-LINK  : Attach: can't attach 2 root links.\n");
    return FALSE;
  }
  if (parentCID != c->descriptor->parentCID) {
    Log("DISKLIB-LINK  : Attach: Content ID mismatch (%08x != %08x).\n", c->descriptor->parentCID,
        parentCID);
    return FALSE;
  }
  return TRUE;
}

namespace {

// The content id a link shows its children, or DISKLIB_NO_PARENT_CID when
// its information cannot be had.
DiskContentID ShownCID(DiskLibObject *obj) {
  // The information is built and freed again just for this one field, so a call costs a full
  // GetInfo with all its extents.
  DiskLinkInfo *info = NULL;
  if (!DiskLib_IsSuccess(DISKLIB_SLOT(LinkInterface, obj, GetInfo)(obj, &info))) {
    return DISKLIB_NO_PARENT_CID;
  }
  DiskContentID cid = info->CID;
  DiskLinkFreeInfo(info);
  return cid;
}

}  // namespace

// Recognizes a parent that fails the plain id comparison for a known reason. If the child names
// 0x100, the parent shows 0x200 and a link in `atOrAbove` shows 0x200 too, the answer is TRUE.
// `shown` receives the parent's id in either case, so it is no sign of success.
Bool DiskLinkIsCombinedParent(DiskLibObject *parent, DiskLibObject *child,
                              std::span<DiskLibObject *const> atOrAbove, DiskContentID *shown) {
  DiskContentID named = LinkOf(child)->descriptor->parentCID;
  DiskContentID cid = ShownCID(parent);
  *shown = cid;
  // An id of 0 or the no-parent mark identifies no content, a root child names no parent, and
  // equal ids are an ordinary match that needs no special handling. An empty `atOrAbove` gives
  // FALSE. The other links are asked last, as each question builds a whole information record.
  if (cid == 0 || cid == DISKLIB_NO_PARENT_CID || named == DISKLIB_NO_PARENT_CID || named == cid ||
      std::none_of(atOrAbove.begin(), atOrAbove.end(),
                   [cid](DiskLibObject *l) { return ShownCID(l) == cid; })) {
    return FALSE;
  }
  Log("DISKLIB-LINK  : \"%s\": the parent holds the content ID %08x of a link above, left by a "
      "combine that ended before naming it here (was %08x).\n",
      LinkOf(child)->descriptor->fileName, cid, named);
  return TRUE;
}

// Without `persist` only the record in memory changes and it is not marked changed, so this call
// alone does not ask for the new id to be stored.
DiskLibError DiskLinkSetParentCID(DiskLibObject *child, DiskContentID parentCID, Bool persist) {
  Link *link = LinkOf(child);
  link->descriptor->parentCID = parentCID;
  if (!persist) {
    return Success();
  }
  link->descriptor->hasChanged = TRUE;
  return WriteDescriptor(link);
}

// Accepts NULL because SavedLinkRecord keeps a NULL entry for an extent whose information could
// not be had.
static void FreeExtentInfo(ExtentInfo *e) {
  if (e == NULL) {
    return;
  }
  free(e->fileName);
  free(e->scsiDiskId);
  free(e->hbaMapping);
  free(e);
}

// Also works on a partly filled record, as DiskLinkGetInfo needs when it fails midway.
// `fileHandles` is left alone: it is only a copy of the first extent's pointer.
void DiskLinkFreeInfo(DiskLinkInfo *info) {
  if (info == NULL) {
    return;
  }
  for (int i = 0; i < info->numExtents; i++) {
    FreeExtentInfo(info->extentInfo[i]);
  }
  free(info->extentInfo);
  free(info->descriptorFileName);
  free(info->genFileName);
  free(info->parentFileNameHint);
  CryptoSector_CipherCtxRelease(info->cipherCtx);
  free(info);
}

// Merges the extents' own information with the link's and the descriptor's. On success the caller
// owns the record and gives it back through DiskLinkFreeInfo; on failure `infoOut` is not written.
DiskLibError DiskLinkGetInfo(DiskLibObject *obj, DiskLinkInfo **infoOut) {
  Link *link = LinkOf(obj);
  DescriptorInfo *desc = link->descriptor;
  DiskLinkInfo *info = static_cast<DiskLinkInfo *>(Util_SafeCalloc(1, sizeof *info));
  for (LinkExtent *e = link->linkExtentList; e != NULL; e = e->next) {
    ExtentInfo *ext = NULL;
    DiskLibError err = DISKLIB_SLOT(ExtentInterface, e->hdr, GetInfo)(e->hdr, &ext);
    if (!DiskLib_IsSuccess(err)) {
      DiskLinkFreeInfo(info);
      return err;
    }
    // Length and permission come from the link's list and replace whatever the extent reported.
    ext->length = e->length;
    ext->permission = e->perm;
    info->extentInfo = static_cast<ExtentInfo **>(
        // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of record pointers
        Util_SafeRealloc(info->extentInfo, (info->numExtents + 1) * sizeof *info->extentInfo));
    // The count rises only when the entry is in place, so a failure at the next extent frees
    // exactly the records gathered so far.
    info->extentInfo[info->numExtents++] = ext;
    info->spaceUsed += ext->spaceUsed;
  }
  info->capacity = link->capacity;
  info->descriptorFileName = Util_SafeStrdup(desc->fileName);
  info->genFileName = Util_SafeStrdup(link->genFilePath);
  info->createType = desc->createType;
  memcpy(info->uuid, desc->uuid, sizeof info->uuid);
  // An empty hint is reported as NULL, so readers have one case for "no hint" instead of two.
  if (desc->parentFileNameHint != NULL && strcasecmp(desc->parentFileNameHint, "") != 0) {
    info->parentFileNameHint = Util_SafeStrdup(desc->parentFileNameHint);
  }
  Bool legacyZorb = desc->createType == CREATETYPE_LEGACYZORB ||
                    desc->createType == CREATETYPE_LEGACYZORB_SPARSE ||
                    desc->createType == CREATETYPE_LEGACYZORB_RDM;
  // Which id is shown depends on the type: 0 for types with the legacy id property, the first
  // extent's id for the three types tested above, the descriptor's for the rest. One of those
  // three without extents also falls back to the descriptor's.
  if (desc->createType < CREATETYPE_LAST && createTypeProperties[desc->createType].useLegacyCID) {
    info->CID = 0;
  } else if (legacyZorb && info->numExtents > 0) {
    info->CID = info->extentInfo[0]->CID;
  } else {
    info->CID = desc->CID;
  }
  info->parentCID = desc->parentCID;
  info->keyID = desc->keyID;
  // Takes a reference of its own, which DiskLinkFreeInfo releases, so the record may outlive the
  // link's use of the context.
  info->cipherCtx = CryptoSector_CipherCtxGrab(link->cipherCtx);
  info->fileHandles = info->numExtents > 0 ? info->extentInfo[0]->fileHandles : NULL;
  info->encryptedDesc = desc->type == DESCRIPTOR_ENCRYPTED;
  info->encryptedData = desc->dataKeySafe != NULL;
  *infoOut = info;
  return Success();
}

namespace {

// What DiskLinkSetInfo changes in the link: the descriptor's identity, its
// hint and extent lines, and the extents' file names. The record stays
// marked changed after a restore: the next write stores it whole again.
class SavedLinkRecord {
 public:
  // Copies nothing yet. Take fills the record before the first change and Restore gives it back,
  // at most once.
  explicit SavedLinkRecord(Link *link) : link_(link) {}
  // The extent records are plain pointers and need this loop; the hint and the lines free
  // themselves.
  ~SavedLinkRecord() {
    for (ExtentInfo *e : extents_) {
      FreeExtentInfo(e);
    }
  }
  // A copy would hold the same extent records and free them a second time.
  SavedLinkRecord(const SavedLinkRecord &) = delete;
  SavedLinkRecord &operator=(const SavedLinkRecord &) = delete;

  // Only reads the link, so a failure here needs no restoring.
  DiskLibError Take() {
    const DescriptorInfo *d = link_->descriptor;
    createType_ = d->createType;
    CID_ = d->CID;
    parentCID_ = d->parentCID;
    keyID_ = d->keyID;
    hint_.reset(d->parentFileNameHint != NULL ? Util_SafeStrdup(d->parentFileNameHint) : NULL);
    for (int i = 0; i < d->numExtents; i++) {
      const char *line = d->extentDescriptor[i].extentLine;
      // A missing line is kept as NULL, so that position i here stays position i in the
      // descriptor.
      lines_.emplace_back(line != NULL ? Util_SafeStrdup(line) : NULL);
    }
    for (LinkExtent *e = link_->linkExtentList; e != NULL; e = e->next) {
      ExtentInfo *info = NULL;
      DiskLibError err = DISKLIB_SLOT(ExtentInterface, e->hdr, GetInfo)(e->hdr, &info);
      // Stored before the error is returned, so the destructor owns whatever was obtained.
      extents_.push_back(DiskLib_IsSuccess(err) ? info : NULL);
      if (!DiskLib_IsSuccess(err)) {
        return err;
      }
    }
    return Success();
  }

  // Hands the saved strings over to the descriptor, after freeing those that replaced them. A
  // second call would find them gone and set NULL.
  void Restore() {
    DescriptorInfo *d = link_->descriptor;
    d->createType = createType_;
    d->CID = CID_;
    d->parentCID = parentCID_;
    d->keyID = keyID_;
    free(d->parentFileNameHint);
    d->parentFileNameHint = hint_.release();
    for (int i = 0; i < d->numExtents && (size_t)i < lines_.size(); i++) {
      free(d->extentDescriptor[i].extentLine);
      d->extentDescriptor[i].extentLine = lines_[i].release();
    }
    size_t i = 0;
    // Results are ignored, as the caller is already returning the first error. The extent records
    // stay owned by this object and are freed with it.
    for (LinkExtent *e = link_->linkExtentList; e != NULL && i < extents_.size();
         e = e->next, i++) {
      (void)DISKLIB_SLOT(ExtentInterface, e->hdr, SetInfo)(e->hdr, extents_[i]);
    }
  }

 private:
  Link *link_;
  DiskLibCreateType createType_ = CREATETYPE_FIRST;
  DiskContentID CID_ = 0;
  DiskContentID parentCID_ = 0;
  DiskKeyID keyID_ = 0;
  CString hint_;
  std::vector<CString> lines_;
  std::vector<ExtentInfo *> extents_;
};

}  // namespace

// Works in a fixed order: refusals first, then the snapshot, the extents with their lines, the
// descriptor's fields and finally the write. Nothing has changed when a refusal or a failed
// snapshot returns.
DiskLibError DiskLinkSetInfo(DiskLibObject *obj, const DiskLinkInfo *info) {
  Link *link = LinkOf(obj);
  DescriptorInfo *desc = link->descriptor;
  // A hint the text cannot hold is refused before anything changes: kept,
  // it would fail every later write of the descriptor.
  if (info->parentFileNameHint != NULL && !DescriptorValueIsSafe(info->parentFileNameHint)) {
    Log("DISKLIB-LINK  : Refused a parent file name holding a line end.\n");
    return Fail(DISKLIBERR_INVAL);
  }
  // The key id names the data key the link's sectors are encrypted with,
  // given with its keys at creation and kept by a rekey. Changed alone it
  // would name a key a plain disk does not hold (the disk would no longer
  // open), or read an encrypted disk's data under another key or as plain.
  if (info->keyID != desc->keyID) {
    Log("DISKLIB-LINK  : Refused to change the data key id of \"%s\" from %08x to %08x.\n",
        desc->fileName, desc->keyID, info->keyID);
    return Fail(desc->dataKeySafe == NULL ? DISKLIBERR_NOTENCRYPTED : DISKLIBERR_INVAL);
  }
  // What a failed write takes back: a record that cannot be stored would
  // fail every later write of the descriptor.
  SavedLinkRecord saved(link);
  Bool wasChanged = desc->hasChanged;
  DiskLibError err = saved.Take();
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  int i = 0;
  // Pairs extents with records by position and stops at the shorter of the two lists.
  for (LinkExtent *e = link->linkExtentList; e != NULL && i < info->numExtents; e = e->next, i++) {
    // A shallow copy, so that the disk's content id can be put in without touching the caller's
    // record; the strings still belong to the caller.
    ExtentInfo ext = *info->extentInfo[i];
    ext.CID = info->CID;
    err = DISKLIB_SLOT(ExtentInterface, e->hdr, SetInfo)(e->hdr, &ext);
    if (!DiskLib_IsSuccess(err)) {
      saved.Restore();
      return err;
    }
    if (i < desc->numExtents) {
      // Fetched after SetInfo, because the line has to describe the extent as it is now. The
      // descriptor takes ownership of it.
      char *line = DISKLIB_SLOT(ExtentInterface, e->hdr, GetExtentLine)(e->hdr);
      free(desc->extentDescriptor[i].extentLine);
      desc->extentDescriptor[i].extentLine = line;
    }
  }
  // Compares pointers, not text. If the caller passes the descriptor's own string, freeing it
  // first would leave nothing to copy.
  if (info->parentFileNameHint != desc->parentFileNameHint) {
    free(desc->parentFileNameHint);
    desc->parentFileNameHint = Util_SafeStrdup(info->parentFileNameHint);
  }
  desc->createType = info->createType;
  desc->CID = info->CID;
  desc->parentCID = info->parentCID;
  // Already equal at this point, since a different id was refused above.
  desc->keyID = info->keyID;
  desc->hasChanged = TRUE;
  err = WriteDescriptor(link);
  if (!DiskLib_IsSuccess(err)) {
    saved.Restore();
    AfterTakeBack(desc, wasChanged, err);
  }
  return err;
}

// Success says only that the lookup ran; whether there is an entry has to be read from `value`.
DiskLibError DiskLinkDDBGet(DiskLibObject *obj, const char *id, char **value) {
  *value = DDBGet(LinkOf(obj)->descriptor->ddb, id);
  return Success();
}

// Stores the whole descriptor for each entry set, so a success means the value has been written
// and not just kept in memory.
DiskLibError DiskLinkDDBSet(DiskLibObject *obj, const char *id, const char *value) {
  Link *link = LinkOf(obj);
  if (link->openFlags & DISKLIB_OPEN_READ_ONLY) {
    return Fail(DISKLIBERR_RDONLY);
  }
  DescriptorInfo *desc = link->descriptor;
  // A value the text cannot hold is refused before it is kept; one whose
  // write fails (it does not fit the embedded area, the file cannot be
  // written) is taken back, so that it does not fail every later write.
  CString old(DDBGet(desc->ddb, id != NULL ? id : ""));
  Bool wasChanged = desc->hasChanged;
  DiskLibError err = DescriptorDBSet(desc, id, value);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  err = WriteDescriptor(link);
  if (!DiskLib_IsSuccess(err)) {
    if (old) {
      // The old value goes in as an argument, not as the format, so that percent signs in it stay
      // as they are.
      DDBSet(desc->ddb, id, "%s", old.get());
    } else {
      // There was no entry before, so taking the change back means removing it, not storing an
      // empty one.
      DDBUnset(desc->ddb, id);
    }
    AfterTakeBack(desc, wasChanged, err);
  }
  return err;
}

char **DiskLinkDDBEnumerate(DiskLibObject *obj) {
  return DDBEnumerate(LinkOf(obj)->descriptor->ddb);
}

// Block-list links keep their database on the block-list server, as
// server properties named "ddb." and the entry's id; it cannot be changed.
static DiskLibError LinkBlklstDDBGet(DiskLibObject *obj, const char *id, char **value) {
  // The id "uuid" is looked up as the property "ddb.uuid".
  std::string name = std::string(kBlklstDDBPrefix) + id;
  *value = BlkList_GetProperty(LinkOf(obj)->blklstHandle, name.c_str());
  return Success();
}

static DiskLibError LinkBlklstDDBSet(DiskLibObject *obj, const char *id, const char *value) {
  (void)obj;
  (void)id;
  (void)value;
  return Fail(DISKLIBERR_RDONLY);
}

// Filters the server's list in place and strips the prefix: "ddb.a", "size", "ddb.b" becomes "a",
// "b" and the closing NULL. Names that are not database entries are freed, and the caller gets the
// same array back.
static char **LinkBlklstDDBEnumerate(DiskLibObject *obj) {
  char **names = BlkList_EnumProperties(LinkOf(obj)->blklstHandle);
  if (names == NULL) {
    return NULL;
  }
  const size_t prefixLength = strlen(kBlklstDDBPrefix);
  size_t kept = 0;
  for (size_t i = 0; names[i] != NULL; i++) {
    if (strncmp(names[i], kBlklstDDBPrefix, prefixLength) == 0) {
      // Source and target overlap, hence memmove; the extra byte moves the terminator. For "ddb.a"
      // that is two bytes.
      memmove(names[i], names[i] + prefixLength, strlen(names[i]) - prefixLength + 1);
      // `kept` never runs ahead of `i`, so no name is overwritten before it has been looked at.
      names[kept++] = names[i];
    } else {
      free(names[i]);
    }
  }
  names[kept] = NULL;
  // A server with other properties but no database entries gives the same NULL as one with no
  // properties.
  if (kept == 0) {
    free(names);
    return NULL;
  }
  return names;
}

// Seals the existing data key for a new user ring; the sectors stay encrypted as they are. The
// link must be writable, hold a key safe and have been opened with its key.
DiskLibError DiskLinkRekey(DiskLibObject *obj, DiskLibObject *chain, DiskLibDataKeys *dataKeys,
                           KeySafeUserRing *newUserRing) {
  (void)chain;
  Link *link = LinkOf(obj);
  if (link->openFlags & DISKLIB_OPEN_READ_ONLY) {
    return Fail(DISKLIBERR_RDONLY);
  }
  if (link->descriptor->dataKeySafe == NULL) {
    return Fail(DISKLIBERR_NOTENCRYPTED);
  }
  // The disk is encrypted, but this open did not obtain its cipher, so there is no key to seal
  // again.
  if (link->cipherCtx == NULL) {
    return Fail(DISKLIBERR_NEEDKEY);
  }
  DiskLibDataKeysAdd(dataKeys, link->descriptor->keyID, link->cipherCtx);
  KeySafe *newSafe = NULL;
  DiskLibError err = DiskLibExportEncryptionKeys(newUserRing, dataKeys, &newSafe);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  // The old key safe stays until the descriptor holding the new one is
  // stored: a failed write must not leave the disk without usable keys.
  KeySafe *oldSafe = link->descriptor->dataKeySafe;
  Bool wasChanged = link->descriptor->hasChanged;
  link->descriptor->dataKeySafe = newSafe;
  link->descriptor->hasChanged = TRUE;
  err = WriteDescriptor(link);
  if (!DiskLib_IsSuccess(err)) {
    // The record gets its old safe back before the new one is destroyed, so it does not point at
    // freed memory.
    link->descriptor->dataKeySafe = oldSafe;
    AfterTakeBack(link->descriptor, wasChanged, err);
    KeySafe_Destroy(newSafe);
    return err;
  }
  KeySafe_Destroy(oldSafe);
  return Success();
}

// Changes only how the descriptor itself is stored; the data key and the sectors are untouched.
// With a user ring the descriptor is encrypted under a newly generated key sealed for that ring,
// without one it becomes plain text.
DiskLibError DiskLinkReencryptDescriptor(DiskLibObject *obj, KeySafeUserRing *userRing) {
  Link *link = LinkOf(obj);
  DescriptorInfo *desc = link->descriptor;
  if (desc->type != DESCRIPTOR_NORMAL && desc->type != DESCRIPTOR_ENCRYPTED) {
    Log("DISKLIB-LINK  :DiskLinkReencryptDescriptor: can only reencrypt normal and encrypted "
        "descriptors\n");
    return Fail(DISKLIBERR_NOTNORMAL);
  }
  KeySafe *newSafe = NULL;
  if (userRing != NULL) {
    const CryptoCipher *cipher = NULL;
    const char *cipherName = diskLibMiscOptions.defaultCipherName;
    if (CryptoCipher_FromString(cipherName != NULL ? cipherName : "", &cipher) !=
        CRYPTO_ERROR_SUCCESS) {
      Log("DISKLIB-LINK  :DiskLinkReencryptDescriptor: CryptoCipher_FromString failed\n");
      return Fail(DISKLIBERR_CRYPTO);
    }
    CryptoKey *key = NULL;
    CryptoError cerr = CryptoKey_Generate(cipher, &key);
    if (cerr != CRYPTO_ERROR_SUCCESS) {
      Log("DISKLIB-LINK  :DiskLinkReencryptDescriptor: CryptoCipher_Generate failed\n");
      return DiskLib_MakeError(DISKLIBERR_CRYPTO, cerr);
    }
    KeySafeError kse = KeySafe_Seal(userRing, &key, NULL, NULL, &newSafe);
    // The local key is needed only for sealing, so it is freed before the result is even looked
    // at.
    CryptoKey_Free(key);
    if (kse != KEYSAFE_ERROR_SUCCESS) {
      Log("DISKLIB-LINK  :DiskLinkReencryptDescriptor: KeySafe_Seal failed\n");
      return DiskLib_MakeError(DISKLIBERR_KEYSAFE, kse);
    }
  }
  // The old form stays in the record until the new one is stored: a failed
  // write leaves the file, and the record, as they were.
  KeySafe *oldSafe = desc->encDescKeySafe;
  DescriptorType oldType = desc->type;
  Bool wasChanged = desc->hasChanged;
  // Safe and type have to change together: an encrypted type goes with a safe, the normal type
  // with none.
  desc->encDescKeySafe = newSafe;
  desc->type = newSafe != NULL ? DESCRIPTOR_ENCRYPTED : DESCRIPTOR_NORMAL;
  desc->hasChanged = TRUE;
  DiskLibError err = WriteDescriptor(link);
  if (!DiskLib_IsSuccess(err)) {
    desc->encDescKeySafe = oldSafe;
    desc->type = oldType;
    AfterTakeBack(desc, wasChanged, err);
    KeySafe_Destroy(newSafe);
    return err;
  }
  KeySafe_Destroy(oldSafe);
  return Success();
}

// The path is built from the disk's name, "disk" giving "disk-gen". On success the caller owns it
// if it asked for it; otherwise it is freed here.
DiskLibError DiskLinkCreateGenFile(const char *name, char **genPath) {
  char *path = DiskLibGenerateName(name, 0xFFFFFFFF, "gen");
  DiskLibError err = GenFileCreate(path);
  if (!DiskLib_IsSuccess(err) || genPath == NULL) {
    free(path);
  } else {
    *genPath = path;
  }
  return err;
}

// Works on the descriptor and extents directly, without building a Link. A disk that already names
// a generation file is just opened and closed again, so repeating the call is harmless.
DiskLibError DiskLinkEnsureGenAware(const char *fileName, uint32 openFlags,
                                    KeySafeUserRing *userRing) {
  DescriptorInfo *desc = NULL;
  DiskLibObject *extentObjs = NULL;
  CryptoSectorCipherCtx *cipherCtx = NULL;
  DiskLibDataKeys *keys = DiskLibDataKeysCreate();
  DiskLibError err = diskLinkDescriptorOps->Open(fileName, &desc, openFlags, userRing, keys,
                                                 &extentObjs, &cipherCtx);
  LinkExtent *extents = LinkExtentListOf(extentObjs);
  DiskLibDataKeysDestroy(keys);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  // There is no Link to hold the sum, so the capacity is added up here as DiskLinkOpen does it.
  uint64 capacity = 0;
  for (LinkExtent *e = extents; e != NULL; e = e->next) {
    capacity += e->length;
  }
  // Tested before the file is made, so that a refused disk has no generation file left beside it.
  if (desc->genFilePath == NULL && !GenFileCapacityFits(capacity)) {
    err = RefuseGenCapacity(fileName, capacity);
  } else if (desc->genFilePath == NULL) {
    char *path = NULL;
    err = DiskLinkCreateGenFile(fileName, &path);
    if (DiskLib_IsSuccess(err)) {
      // Stored by its name alone: it lies beside the descriptor.
      char *base = NULL;
      // For /d/disk-gen only "disk-gen" is kept. DiskLinkOpen resolves it from the descriptor's
      // directory, so disk and generation file can be moved together.
      File_GetPathName(path, NULL, &base);
      free(path);
      desc->genFilePath = base;
      desc->hasChanged = TRUE;
      err = diskLinkDescriptorOps->Write(desc, extentObjs);
    }
  }
  DiskLibError closeErr = extents != NULL ? DiskLinkCloseExtents(extents) : Success();
  diskLinkDescriptorOps->Free(desc);
  CryptoSector_CipherCtxRelease(cipherCtx);
  // The error of the change itself comes first; a close error is reported only when the rest
  // succeeded.
  return DiskLib_IsSuccess(err) ? closeErr : err;
}

// `read` chooses the direction: TRUE fills in the numbers of the listed chunks, FALSE stores the
// ones given.
DiskLibError DiskLinkGenerationRW(DiskLibObject *obj, Bool read, DiskLibGenChunks *chunks) {
  Link *link = LinkOf(obj);
  if (link->genFileShadow == NULL) {
    return Fail(DISKLIBERR_GENFILE);
  }
  return GenFileGenerationRW(link->genFileShadow, read, chunks);
}

void DiskLinkPrintInMemoryGenFile(DiskLibObject *obj) {
  if (LinkOf(obj)->genFileShadow != NULL) {
    GenFilePrintInMemoryGenFile(LinkOf(obj)->genFileShadow);
  }
}

DiskLibError DiskLinkPrintOnDiskGenFile(DiskLibObject *obj) {
  if (LinkOf(obj)->genFileShadow == NULL) {
    return Fail(DISKLIBERR_GENFILE);
  }
  return GenFilePrintOnDiskGenFile(LinkOf(obj)->genFileShadow);
}

// A child chunk is stale when the parent's number is larger: parent 3 against child 2 is stale, 2
// against 2 is not. With `now` FALSE stale chunks are only reported, as DISKLIBERR_INVCHILDGEN;
// with TRUE they are dropped from the child and its numbers are updated. Both links need a
// generation file.
DiskLibError DiskLinkCheckOrInvalidateGenCache(DiskLibObject *parentObj, DiskLibObject *childObj,
                                               ProgressRecord *progress, Bool now) {
  Link *parent = LinkOf(parentObj);
  Link *child = LinkOf(childObj);
  // Goes in as the caller's choice and, for a mere check, comes back saying whether anything was
  // stale.
  Bool flag = now;
  uint64 chunkSize = 0;
  DiskLibGenChunks *chunks = NULL;
  DiskLibError err = GenFileGetModifiedChunks(child->genFileShadow, parent->genFileShadow, &flag,
                                              &chunkSize, &chunks);
  if (!DiskLib_IsSuccess(err)) {
    delete chunks;
    return err;
  }
  std::unique_ptr<DiskLibGenChunks> owned(chunks);
  if (!now) {
    return flag ? Fail(DISKLIBERR_INVCHILDGEN) : Success();
  }
  if (!owned) {
    return Success();
  }
  // A generation file that does not state its chunk size uses the chunks of
  // the write path.
  if (chunkSize == 0) {
    chunkSize = 128;
  }
  // Rounded up so that a partial last chunk has a bit: 4096 sectors in chunks of 128 give 32 bits,
  // 4097 would give 33.
  uint64 numBits = (child->capacity + chunkSize - 1) / chunkSize;
  // Generation links are never larger than a generation file covers, so
  // the vector's size fits.
  BitVector *bits = BitVector_Alloc(static_cast<int>(numBits));
  VERIFY(bits != NULL);
  for (const ChunkInfo &c : owned->chunks) {
    // The list may reach past the end of the disk when a whole table is stale. With 76800 sectors
    // the second table covers chunks 512 to 1023, but only those up to 599 have a bit.
    if (c.chunkNum < numBits) {
      BitVector_Set(bits, c.chunkNum);
    }
  }
  err = DISKLIB_SLOT(LinkInterface, childObj, InvalidateSectorChunks)(childObj, chunkSize, progress,
                                                                      bits);
  // Numbers are stored only after the sectors are gone. If invalidating fails, the old numbers
  // remain and the next check still finds the chunks stale; the other order could make stale data
  // look current.
  if (DiskLib_IsSuccess(err)) {
    err = DISKLIB_SLOT(LinkInterface, childObj, GenerationRW)(childObj, FALSE, owned.get());
  }
  BitVector_Free(bits);
  return err;
}

const LinkInterface linkInterface = {
    .name = "link",
    .Open = DiskLinkOpen,
    .Close = DiskLinkClose,
    .ProcessRWv = DiskLinkProcessRWv,
    .RWv = DiskLinkRWv,
    .DoRWv = DiskLinkDoRWv,
    .IsCreateParamValid = DiskLinkIsCreateParamValid,
    .CreateSpaceRequired = DiskLinkCreateSpaceRequired,
    .Create = DiskLinkCreate,
    .Grow = DiskLinkGrow,
    .Print = DiskLinkPrint,
    .IsAttachPossible = DiskLinkIsAttachPossible,
    .GetInfo = DiskLinkGetInfo,
    .SetInfo = DiskLinkSetInfo,
    .FreeInfo = DiskLinkFreeInfo,
    .DBGet = DiskLinkDDBGet,
    .DBSet = DiskLinkDDBSet,
    .GetFragmentation = DiskLinkGetFragmentation,
    .Defragment = DiskLinkDefragment,
    .Shrink = DiskLinkShrink,
    .Rekey = DiskLinkRekey,
    .ReencryptDescriptor = DiskLinkReencryptDescriptor,
    .GetWorkNeeded = DiskLinkGetWorkNeeded,
    .DBEnum = DiskLinkDDBEnumerate,
    .Check = DiskLinkCheck,
    .Repair = DiskLinkRepair,
    .CheckResultsFree = DiskLibCheckResultsFree,
    .Wait = DiskLinkWait,
    .SetPerformanceHint = DiskLinkSetPerformanceHint,
    .Periodic = DiskLinkPeriodic,
    .InvalidateSectorChunks = DiskLinkInvalidateSectorChunks,
    .GetAllocatedSectorChunks = DiskLinkGetAllocatedSectorChunks,
    .CheckOrInvalidateGenCache = DiskLinkCheckOrInvalidateGenCache,
    .GenerationRW = DiskLinkGenerationRW,
    .PrintInMemoryGenFile = DiskLinkPrintInMemoryGenFile,
    .PrintOnDiskGenFile = DiskLinkPrintOnDiskGenFile,
    .EnsureGenAware = DiskLinkEnsureGenAware,
};

// Block-list links keep their database on the server and have no
// generation files.
const LinkInterface blklstLinkInterface = [] {
  // Starts as a copy, so a slot added to the table above also applies to block-list links unless
  // it is replaced here. The table above must stay defined first, as its contents are copied
  // during initialization.
  LinkInterface t = linkInterface;
  t.DBGet = LinkBlklstDDBGet;
  t.DBSet = LinkBlklstDDBSet;
  t.DBEnum = LinkBlklstDDBEnumerate;
  // An empty slot says the operation does not exist for this kind of link, so code that may meet a
  // block-list link has to allow for it.
  t.InvalidateSectorChunks = nullptr;
  t.GetAllocatedSectorChunks = nullptr;
  t.CheckOrInvalidateGenCache = nullptr;
  t.GenerationRW = nullptr;
  t.PrintInMemoryGenFile = nullptr;
  t.PrintOnDiskGenFile = nullptr;
  t.EnsureGenAware = nullptr;
  return t;
}();
