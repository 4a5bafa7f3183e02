// Shared routines of the sparse extent: sizes from an open extent or a
// create parameter, and synchronous transfers of headers, directories and
// tables.
#ifndef SPARSE_UTIL_H
#define SPARSE_UTIL_H

#include "aioMgr.h"
#include "diskLib.h"
#include "sparseFormat.h"

struct SparseExtent;

// Directory entries of an open extent: the legacy root entries, else from
// the header's capacity, grain size and table size.
uint64 SparseUtil_NumGDEsFromExtent(const SparseExtent *extent);
// The same for a create parameter (option defaultGTEsPerGT entries per
// table for the current format, 512 for legacy).
uint64 SparseUtil_NumGDEsFromEcp(const DiskLibExtentCreateParam *ecp);
uint64 SparseUtil_GDSizeInSectorsFromEcp(const DiskLibExtentCreateParam *ecp);
// Directory and tables (directory only with dynamicAllocGT).
uint64 SparseUtil_GrainMetadataSizeInSectorsFromEcp(const DiskLibExtentCreateParam *ecp);

// One synchronous transfer of numBytes at byteOffset; an I/O manager
// failure is DISKLIBERR_IOMGR with its error.
[[nodiscard]] DiskLibError SparseUtil_RWBlock(AIOHandle h, uint64 numBytes, Bool isWrite,
                                              void *buffer, uint64 byteOffset);
// Writes the extent's header (legacy: freeSector := lastSector first).
[[nodiscard]] DiskLibError SparseUtil_WriteHeader(SparseExtent *extent);
// numGTs tables at `sector` (legacy: always one 2048-byte table).
[[nodiscard]] DiskLibError SparseUtil_RWGT(SparseExtent *extent, Bool isWrite, uint64 sector,
                                           uint32 numGTs, void *buffer);
// The whole directory: redundant (rgdOffset) or primary (gdOffset; legacy:
// rootOffset, `redundant` ignored).
[[nodiscard]] DiskLibError SparseUtil_RWGD(SparseExtent *extent, Bool isWrite, Bool redundant,
                                           void *buffer);

#endif
