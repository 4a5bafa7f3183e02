// The geometry repair of disks converted from the VHD formats, run when such
// a disk is opened: the stored physical and BIOS geometries are made to
// match what the disk's adapter, capacity and partition table give.

#include <cstdlib>
#include <vector>

#include "diskGeometry.h"
#include "createTypes.h"
#include "diskLibInfo.h"
#include "diskLibInt.h"
#include "diskLibResult.h"
#include "linkInt.h"
#include "log.h"
#include "partition.h"

namespace {

// The extent type of the first extent of the chain's bottom link.
DiskLibError BaseExtentType(DiskLibHandleInt *handle, DiskLibExtentType *type, Bool *hasExtent) {
  *hasExtent = FALSE;
  if (diskLib.initCount == 0) {
    return Fail(DISKLIBERR_NOINIT);
  }
  DiskChainInfo *info = NULL;
  DiskLibError err = DISKLIB_SLOT(ChainInterface, handle->hdr, GetInfo)(handle->hdr, &info);
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-LIB   : Failed to get base extent type : %d\n", (int)err);
    return err;
  }
  if (info->numLinks > 0) {
    const DiskLinkInfo *bottom = info->linkInfo[info->numLinks - 1];
    if (bottom->numExtents > 0) {
      *type = bottom->extentInfo[0]->extentType;
      *hasExtent = TRUE;
    }
  }
  DISKLIB_SLOT(ChainInterface, handle->hdr, FreeInfo)(info);
  return Success();
}

// Stores `computed` as the physical (or BIOS) geometry unless the stored
// one equals it. A disk opened read-only keeps what it has: such an open
// must not fail for want of a geometry it cannot store.
DiskLibError StoreIfDifferent(DiskLibHandleInt *handle, const DiskGeometry &computed, Bool bios) {
  DiskGeometry stored;
  if (DiskLib_IsSuccess(DiskLibGetGeometry(handle, &stored, bios)) &&
      Geometry_AreEqual(&stored, &computed)) {
    return Success();
  }
  if (handle->diskOpenFlags & DISKLIB_OPEN_READ_ONLY) {
    Log("DISKLIB-LIB   : Not correcting the %s geometry of VPC disk opened read-only.\n",
        bios ? "BIOS" : "physical");
    return Success();
  }
  return DiskLibSetGeometry(handle, &computed, bios);
}

DiskLibError RepairVpcGeometry(DiskLibHandleInt *handle) {
  std::vector<uint8> sector0(DISKLIB_SECTOR_SIZE);
  DiskLibError err = DiskLib_Read(handle, 0, 1, sector0.data(), NULL, NULL);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  DiskLibInfo *info = NULL;
  err = DiskLib_GetInfo(handle, &info);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  SectorType capacity = info->capacity;
  DiskLib_FreeInfo(info);
  char *adapterName = NULL;
  err = DiskLib_DBGet(handle, "adapterType", &adapterName);
  DiskAdapterType adapter =
      adapterName != NULL ? DiskLibStr2AdapterType(adapterName) : ADAPTER_LAST;
  free(adapterName);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }

  DiskGeometry geo;
  if (Geometry_Capacity2CHS(adapter, capacity, &geo)) {
    err = StoreIfDifferent(handle, geo, FALSE);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
  } else {
    Log("DISKLIB-LIB   : Cannot compute geometry of VPC disk -- bad capacity?\n");
  }
  DiskGeometry bios;
  if (GeometryGuess_Partition(sector0.data(), capacity, &bios) == 0) {
    err = StoreIfDifferent(handle, bios, TRUE);
  } else {
    Log("DISKLIB-LIB   : Cannot guess geometry of VPC disk -- not partitioned?\n");
  }
  return err;
}

}  // namespace

DiskLibError DiskLibRepairConvertedGeometry(DiskLibHandleInt *handle) {
  DiskLibExtentType type = TYPE_SPARSE;
  Bool hasExtent = FALSE;
  DiskLibError err = BaseExtentType(handle, &type, &hasExtent);
  if (DiskLib_IsSuccess(err) && hasExtent && (type == TYPE_VPCSPARSE || type == TYPE_VPCFLAT)) {
    err = RepairVpcGeometry(handle);
  }
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-LIB   : Unable to correct VPC geometry: %s (%d).\n", DiskLib_Err2String(err),
        (int)err);
  }
  return err;
}
