// What the core knows of create types and creations: the create types'
// properties and names, extent file names, the create parameter's common
// fields and the free-space requests that the layers of a creation fill.
#ifndef DISKLIB_CREATE_TYPES_H
#define DISKLIB_CREATE_TYPES_H

#include "diskLibCreateType.h"
#include "diskLibInt.h"
#include "diskLibOps.h"

// The backing file name that create parameters of zero extents carry.
constexpr char kZeroExtentFileName[] = "*!?\\/@#$";

// Whether extents of `type` live on the clustered file system (which this
// host cannot create or open).
inline Bool DiskLibExtentTypeIsClustered(DiskLibExtentType type) {
  switch (type) {
    case TYPE_ZORB:
    case TYPE_LEGACYZORB:
    case TYPE_ZORBSPARSE:
    case TYPE_ZORB_RDM:
    case TYPE_ZORB_RAW:
    case TYPE_ZORB_FLATDELTA:
    case TYPE_LEGACYZORB_SPARSE:
    case TYPE_LEGACYZORB_RDM:
      return TRUE;
    default:
      return FALSE;
  }
}

/*
 * Create type properties: each the flag of that name. A value outside the
 * table answers FALSE.
 */
Bool DiskLib_IsLegacy(DiskLibCreateType type);
Bool DiskLib_AllowedAsChild(DiskLibCreateType type);
Bool DiskLib_AllowedAsParent(DiskLibCreateType type);
Bool DiskLib_IsSparse(DiskLibCreateType type);
Bool DiskLib_IsGrowable(DiskLibCreateType type);
Bool DiskLib_DeleteExtentsOnUnlink(DiskLibCreateType type);
Bool DiskLib_IsMonolithic(DiskLibCreateType type);
Bool DiskLib_IsFlat(DiskLibCreateType type);
Bool DiskLib_IsZORB(DiskLibCreateType type);
Bool DiskLib_IsWipable(DiskLibCreateType type);
Bool DiskLib_IsWipableAsChild(DiskLibCreateType type);
Bool DiskLib_UseLegacyCID(DiskLibCreateType type);

/*
 * Names.
 */
// DiskLibStr2CreateType (diskLib.h) gives the type of a name.
// The adapter whose name matches in any letter case; ADAPTER_LAST (after a
// warning) when none does.
[[nodiscard]] DiskAdapterType DiskLibStr2AdapterType(const char *name);
// A new copy of the adapter's name; a value outside ADAPTER_IDE to
// ADAPTER_LEGACY_KYO is a program error.
[[nodiscard]] char *DiskLibAdapterType2Str(DiskAdapterType adapterType);
// Constant text.
const char *DiskLibAllocateType2Str(DiskLibAllocateType allocType);

/*
 * Extent file names, placed before the extension of `name` (the part from
 * its last '.', when the last path component has one).
 */
#define DISKLIB_NAME_SINGLE 0xFFFFFFFFu
// DiskLibGenerateName (diskLibCreateType.h) gives numbered and single names.
// Member 0 is `name`; member n "<base>-<n+1 as 2 digits><ext>", where an
// extension ".REDO" reaches back to the '.' before it. New string.
[[nodiscard]] char *DiskLibLegacyExtentName(const char *name, uint32 member);
// The tag that extent file names of `type` carry; a type without one is a
// program error.
[[nodiscard]] const char *DiskLibExtentTag(DiskLibCreateType type);
// The single name with the tag of a clustered create type.
[[nodiscard]] char *DiskLibZORBExtentName(DiskLibCreateType type, const char *name);

/*
 * The fields of a create parameter that every type with them keeps in its
 * own member (createTypeProperties says where).
 */
// The name of the disk (descriptor or disk file), or NULL.
[[nodiscard]] const char *DiskLibCreateParamName(const DiskLibCreateParam *param);
// The capacity field, or NULL for types without one.
[[nodiscard]] SectorType *DiskLibCreateParamCapacity(DiskLibCreateParam *param);

/*
 * Free-space requests: one node per file system, newest first.
 */
struct SpaceReqNode {
  char *fsID;            // owned: names the file system
  char *sampleFileName;  // owned: a path on it
  SectorType spaceNeeded;
  SpaceReqNode *next;
};

struct DiskLibSpaceRequestList {
  SpaceReqNode *head;
};

// Adds `sectors` to the need of `fileName`'s file system (which the file
// need not exist yet to have). Without a file system id nothing is added.
void DiskLibInternal_AddToSpaceReqList(DiskLibSpaceRequestList *list, const char *fileName,
                                       SectorType sectors);
void DiskLibInternal_DeleteSpaceReqList(DiskLibSpaceRequestList *list);

#endif
