// Stand-in for the create type table until the creation module lands.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diskLibCreateType.h"
#include "util.h"

// Indexed directly by DiskLibCreateType, so the rows must keep the order of that enum. A NULL name
// marks a type without a text form; DiskLibCreateType2Str tests for it.
DiskLibCreateTypeProperties createTypeProperties[CREATETYPE_LAST] = {
    {NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"custom", 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1},
    {"monolithicSparse", 0, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 1},
    {"monolithicFlat", 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1},
    {"legacySparse", 1, 1, 1, 0, 1, 0, 0, 0, 1, 0, 0, 1},
    {"legacyPlain", 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 1},
    {"legacySafeRaw", 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1},
    {"twoGbMaxExtentSparse", 0, 1, 1, 1, 1, 0, 0, 0, 1, 1, 0, 1},
    {"twoGbMaxExtentFlat", 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 1},
    {"fullDevice", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    {"partitionedDevice", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    {"zorb", 0, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1},
    {"zorbSparse", 0, 1, 1, 0, 1, 0, 0, 1, 0, 0, 0, 1},
    {"zorbLegacy", 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1},
    {"zorbLegacySparse", 1, 1, 1, 0, 1, 0, 0, 1, 0, 0, 0, 1},
    {NULL, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1},
    {"zorbRawDeviceMap", 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1},
    {"zorbPassthroughRawDeviceMap", 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0},
    {"zorbFlatDelta", 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1},
    {"zorbRaw", 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
};

char *DiskLibCreateType2Str(DiskLibCreateType type) {
  // The range test comes first because it guards the table access after it.
  if (type >= CREATETYPE_LAST || createTypeProperties[type].name == NULL) {
    return NULL;
  }
  return Util_SafeStrdup(createTypeProperties[type].name);
}

// Puts "-", the tag and an optional number before the extension: "/d/disk.vmdk" with tag "flat"
// and index 0 gives "/d/disk-flat001.vmdk". The caller owns the result.
char *DiskLibGenerateName(const char *name, uint32 index, const char *tag) {
  std::string full(name);
  const char *slash = strrchr(name, '/');
  const char *base = slash != NULL ? slash + 1 : name;
  // A dot counts only if the last path component has one, so "/a.b/disk" has no extension. Once it
  // has, the last dot of the full path is in that component, and "x.tar.gz" splits before ".gz".
  size_t dot = strchr(base, '.') != NULL ? full.rfind('.') : std::string::npos;
  std::string stem = dot == std::string::npos ? full : full.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : full.substr(dot);
  std::string out = stem + "-" + tag;
  // This index value means no number, which also keeps index + 1 from wrapping to 0.
  if (index != 0xFFFFFFFF) {
    char num[16];
    // Numbers start at 1 and are padded to at least three digits: index 0 gives "001", index 999
    // gives "1000".
    snprintf(num, sizeof num, "%03u", index + 1);
    out += num;
  }
  return Util_SafeStrdup((out + ext).c_str());
}
