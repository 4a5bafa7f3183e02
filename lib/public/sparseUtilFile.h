// Metadata work on one sparse extent file (current or legacy format), below
// a disk's open path: no descriptor, lock or consistency check. The file is
// opened through the I/O manager and its header read; the grain directory
// and tables are then read and written synchronously.
//
// Directory and table buffers hold 32-bit entries in host order. I/O
// failures are DISKLIBERR_IOMGR carrying the I/O manager's error.
#ifndef SPARSE_UTIL_FILE_H
#define SPARSE_UTIL_FILE_H

#include "aioMgr.h"
#include "diskLib.h"

struct SparseExtent;

// Where SparseUtil_OpenExtentFile stopped.
enum SparseUtilOpenStep {
  SPARSEUTIL_OPEN_FILE,           // the I/O manager's open (`aioErr`)
  SPARSEUTIL_OPEN_READ_MAGIC,     // reading the first four bytes
  SPARSEUTIL_OPEN_READ_HEADER,    // reading or decoding the header
  SPARSEUTIL_OPEN_UNKNOWN_MAGIC,  // neither format's magic (`magic`)
};

struct SparseUtilOpenFailure {
  SparseUtilOpenStep step;
  AIOMgrError aioErr;
  uint32 magic;  // the file's first four bytes, little-endian, once read
  Bool legacy;   // the magic was the legacy format's
};

// Opens `fileName` (for writing too when `writable`) with the default
// simple I/O manager and reads its header. On success *extent is the open
// extent (close it with SparseUtil_CloseExtentFile). On failure *extent is
// NULL, nothing stays open, and *failure tells the step; the error is the
// I/O manager's (DISKLIBERR_IOMGR), the header decoder's, or
// DISKLIBERR_INVALIDDISK for an unknown magic.
[[nodiscard]] DiskLibError SparseUtil_OpenExtentFile(const char *fileName, Bool writable,
                                                     SparseExtent **extent,
                                                     SparseUtilOpenFailure *failure);
// Closes the file and frees the record. NULL is ignored.
void SparseUtil_CloseExtentFile(SparseExtent *extent);
// The I/O manager handle of the open file.
AIOHandle SparseUtil_ExtentFileHandle(const SparseExtent *extent);
Bool SparseUtil_IsLegacyExtent(const SparseExtent *extent);
// Marks the extent as not cleanly shut down and writes its header. A legacy
// header records the end of the file: `fileSize` bytes.
[[nodiscard]] DiskLibError SparseUtil_MarkUnclean(SparseExtent *extent, uint64 fileSize);

// Legacy: numRootEntries; current: from capacity, grain and table size.
uint64 SparseUtil_NumGDEsFromExtent(const SparseExtent *extent);
// Entries of one table: the header's numGTEsPerGT, or 512 for legacy.
uint32 SparseUtil_GTEsPerGTFromExtent(const SparseExtent *extent);

// Whether the file behind `extent` can hold what its header describes: a
// non-zero grain size and table size, every sector field whose byte value
// fits in 64 bits, and the header, the descriptor area and every directory
// (both copies when the redundant flag is set) inside the file of
// `fileSize` bytes without overlapping one another. DISKLIBERR_INVALIDDISK
// otherwise. Check this before sizing buffers from a header of unknown
// origin.
[[nodiscard]] DiskLibError SparseUtil_CheckMetadataFitsFile(const SparseExtent *extent,
                                                            uint64 fileSize);

// `numGTs` tables at `sector` (legacy: always one 2048-byte table).
[[nodiscard]] DiskLibError SparseUtil_RWGT(SparseExtent *extent, Bool isWrite, uint64 sector,
                                           uint32 numGTs, uint32 *buffer);
// The whole directory (the redundant one when `redundant`; legacy files have
// only one), SparseUtil_NumGDEsFromExtent entries.
[[nodiscard]] DiskLibError SparseUtil_RWGD(SparseExtent *extent, Bool isWrite, Bool redundant,
                                           uint32 *buffer);

// Dumps through Log.
void SparseUtil_DumpGD(const uint32 *entries, int count);
void SparseUtil_DumpGT(uint32 gdIndex, uint32 sector, const uint32 *entries, int count);

#endif
