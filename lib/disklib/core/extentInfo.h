// What an extent reports about itself (its GetInfo slot).
#ifndef DISKLIB_EXTENT_INFO_H
#define DISKLIB_EXTENT_INFO_H

#include "diskLibInt.h"
#include "util.h"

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

// A new record (the caller frees it and its name) of an extent of `type`
// named `fileName` (copied; NULL stays NULL), everything else zero.
[[nodiscard]] inline ExtentInfo *DiskLibNewExtentInfo(const char *fileName, SectorType length,
                                                      uint64 spaceUsed, DiskLibExtentType type) {
  ExtentInfo *info = static_cast<ExtentInfo *>(Util_SafeCalloc(1, sizeof(ExtentInfo)));
  info->fileName = Util_SafeStrdup(fileName);
  info->length = length;
  info->spaceUsed = spaceUsed;
  info->extentType = type;
  return info;
}

#endif
