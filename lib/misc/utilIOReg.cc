// Device properties from sysfs, in the shape of a device registry: an
// entry is a block device's sysfs directory.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log.h"
#include "strutil.h"
#include "util.h"

namespace {

constexpr const char kDevPrefix[] = "/dev/";
// Size of the read buffer including the terminator, so at most 1023 bytes of an attribute are
// kept.
constexpr size_t kMaxProperty = 1024;

struct IORegEntry {
  std::string sysfsDir;  // /sys/class/block/<name>, resolved
};

// The handle is the address of a heap IORegEntry cast to an integer, with 0 meaning no entry.
IORegEntry *EntryOf(UtilIORegEntry entry) {
  return reinterpret_cast<IORegEntry *>(entry);
}

// The text of attribute `property` (its final line end dropped); FALSE when
// the entry has none.
bool ReadAttribute(UtilIORegEntry entry, const char *property, std::string *text) {
  // A slash in the name is refused so that a property such as "../size" cannot leave the entry's
  // directory.
  if (entry == 0 || property == NULL || strchr(property, '/') != NULL) {
    return false;
  }
  // The block device's own directory is tried first, then its "device" subdirectory; the first
  // file that opens wins.
  for (const char *dir : {"", "/device"}) {
    FILE *f = fopen((EntryOf(entry)->sysfsDir + dir + "/" + property).c_str(), "r");
    if (f == NULL) {
      continue;
    }
    char buf[kMaxProperty];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == ' ')) {
      buf[--n] = '\0';
    }
    *text = buf;
    return true;
  }
  return false;
}

bool Contains(const std::string &text, const char *part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

// Type is the width in bytes of the integer that val points to: 1, 2, 4 or 8. When the text does
// not parse, the value does not fit or the width is another number, val is left untouched and
// FALSE is returned.
Bool Util_IORegGetNumberProperty(UtilIORegEntry entry, const char *property, int type, void *val) {
  std::string text;
  int64 value;
  if (!ReadAttribute(entry, property, &text) || !StrUtil_StrToInt64(&value, text.c_str())) {
    return FALSE;
  }
  switch (type) {
    case 1:
      // The range runs from the signed minimum to the unsigned maximum, so both -1 and 255 are
      // accepted and stored as 0xFF, while 256 is refused.
      if (value < INT8_MIN || value > UINT8_MAX) {
        return FALSE;
      }
      *static_cast<uint8 *>(val) = (uint8)value;
      return TRUE;
    case 2:
      if (value < INT16_MIN || value > UINT16_MAX) {
        return FALSE;
      }
      *static_cast<uint16 *>(val) = (uint16)value;
      return TRUE;
    case 4:
      if (value < INT32_MIN || value > UINT32_MAX) {
        return FALSE;
      }
      *static_cast<uint32 *>(val) = (uint32)value;
      return TRUE;
    case 8:
      *static_cast<uint64 *>(val) = (uint64)value;
      return TRUE;
    default:
      return FALSE;
  }
}

Bool Util_IORegGetBooleanProperty(UtilIORegEntry entry, const char *property, Bool *val) {
  std::string text;
  // Only the exact texts 0 and 1 count as booleans; val is not written otherwise.
  if (!ReadAttribute(entry, property, &text) || (text != "0" && text != "1")) {
    return FALSE;
  }
  *val = text == "1";
  return TRUE;
}

char *Util_IORegGetStringProperty(UtilIORegEntry entry, const char *property) {
  std::string text;
  if (!ReadAttribute(entry, property, &text)) {
    return NULL;
  }
  return Util_SafeStrdup(text.c_str());
}

char *Util_GetBSDName(const char *devicePath) {
  if (strncmp(devicePath, kDevPrefix, sizeof kDevPrefix - 1) != 0) {
    NOT_IMPLEMENTED();
  }
  // sizeof counts the terminator, so one less is the prefix length: "/dev/sda1" becomes "sda1".
  // The caller frees the copy.
  return Util_SafeStrdup(devicePath + sizeof kDevPrefix - 1);
}

// Returns a handle that the caller gives back through Util_IORegRelease, or 0 when the path is not
// a direct child of /dev or sysfs has no such block device.
UtilIORegEntry Util_IORegGetDeviceObjectByName(const char *devicePath) {
  if (strncmp(devicePath, kDevPrefix, sizeof kDevPrefix - 1) != 0) {
    return 0;
  }
  std::string name = devicePath + sizeof kDevPrefix - 1;
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return 0;
  }
  // Class entries in sysfs are links; resolving them yields the full device path, which
  // Util_IORegGetDriveType searches for bus names.
  char *resolved = realpath(("/sys/class/block/" + name).c_str(), NULL);
  if (resolved == NULL) {
    return 0;
  }
  IORegEntry *entry = new IORegEntry{resolved};
  free(resolved);
  return reinterpret_cast<UtilIORegEntry>(entry);
}

void Util_IORegRelease(UtilIORegEntry entry) {
  delete EntryOf(entry);
}

char *Util_IORegGetDriveType(const char *devicePath) {
  UtilIORegEntry entry = Util_IORegGetDeviceObjectByName(devicePath);
  if (entry == 0) {
    return NULL;
  }
  // The resolved sysfs path names the buses the device hangs from.
  const std::string &path = EntryOf(entry)->sysfsDir;
  const char *type = NULL;
  // Order matters because one path can match several tests: USB and SATA disks usually also have a
  // "/host" component, so SCSI comes last.
  if (Contains(path, "/usb")) {
    type = "USB";
  } else if (Contains(path, "/nvme")) {
    type = "NVMe";
  } else if (Contains(path, "/ata")) {
    type = "SATA";
  } else if (Contains(path, "/firewire") || Contains(path, "/fw")) {
    type = "FireWire";
  } else if (Contains(path, "/virtual/")) {
    type = "Virtual";
  } else if (Contains(path, "/virtio")) {
    type = "Virtio";
  } else if (Contains(path, "/host")) {
    type = "SCSI";
  }
  Util_IORegRelease(entry);
  // type points to a literal, so it outlives the entry; an unknown bus stays NULL and
  // Util_SafeStrdup passes that on.
  return Util_SafeStrdup(type);
}
