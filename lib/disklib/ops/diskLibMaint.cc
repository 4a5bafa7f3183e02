// Maintenance state of the library (the last file that could not be opened)
// and the performance hints.

#include <cstring>

#include "diskLibMaint.h"

char diskLibLastBrokenFile[1024];

void DiskLibSetLastBrokenFile(const char *fileName) {
  size_t n = strnlen(fileName, sizeof diskLibLastBrokenFile - 1);
  memcpy(diskLibLastBrokenFile, fileName, n);
  diskLibLastBrokenFile[n] = '\0';
}

DiskLibError DiskLib_SetPerformanceHint(DiskHandle handle, DiskLibPerformanceHint hint) {
  if (diskLib.initCount == 0) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  if (!DiskLibHandleIsValid(handle) || (uint32)hint > DISKLIB_SYNC) {
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  return DISKLIB_SLOT(ChainInterface, handle->hdr, SetPerformanceHint)(handle->hdr, hint);
}
