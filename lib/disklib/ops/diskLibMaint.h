// Maintenance operations on whole open disks.
#ifndef DISKLIB_MAINT_H
#define DISKLIB_MAINT_H

#include "diskLibInt.h"

// Passes `hint` to every link and extent of the disk. DISKLIBERR_NOINIT
// before DiskLib_Init; DISKLIBERR_INVAL for a handle that is not open or a
// hint above DISKLIB_SYNC; else the chain's result.
[[nodiscard]] DiskLibError DiskLib_SetPerformanceHint(DiskHandle handle,
                                                      DiskLibPerformanceHint hint);

#endif
