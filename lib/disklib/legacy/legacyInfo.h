// What a legacy-capable extent reports about the legacy disk it belongs to
// (its GetLegacyInfo and SetLegacyInfo slots).
#ifndef DISKLIB_LEGACY_INFO_H
#define DISKLIB_LEGACY_INFO_H

#include "diskLibInt.h"
#include "legacyFormat.h"

struct LegacyInfo {
  uint32 numDisks;
  uint32 diskNum;
  SectorType totalCapacity;
  SectorType singleDiskSize;
  uint32 generation;
  uint32 toolsVersion;
  uint32 virtualHWVersion;
  DiskAdapterType adapterType;
  Bool isChild;
  union {
    LegacyGeometry root;
    struct {
      uint32 parentGeneration;
      char *parentFileNameHint;  // owned
    } child;
  } u;
};

// Fills `info` with the facts of a root disk of one member of `capacity`
// sectors that no legacy product made: generation 1, tools version 1,
// hardware version 6, a BusLogic adapter and no geometry (zeros).
void DiskLibSingleMemberLegacyInfo(SectorType capacity, LegacyInfo *info);

// Frees a record made with calloc and its parent hint (a child's). NULL is
// ignored.
void DiskLibFreeLegacyInfo(LegacyInfo *legacyInfo);

#endif
