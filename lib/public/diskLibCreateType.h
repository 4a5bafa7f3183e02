// Create types: the kinds of disk layout a descriptor names, and what each
// kind allows.
#ifndef DISKLIB_CREATE_TYPE_H
#define DISKLIB_CREATE_TYPE_H

#include "basicTypes.h"

enum DiskLibCreateType : uint32 {
  CREATETYPE_FIRST = 0,
  CREATETYPE_CUSTOM = 1,
  CREATETYPE_MONOLITHICSPARSE = 2,
  CREATETYPE_MONOLITHICFLAT = 3,
  CREATETYPE_LEGACYSPARSE = 4,
  CREATETYPE_LEGACYPLAIN = 5,
  CREATETYPE_LEGACYSAFERAW = 6,
  CREATETYPE_2GBMAXEXTENTSPARSE = 7,
  CREATETYPE_2GBMAXEXTENTFLAT = 8,
  CREATETYPE_FULLDEVICE = 9,
  CREATETYPE_PARTITIONEDDEVICE = 10,
  CREATETYPE_ZORB = 11,
  CREATETYPE_ZORBSPARSE = 12,
  CREATETYPE_LEGACYZORB = 13,
  CREATETYPE_LEGACYZORB_SPARSE = 14,
  CREATETYPE_LEGACYZORB_RDM = 15,
  CREATETYPE_RDM = 16,
  CREATETYPE_RDMPASSTHROUGH = 17,
  CREATETYPE_ZORB_FLATDELTA = 18,
  CREATETYPE_ZORB_RAW = 19,
  CREATETYPE_LAST = 20,
};

struct DiskLibCreateTypeProperties {
  const char *name;  // as stored in descriptors; NULL for rows without one
  Bool isLegacy;
  Bool allowedAsChild;
  Bool isSparse;
  Bool isGrowable;
  Bool deleteExtentsOnUnlink;
  Bool isMonolithic;
  Bool isFlat;
  Bool isZORB;
  Bool isWipable;
  Bool isWipableAsChild;
  Bool useLegacyCID;
  Bool allowedAsParent;
};

// One row per create type, indexed by its value.
extern DiskLibCreateTypeProperties createTypeProperties[CREATETYPE_LAST];

// A new copy of the type's name, or NULL for a type without one.
[[nodiscard]] char *DiskLibCreateType2Str(DiskLibCreateType type);

// The name of an extent file: `name` with "-", `tag` and, unless `index`
// is 0xFFFFFFFF, the 1-based index as three digits put before the
// extension. A new string.
[[nodiscard]] char *DiskLibGenerateName(const char *name, uint32 index, const char *tag);

#endif
