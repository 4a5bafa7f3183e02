// Re-encrypting the descriptors of an open disk.

#include "diskLibInt.h"
#include "log.h"

DiskLibError DiskLib_ReencryptDescriptor(DiskHandle handle, KeySafeUserRing *userRing) {
  if (diskLib.initCount == 0) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  if (!DiskLibHandleIsValid(handle)) {
    Log("DISKLIB-LIB   : incorrect ReencryptDescriptor operation\n");
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  return DISKLIB_SLOT(ChainInterface, handle->hdr, ReencryptDescriptor)(handle->hdr, userRing);
}
