// Disks backed by host devices.

#include "diskLibDevice.h"

DiskLibError DiskLibPartitionedDeviceSanity(DiskHandle handle) {
  (void)handle;
  return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}
