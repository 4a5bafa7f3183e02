// Disks backed by host devices.
#ifndef DISKLIB_DEVICE_H
#define DISKLIB_DEVICE_H

#include "diskLib.h"

// Compares a device-backed disk's partition table with the one stored with
// the disk. Not built yet: every disk passes.
[[nodiscard]] DiskLibError DiskLibPartitionedDeviceSanity(DiskHandle handle);

#endif
