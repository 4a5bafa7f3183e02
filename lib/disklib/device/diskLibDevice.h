// Disks backed by host devices: the facts of a host block device, the
// partition list of a device or of a disk (read with the partition table
// scanner), the whole-disk and partition device names, and the check at
// open time that a device still has the partitions a partitioned-device
// disk was made for.
//
// On Linux the facts come from the block ioctls and the device's place in
// sysfs; partition devices are matched to scanned partitions by start and
// size (the scan numbers extended containers among the logical partitions,
// the kernel does not). Where a partition has no device node, the whole
// device is used at the partition's offset.
#ifndef DISKLIB_DEVICE_H
#define DISKLIB_DEVICE_H

#include <functional>
#include <string>

#include "aioMgr.h"
#include "diskGeometry.h"
#include "diskLib.h"
#include "diskLibOps.h"
#include "partition.h"

struct DiskLinkInfo;

// The list of the device under a partitioned-device link, with
// `accessible` set for the partitions the link maps. DISKLIBERR_PARTMISMATCH
// when the link names no device or its extents do not line up with the
// device's partitions.
[[nodiscard]] DiskLibError DiskLibGetPartitionList(const DiskLinkInfo *linkInfo,
                                                   DiskLibPartitionList **outPL);
// The list of the tables stored in the open disk's own first sectors (the
// capacity checks use the disk's capacity). No device facts or names.
[[nodiscard]] DiskLibError DiskLibGetPartitionListFromHandle(DiskHandle handle,
                                                             DiskLibPartitionList **out);
// Compares a partitioned-device disk's stored partition tables with its
// device's: the same partitions, starts and sizes, and type names (a
// partition stored hidden may have any type). DISKLIBERR_PARTMISMATCH
// when they differ; success for disks of other types.
[[nodiscard]] DiskLibError DiskLibPartitionedDeviceSanity(DiskHandle handle);

// Registers the partitioned-device check of an opened disk and the
// partition list of a link with the core (DiskLibRegisterAll calls it).
void DiskLibDeviceRegisterServices(void);

// Scans the tables that `reader` reads from `hndl` into `dlpl`, whose magic
// `pcm` (with the capacity filled in) is attached to it: the table starts,
// and one partition per accepted entry (BSD partitions, entries of size 0
// or at sector 0 are skipped; extended partitions give table starts). Only
// the capacity's sectors are read. DISKLIBERR_INVALIDDEVICE when the tables
// cannot be read or are malformed; DISKLIBERR_INVALIDPARTITIONTABLE for an
// entry with a bad boot flag or not inside the capacity.
[[nodiscard]] DiskLibError DeviceCreateScanPartitions(DiskLibPartitionList *dlpl,
                                                      PartitionCreateMagic *pcm,
                                                      DiskReaderFunc reader, void *hndl);
// Sector readers for the scan: one synchronous read through an I/O manager
// handle (`readData` is the AIOHandle), or through an open disk
// (`readData` is the DiskHandle). TRUE on success.
Bool DeviceCreatePartitionReader(void *readData, SectorType startSector, uint32 numSector,
                                 uint8 *buf);
Bool DiskLibPartitionReader(void *readData, SectorType startSector, uint32 numSector, uint8 *buf);

/*
 * The host side.
 */
// Whether `path` names a host block device.
[[nodiscard]] Bool DeviceCreateHost_Sanity(const char *path);
// Opens the host device `name` for reading through the manager named by
// option defaultSimpleAioMgr (with privileges where it must and may, as
// DeviceCreateHost_OpenWithRights says).
[[nodiscard]] DiskLibError DeviceCreateHost_Open(const char *name, AIOHandle *handle);
// Whether an open failed because the host refused it for want of
// permission (FILEIO_NO_PERMISSION, or the errno EACCES or EPERM).
[[nodiscard]] Bool DeviceCreateHost_IsNoPermission(AIOMgrError err);
// Runs `open` with the access bits `access`. When it fails for want of
// permission on the block device `name` and the process is granted the
// right "system.privilege.admin", runs it once more with
// FILEIO_ACCESS_PRIVILEGED added; that result replaces the first. The
// result of the open that counts.
[[nodiscard]] AIOMgrError DeviceCreateHost_OpenWithRights(
    const char *name, int access, const std::function<AIOMgrError(int access)> &open);
// The facts of the host block device `name`: capacity in sectors, physical
// and BIOS geometry, and whether it sits on an IDE-like interconnect.
// DISKLIBERR_INVALIDDEVICE for a path that is not a block device or a device
// too small for one cylinder; the I/O manager's error when it cannot be
// opened or measured. The outputs are cleared first.
[[nodiscard]] DiskLibError DeviceCreateHost_GetDeviceFacts(const char *name, SectorType *cap,
                                                           DiskGeometry *physGeo,
                                                           DiskGeometry *biosGeo, Bool *isIde);
// The whole-disk device of the device `name` (a copy of `name` when it is
// a whole disk), or NULL when the host does not know it. New string.
[[nodiscard]] char *DeviceCreateHost_GetWholeDeviceName(const char *name);
// The partition device ("/dev/<name>") of `partition` on `wholeDevice`: the
// partition node with the same start and size. NULL when there is none
// (or no device node for it). New string.
[[nodiscard]] char *DiskLibGetPartitionName(const char *wholeDevice,
                                            const DiskLibPartition *partition);
// TRUE: descriptors of partitioned devices name partition devices where
// they exist.
[[nodiscard]] Bool DiskLibUsePartitionInDescriptor(void);

// The name of the partition under the whole-disk sysfs directory
// `wholeDir` that starts at `start` and has `size` sectors; "" when none
// does.
[[nodiscard]] std::string DeviceCreateHost_FindPartitionNode(const std::string &wholeDir,
                                                             SectorType start, SectorType size);

#endif
