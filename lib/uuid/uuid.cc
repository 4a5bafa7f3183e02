// UUID text form and the host UUID.

#include "uuid.h"

#include <cstdio>

#include "hostinfo.h"
#include "util.h"

char *UUID_ConvertToText(const uint8 id[16]) {
  char text[48];
  size_t pos = 0;
  for (int i = 0; i < 16; i++) {
    pos += (size_t)snprintf(text + pos, sizeof text - pos,
                            i == 0 ? "%02x" : (i == 8 ? "-%02x" : " %02x"), id[i]);
  }
  return Util_SafeStrdup(text);
}

char *UUID_GetHostUUID(void) {
  // The firmware's system table is readable only by the super user on this
  // host; the machine id serves the same purpose for everyone.
  uint8 id[16];
  if (!Hostinfo_MachineUUID(id)) {
    return NULL;
  }
  return UUID_ConvertToText(id);
}
