// What an open disk tells about itself: the information record and the disk
// database of text pairs kept with each link of the disk.
#ifndef DISKLIB_INFO_H
#define DISKLIB_INFO_H

#include "aioMgr.h"
#include "diskLib.h"
#include "diskGeometry.h"
#include "diskLibCreateType.h"

// A link's content id (DiskContentID, diskLib.h) changes whenever the link's
// contents change. A root disk's parent content id is DISKLIB_NO_PARENT_CID.
#define DISKLIB_NO_PARENT_CID ((DiskContentID)0xFFFFFFFF)

struct CryptoCipher;
struct DiskLibPartitionList;

#define DISKLIB_UUID_SIZE 252

// "Top" is the chain's first link (the child), "bottom" its last (the base).
struct DiskLibInfo {
  SectorType capacity;           // top link's capacity
  DiskLibCreateType createType;  // bottom link's
  char *parentFileNameHint;      // bottom link's, owned, or NULL
  DiskContentID CID;             // top link's
  DiskContentID parentCID;       // bottom link's
  DiskKeyID keyID;               // top link's
  int32 numLinks;
  uint64 spaceUsed;                     // top link's, bytes
  Bool bottomEmpty;                     // top link's CID equals its parentCID
  DiskLibPartitionList *partitionList;  // partitioned device disks, owned
  char *deviceName;                     // device-backed disks, owned
  void *scsiDiskId;                     // always NULL
  uint32 diskOpenFlags;
  const CryptoCipher *cipher;  // top link's data cipher, or NULL
  AIOHandle metaAIOHandle;
  uint32 fileAllocationType;
  uint32 numIOs;
  uint32 numMergedIOs;
  uint32 numSplitIOs;
  Bool encryptedDesc;
  Bool encryptedData;
  DiskLibCompressAlgorithm compressAlgorithm;  // top link's first extent's
  char uuid[DISKLIB_UUID_SIZE];
};

// A new information record of the open disk, which the caller frees with
// DiskLib_FreeInfo. DISKLIBERR_NOINIT before DiskLib_Init; DISKLIBERR_INVAL
// for a handle that is not open or a NULL out pointer.
[[nodiscard]] DiskLibError DiskLib_GetInfo(DiskHandle handle, DiskLibInfo **info);
// As DiskLib_GetInfo, without looking up a device's partitions.
[[nodiscard]] DiskLibError DiskLib_GetInfoNoPartitionList(DiskHandle handle, DiskLibInfo **info);
// NULL does nothing.
void DiskLib_FreeInfo(DiskLibInfo *info);
// Writes back createType, parentFileNameHint (unless NULL), CID, parentCID
// and keyID; other fields are ignored.
[[nodiscard]] DiskLibError DiskLib_SetInfo(DiskHandle handle, const DiskLibInfo *info);

// Single fields of the information record; a NULL out pointer is
// DISKLIBERR_INVAL. A failing GetCompressAlgorithm also sets *algorithm 0.
[[nodiscard]] DiskLibError DiskLib_GetCompressAlgorithm(DiskHandle handle,
                                                        DiskLibCompressAlgorithm *algorithm);
[[nodiscard]] DiskLibError DiskLib_GetCipher(DiskHandle handle, const CryptoCipher **cipher);
[[nodiscard]] DiskLibError DiskLib_GetKeyID(DiskHandle handle, DiskKeyID *keyID);
[[nodiscard]] DiskLibError DiskLib_GetContentID(DiskHandle handle, DiskContentID *cid);
// Gives the top link a new content id and stores it.
[[nodiscard]] DiskLibError DiskLib_UpdateContentID(DiskHandle handle);

// The value of `id` in the first link, from the top down, that holds it, as
// a new string the caller frees, or NULL (with success) when none does.
// DISKLIBERR_PARTIALCHAIN when the chain's base is not a root disk.
[[nodiscard]] DiskLibError DiskLib_DBGet(DiskHandle handle, const char *id, char **value);
// Sets `id` in the top link and rewrites its descriptor.
[[nodiscard]] DiskLibError DiskLib_DBSet(DiskHandle handle, const char *id, const char *value);
// A NULL-terminated array of new copies of every link's ids, top first (the
// caller frees each and the array); NULL for a handle that is not open.
[[nodiscard]] char **DiskLib_DBEnum(DiskHandle handle);

// The value of `id` read as an unsigned decimal number (text after the
// digits is ignored). FALSE when it cannot be read or does not start with
// a digit.
[[nodiscard]] Bool DiskLibDBGetUint32(DiskHandle handle, const char *id, uint32 *value);
// TRUE exactly when "thinProvisioned" reads as 1.
[[nodiscard]] Bool DiskLibIsThinProv(DiskHandle handle);

// Reads the three geometry entries (the BIOS ones with `bios`); success when
// all three were read, else DISKLIBERR_INVAL with the fields read so far.
[[nodiscard]] DiskLibError DiskLibGetGeometry(DiskHandle handle, DiskGeometry *geometry, Bool bios);
// Stores the three geometry entries; the first failure ends it.
[[nodiscard]] DiskLibError DiskLibSetGeometry(DiskHandle handle, const DiskGeometry *geometry,
                                              Bool bios);

#endif
