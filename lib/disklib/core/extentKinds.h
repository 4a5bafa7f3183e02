// The registry of extent kinds and host services: how the core reaches the
// folders above it.
//
// The core names no extent kind and no host service: each kind's folder
// registers its table (and what else the core asks of that kind) here, and
// the host services (devices, the clustered file system) register their
// calls. DiskLibRegisterAll, which the library's set-up defines (the one
// place that lists what this build holds), runs once, before the first
// DiskLib_Init or the first look-up, whichever comes first.
#ifndef DISKLIB_EXTENT_KINDS_H
#define DISKLIB_EXTENT_KINDS_H

#include <string>

#include "blockList.h"
#include "diskLibInt.h"

struct DiskLibPartitionList;

// One extent kind as its folder registers it.
struct DiskLibExtentKind {
  DiskLibExtentType type;  // below TYPE_THIRDPARTY
  const ExtentInterface *table;
  // `name` as it may be logged, for names of this kind that carry a secret
  // (a password); NULL for a kind whose names are logged as they are.
  std::string (*NameForLog)(const char *name) = nullptr;
  // The block-list handle of an open extent of this kind, through which a
  // block-list link reads its disk database; NULL for other kinds.
  BlkList_Handle (*BlockListHandle)(DiskLibObject *extent) = nullptr;
};

// Registers `kind` (its type's entry of diskLibExtentInterfaces gets its
// table). A second registration of a type replaces the first.
void DiskLibRegisterExtentKind(const DiskLibExtentKind &kind);

// The registered record of `type`; a record with a NULL table (and no
// hooks) for a type nobody registered. A value at or above
// TYPE_THIRDPARTY is a program error (not-reached panic).
[[nodiscard]] const DiskLibExtentKind &DiskLibExtentKindOf(DiskLibExtentType type);

// `name` as it may be logged: what the first kind whose NameForLog changes
// it makes of it, else `name` itself. NULL gives "(null)".
[[nodiscard]] std::string DiskLibNameForLog(const char *name);

// The calls of the host services at fixed points of the core. Each slot
// left NULL keeps the default said at it.
struct DiskLibHostServices {
  // After DiskLib_Open has opened a disk for I/O: checks it against the host
  // device it was made for; a failure closes it again. Default: success.
  DiskLibError (*CheckOpenedDisk)(DiskHandle handle) = nullptr;
  // DiskLib_GetInfo's partition list of the bottom link of a create type
  // whose device name comes from its partitions. Default:
  // DISKLIBERR_NOTSUPPORTED.
  DiskLibError (*GetPartitionList)(const DiskLinkInfo *linkInfo,
                                   DiskLibPartitionList **list) = nullptr;
  // The clustered file system's copy-on-write hierarchy of an open disk:
  // opened by DiskLib_Open and after DiskLib_Attach, closed by
  // DiskLib_Close (flush FALSE) and before DiskLib_Attach (flush TRUE).
  // Default: success.
  DiskLibError (*OpenCowHierarchy)(DiskHandle handle) = nullptr;
  DiskLibError (*CloseCowHierarchy)(DiskHandle handle, Bool flush) = nullptr;
  // Combines `numLinks` links from `linkOffset` of a chain of a clustered
  // sparse create type on that file system. Default:
  // DISKLIBERR_NOTSUPPORTED.
  DiskLibError (*CombineClustered)(DiskChainInfo *info, uint32 linkOffset,
                                   uint32 numLinks) = nullptr;
};

// Sets every non-NULL slot of `services`; the others stay as they are, so
// that each service registers its own slots.
void DiskLibRegisterHostServices(const DiskLibHostServices &services);

// The registered services (after registration has run).
[[nodiscard]] const DiskLibHostServices &DiskLibHostServicesOf(void);

// Registers every kind and service of this build. Defined by the library's
// set-up, above every kind; called through DiskLibEnsureRegistered only.
void DiskLibRegisterAll(void);

// Runs DiskLibRegisterAll once in the process.
void DiskLibEnsureRegistered(void);

#endif
