// Facts about the host.

#include "hostinfo.h"

#include <sys/time.h>
#include <sys/utsname.h>

#include <atomic>
#include <cstdlib>

#include "util.h"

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
