// Who owns a lock record: this host's machine ID, matching it against the
// IDs in records, and telling live owners from dead ones.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base64.h"
#include "errText.h"
#include "fileLockInt.h"
#include "hostinfo.h"
#include "id.h"
#include "log.h"
#include "util.h"
#include "uuid.h"

namespace {

constexpr const char kUUIDPrefix[] = "uuid=";
constexpr size_t kUUIDPrefixLength = sizeof kUUIDPrefix - 1;
// Host name hash and hardware id.
constexpr size_t kOldMachineIDBytes = 12;

// Publishes `value` in `slot` unless another caller did first; the value
// that stays is answered.
const char *PublishOnce(std::atomic<char *> *slot, char *value) {
  char *expected = NULL;
  if (!slot->compare_exchange_strong(expected, value)) {
    free(value);
    return expected;
  }
  return value;
}

const char *GetOldMachineID(void) {
  static std::atomic<char *> cached{NULL};
  char *id = cached.load();
  if (id != NULL) {
    return id;
  }
  uint32 hostNameHash;
  uint64 hardwareID;
  Hostinfo_MachineID(&hostNameHash, &hardwareID);
  uint8 raw[kOldMachineIDBytes];
  memcpy(raw, &hostNameHash, sizeof hostNameHash);
  memcpy(raw + sizeof hostNameHash, &hardwareID, sizeof hardwareID);
  char text[32];
  VERIFY(Base64_Encode(raw, sizeof raw, text, sizeof text, NULL));
  for (char *p = text; *p != '\0'; p++) {
    if (*p == '/') {
      *p = '-';
    }
  }
  return PublishOnce(&cached, Util_SafeStrdup(text));
}

char *NewMachineID(void) {
  char *uuid = UUID_GetHostUUID();
  if (uuid == NULL) {
    return Util_SafeStrdup(GetOldMachineID());
  }
  std::string id = std::string(kUUIDPrefix) + uuid;
  free(uuid);
  for (char &c : id) {
    if (isspace((unsigned char)c)) {
      c = '-';
    }
  }
  return Util_SafeStrdup(id.c_str());
}

Bool IsNewForm(const char *id) {
  return strncmp(id, kUUIDPrefix, kUUIDPrefixLength) == 0;
}

// Decodes an old-form ID; TRUE when it is exactly host name hash and
// hardware id long.
Bool DecodeOldMachineID(const char *id, uint8 out[kOldMachineIDBytes]) {
  std::string text(id);
  for (char &c : text) {
    if (c == '-') {
      c = '/';
    }
  }
  uint8 buf[64];
  size_t len = 0;
  if (!Base64_Decode(text.c_str(), buf, sizeof buf, &len) || len != kOldMachineIDBytes) {
    return FALSE;
  }
  memcpy(out, buf, kOldMachineIDBytes);
  return TRUE;
}

// This host in the new form, a record in the old: only the hardware id can
// be compared.
Bool OldMachineIDMatch(const char *hostOldID, const char *otherID) {
  uint8 host[kOldMachineIDBytes];
  uint8 other[kOldMachineIDBytes];
  if (!DecodeOldMachineID(hostOldID, host)) {
    Warning("%s: unexpected decode problem #1 (%s)\n", "OldMachineIDMatch", hostOldID);
    return FALSE;
  }
  if (!DecodeOldMachineID(otherID, other)) {
    Warning("%s: unexpected decode problem #2 (%s)\n", "OldMachineIDMatch", otherID);
    return FALSE;
  }
  return memcmp(host + 4, other + 4, kOldMachineIDBytes - 4) == 0;
}

Bool IsValidProcess(int pid) {
  int err = 0;
  {
    FileLockSuperUser root;
    if (kill(pid, 0) != 0) {
      err = errno;
    }
  }
  if (err == 0 || err == EPERM) {
    return TRUE;
  }
  if (err == ESRCH) {
    return FALSE;
  }
  Log("FILE: %s Unexpected errno (%d), assuming valid.\n", "IsValidProcess", err);
  return TRUE;
}

// Seconds since 1970 at which this host booted, or -1.
int64 BootTime(void) {
  FILE *f = fopen("/proc/stat", "r");
  if (f == NULL) {
    return -1;
  }
  char line[256];
  long long btime = -1;
  while (fgets(line, sizeof line, f) != NULL) {
    if (sscanf(line, "btime %lld", &btime) == 1) {
      break;
    }
  }
  fclose(f);
  return btime;
}

// The process's start in clock ticks after boot (field 22 of its stat
// line), or -1 with errno set.
int64 StartTicks(int pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE *f = fopen(path, "r");
  if (f == NULL) {
    return -1;
  }
  char line[1024];
  Bool ok = fgets(line, sizeof line, f) != NULL;
  fclose(f);
  // The command name in parentheses may hold anything; the fields after it
  // start at the last ')'.
  const char *p = ok ? strrchr(line, ')') : NULL;
  unsigned long long ticks;
  if (p == NULL ||
      sscanf(p + 1,
             " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
             &ticks) != 1) {
    errno = EINVAL;
    return -1;
  }
  return (int64)ticks;
}

}  // namespace

const char *FileLockGetMachineID(void) {
  static std::atomic<char *> cached{NULL};
  char *id = cached.load();
  if (id != NULL) {
    return id;
  }
  return PublishOnce(&cached, NewMachineID());
}

Bool FileLockMachineIDMatch(const char *hostID, const char *otherID) {
  Bool hostNew = IsNewForm(hostID);
  Bool otherNew = IsNewForm(otherID);
  if (hostNew && otherNew) {
    return strcmp(hostID + kUUIDPrefixLength, otherID + kUUIDPrefixLength) == 0;
  }
  if (!hostNew && !otherNew) {
    return strcmp(hostID, otherID) == 0;
  }
  if (hostNew) {
    return OldMachineIDMatch(GetOldMachineID(), otherID);
  }
  return FALSE;
}

uint64 FileLockProcessCreationTime(int pid) {
  int64 ticks = StartTicks(pid);
  int64 boot = ticks < 0 ? -1 : BootTime();
  long hz = sysconf(_SC_CLK_TCK);
  if (ticks < 0 || boot < 0 || hz <= 0) {
    Warning("FILE: %s sysctl for pid %d failed: %s\n", "ProcessCreationTime", pid,
            Err_Errno2String(errno));
    return 0;
  }
  return (uint64)boot * 1000000 + (uint64)ticks / (uint64)hz * 1000000 +
         (uint64)ticks % (uint64)hz * 1000000 / (uint64)hz;
}

Bool FileLockValidOwner(const char *executionID, const char *payload) {
  int pid;
  if (sscanf(executionID, "%d", &pid) != 1) {
    Warning("FILE: %s pid conversion error on %s. Assuming valid.\n", "FileLockValidOwner",
            executionID);
    return TRUE;
  }
  if (!IsValidProcess(pid)) {
    return FALSE;
  }
  if (payload == NULL || strncmp(payload, "pc=", 3) != 0) {
    return TRUE;
  }
  unsigned long long recorded;
  if (sscanf(payload + 3, "%llu", &recorded) != 1) {
    Log("FILE: %s payload conversion error on %s. Assuming valid.\n", "FileLockValidOwner",
        payload);
    return TRUE;
  }
  uint64 current = FileLockProcessCreationTime(pid);
  if (current == 0 || recorded == 0) {
    return TRUE;
  }
  // A pid now used by a process started at another time: the owner is gone.
  return current == recorded;
}

FileLockSuperUser::FileLockSuperUser() : switched_(FALSE) {
  uid_t ruid, euid, suid;
  if (!Id_IsSuperUser() && getresuid(&ruid, &euid, &suid) == 0 && (ruid == 0 || suid == 0)) {
    Id_SetSuperUser(TRUE);
    switched_ = TRUE;
  }
}

FileLockSuperUser::~FileLockSuperUser() {
  if (switched_) {
    Id_SetSuperUser(FALSE);
  }
}
