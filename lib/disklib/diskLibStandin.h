// Declarations of the stand-ins in diskLibStandin.cc.
#ifndef DISKLIB_STANDIN_H
#define DISKLIB_STANDIN_H

#include "diskLibCreate.h"
#include "keySafe.h"

// The progress function is never called, and destParam stays as the caller filled it.
[[nodiscard]] DiskLibError DiskLib_Clone(DiskHandle srcHandle, DiskLibCreateParam *destParam,
                                         DiskLibProgressFunc progressFunc, void *progressData);
// The parent handle is neither used nor closed, so closing it remains the caller's job.
[[nodiscard]] DiskLibError DiskLib_CreateChild(DiskHandle parent, DiskLibCreateParam *createParam,
                                               DiskLibProgressFunc progressFunc,
                                               void *progressData);
// A NULL ring makes no difference to the result.
[[nodiscard]] DiskLibError DiskLib_Unlink(const char *fileName, KeySafeUserRing *userRing);

#endif
