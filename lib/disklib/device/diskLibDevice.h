// Disks backed by host devices.
#ifndef DISKLIB_DEVICE_H
#define DISKLIB_DEVICE_H

#include "diskGeometry.h"
#include "diskLib.h"

// Compares a device-backed disk's partition table with the one stored with
// the disk. Not built yet: every disk passes.
[[nodiscard]] DiskLibError DiskLibPartitionedDeviceSanity(DiskHandle handle);

// Whether `path` names a host block device.
[[nodiscard]] Bool DeviceCreateHost_Sanity(const char *path);

// The facts of the host block device `name`: capacity in sectors, physical
// and BIOS geometry, and whether it sits on an IDE-like interconnect.
// DISKLIBERR_INVALIDDEVICE for a path that is not a block device or a device
// too small for one cylinder; DISKLIBERR_IOMGR when it cannot be opened or
// measured. The outputs are cleared first.
[[nodiscard]] DiskLibError DeviceCreateHost_GetDeviceFacts(const char *name, SectorType *cap,
                                                           DiskGeometry *physGeo,
                                                           DiskGeometry *biosGeo, Bool *isIde);

struct PartitionCreateMagic;
struct PartitionDesc;

// One partition of a host device.
struct DiskLibPartition {
  Bool accessible;  // mapped into a partitioned-device disk
  SectorType start;
  SectorType size;
  char *type;                  // owned: the partition type's name
  const PartitionDesc *magic;  // the scanned table entry
};

// The partitions of a host device, sorted by start. Free it with
// DiskLib_FreePartitionList.
struct DiskLibPartitionList {
  char *deviceName;  // owned
  int numPartitions;
  DiskLibPartition *partition;
  PartitionCreateMagic *magic;  // owned: the device facts and the scan
};

// The partition list of the host device `deviceName` in *partList (which
// the caller frees). A name that is NULL or not a block device gives
// DISKLIBERR_INVALIDDEVICE. Partition tables cannot be scanned yet: a block
// device gives DISKLIBERR_NOTSUPPORTED. On failure *partList is NULL.
[[nodiscard]] DiskLibError DiskLib_GetPartitionListFromDevice(const char *deviceName,
                                                              DiskLibPartitionList **partList);
// Frees a list and everything it owns. NULL is ignored.
void DiskLib_FreePartitionList(DiskLibPartitionList *partList);

#endif
