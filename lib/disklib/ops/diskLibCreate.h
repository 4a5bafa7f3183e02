// Create types, create parameters and disk creation.
//
// Every create type is turned into one general form, a custom creation: a
// descriptor file name (or none, for a descriptor embedded in the first
// extent) and an array of extent descriptions, which the chain, link and
// extent layers then create.
#ifndef DISKLIB_CREATE_H
#define DISKLIB_CREATE_H

#include "diskLibCreateType.h"
#include "diskLibInt.h"
#include "diskLibOps.h"

struct DiskLibCryptoCreateParam;
struct DiskLibPartitionList;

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

/*
 * Creation.
 */
// As DiskLib_Create; `createZeroSize` goes to the flat extents of the
// monolithic and split flat types.
[[nodiscard]] DiskLibError DiskLibCreateInt(DiskLibCreateParam *createParam, Bool createZeroSize,
                                            DiskLibProgressFunc progressFunc, void *progressData);
// The capacity to ask a legacy sparse creation of `adapterType` for, so
// that the disk it makes, rounded to whole cylinders by the legacy geometry
// rules, holds `capacity` sectors: *request. FALSE when no legacy sparse
// disk of that adapter holds them (too big, or an adapter without a legacy
// geometry).
[[nodiscard]] Bool DiskLibLegacyCapacityToHold(DiskAdapterType adapterType, SectorType capacity,
                                               SectorType *request);
// Deletes the files that a successful creation of `createParam` (as the
// creation left it) made: its extents, descriptor and generation file, by
// their names, without opening the disk, so that a half-written disk that
// no longer opens goes as well.
void DiskLibDeleteCreated(const DiskLibCreateParam *createParam);
// The files of one create type alone (the record's type must match), as a
// custom creation, without the root-disk finishing of DiskLibCreateInt (no
// new content id, geometry or adapter entry). The custom creation keeps the
// record's adapter, generation-link flag and crypto parameter. A legacy set
// that is not a root keeps its capacity (no rounding to whole cylinders).
[[nodiscard]] DiskLibError DiskLibCreateMonoSparse(const DiskLibCreateParam *createParam,
                                                   DiskLibProgressFunc progressFunc,
                                                   void *progressData);
[[nodiscard]] DiskLibError DiskLibCreateLegacySparse(DiskLibCreateParam *createParam,
                                                     DiskLibProgressFunc progressFunc,
                                                     void *progressData, Bool isRoot);
[[nodiscard]] DiskLibError DiskLibCreate2GBSparse(const DiskLibCreateParam *createParam,
                                                  DiskLibProgressFunc progressFunc,
                                                  void *progressData);
[[nodiscard]] DiskLibError DiskLibCreateZORB(const DiskLibCreateParam *createParam,
                                             DiskLibProgressFunc progressFunc, void *progressData);
// Validates, checks free space and creates a custom creation through the
// chain table.
[[nodiscard]] DiskLibError DiskLibCreateCustom(const DiskLibCreateParam *customParam,
                                               DiskLibProgressFunc progressFunc,
                                               void *progressData);
// DISKLIBERR_TOOBIGFORFS when an extent cannot hold its size on its file
// system, DISKLIBERR_NOSPACE when a file system lacks the space the
// creation needs plus the safety margin.
[[nodiscard]] DiskLibError DiskLibCheckFreeSpace(const DiskLibCreateParam *customParam);

#endif
