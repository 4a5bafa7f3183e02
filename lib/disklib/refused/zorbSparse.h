// The clustered file system's copy-on-write hierarchies, which this host
// does not have.
#ifndef ZORB_SPARSE_H
#define ZORB_SPARSE_H

#include "diskLib.h"

// Both succeed and do nothing here.
[[nodiscard]] DiskLibError ZorbSparse_OpenCowHierarchy(DiskHandle handle);
[[nodiscard]] DiskLibError ZorbSparse_CloseCowHierarchy(DiskHandle handle, Bool flush);

struct DiskChainInfo;
// Merges links of a clustered file system chain on that file system; this
// host has none, so it is refused (DISKLIBERR_NOTSUPPORTED).
[[nodiscard]] DiskLibError ZorbSparseExtentCombine(DiskChainInfo *info, uint32 linkOffset,
                                                   uint32 numLinks);

// Registers the three calls above with the core (DiskLibRegisterAll
// calls it).
void ZorbSparseRegisterServices(void);

#endif
