// Partition lists of host devices. The partition table scanner is not built
// yet, so only the refusals stand: a name that is no block device is an
// invalid device, and a block device cannot be listed.

#include <cstdlib>

#include "diskLibDevice.h"
#include "log.h"

DiskLibError DiskLib_GetPartitionListFromDevice(const char *deviceName,
                                                DiskLibPartitionList **partList) {
  *partList = NULL;
  if (!DeviceCreateHost_Sanity(deviceName)) {
    Log("DEVCREAT: '%s' does not appear to be a device\n", deviceName == NULL ? "" : deviceName);
    return DiskLib_MakeError(DISKLIBERR_INVALIDDEVICE, 0);
  }
  DiskLibError err = DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
  Log("DEVCREAT: Failed to get partition list of '%s': %s (%d).\n", deviceName,
      DiskLib_Err2String(err), (int)err);
  return err;
}

void DiskLib_FreePartitionList(DiskLibPartitionList *partList) {
  if (partList == NULL) {
    return;
  }
  for (int i = 0; i < partList->numPartitions; i++) {
    free(partList->partition[i].type);
  }
  free(partList->partition);
  free(partList->deviceName);
  // No list with device facts can be made yet.
  VERIFY(partList->magic == NULL);
  free(partList);
}
