// Operations on whole disks that the programs call: creation from a
// create parameter record, clone, grow, unlink, rename, reparent, listing
// the extent files, check and repair, child disks, the partition lists of
// host devices and the encryption settings of a creation.
//
// Every operation returns a DiskLibError and fails with DISKLIBERR_NOINIT
// before DiskLib_Init. `userRing` unlocks encrypted disks, or is NULL.
#ifndef DISKLIB_OPS_H
#define DISKLIB_OPS_H

#include "diskGeometry.h"
#include "diskLib.h"
#include "partition.h"

struct DiskLibCryptoCreateParam;
struct DiskLibPartitionList;

// FALSE asks the running operation to stop (it ends DISKLIBERR_CANCELLED).
typedef Bool (*DiskLibProgressFunc)(void *progressData, SectorType pos, SectorType max);

/*
 * Creation.
 */

// What to create: the type, and the fields of that type's member of `u`.
struct DiskLibCreateParam {
  DiskAdapterType adapterType;
  DiskLibCreateType type;
  Bool genLink;
  DiskLibCryptoCreateParam *cryptoType;
  union {
    struct {
      const char *descriptorFile;  // NULL: embedded in the first extent
      int32 numExtents;
      DiskLibExtentCreateParam *extent;
    } custom;
    struct {
      const char *fileName;
      SectorType capacity;
      SectorType grainSize;
      DiskLibCompressAlgorithm compressAlgorithm;
    } monoSparse;
    struct {
      const char *descriptorFile;
      SectorType capacity;
      DiskLibAllocateType allocType;
      const char *devicePath;
    } monoFlat;
    struct {
      const char *fileName;
      SectorType capacity;
      Bool dynamicAllocGT;
    } legacySparse;
    struct {
      const char *descriptorFile;
      SectorType capacity;
      SectorType grainSize;
      DiskLibCompressAlgorithm compressAlgorithm;
    } twoGBSparse;
    struct {
      const char *descriptorFile;
      SectorType capacity;
      Bool allocate;
    } twoGBFlat;
    struct {
      const char *descriptorFile;
      const char *deviceName;
    } fullDevice;
    struct {
      const char *descriptorFile;
      DiskLibPartitionList *partitionList;
    } partitionedDevice;
    struct {
      const char *fileName;
      SectorType capacity;
    } legacyZorb;
    struct {
      const char *descriptorFile;
      SectorType capacity;
      Bool allocateOnDemand;
      Bool scrubbedPreallocated;
      uint32 cowGran;
      const char *devicePath;
    } zorb;
  } u;
};

// Creates the disk `createParam` describes. Files of a creation that fails
// after the disk was made are removed.
[[nodiscard]] DiskLibError DiskLib_Create(DiskLibCreateParam *createParam,
                                          DiskLibProgressFunc progressFunc, void *progressData);
// Logs a create parameter record.
void DiskLib_DumpCreateParam(const DiskLibCreateParam *createParam);

/*
 * Clone.
 */

// Copies the open disk `srcHandle` into a new disk of the same capacity
// described by `destCreateParam` (whose capacity is set to the source's).
// The destination gets the source's content id. A destination that was
// created is deleted again when a later step fails or is cancelled.
[[nodiscard]] DiskLibError DiskLib_Clone(DiskHandle srcHandle, DiskLibCreateParam *destCreateParam,
                                         DiskLibProgressFunc progressFunc, void *progressData);
// Whether a legacy sparse clone of `srcHandle` can hold the source's
// capacity (a legacy sparse destination takes whole cylinders of the
// source's adapter, at least the source's capacity); when it can,
// *capacity is the clone's. TRUE, with *capacity unchanged, also when the
// handle cannot be asked: the clone then reports the failure.
[[nodiscard]] Bool DiskLibLegacyCloneHolds(DiskHandle srcHandle, SectorType *capacity);

/*
 * Grow.
 */

// Enlarges the disk `fileName` to newCapacity sectors (rounded up to the
// grain of sparse disks). A monolithic sparse disk is copied into a
// temporary disk that then replaces it in one rename: a failure leaves the
// disk as it was.
[[nodiscard]] DiskLibError DiskLib_Grow(const char *fileName, KeySafeUserRing *userRing,
                                        SectorType newCapacity, DiskLibProgressFunc progressFunc,
                                        void *progressData);

/*
 * Files.
 */

// Deletes the disk's extent files (for the types that own them), its
// partition table copy, its generation file and its descriptor. Deleting
// goes on past a failure; the last failure is returned. A disk that another
// handle holds open (locked) is not touched.
[[nodiscard]] DiskLibError DiskLib_Unlink(const char *fileName, KeySafeUserRing *userRing);

// Renames the disk's files to the names that belong to `destFileName`:
// the extent files first, then the new descriptor is written and the old
// one removed. A failing step puts back what was renamed. Names that exist
// already are refused (DISKLIBERR_FILEEXISTS) before any file is touched,
// as is a disk whose descriptor is encrypted inside its extent
// (DISKLIBERR_NOTSUPPORTED).
[[nodiscard]] DiskLibError DiskLib_Rename(const char *srcFileName, const char *destFileName,
                                          KeySafeUserRing *userRing);

// Stores a new parent file name hint in the child: the parent's file name
// alone when both lie in the same directory (compared exactly), else the
// parent's full path. Content ids are not touched.
[[nodiscard]] DiskLibError DiskLib_Reparent(const char *childFileName,
                                            const char *parentFileNameHint,
                                            KeySafeUserRing *userRing);

typedef void (*DiskLibEnumCallBack)(void *callbackState, const char *extentFileName, int numExtents,
                                    int index);
// Calls `callback` once per extent file of the disk, in order.
[[nodiscard]] DiskLibError DiskLib_EnumExtents(const char *fileName, KeySafeUserRing *userRing,
                                               DiskLibEnumCallBack callback, void *callbackState);

/*
 * Check and repair.
 */

// Checks the disk. On success *results is a new record (free it with
// DiskLib_CheckResultsFree); on failure it is NULL.
[[nodiscard]] DiskLibError DiskLib_Check(const char *fileName, KeySafeUserRing *userRing,
                                         DiskLibConsistencyError **results);
// Repairs what DiskLib_Check found; success at once when nothing needs it.
[[nodiscard]] DiskLibError DiskLib_Repair(const char *fileName, KeySafeUserRing *userRing,
                                          DiskLibConsistencyError *results);
// NULL does nothing.
void DiskLib_CheckResultsFree(DiskLibConsistencyError *results);

/*
 * Child disks.
 */

// Fills *createParam (cleared first) for a child named fileName of the open
// disk `parent`, choosing the child's type from the parent's. The strings
// the record points at are `fileName` itself.
[[nodiscard]] DiskLibError DiskLib_CreateCreateParam(DiskHandle parent, const char *fileName,
                                                     DiskLibCreateParam *createParam);
// Creates the child described by createParam and links it to `parent`.
// Fills in the record's adapter type, capacity and (when 0) grain size; an
// encrypted child's crypto parameter gets a cipher (its data key set is
// made and destroyed again inside the call). The child of a chain with an
// encrypted link must be encrypted: a plain one is refused with
// DISKLIBERR_NOKEYOVERRIDE before anything is created. An encrypted child
// carries the data keys of the chain's encrypted links: one of them opened
// without its key (without I/O) gives DISKLIBERR_NEEDKEY, before anything
// is created. A child whose linking fails is deleted again.
[[nodiscard]] DiskLibError DiskLib_CreateChild(DiskHandle parent, DiskLibCreateParam *createParam);

/*
 * Host devices.
 */

// What the library keeps about a device whose partitions it listed.
struct PartitionCreateMagic {
  SectorType capacity;
  DiskGeometry physGeo;
  DiskGeometry biosGeo;
  Bool isIde;
  char *deviceName;  // owned
  int numPartitionTables;
  // Owned: the first sector of each table area, in the order of the table
  // copies of `partitionList` (the master boot record's 0 first).
  SectorType *partTableStart;
  PartitionList *partitionList;  // owned: the scan
};

// One partition of a host device.
struct DiskLibPartition {
  Bool accessible;  // mapped into a partitioned-device disk
  SectorType start;
  SectorType size;
  char *type;                  // owned: the partition type's name
  const PartitionDesc *magic;  // the scanned entry (in the list's magic)
};

// The partitions of a host device, sorted by start. Free it with
// DiskLib_FreePartitionList.
struct DiskLibPartitionList {
  char *deviceName;  // owned
  int numPartitions;
  DiskLibPartition *partition;
  PartitionCreateMagic *magic;  // owned: the device facts and the scan
};

// The partition list of the host device `deviceName` in *partList (which
// the caller frees). DISKLIBERR_INVALIDDEVICE for a name that is NULL or no
// block device, or for tables that cannot be read or are malformed;
// DISKLIBERR_INVALIDPARTITIONTABLE for an entry with a bad boot flag or
// outside the device; DISKLIBERR_NOTSUPPORTED for a device whose sectors
// are not 512 bytes; the I/O manager's error when the device cannot be
// opened. On failure *partList is NULL.
[[nodiscard]] DiskLibError DiskLib_GetPartitionListFromDevice(const char *deviceName,
                                                              DiskLibPartitionList **partList);
// Frees a list and everything it owns. NULL is ignored.
void DiskLib_FreePartitionList(DiskLibPartitionList *partList);

/*
 * Encryption settings of a creation.
 */

// A new record with the cipher named by option defaultCipherName
// ("AES-128" by default), no ring and no data keys; NULL when that name is
// not a cipher.
[[nodiscard]] DiskLibCryptoCreateParam *DiskLibCryptoCreateParam_Create(Bool encryptData);
// The ring the data keys are sealed for; the record does not own it.
void DiskLibCryptoCreateParam_SetUserRing(DiskLibCryptoCreateParam *param,
                                          KeySafeUserRing *userRing);
// Frees the record only (not its ring, cipher or data keys). NULL is
// ignored.
void DiskLibCryptoCreateParam_Destroy(DiskLibCryptoCreateParam *param);

#endif
