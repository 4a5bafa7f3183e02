/*
 * Computes the sizes of a sparse extent's grain directory and tables, and transfers its header,
 * directory and tables. The size functions feed capacity, grain size and entries per table to
 * shared helpers, taking them from an open extent or from a create parameter. The transfer
 * functions work out a length and a byte offset and all end in SparseUtil_RWBlock. Functions that
 * take an extent choose the layout by which of its two header pointers is set, so one of them must
 * be non-NULL.
 */
#include "sparseExtent.h"
#include "sparseUtil.h"

uint64 SparseUtil_NumGDEsFromExtent(const SparseExtent *extent) {
  if (extent->legacyHeader != NULL) {
    return extent->legacyHeader->numRootEntries;
  }
  const SparseExtentHeader *h = extent->header;
  return SparseUtilNumGDEs(h->capacity, h->grainSize, h->numGTEsPerGT);
}

static uint32 EcpGTEsPerGT(const DiskLibExtentCreateParam *ecp) {
  return ecp->u.sparse.slt == SLTYPE_NOLEGACY ? diskLibMiscOptions.defaultGTEsPerGT
                                              : LEGACY_GTES_PER_GT;
}

// A legacy extent that is not the root is sized by the total capacity in its legacyMagic, not by
// its own length. Without that record, or for the root, the extent's length is used.
static uint64 EcpCapacity(const DiskLibExtentCreateParam *ecp) {
  const LegacyCreateMagic *m = ecp->u.sparse.legacyMagic;
  if (ecp->u.sparse.slt == SLTYPE_LEGACY && m != NULL && !m->isRoot) {
    return m->totalCapacity;
  }
  return ecp->length;
}

uint64 SparseUtil_NumGDEsFromEcp(const DiskLibExtentCreateParam *ecp) {
  return SparseUtilNumGDEs(EcpCapacity(ecp), ecp->u.sparse.grainSize, EcpGTEsPerGT(ecp));
}

uint64 SparseUtil_GDSizeInSectorsFromEcp(const DiskLibExtentCreateParam *ecp) {
  return SparseUtilGDSizeInSectors(EcpCapacity(ecp), ecp->u.sparse.grainSize, EcpGTEsPerGT(ecp));
}

uint64 SparseUtil_GrainMetadataSizeInSectorsFromEcp(const DiskLibExtentCreateParam *ecp) {
  return SparseUtilGrainMetadataSizeInSectors(EcpCapacity(ecp), ecp->u.sparse.grainSize,
                                              EcpGTEsPerGT(ecp), ecp->u.sparse.dynamicAllocGT);
}

DiskLibError SparseUtil_RWBlock(AIOHandle h, uint64 numBytes, Bool isWrite, void *buffer,
                                uint64 byteOffset) {
  struct iovec e = {buffer, numBytes};
  // A single iovec covers the whole transfer, and no callback is passed, so the outcome comes back
  // only through the return value.
  AIOMgrError err =
      AIOMgr_Queue(h, &e, 1, isWrite ? OP_WRITE : OP_READ, byteOffset, numBytes, 0, NULL, NULL);
  return DiskLib_MakeErrorFromAIOMgr(err);
}

DiskLibError SparseUtil_WriteHeader(SparseExtent *extent) {
  if (extent->header != NULL) {
    uint8 buf[kSparseHeaderSize];
    SparseHeader_Encode(extent->header, buf);
    return SparseUtil_RWBlock(extent->aioHandle, sizeof buf, TRUE, buf, 0);
  }
  // This changes the header in memory too, and the new value stays there even if the write fails.
  extent->legacyHeader->freeSector = (uint32)extent->lastSector;
  uint8 buf[kLegacyHeaderSize];
  LegacyHeader_Encode(extent->legacyHeader, buf);
  return SparseUtil_RWBlock(extent->aioHandle, sizeof buf, TRUE, buf, 0);
}

DiskLibError SparseUtil_RWGT(SparseExtent *extent, Bool isWrite, uint64 sector, uint32 numGTs,
                             void *buffer) {
  // The cast makes the product 64 bits wide. Two tables of 512 four-byte entries give 4096 bytes,
  // and buffer must hold that much.
  uint64 bytes = extent->legacyHeader != NULL
                     ? LEGACY_GTES_PER_GT * SPARSE_GTE_SIZE
                     : (uint64)numGTs * extent->header->numGTEsPerGT * SPARSE_GTE_SIZE;
  return SparseUtil_RWBlock(extent->aioHandle, bytes, isWrite, buffer, sector * 512);
}

DiskLibError SparseUtil_RWGD(SparseExtent *extent, Bool isWrite, Bool redundant, void *buffer) {
  uint64 sector = extent->legacyHeader != NULL ? extent->legacyHeader->rootOffset
                  : redundant                  ? extent->header->rgdOffset
                                               : extent->header->gdOffset;
  // Entries take 4 bytes and the length is not rounded up to a sector: 3 entries transfer 12
  // bytes.
  return SparseUtil_RWBlock(extent->aioHandle, SparseUtil_NumGDEsFromExtent(extent) * 4, isWrite,
                            buffer, sector * 512);
}
