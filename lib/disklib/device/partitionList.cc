// Partition lists of host devices, of partitioned-device links and of the
// tables stored in a disk, built from a scan of the partition tables.

#include <linux/fs.h>
#include <strings.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "diskLibDevice.h"
#include "diskLibInfo.h"
#include "diskLibResult.h"
#include "extentInfo.h"
#include "linkInt.h"
#include "log.h"
#include "util.h"
#include "extentKinds.h"

namespace {

struct PartitionListDeleter {
  void operator()(DiskLibPartitionList *l) const { DiskLib_FreePartitionList(l); }
};
using PartitionListPtr = std::unique_ptr<DiskLibPartitionList, PartitionListDeleter>;

// A new list with an empty magic attached.
PartitionListPtr NewList() {
  PartitionListPtr list(
      static_cast<DiskLibPartitionList *>(Util_SafeCalloc(1, sizeof(DiskLibPartitionList))));
  list->magic =
      static_cast<PartitionCreateMagic *>(Util_SafeCalloc(1, sizeof(PartitionCreateMagic)));
  return list;
}

// The table starts in the order of the table copies. Every table holds at
// most one extended entry that was followed, and the table read next is
// the one it leads to: copy k + 1 lies at the start of the extended entry
// of copy k.
void TableStarts(PartitionCreateMagic *pcm) {
  const PartitionList *scan = pcm->partitionList;
  pcm->numPartitionTables = scan->numPT;
  pcm->partTableStart =
      static_cast<SectorType *>(Util_SafeCalloc((size_t)scan->numPT, sizeof(SectorType)));
  for (const PartitionDesc *d = scan->items; d != NULL; d = d->next) {
    if (Partition_IsExtended(d->type, d->id) && d->PT + 1 < scan->numPT) {
      pcm->partTableStart[d->PT + 1] = d->start;
    }
  }
  Log("DEVCREAT: PartitionTables : %d\n", pcm->numPartitionTables);
  for (int i = 0; i < pcm->numPartitionTables; i++) {
    Log("DEVCREAT: At %lld\n", (long long)pcm->partTableStart[i]);
  }
}

// The first extent of the link that is a block device: the device (or a
// partition of it) the link maps. NULL when there is none.
const char *LinkDevice(const DiskLinkInfo *linkInfo) {
  for (int i = 0; linkInfo != NULL && i < linkInfo->numExtents; i++) {
    const char *name = linkInfo->extentInfo[i]->fileName;
    if (name != NULL && DeviceCreateHost_Sanity(name)) {
      Log("DEVCREAT: Found a device: %s\n", name);
      return name;
    }
  }
  Log("DEVCREAT: Your disk doesn't have a single partition selected.  Please regenerate.\n");
  return NULL;
}

// The live partition list of the whole disk under the link's device.
DiskLibError ListLinkDevice(const DiskLinkInfo *linkInfo, PartitionListPtr *out) {
  const char *device = LinkDevice(linkInfo);
  if (device == NULL) {
    return Fail(DISKLIBERR_PARTMISMATCH);
  }
  CString whole(DeviceCreateHost_GetWholeDeviceName(device));
  if (whole == NULL) {
    return Fail(DISKLIBERR_INVALIDDEVICE);
  }
  DiskLibPartitionList *list = NULL;
  DiskLibError err = DiskLib_GetPartitionListFromDevice(whole.get(), &list);
  out->reset(list);
  return err;
}

// Marks the partitions that the link's extents map: the extents must line
// up with every partition's start.
DiskLibError MatchExtents(const DiskLinkInfo *linkInfo, DiskLibPartitionList *list) {
  SectorType offset = 0;
  int next = 0;
  for (int i = 0; i < list->numPartitions; i++) {
    DiskLibPartition *p = &list->partition[i];
    while (offset < p->start && next < linkInfo->numExtents) {
      offset += linkInfo->extentInfo[next++]->length;
    }
    if (offset != p->start || next >= linkInfo->numExtents) {
      Log("DEVCREAT: Partition mismatch!\n");
      return Fail(DISKLIBERR_PARTMISMATCH);
    }
    p->accessible = linkInfo->extentInfo[next]->extentType == TYPE_FLAT;
  }
  return Success();
}

}  // namespace

DiskLibError DeviceCreateScanPartitions(DiskLibPartitionList *dlpl, PartitionCreateMagic *pcm,
                                        DiskReaderFunc reader, void *hndl) {
  // Only the sectors the device holds are read: its last table may lie
  // within its last sectors.
  PartitionList *scan = Partition_ScanWithCapacity(reader, hndl, pcm->capacity);
  if (scan == NULL) {
    Warning("DEVCREAT: Unable to read partitions from device\n");
    return Fail(DISKLIBERR_INVALIDDEVICE);
  }
  pcm->partitionList = scan;
  dlpl->magic = pcm;

  std::vector<const PartitionDesc *> accepted;
  for (const PartitionDesc *d = scan->items; d != NULL; d = d->next) {
    if (Partition_IsExtended(d->type, d->id)) {
      continue;  // a table start (below)
    }
    if (d->type == PARTITION_TYPE_BSD) {
      Log("DEVCREAT: Non-BIOS partition type encountered. Skipping.\n");
      continue;
    }
    if (d->size == 0) {
      Log("DEVCREAT: Zero size partition encountered. Skipping.\n");
      continue;
    }
    if (d->start == 0) {
      Log("DEVCREAT: Start sector 0 partition encountered. Skipping.\n");
      continue;
    }
    if (d->active != 0x80 && d->active != 0) {
      Log("DEVCREAT: Bogus partition table detected. Invalid active flag.\n");
      return Fail(DISKLIBERR_INVALIDPARTITIONTABLE);
    }
    // Checked on devices of every size: on one of 2^32 sectors or more an
    // entry's 32-bit start lies inside, but its end may not.
    if (d->start >= pcm->capacity || (SectorType)d->start + d->size > pcm->capacity) {
      Log("DEVCREAT: Bogus partition table detected. Invalid start/size.\n");
      return Fail(DISKLIBERR_INVALIDPARTITIONTABLE);
    }
    accepted.push_back(d);
  }
  dlpl->numPartitions = (int)accepted.size();
  dlpl->partition = static_cast<DiskLibPartition *>(
      Util_SafeCalloc(accepted.size() + 1, sizeof(DiskLibPartition)));
  for (size_t i = 0; i < accepted.size(); i++) {
    const PartitionDesc *d = accepted[i];
    dlpl->partition[i] = {FALSE, d->start, d->size,
                          Util_SafeStrdup(Partition_Id2Name(d->type, d->id)), d};
  }
  TableStarts(pcm);
  return Success();
}

DiskLibError DiskLib_GetPartitionListFromDevice(const char *deviceName,
                                                DiskLibPartitionList **partList) {
  if (partList == NULL) {
    return Fail(DISKLIBERR_INVAL);
  }
  *partList = NULL;
  if (!DeviceCreateHost_Sanity(deviceName)) {
    Log("DEVCREAT: '%s' does not appear to be a device\n", deviceName == NULL ? "" : deviceName);
    return Fail(DISKLIBERR_INVALIDDEVICE);
  }
  AIOHandle handle;
  DiskLibError err = DeviceCreateHost_Open(deviceName, &handle);
  PartitionListPtr list = NewList();
  PartitionCreateMagic *pcm = list->magic;
  if (DiskLib_IsSuccess(err)) {
    err = DeviceCreateHost_GetDeviceFacts(deviceName, &pcm->capacity, &pcm->physGeo, &pcm->biosGeo,
                                          &pcm->isIde);
    int sectorSize = 0;
    if (DiskLib_IsSuccess(err) &&
        AIOMgr_ErrorType(AIOMgr_SyncPosixIoctl(handle, BLKSSZGET, &sectorSize)) == AIOERR_SUCCESS &&
        (uint64)sectorSize != DISKLIB_SECTOR_SIZE) {
      // Table entries count the device's own sectors; read as 512-byte
      // sectors they would name the wrong places.
      Log("DEVCREAT: '%s' has %d-byte sectors; only 512-byte sectors are supported.\n", deviceName,
          sectorSize);
      err = Fail(DISKLIBERR_NOTSUPPORTED);
    }
    if (DiskLib_IsSuccess(err)) {
      pcm->deviceName = Util_SafeStrdup(deviceName);
      list->deviceName = Util_SafeStrdup(deviceName);
      err = DeviceCreateScanPartitions(list.get(), pcm, DeviceCreatePartitionReader, handle);
    }
    AIOMgr_Close(handle);
  }
  if (!DiskLib_IsSuccess(err)) {
    Log("DEVCREAT: Failed to get partition list of '%s': %s (%d).\n", deviceName,
        DiskLib_Err2String(err), (int)err);
    return err;
  }
  *partList = list.release();
  return err;
}

void DiskLib_FreePartitionList(DiskLibPartitionList *partList) {
  if (partList == NULL) {
    return;
  }
  if (partList->magic != NULL) {
    free(partList->magic->deviceName);
    free(partList->magic->partTableStart);
    Partition_FreeList(partList->magic->partitionList);
    free(partList->magic);
  }
  for (int i = 0; i < partList->numPartitions; i++) {
    free(partList->partition[i].type);
  }
  free(partList->partition);
  free(partList->deviceName);
  free(partList);
}

DiskLibError DiskLibGetPartitionList(const DiskLinkInfo *linkInfo, DiskLibPartitionList **outPL) {
  *outPL = NULL;
  PartitionListPtr list;
  DiskLibError err = ListLinkDevice(linkInfo, &list);
  if (DiskLib_IsSuccess(err)) {
    err = MatchExtents(linkInfo, list.get());
  }
  if (!DiskLib_IsSuccess(err)) {
    Log("DEVCREAT: GetPartitionList failed: %s (%d).\n", DiskLib_Err2String(err), (int)err);
    return err;
  }
  *outPL = list.release();
  return err;
}

Bool DiskLibPartitionReader(void *readData, SectorType startSector, uint32 numSector, uint8 *buf) {
  return DiskLib_IsSuccess(
      DiskLib_Read(static_cast<DiskHandle>(readData), startSector, numSector, buf, NULL, NULL));
}

DiskLibError DiskLibGetPartitionListFromHandle(DiskHandle handle, DiskLibPartitionList **out) {
  *out = NULL;
  DiskLibInfo *info = NULL;
  DiskLibError err = DiskLib_GetInfoNoPartitionList(handle, &info);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  PartitionListPtr list = NewList();
  list->magic->capacity = info->capacity;
  DiskLib_FreeInfo(info);
  err = DeviceCreateScanPartitions(list.get(), list->magic, DiskLibPartitionReader, handle);
  if (DiskLib_IsSuccess(err)) {
    *out = list.release();
  }
  return err;
}

/*
 * The open-time check.
 */
namespace {

// The stored list must show the device's partitions: their number, starts
// and sizes, and type names (in any letter case) except where the stored
// copy hides a partition.
DiskLibError CompareLists(const DiskLibPartitionList *live, const DiskLibPartitionList *stored) {
  if (live->numPartitions != stored->numPartitions) {
    Log("DEVCREAT: num Partition mismatch!\n");
    return Fail(DISKLIBERR_PARTMISMATCH);
  }
  for (int i = 0; i < live->numPartitions; i++) {
    const DiskLibPartition &l = live->partition[i];
    const DiskLibPartition &s = stored->partition[i];
    if (l.start != s.start || l.size != s.size) {
      Log("DEVCREAT: Partition start or size mismatch\n");
      return Fail(DISKLIBERR_PARTMISMATCH);
    }
    if (strcasecmp(s.type, Partition_Id2Name(PARTITION_TYPE_BIOS, PARTITION_ID_HIDDEN)) != 0 &&
        strcasecmp(l.type, s.type) != 0) {
      Log("DEVCREAT: Partition type mismatch\n");
      return Fail(DISKLIBERR_PARTMISMATCH);
    }
  }
  return Success();
}

}  // namespace

DiskLibError DiskLibPartitionedDeviceSanity(DiskHandle handle) {
  DiskChainInfo *chainInfo = NULL;
  const ChainInterface *chain = static_cast<const ChainInterface *>(handle->hdr->iface);
  DiskLibError err = DISKLIB_TABLE_SLOT(chain, GetInfo)(handle->hdr, &chainInfo);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  const DiskLinkInfo *bottom = chainInfo->linkInfo[chainInfo->numLinks - 1];
  if (bottom->createType == CREATETYPE_PARTITIONEDDEVICE) {
    PartitionListPtr live;
    err = ListLinkDevice(bottom, &live);
    DiskLibPartitionList *stored = NULL;
    if (DiskLib_IsSuccess(err)) {
      err = DiskLibGetPartitionListFromHandle(handle, &stored);
    }
    if (DiskLib_IsSuccess(err)) {
      err = CompareLists(live.get(), stored);
    }
    DiskLib_FreePartitionList(stored);
  }
  DISKLIB_TABLE_SLOT(chain, FreeInfo)(chainInfo);
  return err;
}

void DiskLibDeviceRegisterServices(void) {
  DiskLibRegisterHostServices({.CheckOpenedDisk = DiskLibPartitionedDeviceSanity,
                               .GetPartitionList = DiskLibGetPartitionList});
}
