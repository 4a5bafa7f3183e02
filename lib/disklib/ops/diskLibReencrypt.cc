// Re-keying an open disk's data keys and re-encrypting its descriptors.

#include "diskLibMaintInt.h"
#include "diskLibResult.h"
#include "keySafe.h"
#include "log.h"

// Checks a key change on an open disk and hands it to the chain's slot, whose result goes back
// unchanged; a re-key must bring a ring with a key in it.
DiskLibError DiskLib_Rekey(DiskHandle handle, KeySafeUserRing *newUserRing) {
  DiskLibError err = DiskLibCheckHandle(handle);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  if (newUserRing == NULL || KeySafeUserRing_IsEmpty(newUserRing)) {
    return Fail(DISKLIBERR_NOKEY);
  }
  Log("DISKLIB-LIB   : Rekey chain %p.\n", (void *)handle);
  return DISKLIB_SLOT(ChainInterface, handle->hdr, Rekey)(handle->hdr, NULL, newUserRing);
}

DiskLibError DiskLib_ReencryptDescriptor(DiskHandle handle, KeySafeUserRing *userRing) {
  if (diskLib.initCount == 0) {
    return Fail(DISKLIBERR_NOINIT);
  }
  if (!DiskLibHandleIsValid(handle)) {
    Log("DISKLIB-LIB   : incorrect ReencryptDescriptor operation\n");
    return Fail(DISKLIBERR_INVAL);
  }
  // A NULL ring goes through here, unlike in DiskLib_Rekey: it stores the descriptor as plain
  // text.
  return DISKLIB_SLOT(ChainInterface, handle->hdr, ReencryptDescriptor)(handle->hdr, userRing);
}
