// Facts about the host.

#include "hostinfo.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "escape.h"
#include "hostinfoInt.h"
#include "log.h"
#include "str.h"
#include "syncMutex.h"
#include "util.h"

namespace {

// The host's machine id: 128 random bits written once when the system is
// installed. It takes the place of the identity that other hosts read from
// their firmware tables.
constexpr const char *kMachineIdFile = "/etc/machine-id";
constexpr size_t kModulePathSize = 1024;

// Wall-clock time in microseconds since the Unix epoch; it can jump backwards when the clock is
// set.
int64 SystemRealClock(void) {
  struct timeval tv;
  if (gettimeofday(&tv, NULL) != 0) {
    Panic("gettimeofday failed!\n");
  }
  return (int64)tv.tv_sec * 1000000 + tv.tv_usec;
}

// The network interfaces with a link-level address; FALSE when they cannot
// be listed.
bool ListInterfaces(std::vector<HostinfoInterface> *interfaces) {
  struct ifaddrs *list = NULL;
  if (getifaddrs(&list) != 0) {
    return false;
  }
  for (struct ifaddrs *ifa = list; ifa != NULL; ifa = ifa->ifa_next) {
    // getifaddrs lists an interface once per address, and an entry may have no address at all. The
    // AF_PACKET entry is the one that carries the hardware address.
    if (ifa->ifa_addr == NULL || ifa->ifa_addr->sa_family != AF_PACKET) {
      continue;
    }
    const auto *ll = reinterpret_cast<const struct sockaddr_ll *>(ifa->ifa_addr);
    // Just 6-byte addresses fit the `address` field and the packing in HostinfoChooseHardwareID.
    if (ll->sll_halen != 6) {
      continue;
    }
    HostinfoInterface itf;
    itf.name = ifa->ifa_name;
    memcpy(itf.address, ll->sll_addr, 6);
    // Loopback is recorded rather than dropped here; HostinfoChooseHardwareID does the filtering.
    itf.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
    interfaces->push_back(itf);
  }
  freeifaddrs(list);
  return true;
}

uint64 ObtainHardwareID(void) {
  std::vector<HostinfoInterface> interfaces;
  if (!ListInterfaces(&interfaces)) {
    // Saved at once, because the logging calls below may change errno.
    int error = errno;
    Warning("%s getifaddrs failure: %s.\n", "ObtainHardwareID", strerror(error));
    if (error != 0) {
      Warning("%s ObtainHardwareID failure (%s); providing default.\n", "Hostinfo_MachineID",
              strerror(error));
    }
    return 0;
  }
  return HostinfoChooseHardwareID(interfaces);
}

struct MachineIdentity {
  uint32 hostNameHash = 0;
  uint64 hardwareID = 0;
  Bool haveUUID = FALSE;
  uint8 uuid[16] = {};
};

// Each part fails on its own and leaves its default: 0 for the hash or the hardware ID, FALSE for
// the UUID.
MachineIdentity ComputeMachineIdentity(void) {
  MachineIdentity m;
  char *name = Hostinfo_HostName();
  if (name == NULL) {
    Warning("%s Hostinfo_HostName failure; providing default.\n", "Hostinfo_MachineID");
  } else {
    m.hostNameHash = HostinfoNameHash(name);
    free(name);
  }
  m.hardwareID = ObtainHardwareID();
  m.haveUUID = HostinfoReadMachineIdFile(kMachineIdFile, m.uuid);
  return m;
}

const MachineIdentity &TheMachineIdentity(void) {
  // Computed on first use, and just once even with several threads, so the identity stays the same
  // for the life of the process even if the host name or interfaces change.
  static const MachineIdentity identity = ComputeMachineIdentity();
  return identity;
}

// The real-time state: the host time at the last rebase, the real time given
// out then, and the last value returned.
struct RealTimeState {
  int64 lastTimeBase = 0;
  int64 lastTimeRealBase = 0;
  int64 lastTimeRead = 0;
};

// Read and written under `realTimeLock`. With all fields 0, the first reading is the host time
// itself.
RealTimeState realTime;
SyncMutex *realTimeLock = NULL;

struct OSVersion {
  char string[256];
  int numbers[3];
};

const OSVersion &HostinfoOSVersionInit(void) {
  // The initialiser runs once; later calls return the stored result.
  static const OSVersion version = [] {
    OSVersion v = {};
    struct utsname un;
    if (uname(&un) < 0) {
      Warning("%s unable to get host OS version (uname): %s\n", "HostinfoOSVersionInit",
              strerror(errno));
      NOT_IMPLEMENTED();
    }
    Str_Strcpy(v.string, un.release, sizeof v.string);
    char extra[256];
    // One number is enough: "6.1" leaves the third at 0 from the initialiser, and
    // "5.15.0-91-generic" gives 5, 15 and 0 with the rest going to `extra`.
    if (sscanf(v.string, "%d.%d.%d%255s", &v.numbers[0], &v.numbers[1], &v.numbers[2], extra) < 1) {
      Warning("%s unable to parse host OS version string: %s\n", "HostinfoOSVersionInit", v.string);
      NOT_IMPLEMENTED();
    }
    return v;
  }();
  return version;
}

}  // namespace

// The clock behind Hostinfo_ReadRealTime, replaceable through this pointer. Hostinfo_GetTimeOfDay
// calls SystemRealClock directly and is not affected.
int64 (*hostinfoRealClock)(void) = SystemRealClock;

// Multiplies by 33 and adds each byte, wrapping at 32 bits: "a" gives 5381 * 33 + 97 = 177670. An
// empty name gives 5381.
uint32 HostinfoNameHash(const char *name) {
  uint32 h = 5381;
  for (const unsigned char *p = (const unsigned char *)name; *p != '\0'; p++) {
    h = h * 33 + *p;
  }
  return h;
}

// Accepts a first line of exactly 32 hex digits, with or without a line ending. A bad digit is
// found while converting, so `id` may be partly written when this returns FALSE; callers must
// check the result first.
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
  for (size_t i = 0; i < 16; i++) {
    int hi = Escape_HexDigitValue(line[2 * i]);
    int lo = Escape_HexDigitValue(line[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return FALSE;
    }
    // Two digits make a byte, the first one being the high half: "4f" is 0x4F.
    id[i] = (uint8)(hi << 4 | lo);
  }
  return TRUE;
}

// Prefers eth0 to eth7, then en0 to en7, and otherwise the usable interface whose name sorts
// first, so the order of the list does not matter when names are distinct. Returns 0 if none is
// usable.
uint64 HostinfoChooseHardwareID(const std::vector<HostinfoInterface> &interfaces) {
  auto usable = [](const HostinfoInterface &itf) {
    static const uint8 kZero[6] = {};
    // An interface without a real hardware address reports zeros, which would give hosts the same
    // ID.
    return !itf.loopback && memcmp(itf.address, kZero, 6) != 0;
  };
  auto pack = [](const HostinfoInterface &itf) {
    uint64 id = 0;
    for (int i = 0; i < 6; i++) {
      // The first address byte goes lowest: 00:11:22:33:44:55 packs to 0x554433221100, and the top
      // 16 bits stay 0.
      id |= (uint64)itf.address[i] << (8 * i);
    }
    return id;
  };
  for (const char *prefix : {"eth", "en"}) {
    for (unsigned n = 0; n < 8; n++) {
      std::string name = prefix + std::to_string(n);
      for (const HostinfoInterface &itf : interfaces) {
        if (itf.name == name && usable(itf)) {
          return pack(itf);
        }
      }
    }
  }
  const HostinfoInterface *best = NULL;
  for (const HostinfoInterface &itf : interfaces) {
    // Names compare as text, so "enp10s0" comes before "enp2s0".
    if (usable(itf) && (best == NULL || itf.name < best->name)) {
      best = &itf;
    }
  }
  return best == NULL ? 0 : pack(*best);
}

// ---- Identity ----

void Hostinfo_MachineID(uint32 *hostNameHash, uint64 *hardwareID) {
  const MachineIdentity &m = TheMachineIdentity();
  if (hostNameHash != NULL) {
    *hostNameHash = m.hostNameHash;
  }
  if (hardwareID != NULL) {
    *hardwareID = m.hardwareID;
  }
}

// Writes `uuid` just when a machine id was read; on FALSE the caller's bytes are unchanged.
Bool Hostinfo_MachineUUID(uint8 uuid[16]) {
  const MachineIdentity &m = TheMachineIdentity();
  if (m.haveUUID) {
    memcpy(uuid, m.uuid, sizeof m.uuid);
  }
  return m.haveUUID;
}

// Returns a copy that the caller frees, or NULL when the name is unavailable or empty.
char *Hostinfo_HostName(void) {
  struct utsname un;
  if (uname(&un) < 0 || un.nodename[0] == '\0') {
    return NULL;
  }
  return Util_SafeStrdup(un.nodename);
}

// Returns a shared string that the caller must not free; once set it stays for the life of the
// process, even if the host is renamed. A failed lookup stores nothing, so the next call tries
// again.
const char *Hostinfo_NameGet(void) {
  static std::atomic<char *> cached{NULL};
  char *name = cached.load();
  if (name != NULL) {
    return name;
  }
  name = Hostinfo_HostName();
  char *expected = NULL;
  // On failure the exchange loads the stored pointer into `expected`, which is how the winner's
  // copy gets returned.
  if (!cached.compare_exchange_strong(expected, name)) {
    // Another caller published first: its copy wins.
    free(name);
    return expected;
  }
  return name;
}

// ---- Load, processors, memory, uptime ----

Bool Hostinfo_GetLoadAverage(uint32 *load) {
  double avg[3];
  if (getloadavg(avg, 3) < 3) {
    return FALSE;
  }
  *load = avg[0] <= 0 ? 0 : (uint32)(100 * avg[0]);
  return TRUE;
}

void Hostinfo_LogLoadAverage(void) {
  double avg[3] = {};
  if (getloadavg(avg, 3) == 3) {
    Log("LOADAVG: %.2f %.2f %.2f\n", avg[0], avg[1], avg[2]);
  }
}

// Microseconds since boot, including time spent suspended, which CLOCK_MONOTONIC would leave out
// on Linux; 0 on failure.
uint64 Hostinfo_GetSystemUpTime(void) {
  struct timespec ts;
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) {
    Warning("HOSTINFO: sysctl failed: %s\n", strerror(errno));
    return 0;
  }
  return (uint64)ts.tv_sec * 1000000 + (uint64)ts.tv_nsec / 1000;
}

// Counts processors online now, whereas Hostinfo_OSIsSMP counts configured ones: with four
// configured and one online, this gives 1 and the other TRUE.
int Hostinfo_NumCPUs(void) {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? -1 : (int)n;
}

Bool Hostinfo_OSIsSMP(void) {
  return sysconf(_SC_NPROCESSORS_CONF) > 1;
}

// The outputs are written just on success. Page counts too large for an unsigned int are capped at
// UINT_MAX instead of wrapping.
Bool Hostinfo_GetMemoryInfoInPages(unsigned int *minSize, unsigned int *maxSize,
                                   unsigned int *currentSize) {
  long pageSize = sysconf(_SC_PAGESIZE);
  long total = sysconf(_SC_PHYS_PAGES);
  long freePages = sysconf(_SC_AVPHYS_PAGES);
  if (pageSize <= 0 || total <= 0 || freePages < 0) {
    Warning("%s: Unable to retrieve host vm stats.\n", "Hostinfo_GetMemoryInfoInPages");
    return FALSE;
  }
  *minSize = 128;
  *currentSize = (unsigned int)std::min<long>(freePages, UINT_MAX);
  *maxSize = (unsigned int)std::min<long>(total, UINT_MAX);
  return TRUE;
}

void Hostinfo_LogMemUsage(void) {
  FILE *f = fopen("/proc/self/statm", "r");
  if (f == NULL) {
    return;
  }
  int v[7];
  // The kernel gives these seven values in pages, and they are logged without conversion to bytes.
  if (fscanf(f, "%d %d %d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]) == 7) {
    Log("RUSAGE size=%d resident=%d share=%d trs=%d lrs=%d drs=%d dt=%d\n", v[0], v[1], v[2], v[3],
        v[4], v[5], v[6]);
  }
  fclose(f);
}

const char *Hostinfo_OSVersionString(void) {
  return HostinfoOSVersionInit().string;
}

// Gives 0 for an index outside 0 to 2, without reading the version.
int Hostinfo_OSVersion(int i) {
  return i >= 0 && i < 3 ? HostinfoOSVersionInit().numbers[i] : 0;
}

// ---- Clocks ----

void Hostinfo_GetTimeOfDay(VmTimeType *time) {
  *time = SystemRealClock();
}

// Returns host time that never runs backwards. If the last value was 1000 and the clock drops to
// 400, the base becomes 400 and the result 1001; at 450 the next call gives 450 - 400 + 1001 =
// 1051. Two calls in the same microsecond may return equal values.
VmTimeType Hostinfo_ReadRealTime(void) {
  int64 now = hostinfoRealClock();
  SyncMutex *lock = SyncMutex_CreateSingleton(&realTimeLock);
  VERIFY(lock != NULL);
  SyncMutex_Lock(lock);
  int64 t = now - realTime.lastTimeBase + realTime.lastTimeRealBase;
  if (t < realTime.lastTimeRead) {
    // The host clock went back: go on from just past the last value.
    realTime.lastTimeBase = now;
    realTime.lastTimeRealBase = realTime.lastTimeRead + 1;
    t = realTime.lastTimeRealBase;
  }
  realTime.lastTimeRead = t;
  SyncMutex_Unlock(lock);
  return t;
}

// ---- The process ----

char *Hostinfo_GetModulePath(void) {
  char path[kModulePathSize];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  // readlink cuts long paths silently, so a result that fills the space is treated as truncated
  // and refused.
  if (n <= 0 || (size_t)n >= sizeof path - 1) {
    Warning("HOSTINFO: %s: _NSGetExecutablePath failed.\n", "Hostinfo_GetModulePath");
    return NULL;
  }
  // readlink adds no terminator; the byte held back above leaves room for it.
  path[n] = '\0';
  return Util_SafeStrdup(path);
}

char *Hostinfo_GetUser(void) {
  char buf[1024];
  struct passwd pw;
  struct passwd *found = NULL;
  // getpwuid_r can return 0 without finding a user, so `found` is checked too before falling back
  // to the environment.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != NULL) {
    return Util_SafeStrdup(found->pw_name);
  }
  return Util_SafeStrdup(getenv("USER"));
}

Bool Hostinfo_TouchBackDoor(void) {
  return FALSE;
}

// Puts signals, descriptors and the resident-set limit back to defaults, as Hostinfo_Execute needs
// before exec. Descriptors 0 to 2 stay open along with those in `keepFds`, which may be unsorted
// or hold duplicates.
void Hostinfo_ResetProcessState(const int *keepFds, size_t numKeepFds) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigfillset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig = 1; sig <= 32; sig++) {
    // Ignored signals stay ignored across exec, so they are reset here. The call fails for SIGKILL
    // and SIGSTOP, whose action cannot change, and that result is dropped.
    sigaction(sig, &sa, NULL);
  }
  std::vector<int> keep(keepFds, keepFds + numKeepFds);
  std::sort(keep.begin(), keep.end());
  unsigned int from = 3;
  for (int fd : keep) {
    // Closes the gap before each kept descriptor. For 5, 3, 5 the sorted order keeps 3, closes 4,
    // keeps 5, skips the repeat and finally closes everything from 6 up.
    if (fd >= (int)from) {
      if ((unsigned int)fd > from) {
        close_range(from, (unsigned int)fd - 1, 0);
      }
      from = (unsigned int)fd + 1;
    }
  }
  close_range(from, ~0u, 0);
  struct rlimit lim;
  if (getrlimit(RLIMIT_RSS, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_RSS, &lim);
  }
}

// Returns 1 for a NULL command, -1 when the fork or the wait fails, and 0 at once when `wait` is
// false. Otherwise the result is the raw wait status, so an exit code of 127 appears as 32512.
int Hostinfo_Execute(const char *command, char *const *args, Bool wait) {
  if (command == NULL) {
    return 1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    return -1;
  }
  if (pid == 0) {
    Hostinfo_ResetProcessState(NULL, 0);
    execvp(command, args);
    // Reached just when exec fails. _exit skips the exit handlers and stdio buffers inherited from
    // the parent, which would otherwise run or be flushed twice.
    _exit(127);
  }
  if (!wait) {
    return 0;
  }
  for (;;) {
    int status;
    if (waitpid(pid, &status, 0) == pid) {
      return status;
    }
    if (errno == EINTR) {
      continue;
    }
    // ECHILD means the child was already reaped, as happens when SIGCHLD is ignored; its status is
    // lost, and the call reports 0.
    return errno == ECHILD ? 0 : -1;
  }
}
