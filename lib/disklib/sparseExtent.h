// The record of an open sparse extent and of its grain metadata.
#ifndef SPARSE_EXTENT_H
#define SPARSE_EXTENT_H

#include "aioMgr.h"
#include "diskLibInt.h"
#include "sparseFormat.h"

struct GDCache;
struct GTCache;
struct Compressor;

// The grain geometry and caches of an open extent (NULL when opened without
// I/O).
struct GrainMetaData {
  uint32 numGTEsPerGT;
  uint64 grainSize;
  uint32 gtSize;  // bytes of one table: numGTEsPerGT x 4
  GDCache *gdCache;
  uint64 gdOffset;
  GTCache *gtCache;
  uint64 numNewSectors;  // sectors appended since open
};

struct SparseExtent {
  DiskLibObject hdr;
  char *backingFile;  // full path of the extent file
  char *basePath;     // directory of the descriptor it was opened from
  AIOHandle aioHandle;
  uint64 lastSector;  // end of file in sectors
  uint64 offset;      // first sector of this extent inside the disk
  GrainMetaData *metaData;
  SparseExtentHeader *header;         // current format; NULL for legacy
  LegacySparseHeader *legacyHeader;   // legacy format; NULL otherwise
  uint32 openFlags;
  uint32 unsyncedWrites;
  Bool unbuffered;
  uint64 chainCapacity;
  CryptoSectorCipherCtx *cipherCtx;
  Compressor *compressor;
};

#endif
