// Sparse extents: a file of grains located through a grain directory and
// grain tables (see sparseFormat.h for the layout).
#ifndef SPARSE_EXTENT_H
#define SPARSE_EXTENT_H

#include <unordered_set>
#include <vector>

#include "aioMgr.h"
#include "diskLibInt.h"
#include "sparseFormat.h"

struct Compressor;
struct GDCache;
struct GTCache;
struct BusyGrains;
struct SparseRequest;

// Which grain tables have changes not yet written, one byte per directory
// entry; minIndex is the lowest dirty index (numEntries - 1 when none).
struct DirtyGTList {
  uint32 numDirtyGTs;
  uint32 minIndex;
  uint8 *dirty;
};

// When grain table changes reach the file.
struct GTPolicy {
  DirtyGTList dirtyGTList;
  DirtyGTList dirtyRGTList;
  int32 lastGTTouched;  // -1: none
  uint32 numGTChanges;
  uint32 maxGTChanges;
  DiskLibMetaDataWritePolicyType gtWritePolicy;
  DiskLibMetaDataWritePolicyType rgtWritePolicy;
  uint32 numEntries;  // directory entries
  // The first failure of a deferred table write since open: reported by
  // every later flush, Wait and close (which then leaves the file marked
  // unclean).
  DiskLibError deferredError;
};

// A stretch of an extent file in sectors: [start, end).
struct SparseSectorRange {
  uint64 start;
  uint64 end;
};

// The in-memory grain directory and tables of an open extent.
struct GrainMetaData {
  uint32 numGTEsPerGT;
  uint64 grainSize;
  uint32 gtSize;  // bytes of one table
  GDCache *gdCache;
  uint64 gdOffset;
  GTCache *gtCache;
  GTPolicy policy;
  BusyGrains *busyList;
  uint64 numNewSectors;  // sectors appended since open
  // What the file held at open: the sectors of its metadata (sorted,
  // merged), which no grain may overlap, and its end, which every grain
  // entry read from it must lie below.
  std::vector<SparseSectorRange> metadataRanges;
  uint64 fileEndAtOpen;
  // Entries of loaded tables that point into the metadata or past the end
  // of the file (directory index << 32 | table index): never read as data
  // nor written through.
  std::unordered_set<uint64> damagedGTEs;
  // New grains whose fills are being read from the parent chain: the reads
  // wait on other files, so they may still be out when the extent closes.
  std::unordered_set<SparseRequest *> parentFills;
};

struct SparseExtent {
  DiskLibObject hdr;
  char *backingFile;  // full path
  char *basePath;     // directory of the descriptor
  AIOHandle aioHandle;
  uint64 lastSector;                 // end of file; grains and tables are appended here
  uint64 offset;                     // first sector of the extent inside the disk
  GrainMetaData *metaData;           // NULL when opened without I/O
  SparseExtentHeader *header;        // current format, else NULL
  LegacySparseHeader *legacyHeader;  // legacy format, else NULL
  uint32 openFlags;
  uint32 unsyncedWrites;
  Bool unbuffered;
  CryptoSectorCipherCtx *cipherCtx;
  const Compressor *compressor;
  Bool noReservations;  // the file cannot reserve places: zeros are written
  // The end of the place reserved past lastSector for new grains: it reads
  // as zeros and nothing points into it (write order 7, sparseFlush.cc).
  // Nothing is reserved while it is at most lastSector.
  uint64 reservedEnd;
  // What the last check found of such a place at the end of a file that
  // was not closed: its sectors (the open takes it over).
  uint64 reservedTailFound;
  // The end of what failed appends left past lastSector where the cut that
  // gives their place back failed: up to it the file may hold their bytes,
  // so a grain placed below it is written whole, zeros included (write
  // order 4, sparseFlush.cc).
  uint64 staleEnd;
};

// New grains reserve the place of this many grains at once (write order 7).
constexpr uint32 kSparseReserveAheadGrains = 16;

// What Check hands out when it found problems.
struct SparseCheckResults {
  Bool legacy;
  void *checkerPrivate;
};

static inline SparseExtent *SparseExtentFromObject(DiskLibObject *obj) {
  return reinterpret_cast<SparseExtent *>(obj);
}

extern const ExtentInterface sparseExtentInterface;

// Registers the kind with the core (DiskLibRegisterAll calls it).
void SparseExtentRegister(void);

/*
 * Create.
 */
[[nodiscard]] DiskLibError SparseExtentIsCreateParamValid(const DiskLibExtentCreateParam *ecp);
// Sectors the new file needs before its first grain.
uint64 SparseExtentOverheadInSectors(const DiskLibExtentCreateParam *ecp);
uint64 SparseExtentEmbeddedDescriptorOffset(const DiskLibExtentCreateParam *ecp);
// Adds the file's overhead to the space list; *fits tells whether its file
// system holds a file of overhead plus length.
[[nodiscard]] DiskLibError SparseExtentCreateSpaceRequired(const DiskLibExtentCreateParam *ecp,
                                                           DiskLibSpaceRequestList *list,
                                                           Bool *fits);
// The descriptor line "SPARSE \"<name>\"\n" (a new string in *text): the
// base name when the file lies in `directory`, else the path.
[[nodiscard]] DiskLibError SparseExtentWriteDescriptorLine(const DiskLibExtentCreateParam *ecp,
                                                           const char *directory, char **text);
// The quoted name of an open extent's file, by the same rule against the
// directory it was opened from. A new string.
[[nodiscard]] char *SparseExtentGetExtentLine(DiskLibObject *extent);
// Writes a new extent file; an existing file is an error and is left alone.
// After any later failure the new file is deleted.
[[nodiscard]] DiskLibError SparseExtentCreate(const DiskLibExtentCreateParam *ecp,
                                              CryptoSectorCipherCtx *cipherCtx, uint64 startSector,
                                              ProgressRecord *progress);

/*
 * Open and close.
 */
[[nodiscard]] DiskLibError SparseExtentOpen(uint32 openFlags, DiskLibPermission perm,
                                            const char *extentLine, const char *directory,
                                            size_t clientDataSize, uint64 startSector,
                                            uint64 length, CryptoSectorCipherCtx *cipherCtx,
                                            DiskLibObject **extent);
// Flushes the grain tables, then (writable opens) marks the file clean.
// Frees the extent whatever happens; returns the first failure.
[[nodiscard]] DiskLibError SparseExtentClose(DiskLibObject *extent);

// DISKLIBERR_INVALIDDISK (logged) when the extent cannot serve `length`
// sectors: more than its header's capacity or than its directory and tables
// map. Open checks the length it is given; callers that learn the length
// later check it here.
[[nodiscard]] DiskLibError SparseExtentCheckLength(DiskLibObject *extent, SectorType length);

// Moves what `from` has of its file (handle, end of file, open flags,
// buffering, grain metadata, headers, compressor) into `into`, whose own
// handle, metadata and headers are closed and freed; then frees `from`.
// `into` keeps its identity, names and client data. Both must start at the
// same disk sector.
void SparseExtentTakeOver(SparseExtent *into, SparseExtent *from);
// For an extent whose file was replaced under it: drops its grain metadata
// and makes it refuse I/O and leave the file alone at close.
void SparseExtentRetire(SparseExtent *extent);

/*
 * What the extent tells about itself.
 */
// Sectors of the disk the file holds: the header's capacity, or that of
// a legacy header for the extent's start sector.
[[nodiscard]] SectorType SparseExtentGetExtentCapacity(const SparseExtent *extent);
// A new record (free it with its fields) with the backing file, capacity,
// file size, kind, grain size and compression. DISKLIBERR_IOMGR when the
// file size cannot be read; then *info is not written.
[[nodiscard]] DiskLibError SparseExtentGetInfo(DiskLibObject *extent, ExtentInfo **info);
// The bytes of the file, short of the place reserved ahead for new grains.
[[nodiscard]] AIOMgrError SparseExtentUsedBytes(SparseExtent *extent, uint64 *bytes);
// Takes a copy of info->fileName (NULL allowed) as the backing file; the
// other fields are not used.
[[nodiscard]] DiskLibError SparseExtentSetInfo(DiskLibObject *extent, const ExtentInfo *info);

// Reads the 512-byte header at `byteOffset`: a new record (free with free())
// in *header, or NULL with the read's error or DISKLIBERR_INVAL for a wrong
// magic.
[[nodiscard]] DiskLibError SparseExtentReadSparseHeader(AIOHandle h, uint64 byteOffset,
                                                        SparseExtentHeader **header);
// A legacy header at 0 when the file holds one: *isLegacy and *header (a new
// record, free with free()). A failed size query is DISKLIBERR_IOMGR.
[[nodiscard]] DiskLibError SparseExtentLegacyHeaderReadFromHandle(AIOHandle h,
                                                                  LegacySparseHeader **header,
                                                                  Bool *isLegacy);
Bool SparseExtentIsSparseExtent(AIOHandle h, uint64 sector, uint64 *descriptorBegin,
                                uint64 *descriptorLength, uint64 *capacity);
Bool SparseExtentIsLegacyExtent(AIOHandle h, uint32 *diskNum, uint32 *numDisks);

// Copies the primary grain tables to the redundant ones (enable) or zeroes
// the redundant tables (disable), then sets or clears the redundancy flag
// in the header.
[[nodiscard]] DiskLibError SparseExtentToggleRedundantGrainMetaData(SparseExtent *extent,
                                                                    Bool enable);

// The legacy disk facts of a legacy extent's header (DISKLIBERR_INVAL for
// a current-format extent; DISKLIBERR_INVALIDDISK for a header no legacy
// disk can have). A child's parent hint is a new string in *info.
[[nodiscard]] DiskLibError SparseExtentGetLegacyInfo(DiskLibObject *extent, LegacyInfo *info);
// Stores the facts in the legacy header and writes it.
[[nodiscard]] DiskLibError SparseExtentSetLegacyInfo(DiskLibObject *extent, const LegacyInfo *info);

// Consistency check and repair through the checker of the extent's format.
[[nodiscard]] DiskLibError SparseExtentCheck(DiskLibObject *extent,
                                             DiskLibConsistencyError *consistency, void **priv);
[[nodiscard]] DiskLibError SparseExtentRepair(DiskLibObject *extent, void *priv);
void SparseExtentCheckResultsFree(void *priv);

/*
 * Grain entries that point where no grain can be.
 */
// Whether grain table entry `gte` of a table read from the file can be a
// grain: 0 and 1, or a grain (a compressed record: its first sector) that
// lies below the end the file had at open and overlaps no metadata.
Bool SparseExtentGTEIsSound(const SparseExtent *extent, uint32 gte);
// Notes the entries of cached table gd that are not sound (logged once per
// table); requests never read or write through them.
void SparseExtentNoteDamagedGTEs(SparseExtent *extent, uint32 gd);
Bool SparseExtentGTEIsDamaged(const GrainMetaData *metaData, uint32 gd, uint32 gt);

/*
 * The marks that tell whether the file was closed cleanly (write order 5,
 * sparseFlush.cc).
 */
// Marks a writable current-format file unclean and syncs the mark. A
// failure warns and is returned: the extent must then take no write, since
// a file that may still read as clean would not be checked after a crash.
[[nodiscard]] DiskLibError SparseExtentMarkUnclean(SparseExtent *extent);
// Flushes every table change and waits for all I/O, syncs, writes the
// header (clean, unless the extent was opened without I/O) and syncs
// again. A failure before the header write leaves the file marked unclean.
// Returns the first failure (a deferred table write that failed since open
// included).
[[nodiscard]] DiskLibError SparseExtentMarkClean(SparseExtent *extent);

/*
 * Grain table flushing.
 */
// Writes every dirty grain table (redundant copies first), in runs of
// file-contiguous tables. With waitForFinish, waits for the writes. The
// result is the first failure of a deferred table write since open.
[[nodiscard]] DiskLibError SparseExtentFlushTableChanges(SparseExtent *extent, Bool waitForFinish);
// Marks or clears table `index` in `list`.
void SparseExtentUpdateDirtyGT(DirtyGTList *list, uint32 numEntries, uint32 index, Bool dirty);

// Prints the sparse extents' statistics block through `logFunc`; the block
// has no counters, so nothing is printed.
void sparse_StatsLog(uint32 id, DiskLibStatsLogFunc logFunc);

#endif
