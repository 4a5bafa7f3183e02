// The clustered file system's copy-on-write hierarchies, which this host
// does not have.
#ifndef ZORB_SPARSE_H
#define ZORB_SPARSE_H

#include "diskLib.h"

// Both succeed and do nothing here.
[[nodiscard]] DiskLibError ZorbSparse_OpenCowHierarchy(DiskHandle handle);
[[nodiscard]] DiskLibError ZorbSparse_CloseCowHierarchy(DiskHandle handle, Bool flush);

#endif
