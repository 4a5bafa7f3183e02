// The legacy disk facts kept in a legacy sparse extent's header.

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "diskLibResult.h"
#include "legacyInfo.h"
#include "log.h"
#include "sparseExtent.h"
#include "sparseUtil.h"
#include "util.h"

namespace {

// The adapter a drive type names; FALSE for a name this library never
// writes (the header comes from the file, so that is a damaged disk).
Bool AdapterOfDriveType(const char *driveType, size_t size, DiskAdapterType *adapter) {
  // The field is 8 bytes from the file and may lack a NUL, so its length is bounded before the
  // comparison.
  std::string name(driveType, strnlen(driveType, size));
  if (strcasecmp(name.c_str(), "scsi") == 0) {
    *adapter = ADAPTER_BUSLOGIC;
    return TRUE;
  }
  // A blank drive type counts as IDE and not as damage.
  if (name.empty() || strcasecmp(name.c_str(), "ide") == 0) {
    *adapter = ADAPTER_IDE;
    return TRUE;
  }
  return FALSE;
}

}  // namespace

// The answer is built in a local record and copied out only at the end, so a failure leaves `info`
// as it was.
DiskLibError SparseExtentGetLegacyInfo(DiskLibObject *obj, LegacyInfo *info) {
  SparseExtent *extent = SparseExtentFromObject(obj);
  const LegacySparseHeader *h = extent->legacyHeader;
  if (h == NULL) {
    return Fail(DISKLIBERR_INVAL);
  }
  LegacyInfo result = {};
  if (!AdapterOfDriveType(h->driveType, sizeof h->driveType, &result.adapterType)) {
    Log("DISKLIB-SPARSE: \"%s\" : unknown drive type in the legacy header.\n", extent->backingFile);
    return Fail(DISKLIBERR_INVALIDDISK);
  }
  result.generation = h->generation;
  result.toolsVersion = h->toolsVersion;
  result.virtualHWVersion = h->virtualHWVersion;
  const LegacyDiskForm form = LegacyHeader_Form(h);
  Bool root = form.isRoot;
  if (root) {
    result.u.root = form.geometry;
  }
  if (h->flags & LEGACY_FLAG_BIG) {
    result.numDisks = h->numDisks;
    result.diskNum = h->diskNum;
    // A header with no single-file size gets the default, so callers do not see a limit of zero.
    result.singleDiskSize =
        h->singleCOWDiskSize != 0 ? h->singleCOWDiskSize : LEGACY_DEFAULT_SINGLE_COW_DISK_SIZE;
    if (root) {
      result.totalCapacity = h->totalCapacity;
      // Geometry may cover less than the capacity but not more: 10 * 11 * 12 = 1320 passes for a
      // capacity of 8000.
      if ((uint64)h->totalCylinders * h->totalHeads * h->totalSectors > h->totalCapacity) {
        Log("DISKLIB-SPARSE: \"%s\" : legacy geometry larger than the disk.\n",
            extent->backingFile);
        return Fail(DISKLIBERR_INVALIDDISK);
      }
    } else {
      result.totalCapacity = std::max(h->totalCapacity, h->numSectors);
    }
  } else {
    result.numDisks = 1;
    result.diskNum = 0;
    if (root) {
      result.totalCapacity =
          (SectorType)form.geometry.cylinders * form.geometry.heads * form.geometry.sectors;
    } else {
      result.totalCapacity = h->numSectors;
    }
    // A disk of one file has no separate size limit, so the file's size is the disk's.
    result.singleDiskSize = result.totalCapacity;
  }
  if (!root) {
    result.isChild = TRUE;
    result.u.child.parentGeneration = form.parentGeneration;
    // Copied after the last failing return, so no error path has to free it. The caller owns it
    // through `info`.
    result.u.child.parentFileNameHint = Util_SafeStrdup(form.parentFileName.c_str());
  }
  *info = result;
  return Success();
}

// Stores the generation, the form's own fields, the adapter and the two versions. The disk count,
// disk number and sizes in `info` are not written.
DiskLibError SparseExtentSetLegacyInfo(DiskLibObject *obj, const LegacyInfo *info) {
  SparseExtent *extent = SparseExtentFromObject(obj);
  LegacySparseHeader *h = extent->legacyHeader;
  if (h == NULL) {
    return Fail(DISKLIBERR_INVAL);
  }
  const char *driveType;
  // The adapter is settled before the header is touched, so a refused one changes nothing. LSI
  // Logic is stored as "scsi" and so reads back as BusLogic.
  switch (info->adapterType) {
    case ADAPTER_IDE:
      driveType = "ide";
      break;
    case ADAPTER_LSILOGIC:
      Warning("DISKLIB-SPARSE: Using an lsilogic adapter with a legacy disk.\n");
      driveType = "scsi";
      break;
    case ADAPTER_BUSLOGIC:
      driveType = "scsi";
      break;
    default:
      Log("DISKLIB-SPARSE: \"%s\" : adapter %d cannot drive a legacy disk.\n", extent->backingFile,
          (int)info->adapterType);
      return Fail(DISKLIBERR_INVAL);
  }
  // Must precede the assignment below, since it compares the old values. Equal generations stay
  // equal (7 and 7 become 9 and 9), while a savedGeneration that differed is kept and still marks
  // the disk.
  if (h->generation == h->savedGeneration) {
    h->savedGeneration = info->generation;
  }
  h->generation = info->generation;
  // The form comes from `info`, and the header's root flag is not changed, so the two have to
  // agree.
  if (!info->isChild) {
    if (h->flags & LEGACY_FLAG_BIG) {
      h->totalCylinders = info->u.root.cylinders;
      h->totalHeads = info->u.root.heads;
      h->totalSectors = info->u.root.sectors;
    } else {
      h->u.root.cylinders = info->u.root.cylinders;
      h->u.root.heads = info->u.root.heads;
      h->u.root.sectors = info->u.root.sectors;
    }
  } else {
    h->u.child.parentGeneration = info->u.child.parentGeneration;
    // Cleared first so that a shorter name leaves no tail of the old one. A name of 1024 bytes or
    // more is cut and stored without a NUL.
    memset(h->u.child.parentFileName, 0, sizeof h->u.child.parentFileName);
    if (info->u.child.parentFileNameHint != NULL) {
      memcpy(h->u.child.parentFileName, info->u.child.parentFileNameHint,
             strnlen(info->u.child.parentFileNameHint, sizeof h->u.child.parentFileName));
    }
  }
  memset(h->driveType, 0, sizeof h->driveType);
  // The longest name, "scsi", takes 4 of the 8 bytes, so the cleared rest terminates it.
  memcpy(h->driveType, driveType, strlen(driveType));
  h->toolsVersion = info->toolsVersion;
  h->virtualHWVersion = info->virtualHWVersion;
  // Up to here only the header in memory has changed; this call's result tells the caller whether
  // it was written.
  return SparseUtil_WriteHeader(extent);
}
