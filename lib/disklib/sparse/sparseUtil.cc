// Metadata routines of sparse extents.

#include "sparseUtil.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log.h"
#include "str.h"
#include "util.h"

// Works out where a sparse extent keeps its header, directories and tables, checks those places
// against the file, and reads, writes and logs them. Most routines serve two formats and tell them
// apart by extent->header: NULL means the legacy header describes the extent. Sizes come either
// from an open extent or, before one exists, from its creation parameters. The layout check
// gathers sector ranges, sorts them and looks for overlaps; the extent dump relies on it before
// sizing its buffers. Block I/O goes through SparseUtil_RWIov, which expects the request to be
// finished when the manager's call returns.
#define SPUTIL "DISKLIB-SPUTIL: "

/*
 * Positions and sizes.
 */

uint64 SparseUtil_GetGDIndex(SectorType sector, const GrainMetaData *metaData) {
  // One table covers grainSize * numGTEsPerGT sectors, and the sector counts from the start of the
  // extent, not of the disk. With grains of 128 sectors and 512 entries a table covers 65536
  // sectors, so sector 200000 belongs to directory entry 3. Neither factor may be 0.
  return sector / (metaData->grainSize * metaData->numGTEsPerGT);
}

uint64 SparseUtil_GetGTIndex(SectorType sector, const GrainMetaData *metaData) {
  // The grain's number within the extent, reduced to its place in one table: sector 200000 with
  // 128-sector grains is grain 1562, and 1562 % 512 gives entry 26.
  return (sector / metaData->grainSize) % metaData->numGTEsPerGT;
}

// The way back from the two indexes to the first sector of the grain, now counted from the start
// of the disk because extent->offset is added. Entry 26 of table 3 gives (3 * 512 + 26) * 128 =
// 199936 plus the offset. The cast makes the product 64 bits wide before it can wrap.
SectorType SparseUtil_GetLogicalSectorOffset(const SparseExtent *extent, uint32 gdIndex,
                                             uint32 gtIndex) {
  const GrainMetaData *md = extent->metaData;
  return extent->offset + ((uint64)gdIndex * md->numGTEsPerGT + gtIndex) * md->grainSize;
}

// Current format only: the header is read without a test for NULL.
uint64 SparseUtilGDCapacityFromExtent(const SparseExtent *extent) {
  return extent->header->capacity;
}

uint32 SparseUtil_GTEsPerGTFromExtent(const SparseExtent *extent) {
  return extent->header != NULL ? extent->header->numGTEsPerGT : LEGACY_GTES_PER_GT;
}

// The legacy header stores the number of directory entries, while the current one leaves it to be
// derived from the capacity, grain size and table size.
uint64 SparseUtil_NumGDEsFromExtent(const SparseExtent *extent) {
  if (extent->header == NULL) {
    return extent->legacyHeader->numRootEntries;
  }
  return SparseUtilNumGDEs(SparseUtilGDCapacityFromExtent(extent), extent->header->grainSize,
                           extent->header->numGTEsPerGT);
}

// Reads extent->header directly, so a legacy extent must not be passed here.
uint64 SparseUtil_GDSizeInSectorsFromExtent(const SparseExtent *extent) {
  return SparseUtilGDSizeInSectors(extent->header->capacity, extent->header->grainSize,
                                   extent->header->numGTEsPerGT);
}

// includeGTs matters only for the legacy format. The current format passes FALSE whatever the
// caller asked for. The last argument has the opposite sense of includeGTs, hence the negation in
// the legacy call.
uint64 SparseUtil_GrainMetadataSizeInSectorsFromExtent(const SparseExtent *extent,
                                                       Bool includeGTs) {
  if (extent->header != NULL) {
    return SparseUtilGrainMetadataSizeInSectors(extent->header->capacity, extent->header->grainSize,
                                                extent->header->numGTEsPerGT, FALSE);
  }
  // The capacity the creation used: the file's own sectors for a base
  // disk, the whole disk's for a child.
  const LegacySparseHeader *lh = extent->legacyHeader;
  uint64 capacity = (lh->flags & LEGACY_FLAG_ROOT) ? lh->numSectors : lh->totalCapacity;
  return SparseUtilGrainMetadataSizeInSectors(capacity, lh->grainSize, LEGACY_GTES_PER_GT,
                                              !includeGTs);
}

// The current format has its overhead recorded in the header, so nothing is computed and
// includeGTs is ignored. For a legacy extent the header's sectors are added to the computed
// metadata size.
uint64 SparseUtil_OverHeadSizeInSectorsFromExtent(const SparseExtent *extent, Bool includeGTs) {
  if (extent->header != NULL) {
    return extent->header->overHead;
  }
  return SparseUtil_LegacyHdrNumSectors() +
         SparseUtil_GrainMetadataSizeInSectorsFromExtent(extent, includeGTs);
}

namespace {

uint32 EcpGTEsPerGT(const DiskLibExtentCreateParam *ecp) {
  return ecp->u.sparse.slt == SLTYPE_NOLEGACY ? diskLibMiscOptions.defaultGTEsPerGT
                                              : LEGACY_GTES_PER_GT;
}

}  // namespace

// A legacy child gets a directory sized for the whole disk, not for its own length. This has to
// agree with the choice between numSectors and totalCapacity made above for an existing legacy
// extent. Without a legacyMagic the length is used.
uint64 SparseUtilGDCapacityFromEcp(const DiskLibExtentCreateParam *ecp) {
  const LegacyCreateMagic *m = ecp->u.sparse.legacyMagic;
  if (ecp->u.sparse.slt == SLTYPE_LEGACY && m != NULL && !m->isRoot) {
    return m->totalCapacity;
  }
  return ecp->length;
}

uint64 SparseUtil_NumGDEsFromEcp(const DiskLibExtentCreateParam *ecp) {
  return SparseUtilNumGDEs(SparseUtilGDCapacityFromEcp(ecp), ecp->u.sparse.grainSize,
                           EcpGTEsPerGT(ecp));
}

uint64 SparseUtil_GDSizeInSectorsFromEcp(const DiskLibExtentCreateParam *ecp) {
  return SparseUtilGDSizeInSectors(SparseUtilGDCapacityFromEcp(ecp), ecp->u.sparse.grainSize,
                                   EcpGTEsPerGT(ecp));
}

uint64 SparseUtil_GrainMetadataSizeInSectorsFromEcp(const DiskLibExtentCreateParam *ecp) {
  return SparseUtilGrainMetadataSizeInSectors(SparseUtilGDCapacityFromEcp(ecp),
                                              ecp->u.sparse.grainSize, EcpGTEsPerGT(ecp),
                                              ecp->u.sparse.dynamicAllocGT);
}

namespace {

// A legacy extent has a single directory, so `redundant` makes no difference there.
uint64 GDSector(const SparseExtent *extent, Bool redundant) {
  if (extent->header == NULL) {
    return extent->legacyHeader->rootOffset;
  }
  return redundant ? extent->header->rgdOffset : extent->header->gdOffset;
}

// The exact bytes of one table's entries, not rounded up to whole sectors.
uint64 GTBytes(const SparseExtent *extent) {
  return (uint64)SparseUtil_GTEsPerGTFromExtent(extent) * SPARSE_GTE_SIZE;
}

Bool HasRedundantMetadata(const SparseExtent *extent) {
  return extent->header != NULL && (extent->header->flags & SPARSE_FLAG_REDUNDANT) != 0;
}

// Whether `bytes` bytes at `sector` lie inside a file of `fileSize` bytes.
Bool InsideFile(uint64 sector, uint64 bytes, uint64 fileSize) {
  uint64 start;
  uint64 end;
  // The order matters: `start` is valid only once the multiplication has not overflowed, and `end`
  // only after the addition. A block that ends exactly at the end of the file is inside.
  return !__builtin_mul_overflow(sector, (uint64)DISKLIB_SECTOR_SIZE, &start) &&
         !__builtin_add_overflow(start, bytes, &end) && end <= fileSize;
}

DiskLibError Invalid(DiskLibErrorType type) {
  return DiskLib_MakeError(type, 0);
}

}  // namespace

// A redundant table lies as far from the redundant directory as the primary table lies from the
// primary one. With gdOffset 1040, rgdOffset 21 and a table at 1060 the result is 1060 + 21 - 1040
// = 41. Current format only.
uint64 SparseUtil_RedundantTableSector(const SparseExtent *extent, uint32 gde) {
  uint64 rgdOffset = extent->header->rgdOffset;
  uint64 gdOffset = extent->header->gdOffset;
  uint64 sector;
  // Adding before subtracting avoids a negative difference when rgdOffset is the smaller offset,
  // which unsigned arithmetic would wrap. The result 0 means there is no usable place, since
  // sector 0 belongs to the header.
  if (__builtin_add_overflow((uint64)gde, rgdOffset, &sector) || sector < gdOffset) {
    return 0;
  }
  return sector - gdOffset;
}

namespace {

// Adds the `sectors` sectors at `start` to `out`; FALSE when their end does
// not fit in 64-bit bytes or lies beyond `fileSectors`.
Bool AddRange(uint64 start, uint64 sectors, uint64 fileSectors,
              std::vector<SparseSectorRange> *out) {
  // This comes before the bounds tests, so an absent area, such as a descriptor of size 0, passes
  // whatever its start says. It also keeps empty ranges out of the overlap test.
  if (sectors == 0) {
    return TRUE;  // nothing is there
  }
  uint64 end;
  // The overflow test must come first, as the other two use `end`. Ranges are half open: `end` is
  // the first sector after the area and may equal fileSectors.
  if (__builtin_add_overflow(start, sectors, &end) || end > kSparseMaxSectors ||
      end > fileSectors) {
    return FALSE;
  }
  out->push_back({start, end});
  return TRUE;
}

// Sorts `ranges`; FALSE when two of them overlap.
Bool SortedWithoutOverlap(std::vector<SparseSectorRange> *ranges) {
  std::sort(
      ranges->begin(), ranges->end(),
      [](const SparseSectorRange &a, const SparseSectorRange &b) { return a.start < b.start; });
  // Once sorted by start, comparing neighbours is enough: if two ranges overlap, some adjacent
  // pair does too. Ranges that merely touch, such as 0 to 1 and 1 to 21, are accepted.
  for (size_t i = 1; i < ranges->size(); i++) {
    if ((*ranges)[i].start < (*ranges)[i - 1].end) {
      return FALSE;
    }
  }
  return TRUE;
}

// The places of the header, descriptor area, directories and (with `gd`)
// tables, unsorted; FALSE when one does not fit the file.
Bool CollectMetadata(const SparseExtent *extent, uint64 fileSectors, const uint32 *gd,
                     Bool redundant, std::vector<SparseSectorRange> *out) {
  // Gathers the ranges one by one and stops at the first that does not fit, leaving `out` partly
  // filled; the caller then discards it. If `gd` is given, it must hold numGDEs entries.
  uint64 numGDEs = SparseUtil_NumGDEsFromExtent(extent);
  uint64 gdBytes;
  if (__builtin_mul_overflow(numGDEs, (uint64)SPARSE_GTE_SIZE, &gdBytes)) {
    return FALSE;
  }
  uint64 gdSectors = SparseUtil_NumGTEs(gdBytes, DISKLIB_SECTOR_SIZE);
  uint64 gtSectors = SparseUtil_NumGTEs(GTBytes(extent), DISKLIB_SECTOR_SIZE);
  if (gtSectors > fileSectors) {
    return FALSE;  // a table buffer is never larger than the file
  }
  const SparseExtentHeader *h = extent->header;
  Bool fits;
  if (h == NULL) {
    const LegacySparseHeader *lh = extent->legacyHeader;
    fits = AddRange(0, SparseUtil_LegacyHdrNumSectors(), fileSectors, out) &&
           AddRange(lh->rootOffset, gdSectors, fileSectors, out);
  } else {
    // The overhead is only bounded by the file here and not added as a range, because it may cover
    // the other areas and would count as an overlap.
    fits = h->capacity <= kSparseMaxSectors && h->overHead <= fileSectors &&
           AddRange(0, SparseUtil_HdrNumSectors(), fileSectors, out) &&
           AddRange(h->descriptorOffset, h->descriptorSize, fileSectors, out) &&
           AddRange(h->gdOffset, gdSectors, fileSectors, out) &&
           (!redundant || AddRange(h->rgdOffset, gdSectors, fileSectors, out));
  }
  for (uint64 i = 0; fits && gd != NULL && i < numGDEs; i++) {
    if (gd[i] == 0) {
      continue;  // no table yet
    }
    fits = AddRange(gd[i], gtSectors, fileSectors, out);
    if (fits && redundant) {
      // The place is derived from the primary entry; the redundant directory's own entries are not
      // read here.
      uint64 rgt = SparseUtil_RedundantTableSector(extent, gd[i]);
      fits = rgt != 0 && AddRange(rgt, gtSectors, fileSectors, out);
    }
  }
  return fits;
}

}  // namespace

DiskLibError SparseUtil_CheckMetadataLayout(const SparseExtent *extent, uint64 fileSize,
                                            const uint32 *gd, Bool redundant,
                                            std::vector<SparseSectorRange> *ranges) {
  // Both values are divisors in the index arithmetic, so zeros are turned away before anything is
  // derived from them.
  uint64 grainSize =
      extent->header != NULL ? extent->header->grainSize : extent->legacyHeader->grainSize;
  if (grainSize == 0 || SparseUtil_GTEsPerGTFromExtent(extent) == 0) {
    return Invalid(DISKLIBERR_INVALIDDISK);
  }
  std::vector<SparseSectorRange> found;
  // The division drops a partial sector at the end of the file, so metadata reaching into it does
  // not fit. A failure here returns before `ranges` is touched.
  if (!CollectMetadata(extent, fileSize / DISKLIB_SECTOR_SIZE, gd, redundant, &found) ||
      !SortedWithoutOverlap(&found)) {
    return Invalid(DISKLIBERR_INVALIDDISK);
  }
  if (ranges != NULL) {
    // The overhead joins only after the overlap test, which it would fail by covering the header.
    // Its start is 0, so putting it in front keeps the list sorted for the merge.
    if (extent->header != NULL && extent->header->overHead > 0) {
      found.insert(found.begin(), {0, extent->header->overHead});
    }
    ranges->clear();
    for (const SparseSectorRange &r : found) {
      // Overlapping and touching ranges become one, so the result is sorted with gaps between its
      // members. An overhead of 128 with areas 0 to 1, 1 to 21 and 200 to 204 gives 0 to 128 and
      // 200 to 204. The maximum is needed because an area inside the overhead ends before it does.
      if (!ranges->empty() && r.start <= ranges->back().end) {
        ranges->back().end = std::max(ranges->back().end, r.end);
      } else {
        ranges->push_back(r);
      }
    }
  }
  return DISKLIBERR_SUCCESS;
}

// Without a directory to look at, this tests the header, descriptor area and directories but not
// the places of the tables. It can therefore run before the directory has been read.
DiskLibError SparseUtil_CheckMetadataFitsFile(const SparseExtent *extent, uint64 fileSize) {
  return SparseUtil_CheckMetadataLayout(extent, fileSize, NULL, HasRedundantMetadata(extent), NULL);
}

/*
 * Block I/O.
 */

DiskLibError SparseUtil_RWIov(AIOHandle handle, uint64 numBytes, Bool isWrite,
                              struct iovec *entries, uint32 numEntries, uint64 offset) {
  // With no callback the outcome must come from the call itself: a result other than success, even
  // a request still under way, is returned as an error. The manager takes the offset before the
  // byte count, the reverse of this function's parameters.
  AIOMgrError aioErr = AIOMgr_Queue(handle, entries, numEntries, isWrite ? OP_WRITE : OP_READ,
                                    offset, numBytes, 0, NULL, NULL);
  if (AIOMgr_ErrorType(aioErr) != AIOERR_SUCCESS) {
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aioErr);
  }
  return DISKLIBERR_SUCCESS;
}

// Both numBytes and offset are in bytes; callers holding sectors must multiply first. `buffer`
// must have room for numBytes.
DiskLibError SparseUtil_RWBlock(AIOHandle handle, uint64 numBytes, Bool isWrite, void *buffer,
                                uint64 offset) {
  struct iovec entry = {buffer, (size_t)numBytes};
  return SparseUtil_RWIov(handle, numBytes, isWrite, &entry, 1, offset);
}

DiskLibError SparseUtil_WriteHeader(SparseExtent *extent) {
  if (extent->header != NULL) {
    uint8 bytes[kSparseHeaderSize];
    SparseHeader_Encode(extent->header, bytes);
    return SparseUtil_RWBlock(extent->aioHandle, sizeof bytes, TRUE, bytes, 0);
  }
  // Changes the header in memory too: freeSector is refreshed from lastSector, cut to 32 bits,
  // just before encoding. Both formats are encoded into a byte buffer instead of being written
  // from the struct itself.
  extent->legacyHeader->freeSector = (uint32)extent->lastSector;
  std::vector<uint8> bytes(kLegacyHeaderSize);
  LegacyHeader_Encode(extent->legacyHeader, bytes.data());
  return SparseUtil_RWBlock(extent->aioHandle, bytes.size(), TRUE, bytes.data(), 0);
}

DiskLibError SparseUtil_RWGT(SparseExtent *extent, Bool isWrite, uint64 sector, uint32 numGTs,
                             uint32 *buffer) {
  // For the current format numGTs tables lying back to back are moved at once and `buffer` must
  // hold them all. For a legacy extent exactly one table is moved, whatever numGTs says.
  uint64 numBytes = extent->header != NULL ? numGTs * GTBytes(extent) : GTBytes(extent);
  return SparseUtil_RWBlock(extent->aioHandle, numBytes, isWrite, buffer,
                            sector * DISKLIB_SECTOR_SIZE);
}

// Moves just the bytes of the entries, without rounding to sectors, so a buffer of
// SparseUtil_NumGDEsFromExtent entries is enough.
DiskLibError SparseUtil_RWGD(SparseExtent *extent, Bool isWrite, Bool redundant, uint32 *buffer) {
  uint64 numBytes = SparseUtil_NumGDEsFromExtent(extent) * SPARSE_GTE_SIZE;
  return SparseUtil_RWBlock(extent->aioHandle, numBytes, isWrite, buffer,
                            GDSector(extent, redundant) * DISKLIB_SECTOR_SIZE);
}

namespace {

// Finds the table of directory entry gdIndex through the directory on disk
// and sets its entry gtIndex. `which` names the table in messages.
DiskLibError WriteOneGTE(SparseExtent *extent, Bool redundant, uint32 gdIndex, uint32 gtIndex,
                         uint32 value, uint64 fileSize) {
  const char *which = redundant ? "RGT" : "GT";
  uint32 gde = 0;
  // Only the one directory entry is read, straight from the file. The extent's directory and table
  // caches are neither consulted nor updated by this path.
  DiskLibError err = SparseUtil_RWBlock(
      extent->aioHandle, sizeof gde, FALSE, &gde,
      GDSector(extent, redundant) * DISKLIB_SECTOR_SIZE + (uint64)gdIndex * SPARSE_GTE_SIZE);
  if (!DiskLib_IsSuccess(err)) {
    Warning(SPUTIL "[%s] Unable to read in %s.\n", extent->backingFile, redundant ? "RGD" : "GD");
    return err;
  }
  // An entry of 0 means no table exists, and using it would put the table on top of the header.
  // The bounds test keeps the read and the later write within the present file.
  if (gde == 0 || !InsideFile(gde, GTBytes(extent), fileSize)) {
    Warning(SPUTIL "[%s] No valid %s %u (directory entry %u).\n", extent->backingFile, which,
            gdIndex, gde);
    return Invalid(DISKLIBERR_INVALIDDISK);
  }
  std::vector<uint32> gt(SparseUtil_GTEsPerGTFromExtent(extent));
  err = SparseUtil_RWGT(extent, FALSE, gde, 1, gt.data());
  if (!DiskLib_IsSuccess(err)) {
    Warning(SPUTIL "[%s] Unable to read in %s.\n", extent->backingFile, which);
    return err;
  }
  // The caller has already checked gtIndex against the table size. The whole table is then written
  // back, not just the changed entry.
  gt[gtIndex] = value;
  err = SparseUtil_RWGT(extent, TRUE, gde, 1, gt.data());
  if (!DiskLib_IsSuccess(err)) {
    Warning(SPUTIL "[%s] Unable to write out %s.\n", extent->backingFile, which);
  }
  return err;
}

}  // namespace

DiskLibError SparseUtil_WriteGTE(SparseExtent *extent, uint32 gdIndex, uint32 gtIndex,
                                 uint32 value) {
  // These bounds protect the directory offset and the table index used in WriteOneGTE, which does
  // not check them again.
  if (gdIndex >= SparseUtil_NumGDEsFromExtent(extent) ||
      gtIndex >= SparseUtil_GTEsPerGTFromExtent(extent)) {
    return Invalid(DISKLIBERR_INVAL);
  }
  uint64 fileSize = 0;
  AIOMgrError aioErr = AIOMgr_GetSize(extent->aioHandle, &fileSize);
  if (AIOMgr_ErrorType(aioErr) != AIOERR_SUCCESS) {
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aioErr);
  }
  // The primary table goes first, and the redundant one is touched only if that succeeded. If the
  // second step fails, the primary already holds the new value and the error is returned.
  DiskLibError err = WriteOneGTE(extent, FALSE, gdIndex, gtIndex, value, fileSize);
  if (DiskLib_IsSuccess(err) && HasRedundantMetadata(extent)) {
    err = WriteOneGTE(extent, TRUE, gdIndex, gtIndex, value, fileSize);
  }
  return err;
}

/*
 * Dumps.
 */

void SparseUtil_DumpSparseHeader(const char *name, const SparseExtentHeader *h) {
  Log(SPUTIL "****** Dumping sparse header of \"%s\" ******\n", name);
  Log(SPUTIL "\tmagicNumber:      %#x\n", h->magicNumber);
  Log(SPUTIL "\tversion:          %#x\n", h->version);
  Log(SPUTIL "\tflags:            %#x\n", h->flags);
  Log(SPUTIL "\tcapacity:         %lld\n", (long long)h->capacity);
  Log(SPUTIL "\tgrainSize:        %lld\n", (long long)h->grainSize);
  Log(SPUTIL "\tdescriptorOffset: %lld\n", (long long)h->descriptorOffset);
  Log(SPUTIL "\tdescriptorSize:   %lld\n", (long long)h->descriptorSize);
  Log(SPUTIL "\tnumGTEsPerGT:     %d\n", (int)h->numGTEsPerGT);
  Log(SPUTIL "\trgdOffset:        %lld\n", (long long)h->rgdOffset);
  Log(SPUTIL "\tgdOffset:         %lld\n", (long long)h->gdOffset);
  Log(SPUTIL "\toverHead:         %lld\n", (long long)h->overHead);
  Log(SPUTIL "****** end of sparse header dump ******\n");
}

namespace {

// A fixed-size text field that may lack its terminator.
std::string Text(const char *field, size_t size) {
  // strnlen stops at the field's size, so a full field without a terminator yields exactly `size`
  // characters and nothing after it is read.
  return std::string(field, strnlen(field, size));
}

}  // namespace

void SparseUtil_DumpLegacyHeader(const char *name, const LegacySparseHeader *h) {
  uint32 m = h->magicNumber;
  Warning("****** Dumping legacy header of \"%s\" ******\n", name);
  // The characters are printed from the lowest byte up: 0x64636261 would show as "abcd".
  Warning("\tmagicNumber: %#x (%c%c%c%c)\n", m, (char)m, (char)(m >> 8), (char)(m >> 16),
          (char)(m >> 24));
  Warning("\tversion: %u\n", h->version);
  Warning("\tflags: %#x : %s%s%s%s%s\n", h->flags, (h->flags & LEGACY_FLAG_ROOT) ? "ROOT " : "",
          (h->flags & LEGACY_FLAG_BIG) ? "BIG " : "",
          (h->flags & LEGACY_FLAG_VERSIONED) ? "VERSIONED " : "",
          (h->flags & LEGACY_FLAG_CHECKCAPABLE) ? "CHECKCAPABLE " : "",
          (h->flags & LEGACY_FLAG_INCONSISTENT) ? "INCONSISTENT" : "");
  Warning("\tnumSectors: %u\n", h->numSectors);
  Warning("\tgrainSize: %u\n", h->grainSize);
  Warning("\trootOffset: %u\n", h->rootOffset);
  Warning("\tnumRootEntries: %u\n", h->numRootEntries);
  Warning("\tfreeSector (useless): %u\n", h->freeSector);
  // The root and child details share the union `u`, so the flag decides which of the two may be
  // read.
  if (h->flags & LEGACY_FLAG_ROOT) {
    Warning("\t  cylinders: %u\n", h->u.root.cylinders);
    Warning("\t  heads: %u\n", h->u.root.heads);
    Warning("\t  sectors: %u\n", h->u.root.sectors);
  } else {
    Warning("\t  parentFileName: %s\n",
            Text(h->u.child.parentFileName, kLegacyParentFileNameSize).c_str());
    Warning("\t  parentGeneration: %u\n", h->u.child.parentGeneration);
  }
  Warning("\tgeneration: %u\n", h->generation);
  Warning("\tname: %s\n", Text(h->name, kLegacyNameSize).c_str());
  Warning("\tdescription: %s\n", Text(h->description, kLegacyDescriptionSize).c_str());
  Warning("\tsavedGeneration: %u\n", h->savedGeneration);
  Warning("\tdriveType: %s\n", Text(h->driveType, kLegacyDriveTypeSize).c_str());
  Warning("\tdiskNum: %u\n", h->diskNum);
  Warning("\tnumDisks: %u\n", h->numDisks);
  Warning("\ttotalCylinders: %u\n", h->totalCylinders);
  Warning("\ttotalHeads: %u\n", h->totalHeads);
  Warning("\ttotalSectors: %u\n", h->totalSectors);
  Warning("\ttotalCapacity: %u\n", h->totalCapacity);
  Warning("\tsequenceNumber: %u\n", h->sequenceNumber);
  Warning("\tsingleCOWDiskSize: %u\n", h->singleCOWDiskSize);
  Warning("\tvirtualHWVersion: %u\n", h->virtualHWVersion);
  Warning("\ttoolsVersion: %u\n", h->toolsVersion);
  Warning("****** end of legacy header dump ******\n");
}

namespace {

// The numbered rows of a directory or table dump, eight entries a row.
void DumpEntries(const char *open, const char *close, const uint32 *entries, int count) {
  // The body is built whole and logged with one call. Each row starts with the index of its first
  // entry, so ten entries give rows labelled 0 and 8; a count of 0 leaves just a newline.
  std::string body;
  for (int i = 0; i < count; i++) {
    if (i % 8 == 0) {
      body += Str_Format("\n%4d: ", i);
    }
    body += Str_Format(" %8u", entries[i]);
  }
  body += "\n";
  Log("%s", open);
  Log("%s", body.c_str());
  Log("%s", close);
}

}  // namespace

void SparseUtil_DumpGD(const uint32 *entries, int count) {
  DumpEntries(SPUTIL "****** Dumping Grain Directory ******\n",
              SPUTIL "****** End of grain directory dump ******\n", entries, count);
}

void SparseUtil_DumpGT(uint32 gdIndex, uint32 sector, const uint32 *entries, int count) {
  // The string must be a named variable, as DumpEntries receives only a pointer into it.
  std::string open =
      Str_Format(SPUTIL "****** Dumping Grain Table (%d @ %d)******\n", (int)gdIndex, (int)sector);
  DumpEntries(open.c_str(), SPUTIL "****** End of grain table dump ******\n", entries, count);
}

void SparseUtil_DumpExtent(SparseExtent *extent) {
  Log(SPUTIL "===== Extent dump (%s) =====\n", extent->backingFile);
  uint64 fileSize = 0;
  if (AIOMgr_ErrorType(AIOMgr_GetSize(extent->aioHandle, &fileSize)) == AIOERR_SUCCESS) {
    Log(SPUTIL " Filesize=%lld\n", (long long)fileSize);
  } else {
    Log(SPUTIL " Unable to get filesize.\n");
  }
  // A header that does not fit the file is not trusted to size buffers.
  Bool fits = DiskLib_IsSuccess(SparseUtil_CheckMetadataFitsFile(extent, fileSize));
  // These counts come from a header that may have failed the check; they size buffers only when
  // `fits` is TRUE.
  uint32 numGDEs = (uint32)SparseUtil_NumGDEsFromExtent(extent);
  uint32 n = SparseUtil_GTEsPerGTFromExtent(extent);
  // The first pass dumps the primary directory and its tables, the second the redundant ones. A
  // directory that cannot be read ends the loop, so a failure in the first pass skips the second
  // as well.
  for (Bool redundant : {FALSE, TRUE}) {
    if (redundant) {
      if (!HasRedundantMetadata(extent)) {
        break;
      }
      Log(SPUTIL "= Redundant =\n");
    }
    std::vector<uint32> gd(fits ? numGDEs : 0);
    // Testing `fits` first keeps the read from running into the empty vector.
    if (!fits || !DiskLib_IsSuccess(SparseUtil_RWGD(extent, FALSE, redundant, gd.data()))) {
      Log(SPUTIL " Unable to read the %s.\n", redundant ? "RGD" : "GD");
      break;
    }
    SparseUtil_DumpGD(gd.data(), (int)numGDEs);
    std::vector<uint32> gt(n);
    for (uint32 i = 0; i < numGDEs; i++) {
      if (gd[i] == 0) {
        continue;
      }
      // The tables' places were not part of the check above, so a read may fail; it is logged and
      // the dump goes on with the next table.
      if (!DiskLib_IsSuccess(SparseUtil_RWGT(extent, FALSE, gd[i], 1, gt.data()))) {
        Log(SPUTIL " Unable to read %s %u!\n", redundant ? "RGT" : "GT", i);
        continue;
      }
      SparseUtil_DumpGT(i, gd[i], gt.data(), (int)n);
    }
  }
  Log(SPUTIL "===== End of extent dump =====\n");
}
