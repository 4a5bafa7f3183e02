// Consistency checks and repairs of sparse extents: the current format and
// the legacy one.
#ifndef SPARSE_CHECKER_H
#define SPARSE_CHECKER_H

#include "diskLib.h"

struct SparseExtent;

// Fills `cErr`; *results receives the checker's findings only when
// something was found (else NULL). I/O failures return an error.
[[nodiscard]] DiskLibError SparseChecker_Check(SparseExtent *extent, DiskLibConsistencyError *cErr,
                                               void **results);
[[nodiscard]] DiskLibError SparseChecker_Repair(SparseExtent *extent, void *results);
void SparseChecker_CheckResultsFree(void *results);

[[nodiscard]] DiskLibError LegacyChecker_Check(SparseExtent *extent, DiskLibConsistencyError *cErr,
                                               void **results);
[[nodiscard]] DiskLibError LegacyChecker_Repair(SparseExtent *extent, void *results);
void LegacyChecker_CheckResultsFree(void *results);

#endif
