// Disk creation (the create types themselves: createTypes.h).
//
// Every create type is turned into one general form, a custom creation: a
// descriptor file name (or none, for a descriptor embedded in the first
// extent) and an array of extent descriptions, which the chain, link and
// extent layers then create.
#ifndef DISKLIB_CREATE_H
#define DISKLIB_CREATE_H

#include "createTypes.h"
#include "diskLibCreateType.h"
#include "diskLibInt.h"
#include "diskLibOps.h"

struct DiskLibCryptoCreateParam;
struct DiskLibPartitionList;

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
