// Facts and names of host block devices (Linux: block ioctls and sysfs).

#include <dirent.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include "alignedBuf.h"
#include "diskLibDevice.h"
#include "diskLibInt.h"
#include "diskLibResult.h"
#include "id.h"
#include "log.h"
#include "str.h"
#include "util.h"

namespace {

// The right that lets a process open a device with privileges.
constexpr const char kDeviceRight[] = "system.privilege.admin";

// The sysfs directory of the block device `path` (found by its device
// number, so links such as /dev/disk/by-id/... work); "" when the path is
// no block device or sysfs does not know it.
std::string SysfsDir(const char *path) {
  struct stat st;
  if (path == NULL || stat(path, &st) != 0 || !S_ISBLK(st.st_mode)) {
    return "";
  }
  std::string link = Str_Format("/sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev));
  char resolved[PATH_MAX];
  if (realpath(link.c_str(), resolved) == NULL) {
    return "";
  }
  return resolved;
}

std::string BaseName(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The first line of a sysfs attribute; "" when it cannot be read.
std::string ReadAttribute(const std::string &file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// An unsigned decimal attribute.
bool ReadNumber(const std::string &file, uint64 *value) {
  std::string text = ReadAttribute(file);
  if (text.empty() || text[0] < '0' || text[0] > '9') {
    return false;
  }
  char *end = NULL;
  errno = 0;
  unsigned long long v = strtoull(text.c_str(), &end, 10);
  if (errno != 0 || (*end != '\0' && *end != '\n')) {
    return false;
  }
  *value = v;
  return true;
}

bool IsPartitionDir(const std::string &dir) {
  struct stat st;
  return stat((dir + "/partition").c_str(), &st) == 0;
}

// The interconnect of a block device, from where sysfs places it; empty
// when sysfs does not know the device.
std::string DeviceInterconnect(const char *path) {
  std::string resolved = SysfsDir(path);
  if (resolved.empty()) {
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
    if (resolved.find(bus.pathPart) != std::string::npos) {
      return bus.name;
    }
  }
  return "SCSI";
}

// The facts every device open logs but nothing uses: the largest request
// and whether the device can be written.
void LogTransferFacts(AIOHandle h, const char *name) {
  unsigned short maxSectors = 0;
  if (AIOMgr_ErrorType(AIOMgr_SyncPosixIoctl(h, BLKSECTGET, &maxSectors)) == AIOERR_SUCCESS) {
    Log("DISKLIB-DEVCRM: Max read block count for %s: %lld\n", name, (long long)maxSectors);
  } else {
    Log("DISKLIB-DEVCRM: BLKSECTGET on %s failed.\n", name);
  }
  int readOnly = 0;
  if (AIOMgr_ErrorType(AIOMgr_SyncPosixIoctl(h, BLKROGET, &readOnly)) == AIOERR_SUCCESS) {
    Log("DISKLIB-DEVCRM: %s is %swritable.\n", name, readOnly ? "not " : "");
  } else {
    Log("DISKLIB-DEVCRM: BLKROGET on %s failed.\n", name);
  }
}

// The capacity in sectors: bytes (BLKGETSIZE64) over 512, with the block
// size (BLKSSZGET) required as well.
AIOMgrError DeviceCapacity(AIOHandle h, const char *name, SectorType *cap) {
  uint64 bytes = 0;
  int blockSize = 0;
  AIOMgrError err = AIOMgr_SyncPosixIoctl(h, BLKGETSIZE64, &bytes);
  if (AIOMgr_ErrorType(err) == AIOERR_SUCCESS) {
    err = AIOMgr_SyncPosixIoctl(h, BLKSSZGET, &blockSize);
  }
  if (AIOMgr_ErrorType(err) == AIOERR_SUCCESS) {
    Log("DISKLIB-DEVCRM: %s has %d-byte blocks.\n", name, blockSize);
    *cap = bytes / DISKLIB_SECTOR_SIZE;
  }
  return err;
}

}  // namespace

Bool DeviceCreateHost_Sanity(const char *path) {
  struct stat st;
  return path != NULL && stat(path, &st) == 0 && S_ISBLK(st.st_mode);
}

Bool DeviceCreateHost_IsNoPermission(AIOMgrError err) {
  if (AIOMgr_ErrorType(err) == AIOERR_FILEIO) {
    return (err >> 4) == FILEIO_NO_PERMISSION;
  }
  if (AIOMgr_ErrorType(err) == AIOERR_SYSTEM) {
    int error = (int)(err >> 8);
    return error == EACCES || error == EPERM;
  }
  return FALSE;
}

AIOMgrError DeviceCreateHost_OpenWithRights(const char *name, int access,
                                            const std::function<AIOMgrError(int access)> &open) {
  AIOMgrError err = open(access);
  if (AIOMgr_ErrorType(err) != AIOERR_SUCCESS && !(access & FILEIO_ACCESS_PRIVILEGED) &&
      DeviceCreateHost_IsNoPermission(err) && DeviceCreateHost_Sanity(name) &&
      Id_AuthCheck(kDeviceRight)) {
    Log("DISKLIB-DEVCRM: Opening %s with privileges.\n", name);
    err = open(access | FILEIO_ACCESS_PRIVILEGED);
  }
  return err;
}

DiskLibError DeviceCreateHost_Open(const char *name, AIOHandle *handle) {
  AIOMgrError err =
      DeviceCreateHost_OpenWithRights(name, FILEIO_ACCESS_READ, [name, handle](int access) {
        return AIOMgr_Open(handle, name, access, AIO_OPEN, diskLibMiscOptions.defaultSimpleAioMgr);
      });
  return DiskLib_MakeErrorFromAIOMgr(err);
}

Bool DeviceCreatePartitionReader(void *readData, SectorType startSector, uint32 numSector,
                                 uint8 *buf) {
  uint64 bytes = (uint64)numSector * DISKLIB_SECTOR_SIZE;
  struct iovec entry = {buf, (size_t)bytes};
  AIOMgrError err = AIOMgr_Queue(static_cast<AIOHandle>(readData), &entry, 1, OP_READ,
                                 startSector * DISKLIB_SECTOR_SIZE, bytes, 0, NULL, NULL);
  return AIOMgr_ErrorType(err) == AIOERR_SUCCESS;
}

DiskLibError DeviceCreateHost_GetDeviceFacts(const char *name, SectorType *cap,
                                             DiskGeometry *physGeo, DiskGeometry *biosGeo,
                                             Bool *isIde) {
  *cap = 0;
  *physGeo = {0, 0, 0};
  *biosGeo = {0, 0, 0};
  *isIde = FALSE;
  if (!DeviceCreateHost_Sanity(name)) {
    Log("DISKLIB-DEVCRM: '%s' does not appear to be a valid block device.\n",
        name == NULL ? "" : name);
    return Fail(DISKLIBERR_INVALIDDEVICE);
  }

  // A device whose interconnect is unknown counts as IDE.
  std::string bus = DeviceInterconnect(name);
  Log("DISKLIB-DEVCRM: '%s' is of type '%s'.\n", name, bus.empty() ? "NOT FOUND" : bus.c_str());
  *isIde = bus.empty() || bus == "ATA" || bus == "ATAPI" || bus == "SATA";

  AIOHandle h;
  DiskLibError err = DeviceCreateHost_Open(name, &h);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  LogTransferFacts(h, name);
  AIOMgrError aioErr = DeviceCapacity(h, name, cap);
  if (AIOMgr_ErrorType(aioErr) != AIOERR_SUCCESS) {
    AIOMgr_Close(h);
    return DiskLib_MakeErrorFromAIOMgr(aioErr);
  }

  // The BIOS geometry that the master boot record's CHS fields show, or
  // else the computed one within 1024 cylinders.
  DiskAdapterType adapter = *isIde ? ADAPTER_IDE : ADAPTER_LSILOGIC;
  DiskLibAlignedPtr mbr(static_cast<uint8 *>(DISKLIB_ALIGNED_CALLOC(DISKLIB_SECTOR_SIZE)));
  if (!DeviceCreatePartitionReader(h, 0, 1, mbr.get()) ||
      GeometryGuess_Partition(mbr.get(), *cap, biosGeo) != 0) {
    Geometry_ComputeBIOSGeo(adapter, *cap, biosGeo);
    if (biosGeo->cylinders > 1024) {
      biosGeo->cylinders = 1024;
    }
  }
  AIOMgr_Close(h);
  if (!Geometry_Capacity2CHS(adapter, *cap, physGeo)) {
    Log("DISKLIB-DEVCRM: '%s' is too small for a disk geometry.\n", name);
    return Fail(DISKLIBERR_INVALIDDEVICE);
  }
  return Success();
}

char *DeviceCreateHost_GetWholeDeviceName(const char *name) {
  std::string dir = SysfsDir(name);
  if (dir.empty()) {
    return NULL;
  }
  std::string whole;
  if (!IsPartitionDir(dir)) {
    whole = name;
  } else {
    // A partition's directory lies in its disk's.
    size_t slash = dir.rfind('/');
    std::string parent = dir.substr(0, slash);
    struct stat st;
    if (slash == std::string::npos || stat((parent + "/dev").c_str(), &st) != 0) {
      return NULL;
    }
    whole = "/dev/" + BaseName(parent);
  }
  Log("DISKLIB-DEVCRM:Whole device name for %s is %s.\n", name, whole.c_str());
  return Util_SafeStrdup(whole.c_str());
}

std::string DeviceCreateHost_FindPartitionNode(const std::string &wholeDir, SectorType start,
                                               SectorType size) {
  DIR *d = opendir(wholeDir.c_str());
  if (d == NULL) {
    return "";
  }
  std::string found;
  for (struct dirent *e = readdir(d); e != NULL && found.empty(); e = readdir(d)) {
    std::string child = wholeDir + "/" + e->d_name;
    uint64 childStart, childSize;
    if (e->d_name[0] != '.' && IsPartitionDir(child) && ReadNumber(child + "/start", &childStart) &&
        ReadNumber(child + "/size", &childSize) && childStart == start && childSize == size) {
      found = e->d_name;
    }
  }
  closedir(d);
  return found;
}

char *DiskLibGetPartitionName(const char *wholeDevice, const DiskLibPartition *partition) {
  std::string dir = SysfsDir(wholeDevice);
  if (dir.empty() || partition == NULL) {
    return NULL;
  }
  std::string node = DeviceCreateHost_FindPartitionNode(dir, partition->start, partition->size);
  if (node.empty()) {
    return NULL;
  }
  // The node must be that partition: /dev may lag behind the kernel (or
  // belong to another namespace) and hold a stale name.
  std::string path = "/dev/" + node;
  struct stat st;
  std::string dev = ReadAttribute(dir + "/" + node + "/dev");
  if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) ||
      dev != Str_Format("%u:%u", major(st.st_rdev), minor(st.st_rdev))) {
    return NULL;
  }
  return Util_SafeStrdup(path.c_str());
}

Bool DiskLibUsePartitionInDescriptor(void) {
  return TRUE;
}
