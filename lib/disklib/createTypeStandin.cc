#include <strings.h>

#include "diskLib.h"
#include "log.h"
#include "util.h"

namespace {

const char *const kCreateTypeNames[CREATETYPE_LAST] = {
    NULL,
    "custom",
    "monolithicSparse",
    "monolithicFlat",
    "legacySparse",
    "legacyPlain",
    "legacySafeRaw",
    "twoGbMaxExtentSparse",
    "twoGbMaxExtentFlat",
    "fullDevice",
    "partitionedDevice",
    "zorb",
    "zorbSparse",
    "zorbLegacy",
    "zorbLegacySparse",
    NULL,
    "zorbRawDeviceMap",
    "zorbPassthroughRawDeviceMap",
    "zorbFlatDelta",
    "zorbRaw",
};

}  // namespace

DiskLibCreateType DiskLibStr2CreateType(const char *name) {
  for (int t = 0; t < CREATETYPE_LAST; t++) {
    if (kCreateTypeNames[t] != NULL && strcasecmp(kCreateTypeNames[t], name) == 0) {
      return (DiskLibCreateType)t;
    }
  }
  Log("DISKLIB-LIB   : Unknown type of disk '%s'\n", name);
  return CREATETYPE_FIRST;
}

char *DiskLibCreateType2Str(DiskLibCreateType type) {
  if ((int)type < 0 || type >= CREATETYPE_LAST) {
    return NULL;
  }
  return Util_SafeStrdup(kCreateTypeNames[type]);
}
