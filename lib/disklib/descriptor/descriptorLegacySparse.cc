// Legacy sparse disks: sets of legacy sparse files that carry no
// descriptor text. Their descriptor is made from the first member's header
// and stored back into the members' headers.

#include <algorithm>
#include <cstdlib>
#include <string>

#include "descriptor.h"
#include "createTypes.h"
#include "diskLibResult.h"
#include "legacyInfo.h"
#include "linkInt.h"
#include "log.h"
#include "sparseExtent.h"
#include "str.h"
#include "util.h"

namespace {

// Opens one member from its quoted name; `start` is the disk sector where the member begins.
// Asking for sizeof(LinkExtent) lets the caller chain the object through LinkExtentOf.
DiskLibError OpenMember(const std::string &line, uint32 flags, uint64 start,
                        DiskLibObject **extent) {
  return sparseExtentInterface.Open(flags, PERM_RW, line.c_str(), "", sizeof(LinkExtent), start, 0,
                                    NULL, extent);
}

}  // namespace

// The first member's header tells how many members there are and how the capacity is divided; the
// others are opened by names derived from the first, chained in disk order and added to descFile
// as extents. On failure the opened members are closed and *newExtentObjList is left as it was.
DiskLibError DescriptorOpenLegacyCOW(DescriptorInfo *descFile, uint32 diskOpenFlags,
                                     DiskLibObject **newExtentObjList) {
  DiskLibError err = DescriptorLock(descFile, diskOpenFlags);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  uint32 flags = diskOpenFlags & ~DISKLIB_OPEN_LOCK;
  std::string line = Str_Format(" \"%s\" ", descFile->fileName);
  DiskLibObject *firstObj = NULL;
  LegacyInfo info = {};
  err = OpenMember(line, flags, 0, &firstObj);
  if (DiskLib_IsSuccess(err)) {
    err = SparseExtentGetLegacyInfo(firstObj, &info);
    // Not yet part of a chain, so it is closed by itself; later failures close the whole chain at
    // the end.
    if (!DiskLib_IsSuccess(err)) {
      (void)DISKLIB_SLOT(ExtentInterface, firstObj, Close)(firstObj);
    }
  }
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-DSCPTR: : \"%s\" : Failed to open first BigCOWMember.\n", descFile->fileName);
    return err;
  }
  LinkExtent *first = LinkExtentOf(firstObj);
  first->next = NULL;
  // The other names are derived from this one, so it must be member 0. The error is only recorded,
  // so that the cleanup below still frees the parent hint and closes the member.
  if (info.diskNum != 0) {
    Log("DISKLIB-DSCPTR: : \"%s\" : This is not the first COWMember.\n", descFile->fileName);
    err = Fail(DISKLIBERR_INVALIDDISK);
  }
  SectorType before = 0;
  LinkExtent *last = first;
  for (uint32 i = 0; DiskLib_IsSuccess(err) && i < info.numDisks; i++) {
    // With a capacity of 5000 and 2000 per member, three members get 2000, 2000 and 1000 sectors;
    // a fourth would get 0.
    SectorType size = std::min(info.totalCapacity > before ? info.totalCapacity - before : 0,
                               info.singleDiskSize);
    if (i > 0) {
      char *name = DiskLibLegacyExtentName(descFile->fileName, i);
      line = Str_Format(" \"%s\" ", name);
      free(name);
      DiskLibObject *obj = NULL;
      err = OpenMember(line, flags, before, &obj);
      if (!DiskLib_IsSuccess(err)) {
        break;
      }
      // Linked before its length is checked, so that a failed check still gets it closed with the
      // rest.
      last->next = LinkExtentOf(obj);
      last = last->next;
      last->next = NULL;
      if (!(diskOpenFlags & DISKLIB_OPEN_NO_IO)) {
        Log("DISKLIB-DSCPTR: Opened [%d]: %s (%#x)\n", (int)i, line.c_str(), diskOpenFlags);
      }
    }
    // A header may claim more than its directory maps.
    err = SparseExtentCheckLength(last->hdr, size);
    if (!DiskLib_IsSuccess(err)) {
      break;
    }
    last->perm = PERM_RW;
    last->length = size;
    DescriptorAppendExtent(descFile, TYPE_SPARSE, PERM_RW, size, line.c_str());
    before += size;
  }
  if (DiskLib_IsSuccess(err) && info.numDisks == 0) {
    err = Fail(DISKLIBERR_INVALIDDISK);
  }
  if (DiskLib_IsSuccess(err)) {
    // Members are found by name: two names of one file (a link) would be
    // two writers of it.
    err = DescriptorCheckSharedFiles(descFile, firstObj, FALSE);
  }
  if (DiskLib_IsSuccess(err)) {
    descFile->createType = CREATETYPE_LEGACYSPARSE;
    descFile->CID = info.generation;
    DescriptorTakeLegacyFacts(descFile, info, DESCRIPTOR_FACTS_HW_FIRST);
  }
  // The hint is owned here and freed on success and failure alike, but only after
  // DescriptorTakeLegacyFacts has used info.
  if (info.isChild) {
    free(info.u.child.parentFileNameHint);
  }
  if (!DiskLib_IsSuccess(err)) {
    (void)LinkExtentListClose(first);
    return err;
  }
  *newExtentObjList = firstObj;
  return Success();
}

// Builds one record from descFile and its disk database and hands it to the members in turn. The
// first failure ends the loop, with the members before it already updated.
DiskLibError DescriptorWriteLegacyEmbedded(DescriptorInfo *descFile, DiskLibObject *extentObjList) {
  const DDB *ddb = descFile->ddb;
  LegacyInfo info = {};
  info.numDisks = (uint32)descFile->numExtents;
  info.generation = descFile->CID;
  (void)DDBGetUint32(ddb, "toolsVersion", &info.toolsVersion);
  Bool complete = DDBGetUint32(ddb, "virtualHWVersion", &info.virtualHWVersion);
  // A missing adapter makes the record incomplete, as a missing version or
  // geometry does; one that names no adapter cannot be stored at all.
  char *adapter = DDBGet(ddb, "adapterType");
  complete = complete && adapter != NULL;
  // ADAPTER_IDE only stands in for a missing adapter, so that it passes the ADAPTER_LAST test and
  // reaches the incomplete exit instead of failing the write.
  info.adapterType = adapter != NULL ? DiskLibStr2AdapterType(adapter) : ADAPTER_IDE;
  free(adapter);
  if (info.adapterType == ADAPTER_LAST) {
    Log("DISKLIB-DSCPTR: \"%s\" : unknown adapter for a legacy disk.\n", descFile->fileName);
    return Fail(DISKLIBERR_INVAL);
  }
  // A child records its parent's generation and name in place of a geometry, so it is complete
  // without one.
  if (descFile->parentFileNameHint != NULL && descFile->parentFileNameHint[0] != '\0') {
    info.isChild = TRUE;
    info.u.child.parentGeneration = descFile->parentCID;
    info.u.child.parentFileNameHint = descFile->parentFileNameHint;  // borrowed
  } else {
    complete = complete && DDBGetUint32(ddb, "geometry.cylinders", &info.u.root.cylinders) &&
               DDBGetUint32(ddb, "geometry.heads", &info.u.root.heads) &&
               DDBGetUint32(ddb, "geometry.sectors", &info.u.root.sectors);
  }
  if (!complete) {
    Warning("DISKLIB-DSCPTR:Attempt to write incomplete descriptor aborted.  Bad.\n");
    return Success();
  }
  for (LinkExtent *e = LinkExtentListOf(extentObjList); e != NULL; e = e->next) {
    DiskLibError err = DISKLIB_SLOT(ExtentInterface, e->hdr, SetLegacyInfo)(e->hdr, &info);
    if (!DiskLib_IsSuccess(err)) {
      Log("DISKLIB-DSCPTR:SetLegacyInfo failed\n");
      return err;
    }
  }
  return Success();
}
