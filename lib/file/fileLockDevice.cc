// Device locks: a pid file "LCK..<device>" in the device lock directory,
// holding "<pid> <machine ID>\n".
//
// On file systems whose exclusive create is not atomic between hosts the
// file is written under a private name and hard-linked into place.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "errText.h"
#include "fileLock.h"
#include "fileLockInt.h"
#include "fileSystemType.h"
#include "log.h"

namespace {

enum class Method { Plain, Linking };

// A device name is one plain name inside the lock directory.
Bool ValidDeviceName(const char *name) {
  return name != NULL && name[0] != '\0' && strchr(name, '/') == NULL && strstr(name, "..") == NULL;
}

std::string LockFileName(const char *device) {
  return std::string(fileLockTestHooks.deviceLockDir) + "/LCK.." + device;
}

// The lock file may not exist yet; its directory tells the file system.
Method ChooseMethod(void) {
  if (fileLockTestHooks.deviceLockAlwaysLinks) {
    return Method::Linking;
  }
  const char *dir = fileLockTestHooks.deviceLockDir;
  struct statfs sfs;
  if (statfs(dir, &sfs) != 0) {
    Log("FILE: Bad statfs using %s (%s).\n", dir, Err_Errno2String(errno));
    return Method::Plain;
  }
  const char *kind = FileFsTypeName((uint64)sfs.f_type);
  if (kind == NULL) {
    char number[32];
    snprintf(number, sizeof number, "0x%llx", (unsigned long long)sfs.f_type);
    Log("FILE: Unknown filesystem '%s'. Using non-linking file locking.\n", number);
    return Method::Plain;
  }
  if (strcasecmp(kind, "hfs") == 0 || strcasecmp(kind, "nfs") == 0 ||
      strcasecmp(kind, "ufs") == 0) {
    return Method::Linking;
  }
  return Method::Plain;
}

Bool WriteAll(int fd, const std::string &text) {
  return write(fd, text.data(), text.size()) == (ssize_t)text.size();
}

// Steps 2 and 3: makes the lock file. 1 locked, -1 error, 2 when a lock
// file of that name exists and is to be examined (it may be stale).
constexpr int kExamineExisting = 2;

int CreateLockFile(const char *device, const std::string &lockFile, const std::string &content,
                   Method method) {
  std::string tmpFile;
  int fd;
  {
    FileLockSuperUser root;
    if (method == Method::Linking) {
      char suffix[32];
      snprintf(suffix, sizeof suffix, ".t%05d", FileLockPid());
      tmpFile = std::string(fileLockTestHooks.deviceLockDir) + "/LTMP.." + device + suffix;
      // A file of our private name can only be a leftover of a dead process
      // with our pid.
      (void)unlink(tmpFile.c_str());
      fd = open(tmpFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0444);
    } else {
      fd = open(lockFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    }
  }
  const std::string &created = method == Method::Linking ? tmpFile : lockFile;
  if (fd < 0) {
    int err = errno;
    Log("FILE: Failed to create new lock file %s (%s).\n", created.c_str(), Err_Errno2String(err));
    return err == EEXIST ? kExamineExisting : -1;
  }

  Bool written = WriteAll(fd, content);
  int err = errno;
  if (close(fd) != 0 && written) {
    err = errno;
    written = FALSE;
  }
  int result;
  if (!written) {
    Warning("FILE: Failed to write to new lock file %s (%s).\n", created.c_str(),
            Err_Errno2String(err));
    result = -1;
  } else if (method == Method::Plain) {
    return 1;
  } else {
    FileLockSuperUser root;
    // A lock file already in place is examined as with the plain method: it
    // may be a dead process's.
    result = link(tmpFile.c_str(), lockFile.c_str()) == 0 ? 1
             : errno == EEXIST                            ? kExamineExisting
                                                          : -1;
  }
  // Nothing half-written stays behind.
  FileLockSuperUser root;
  if (unlink(created.c_str()) != 0 && method == Method::Linking) {
    Warning("FILE: Failed to remove temporary lock file %s (%s).\n", created.c_str(),
            Err_Errno2String(errno));
  }
  return result;
}

// Step 4: 0 when the existing lock file belongs to a live process or to
// another machine, 1 when it is stale, -1 error, kExamineExisting when it
// vanished.
int ExamineLockFile(const std::string &lockFile) {
  FILE *f;
  {
    FileLockSuperUser root;
    int fd = open(lockFile.c_str(), O_RDONLY | O_NOFOLLOW);
    f = fd < 0 ? NULL : fdopen(fd, "r");
    if (fd >= 0 && f == NULL) {
      close(fd);
    }
  }
  if (f == NULL) {
    int err = errno;
    Warning("FILE: Failed to open existing lock file %s (%s).\n", lockFile.c_str(),
            Err_Errno2String(err));
    return err == ENOENT ? kExamineExisting : -1;
  }
  char line[1001];
  char machineID[1000];
  int pid;
  Bool stale = FALSE;
  if (fgets(line, sizeof line, f) == NULL) {
    Warning("FILE: Failed to read line from lock file %s (%s).\n", lockFile.c_str(),
            Err_Errno2String(errno));
    stale = TRUE;
  } else if (sscanf(line, "%d %999s", &pid, machineID) != 2) {
    Warning("FILE: Badly formatted lock file %s.\n", lockFile.c_str());
    stale = TRUE;
  }
  fclose(f);
  if (!stale) {
    if (!FileLockMachineIDMatch(FileLockGetMachineID(), machineID)) {
      return 0;
    }
    char executionID[16];
    snprintf(executionID, sizeof executionID, "%d", pid);
    if (FileLockValidOwner(executionID, NULL)) {
      return 0;
    }
  }
  return 1;
}

}  // namespace

int FileLock_LockDevice(const char *deviceName) {
  if (!ValidDeviceName(deviceName)) {
    Warning("FILE: %s: invalid device name '%s'.\n", "FileLock_LockDevice",
            deviceName == NULL ? "(null)" : deviceName);
    return -1;
  }
  std::string lockFile = LockFileName(deviceName);
  char content[1100];
  snprintf(content, sizeof content, "%d %s\n", FileLockPid(), FileLockGetMachineID());

  for (;;) {
    int result = CreateLockFile(deviceName, lockFile, content, ChooseMethod());
    if (result != kExamineExisting) {
      return result;
    }
    result = ExamineLockFile(lockFile);
    if (result == kExamineExisting) {
      continue;
    }
    if (result != 1) {
      return result;
    }
    Log("FILE: Found a previous instance of lock file '%s'. It will be removed automatically.\n",
        lockFile.c_str());
    FileLockSuperUser root;
    if (unlink(lockFile.c_str()) != 0 && errno != ENOENT) {
      Warning("FILE: Failed to remove stale lock file %s (%s).\n", lockFile.c_str(),
              Err_Errno2String(errno));
      return -1;
    }
  }
}

Bool FileLock_UnlockDevice(const char *deviceName) {
  if (!ValidDeviceName(deviceName)) {
    Warning("FILE: %s: invalid device name '%s'.\n", "FileLock_UnlockDevice",
            deviceName == NULL ? "(null)" : deviceName);
    return FALSE;
  }
  std::string lockFile = LockFileName(deviceName);
  FileLockSuperUser root;
  if (unlink(lockFile.c_str()) != 0) {
    Log("FILE: Cannot remove lock file %s (%s).\n", lockFile.c_str(), Err_Errno2String(errno));
    return FALSE;
  }
  return TRUE;
}
