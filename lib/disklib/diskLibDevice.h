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

#endif
