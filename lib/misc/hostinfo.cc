// Facts about the host.

#include "hostinfo.h"

#include <sys/time.h>
#include <sys/utsname.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "hostinfoInt.h"
#include "log.h"
#include "util.h"

namespace {

// The host's machine id: 128 random bits written once when the system is
// installed. It takes the place of the hardware identity that other hosts
// read from their firmware or network interfaces.
constexpr const char *kMachineIdFile = "/etc/machine-id";

struct MachineIdentity {
  uint32 hostNameHash = 0;
  uint64 hardwareID = 0;
  Bool haveUUID = FALSE;
  uint8 uuid[16] = {};
};

MachineIdentity ComputeMachineIdentity(void) {
  MachineIdentity m;
  char *name = Hostinfo_HostName();
  if (name == NULL) {
    Warning("%s Hostinfo_HostName failure; providing default.\n", "Hostinfo_MachineID");
  } else {
    m.hostNameHash = HostinfoNameHash(name);
    free(name);
  }
  m.haveUUID = HostinfoReadMachineIdFile(kMachineIdFile, m.uuid);
  if (m.haveUUID) {
    for (int i = 0; i < 8; i++) {
      m.hardwareID |= (uint64)(m.uuid[i] ^ m.uuid[i + 8]) << (8 * i);
    }
  }
  return m;
}

const MachineIdentity &TheMachineIdentity(void) {
  static const MachineIdentity identity = ComputeMachineIdentity();
  return identity;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  c = (char)tolower((unsigned char)c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace

uint32 HostinfoNameHash(const char *name) {
  uint32 h = 5381;
  for (const unsigned char *p = (const unsigned char *)name; *p != '\0'; p++) {
    h = h * 33 + *p;
  }
  return h;
}

Bool HostinfoReadMachineIdFile(const char *path, uint8 id[16]) {
  FILE *f = fopen(path, "r");
  if (f == NULL) {
    return FALSE;
  }
  char line[64];
  Bool ok = fgets(line, sizeof line, f) != NULL;
  fclose(f);
  if (!ok) {
    return FALSE;
  }
  size_t len = strcspn(line, "\r\n");
  if (len != 32) {
    return FALSE;
  }
  for (int i = 0; i < 16; i++) {
    int hi = HexValue(line[2 * i]);
    int lo = HexValue(line[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return FALSE;
    }
    id[i] = (uint8)(hi << 4 | lo);
  }
  return TRUE;
}

char *Hostinfo_HostName(void) {
  struct utsname un;
  if (uname(&un) < 0 || un.nodename[0] == '\0') {
    return NULL;
  }
  return Util_SafeStrdup(un.nodename);
}

const char *Hostinfo_NameGet(void) {
  static std::atomic<char *> cached{NULL};
  char *name = cached.load();
  if (name != NULL) {
    return name;
  }
  name = Hostinfo_HostName();
  char *expected = NULL;
  if (!cached.compare_exchange_strong(expected, name)) {
    // Another caller published first: its copy wins.
    free(name);
    return expected;
  }
  return name;
}

void Hostinfo_GetTimeOfDay(VmTimeType *time) {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  *time = (VmTimeType)tv.tv_sec * 1000000 + tv.tv_usec;
}

VmTimeType Hostinfo_ReadRealTime(void) {
  static std::mutex lock;
  static VmTimeType lastTimeBase = 0;
  static VmTimeType lastTimeBaseReal = 0;
  static VmTimeType lastTimeRead = 0;
  struct timeval tv;
  if (gettimeofday(&tv, NULL) != 0) {
    Panic("gettimeofday failed!\n");
  }
  VmTimeType now = (VmTimeType)tv.tv_sec * 1000000 + tv.tv_usec;
  std::lock_guard<std::mutex> guard(lock);
  VmTimeType t = now - lastTimeBase + lastTimeBaseReal;
  if (t < lastTimeRead) {
    // The host clock went back: rebase just past the last value.
    lastTimeBase = now;
    lastTimeBaseReal = lastTimeRead + 1;
    t = lastTimeBaseReal;
  }
  lastTimeRead = t;
  return t;
}

void Hostinfo_MachineID(uint32 *hostNameHash, uint64 *hardwareID) {
  const MachineIdentity &m = TheMachineIdentity();
  if (hostNameHash != NULL) {
    *hostNameHash = m.hostNameHash;
  }
  if (hardwareID != NULL) {
    *hardwareID = m.hardwareID;
  }
}

Bool Hostinfo_MachineUUID(uint8 uuid[16]) {
  const MachineIdentity &m = TheMachineIdentity();
  if (m.haveUUID) {
    memcpy(uuid, m.uuid, sizeof m.uuid);
  }
  return m.haveUUID;
}
