// Descriptors made from what an extent reports about itself: VHD images,
// network block device, block-list and clustered-file-system legacy disks
// carry no descriptor text. The one extent is opened, asked for its legacy
// facts, and the record is filled from them. Only the clustered kinds store
// values back (into their extent's header, as legacy sparse sets do).

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>

#include "blklstExtent.h"
#include "descriptor.h"
#include "createTypes.h"
#include "diskLibResult.h"
#include "legacyInfo.h"
#include "linkInt.h"
#include "log.h"
#include "nbdExtent.h"
#include "str.h"
#include "util.h"
#include "vpcFlat.h"
#include "vpcSparse.h"

namespace {

// How one kind is synthesised.
struct SynthesisedKind {
  // Given to Open with the fixed PERM_RW and asked for its facts through the same table, so a row
  // describes one extent kind from detection to record.
  const ExtentInterface *iface;
  DiskLibExtentType type;
  DiskLibPermission perm;  // of the extent in the link
  Bool lockFirst;          // takes the descriptor lock and opens without DISKLIB_OPEN_LOCK
  Bool quotedLine;         // the line given to Open is " \"<name>\" ", else the name itself
  Bool keepLine;           // the entry keeps that line
  Bool cidIsGeneration;    // CID from the facts, else 0
  Bool smallerSize;        // the smaller of total and member size, else the total
  DescriptorFactsOrder order;
  const char *notFirst;    // logged when the member is not the first; NULL: not checked
  const char *openFailed;  // logged when it cannot be opened
  const char *infoFailed;  // logged when it gives no facts
};

// The image is still opened with PERM_RW; PERM_RDONLY is what the link node and the entry say once
// it is open. The CID is 0, since cidIsGeneration is off.
const SynthesisedKind kVpcSparse = {
    &vpcSparseExtentInterface,
    TYPE_VPCSPARSE,
    PERM_RDONLY,
    TRUE,
    TRUE,
    TRUE,
    FALSE,
    TRUE,
    DESCRIPTOR_FACTS_HW_FIRST,
    "This is not the first VPC sparse member.",
    "Failed to open first VPC sparse member.",
    "Failed to get info on first VPC Sparse member.",
};

const SynthesisedKind kVpcFlat = {
    &vpcFlatExtentInterface,
    TYPE_VPCFLAT,
    PERM_RDONLY,
    TRUE,
    TRUE,
    TRUE,
    FALSE,
    TRUE,
    DESCRIPTOR_FACTS_HW_FIRST,
    "This is not the first VPC flat member.",
    "Failed to open first VPC flat member.",
    "Failed to get info on first VPC flat member.",
};

// No descriptor lock is taken, so DISKLIB_OPEN_LOCK, if set, goes on to the extent's own Open. The
// name goes there without quotes, and the entry keeps no line.
const SynthesisedKind kNbd = {
    &nbdExtentInterface,
    TYPE_NBD,
    PERM_RW,
    FALSE,
    FALSE,
    FALSE,
    FALSE,
    FALSE,
    DESCRIPTOR_FACTS_HW_FIRST,
    NULL,
    "Failed to open NBD extent.",
    "Failed to get info on NBD extent.",
};

// Of the kinds here that go through OpenSynthesised, this is the one whose CID comes from the
// extent's generation; the others get 0.
const SynthesisedKind kBlklst = {
    &blklstExtentInterface,
    TYPE_BLKLST,
    PERM_RW,
    FALSE,
    FALSE,
    FALSE,
    TRUE,
    FALSE,
    DESCRIPTOR_FACTS_TOOLS_FIRST,
    NULL,
    "Failed to open BLKLST extent.",
    "Failed to get info on block list extent.",
};

void LogFailure(const std::string &shownName, const char *what) {
  Log("DISKLIB-DSCPTR: : \"%s\" : %s\n", shownName.c_str(), what);
}

// Opens the extent, reads its facts, then fills the link node and the record. The record's extent
// list and database are changed only once open, facts and member check have all succeeded. On
// success the caller owns the object in *newExtentObjList; on failure that pointer is not touched
// and an object already opened is closed here.
DiskLibError OpenSynthesised(DescriptorInfo *d, uint32 diskOpenFlags, const SynthesisedKind &k,
                             DiskLibObject **newExtentObjList) {
  uint32 flags = diskOpenFlags;
  if (k.lockFirst) {
    DiskLibError err = DescriptorLock(d, diskOpenFlags);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
    // The descriptor and its one extent are the same file here, and DescriptorLock has just
    // handled the lock for it. Only this copy of the flags loses the bit; the caller's value stays
    // as it was.
    flags &= ~DISKLIB_OPEN_LOCK;
  }
  // A block-list name may hold a password, which is never logged.
  std::string shown = BlklstExtentNameForLog(d->fileName);
  std::string line = k.quotedLine ? Str_Format(" \"%s\" ", d->fileName) : d->fileName;
  DiskLibObject *obj = NULL;
  // sizeof(LinkExtent) asks for room in the object for the link node, which LinkExtentOf(obj)
  // finds further down. It must stay the size of that type, or the node's fields would lie outside
  // the room reserved.
  DiskLibError err = DISKLIB_TABLE_SLOT(k.iface, Open)(flags, PERM_RW, line.c_str(), "",
                                                       sizeof(LinkExtent), 0, 0, NULL, &obj);
  if (!DiskLib_IsSuccess(err)) {
    LogFailure(shown, k.openFailed);
    return err;
  }
  // Zeroed so that isChild is false if the call below fails before filling anything; the cleanup
  // at the end tests it on both paths.
  LegacyInfo info = {};
  err = DISKLIB_TABLE_SLOT(k.iface, GetLegacyInfo)(obj, &info);
  if (!DiskLib_IsSuccess(err)) {
    // Members count from 0, so a diskNum of 1 is the second one and is refused. Kinds without a
    // message skip the check.
    LogFailure(shown, k.infoFailed);
  } else if (k.notFirst != NULL && info.diskNum != 0) {
    LogFailure(shown, k.notFirst);
    err = Fail(DISKLIBERR_INVALIDDISK);
  }
  if (DiskLib_IsSuccess(err)) {
    // With smallerSize, a total of 4096 sectors over members of 2048 gives 2048, because just this
    // one member is opened. Without it the total is taken as reported.
    SectorType size =
        k.smallerSize ? std::min(info.totalCapacity, info.singleDiskSize) : info.totalCapacity;
    // The node and the entry appended below must carry the same permission and size. The list ends
    // at this node, as these disks have a single extent.
    LinkExtent *node = LinkExtentOf(obj);
    node->perm = k.perm;
    node->length = size;
    node->next = NULL;
    DescriptorAppendExtent(d, k.type, k.perm, size, k.keepLine ? line.c_str() : NULL);
    d->createType = CREATETYPE_CUSTOM;
    d->CID = k.cidIsGeneration ? info.generation : 0;
    DescriptorTakeLegacyFacts(d, info, k.order);
  }
  // The hint belongs to this function whether or not the steps above worked.
  // DescriptorTakeLegacyFacts stores its own copy, so freeing this one leaves the record intact.
  if (info.isChild) {
    free(info.u.child.parentFileNameHint);
  }
  if (!DiskLib_IsSuccess(err)) {
    (void)DISKLIB_SLOT(ExtentInterface, obj, Close)(obj);
    return err;
  }
  *newExtentObjList = obj;
  return Success();
}

}  // namespace

// Grows the array by one slot per call, so pointers into extentDescriptor taken earlier must not
// be used afterwards. The entry gets its own copy of extentLine; the caller keeps ownership of the
// string it passed.
void DescriptorAppendExtent(DescriptorInfo *d, DiskLibExtentType type, DiskLibPermission perm,
                            SectorType size, const char *extentLine) {
  d->extentDescriptor = static_cast<ExtentDescriptor *>(
      Util_SafeRealloc(d->extentDescriptor, (d->numExtents + 1) * sizeof(ExtentDescriptor)));
  d->extentDescriptor[d->numExtents++] = {type, perm, size, Util_SafeStrdup(extentLine)};
}

// Sets the parent fields and the database entries. The order picks the sequence: clustered sets
// geometry, hardware version, tools version, then a fixed adapter; hardware first sets the two
// versions, adapter, geometry; tools first is the same with the versions swapped. The info stays
// the caller's, including its parent hint.
void DescriptorTakeLegacyFacts(DescriptorInfo *d, const LegacyInfo &info,
                               DescriptorFactsOrder order) {
  if (info.isChild) {
    d->parentCID = info.u.child.parentGeneration;
    free(d->parentFileNameHint);
    d->parentFileNameHint = Util_SafeStrdup(info.u.child.parentFileNameHint);
  } else {
    d->parentCID = DISKLIB_NO_PARENT_CID;
  }
  // u.root is read only for a disk that is no child, just as u.child is read only for one that is.
  // A child therefore gets no geometry entries.
  auto geometry = [&]() {
    if (!info.isChild) {
      DDBSet(d->ddb, "geometry.cylinders", "%u", info.u.root.cylinders);
      DDBSet(d->ddb, "geometry.heads", "%u", info.u.root.heads);
      DDBSet(d->ddb, "geometry.sectors", "%u", info.u.root.sectors);
    }
  };
  // A version of 0 counts as not reported and sets no entry, rather than one with the value 0.
  auto versions = [&](const char *id, uint32 value) {
    if (value != 0) {
      DDBSet(d->ddb, id, "%d", (int)value);
    }
  };
  if (order == DESCRIPTOR_FACTS_CLUSTERED) {
    geometry();
  }
  if (order == DESCRIPTOR_FACTS_TOOLS_FIRST) {
    versions("toolsVersion", info.toolsVersion);
    versions("virtualHWVersion", info.virtualHWVersion);
  } else {
    versions("virtualHWVersion", info.virtualHWVersion);
    versions("toolsVersion", info.toolsVersion);
  }
  // Geometry was set at the start for this order, so returning here keeps it from being set twice.
  // The adapter type in the facts is not used.
  if (order == DESCRIPTOR_FACTS_CLUSTERED) {
    DDBSet(d->ddb, "adapterType", "%s", "legacyKYO");
    return;
  }
  char *adapter = DiskLibAdapterType2Str(info.adapterType);
  DDBSet(d->ddb, "adapterType", "%s", adapter);
  free(adapter);
  geometry();
}

// Picks the extent kind and create type by the descriptor's type, then fills the record as
// OpenSynthesised does, with some differences: no descriptor lock is taken, the flags go to Open
// unchanged, the permission stays PERM_RW, and the size is the whole total capacity. Ownership of
// the object follows the same rule.
DiskLibError DescriptorOpenLegacyZorb(DescriptorInfo *descFile, uint32 diskOpenFlags,
                                      DiskLibObject **newExtentObjList) {
  static const struct {
    DescriptorType kind;
    DiskLibExtentType type;
    DiskLibCreateType createType;
  } kKinds[] = {
      {DESCRIPTOR_LEGACYZORB, TYPE_LEGACYZORB, CREATETYPE_LEGACYZORB},
      {DESCRIPTOR_LEGACYZORB_SPARSE, TYPE_LEGACYZORB_SPARSE, CREATETYPE_LEGACYZORB_SPARSE},
      {DESCRIPTOR_LEGACYZORB_RDM, TYPE_LEGACYZORB_RDM, CREATETYPE_LEGACYZORB_RDM},
  };
  const auto *kind = std::find_if(std::begin(kKinds), std::end(kKinds),
                                  [&](const auto &k) { return k.kind == descFile->type; });
  // The caller must pass a descriptor of one of the three kinds in the table; for another type,
  // kind would be the end iterator and must not be dereferenced.
  VERIFY(kind != std::end(kKinds));
  const char *name = descFile->fileName;
  std::string line = Str_Format("\"%s\"", name);
  DiskLibObject *obj = NULL;
  DiskLibError err = DISKLIB_TABLE_SLOT(DiskLinkExtentInterface(kind->type), Open)(
      diskOpenFlags, PERM_RW, line.c_str(), "", sizeof(LinkExtent), 0, 0, NULL, &obj);
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-DSCPTR:OpenLegacyZORB: \"%s\" : Failed to open zorb disk.\n", name);
    return err;
  }
  LegacyInfo info = {};
  err = DISKLIB_SLOT(ExtentInterface, obj, GetLegacyInfo)(obj, &info);
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-DSCPTR:OpenLegacyZORB : \"%s\" : Failed to finish opening zorb disk.\n", name);
    // The facts may be partly filled when the call fails, so a hint already stored has to be freed
    // here. The zeroed info makes the test valid if nothing was stored.
    if (info.isChild) {
      free(info.u.child.parentFileNameHint);
    }
    (void)DISKLIB_SLOT(ExtentInterface, obj, Close)(obj);
    return err;
  }
  LinkExtent *node = LinkExtentOf(obj);
  node->perm = PERM_RW;
  node->length = info.totalCapacity;
  node->next = NULL;
  // The entry keeps the bare name, while Open was given the same name between quotes.
  DescriptorAppendExtent(descFile, kind->type, PERM_RW, info.totalCapacity, name);
  descFile->createType = kind->createType;
  descFile->CID = info.generation;
  DescriptorTakeLegacyFacts(descFile, info, DESCRIPTOR_FACTS_CLUSTERED);
  // The record holds its own copy of the hint by now, so this one is logged and then freed. The
  // generation is logged as a signed number.
  if (info.isChild) {
    Log("DISKLIB-DSCPTR:OpenLegacyZORB: parent = %s(%d)\n", info.u.child.parentFileNameHint,
        (int)info.u.child.parentGeneration);
    free(info.u.child.parentFileNameHint);
  }
  *newExtentObjList = obj;
  return Success();
}

DiskLibError DescriptorOpenVpcSparse(DescriptorInfo *descFile, uint32 diskOpenFlags,
                                     DiskLibObject **newExtentObjList) {
  return OpenSynthesised(descFile, diskOpenFlags, kVpcSparse, newExtentObjList);
}

DiskLibError DescriptorOpenVpcFlat(DescriptorInfo *descFile, uint32 diskOpenFlags,
                                   DiskLibObject **newExtentObjList) {
  return OpenSynthesised(descFile, diskOpenFlags, kVpcFlat, newExtentObjList);
}

DiskLibError DescriptorOpenNbd(DescriptorInfo *descFile, uint32 diskOpenFlags,
                               DiskLibObject **newExtentObjList) {
  return OpenSynthesised(descFile, diskOpenFlags, kNbd, newExtentObjList);
}

DiskLibError DescriptorOpenBlklst(DescriptorInfo *descFile, uint32 diskOpenFlags,
                                  DiskLibObject **newExtentObjList) {
  return OpenSynthesised(descFile, diskOpenFlags, kBlklst, newExtentObjList);
}
