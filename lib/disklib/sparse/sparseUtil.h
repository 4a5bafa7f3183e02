// Metadata routines of sparse extents: sizes and positions from an open
// extent, synchronous reads and writes of headers, directories and tables,
// the rewrite of one entry, and dumps (the walk over every table entry is in
// sparseTableWalk.h).
// What a program calls (the open of one extent file for metadata work, the
// directory and table I/O) is in sparseUtilFile.h.
//
// Directory and table buffers hold 32-bit entries in host order, which is
// the file's little-endian order on the hosts this library builds for.
// I/O failures are DISKLIBERR_IOMGR carrying the I/O manager's error;
// nothing is retried.
#ifndef SPARSE_UTIL_H
#define SPARSE_UTIL_H

#include <sys/uio.h>

#include <vector>

#include "sparseExtent.h"
#include "sparseFormat.h"
#include "sparseUtilFile.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "directory and table buffers are used in the file's byte order");

/*
 * Positions and sizes from an open extent.
 */
uint64 SparseUtil_GetGDIndex(SectorType sector, const GrainMetaData *metaData);
uint64 SparseUtil_GetGTIndex(SectorType sector, const GrainMetaData *metaData);
// The logical sector of entry (gdIndex, gtIndex), counted from the disk's
// first sector.
SectorType SparseUtil_GetLogicalSectorOffset(const SparseExtent *extent, uint32 gdIndex,
                                             uint32 gtIndex);

uint64 SparseUtilGDCapacityFromExtent(const SparseExtent *extent);
// Current format only.
uint64 SparseUtil_GDSizeInSectorsFromExtent(const SparseExtent *extent);
// Current: the directory and all tables (`includeGTs` is ignored). Legacy:
// from numSectors (base) or totalCapacity (child), the legacy grain size and
// 512 entries per table; the directory alone unless `includeGTs`.
uint64 SparseUtil_GrainMetadataSizeInSectorsFromExtent(const SparseExtent *extent, Bool includeGTs);
// Current: the header's overHead; legacy: 4 plus the metadata size above.
uint64 SparseUtil_OverHeadSizeInSectorsFromExtent(const SparseExtent *extent, Bool includeGTs);

/*
 * Sizes from a create parameter.
 */
// A legacy child's directory spans the whole multi-file disk: its
// legacyMagic's totalCapacity; otherwise the parameter's length.
uint64 SparseUtilGDCapacityFromEcp(const DiskLibExtentCreateParam *ecp);
// As the extent forms, with option defaultGTEsPerGT entries per table for
// the current format and 512 for legacy.
uint64 SparseUtil_NumGDEsFromEcp(const DiskLibExtentCreateParam *ecp);
uint64 SparseUtil_GDSizeInSectorsFromEcp(const DiskLibExtentCreateParam *ecp);
// Directory and tables (directory only with dynamicAllocGT).
uint64 SparseUtil_GrainMetadataSizeInSectorsFromEcp(const DiskLibExtentCreateParam *ecp);

// The largest sector number whose byte offset fits in 64 bits.
constexpr uint64 kSparseMaxSectors = UINT64_MAX / DISKLIB_SECTOR_SIZE;

// The same check, with the tables as well when `gd` (the primary directory,
// SparseUtil_NumGDEsFromExtent entries) is given, and with the redundant
// directory and tables when `redundant`. All arithmetic is 64-bit. On
// success *ranges (when not NULL) receives the sectors of all that, sorted
// and merged, and for the current format everything below the header's
// overHead: the places no grain may overlap.
[[nodiscard]] DiskLibError SparseUtil_CheckMetadataLayout(const SparseExtent *extent,
                                                          uint64 fileSize, const uint32 *gd,
                                                          Bool redundant,
                                                          std::vector<SparseSectorRange> *ranges);
// Where the redundant table of directory entry `gde` lies, in 64 bits; 0
// when that place would come before the start of the file.
uint64 SparseUtil_RedundantTableSector(const SparseExtent *extent, uint32 gde);

/*
 * Block I/O, synchronous.
 */
[[nodiscard]] DiskLibError SparseUtil_RWIov(AIOHandle handle, uint64 numBytes, Bool isWrite,
                                            struct iovec *entries, uint32 numEntries,
                                            uint64 offset);
[[nodiscard]] DiskLibError SparseUtil_RWBlock(AIOHandle handle, uint64 numBytes, Bool isWrite,
                                              void *buffer, uint64 offset);
// Current format: the 512-byte header at byte 0. Legacy: freeSector takes
// the low 32 bits of lastSector, then the 2048-byte header at byte 0.
[[nodiscard]] DiskLibError SparseUtil_WriteHeader(SparseExtent *extent);
// Sets entry gtIndex of table gdIndex to `value`, and the same entry of the
// redundant table when the header keeps redundant metadata. The tables are
// found through the directory entries on disk (GD, and RGD for the copy);
// indices outside the extent are DISKLIBERR_INVAL, and a directory entry of
// 0 (no table) or one whose table does not lie inside the file refuses the
// write (DISKLIBERR_INVALIDDISK) before anything is written.
[[nodiscard]] DiskLibError SparseUtil_WriteGTE(SparseExtent *extent, uint32 gdIndex, uint32 gtIndex,
                                               uint32 value);

/*
 * Dumps, through Log (the legacy header through Warning).
 */
void SparseUtil_DumpSparseHeader(const char *name, const SparseExtentHeader *header);
void SparseUtil_DumpLegacyHeader(const char *name, const LegacySparseHeader *legacyHeader);
void SparseUtil_DumpExtent(SparseExtent *extent);

#endif
