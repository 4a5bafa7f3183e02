// Create types: the kinds of disk layout a descriptor names, and what each
// kind allows.
#ifndef DISKLIB_CREATE_TYPE_H
#define DISKLIB_CREATE_TYPE_H

#include <span>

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

struct DiskLibCreateParam;

// Where a disk's information finds the name of the host device under it.
enum DiskLibDeviceNameSource : uint32 {
  DISKLIB_DEVICE_NONE = 0,
  DISKLIB_DEVICE_PARTITION_LIST,  // the device whose partitions the disk maps
  DISKLIB_DEVICE_FIRST_EXTENT,    // the first extent's file
};

// How a type's files are named after the disk's name: what a rename moves
// and what an unlink deletes besides the extents.
enum DiskLibFileLayout : uint32 {
  DISKLIB_FILES_DESCRIPTOR_ONLY = 0,  // only the descriptor; extents keep their names
  DISKLIB_FILES_FREE,                 // extents named freely: no rename
  DISKLIB_FILES_EMBEDDED,             // one file, the descriptor inside the extent
  DISKLIB_FILES_TAGGED,               // one extent, named with the type's extent tag
  DISKLIB_FILES_TAGGED_NUMBERED,      // each extent named with the tag and its number
  DISKLIB_FILES_LEGACY_MEMBERS,       // legacy member files, no descriptor file
  DISKLIB_FILES_PARTITION_TABLE,      // the partition table file named with the tag;
                                      // device extents keep their names
};

// How a create parameter's log shows one of its type's own fields.
enum DiskLibParamLogFormat : uint32 {
  DISKLIB_LOG_SECTORS,     // a SectorType in decimal
  DISKLIB_LOG_TRUE_FALSE,  // a Bool as "TRUE" or "FALSE"
  DISKLIB_LOG_ALLOC_TYPE,  // a DiskLibAllocateType by its name
  DISKLIB_LOG_TEXT,        // a string; "(null)" for none
  DISKLIB_LOG_EXTENTS,     // the custom member: its extent count, array and extents
};

struct DiskLibParamLogField {
  const char *label;
  DiskLibParamLogFormat format;
  const void *(*field)(const DiskLibCreateParam *param);
};

// What a create type is and allows, and where its create parameter keeps
// its fields. Fields a type lacks are NULL (or FALSE).
struct DiskLibCreateTypeProperties {
  DiskLibCreateType type;   // the row's own index
  const char *name = NULL;  // as stored in descriptors; NULL for rows without one
  Bool isLegacy = FALSE;
  Bool allowedAsChild = FALSE;
  Bool isSparse = FALSE;
  Bool isGrowable = FALSE;
  Bool deleteExtentsOnUnlink = FALSE;
  Bool isMonolithic = FALSE;
  Bool isFlat = FALSE;
  Bool isZORB = FALSE;
  Bool isWipable = FALSE;
  Bool isWipableAsChild = FALSE;
  Bool useLegacyCID = FALSE;
  Bool allowedAsParent = FALSE;
  // The create parameter's name of the disk (its descriptor file, or the
  // disk file of the types that keep their descriptor inside it) and the
  // field's name in logs.
  const char **(*paramName)(DiskLibCreateParam *param) = NULL;
  const char *paramNameField = NULL;
  // The create parameter's capacity; NULL where the type takes it from
  // elsewhere (its extents, its device).
  SectorType *(*paramCapacity)(DiskLibCreateParam *param) = NULL;
  // What extent file names put before the disk name's extension
  // ("disk-flat.vd", "disk-s001.vd").
  const char *extentTag = NULL;
  DiskLibDeviceNameSource deviceName = DISKLIB_DEVICE_NONE;
  DiskLibFileLayout fileLayout = DISKLIB_FILES_DESCRIPTOR_ONLY;
  // The fields a create parameter's log shows after the name field; none
  // (nor the name) for an empty list.
  std::span<const DiskLibParamLogField> paramLog = {};
};

// One row per create type, indexed by its value.
extern const DiskLibCreateTypeProperties createTypeProperties[CREATETYPE_LAST];

// The row of `type`; a row of nothing (CREATETYPE_FIRST's) for a value
// outside the table.
const DiskLibCreateTypeProperties *DiskLib_CreateTypeProperties(DiskLibCreateType type);

// A new copy of the type's name, or NULL for a type without one.
[[nodiscard]] char *DiskLibCreateType2Str(DiskLibCreateType type);

// The name of an extent file: `name` with "-", `tag` and, unless `index`
// is 0xFFFFFFFF, the 1-based index as three digits put before the
// extension. A new string.
[[nodiscard]] char *DiskLibGenerateName(const char *name, uint32 index, const char *tag);

#endif
