// What an extent reports about itself (its GetInfo slot).
#ifndef DISKLIB_EXTENT_INFO_H
#define DISKLIB_EXTENT_INFO_H

#include "diskLibInt.h"

struct ExtentInfo {
  char *fileName;  // owned, or NULL
  SectorType length;
  uint64 spaceUsed;  // bytes
  DiskLibPermission permission;
  DiskLibExtentType extentType;
  uint32 grainSize;   // sectors; 0 without grains
  void *fileHandles;  // clustered file handles; NULL on this host
  DiskContentID CID;
  void *scsiDiskId;  // owned, or NULL
  char *hbaMapping;  // owned, or NULL
  DiskLibCompressAlgorithm compressAlgorithm;
};

#endif
