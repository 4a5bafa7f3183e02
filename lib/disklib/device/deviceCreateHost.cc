// Facts of host block devices (Linux: block ioctls and sysfs).

#include <linux/fs.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diskLibDevice.h"
#include "diskLibInt.h"
#include "log.h"

namespace {

// The interconnect of a block device, from where sysfs places it; empty
// when sysfs does not know the device.
std::string DeviceInterconnect(const char *path) {
  const char *slash = strrchr(path, '/');
  std::string sysPath = std::string("/sys/class/block/") + (slash ? slash + 1 : path);
  char resolved[PATH_MAX];
  if (realpath(sysPath.c_str(), resolved) == NULL) {
    return "";
  }
  static constexpr struct {
    const char *pathPart;
    const char *name;
  } kBuses[] = {{"/ata", "ATA"},
                {"/usb", "USB"},
                {"/nvme", "NVMe"},
                {"/virtio", "Virtio"},
                {"/virtual/", "Virtual"}};
  for (const auto &bus : kBuses) {
    if (strstr(resolved, bus.pathPart) != NULL) {
      return bus.name;
    }
  }
  return "SCSI";
}

}  // namespace

Bool DeviceCreateHost_Sanity(const char *path) {
  struct stat st;
  return path != NULL && stat(path, &st) == 0 && S_ISBLK(st.st_mode);
}

DiskLibError DeviceCreateHost_GetDeviceFacts(const char *name, SectorType *cap,
                                             DiskGeometry *physGeo, DiskGeometry *biosGeo,
                                             Bool *isIde) {
  *cap = 0;
  *physGeo = {0, 0, 0};
  *biosGeo = {0, 0, 0};
  *isIde = FALSE;
  if (!DeviceCreateHost_Sanity(name)) {
    Log("DISKLIB-DEVCRM: '%s' does not appear to be a valid block device.\n", name);
    return DiskLib_MakeError(DISKLIBERR_INVALIDDEVICE, 0);
  }

  std::string bus = DeviceInterconnect(name);
  Log("DISKLIB-DEVCRM: '%s' is of type '%s'.\n", name, bus.empty() ? "NOT FOUND" : bus.c_str());
  *isIde = bus.empty() || bus == "ATA" || bus == "ATAPI" || bus == "SATA";

  AIOHandle h;
  AIOMgrError aioErr =
      AIOMgr_Open(&h, name, FILEIO_ACCESS_READ, AIO_OPEN, diskLibMiscOptions.defaultSimpleAioMgr);
  if (AIOMgr_ErrorType(aioErr) != AIOERR_SUCCESS) {
    return DiskLib_MakeErrorFromAIOMgr(aioErr);
  }
  int readOnly = 0;
  if (AIOMgr_ErrorType(AIOMgr_SyncPosixIoctl(h, BLKROGET, &readOnly)) == AIOERR_SUCCESS) {
    Log("DISKLIB-DEVCRM: %s is %swritable.\n", name, readOnly ? "not " : "");
  } else {
    Log("DISKLIB-DEVCRM: BLKROGET on %s failed.\n", name);
  }
  uint64 bytes = 0;
  int blockSize = 0;
  aioErr = AIOMgr_SyncPosixIoctl(h, BLKGETSIZE64, &bytes);
  if (AIOMgr_ErrorType(aioErr) == AIOERR_SUCCESS) {
    aioErr = AIOMgr_SyncPosixIoctl(h, BLKSSZGET, &blockSize);
  }
  AIOMgr_Close(h);
  if (AIOMgr_ErrorType(aioErr) != AIOERR_SUCCESS) {
    return DiskLib_MakeErrorFromAIOMgr(aioErr);
  }
  Log("DISKLIB-DEVCRM: %s has %d-byte blocks.\n", name, blockSize);
  *cap = bytes / DISKLIB_SECTOR_SIZE;

  DiskAdapterType adapter = *isIde ? ADAPTER_IDE : ADAPTER_LSILOGIC;
  Geometry_ComputeBIOSGeo(adapter, *cap, biosGeo);
  if (biosGeo->cylinders > 1024) {
    biosGeo->cylinders = 1024;
  }
  if (!Geometry_Capacity2CHS(adapter, *cap, physGeo)) {
    Log("DISKLIB-DEVCRM: '%s' is too small for a disk geometry.\n", name);
    return DiskLib_MakeError(DISKLIBERR_INVALIDDEVICE, 0);
  }
  return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}
