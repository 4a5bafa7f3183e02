// The create type table, adapter names and extent file names.

#include <strings.h>

#include <cstring>
#include <string>

#include "diskLibCreate.h"
#include "log.h"
#include "str.h"
#include "util.h"

// Holds the table of create type properties and converts create types, adapter types and
// allocation types to and from text, and also builds extent file names. The table is indexed
// directly by the create type's value, so its rows must stay in the order of the enum; the flag
// accessors and both create type conversions depend on that. The file name functions split a name
// at its extension and insert a tag or number before it. Names returned as char * are fresh heap
// copies that belong to the caller, while DiskLibAllocateType2Str returns literals.
DiskLibCreateTypeProperties createTypeProperties[CREATETYPE_LAST] = {
    // name, isLegacy, allowedAsChild, isSparse, isGrowable, deleteExtentsOnUnlink,
    // isMonolithic, isFlat, isZORB, isWipable, isWipableAsChild, useLegacyCID,
    // allowedAsParent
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

namespace {

// The cast to unsigned turns a negative type into a large number, so one comparison rejects both
// ends. An out-of-range type, CREATETYPE_LAST included, has every flag FALSE.
Bool Property(DiskLibCreateType type, Bool DiskLibCreateTypeProperties::*flag) {
  return (uint32)type < CREATETYPE_LAST ? createTypeProperties[type].*flag : FALSE;
}

// Searched in this order.
constexpr struct {
  DiskAdapterType type;
  const char *name;
} kAdapterNames[] = {
    {ADAPTER_IDE, "ide"},
    {ADAPTER_LSILOGIC, "lsilogic"},
    {ADAPTER_BUSLOGIC, "buslogic"},
    {ADAPTER_LEGACY_KYO, "legacyKYO"},
};

// Where the extension of `name` starts: its last '.', when the last path
// component has one; else its end.
size_t ExtensionStart(const std::string &name) {
  // A dot before the last slash belongs to a directory: in "/a.b/disk" the dot is at 2 and the
  // slash at 4, so the result is 9, the length. Callers can then split there as usual and get an
  // empty extension.
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return name.size();
  }
  return dot;
}

}  // namespace

// Each use defines one public accessor that reads one flag through Property, and so shares its
// range check.
#define DISKLIB_PROPERTY(fn, flag)                             \
  Bool fn(DiskLibCreateType type) {                            \
    return Property(type, &DiskLibCreateTypeProperties::flag); \
  }
DISKLIB_PROPERTY(DiskLib_IsLegacy, isLegacy)
DISKLIB_PROPERTY(DiskLib_AllowedAsChild, allowedAsChild)
DISKLIB_PROPERTY(DiskLib_AllowedAsParent, allowedAsParent)
DISKLIB_PROPERTY(DiskLib_IsSparse, isSparse)
DISKLIB_PROPERTY(DiskLib_IsGrowable, isGrowable)
DISKLIB_PROPERTY(DiskLib_DeleteExtentsOnUnlink, deleteExtentsOnUnlink)
DISKLIB_PROPERTY(DiskLib_IsMonolithic, isMonolithic)
DISKLIB_PROPERTY(DiskLib_IsFlat, isFlat)
DISKLIB_PROPERTY(DiskLib_IsZORB, isZORB)
DISKLIB_PROPERTY(DiskLib_IsWipable, isWipable)
DISKLIB_PROPERTY(DiskLib_IsWipableAsChild, isWipableAsChild)
DISKLIB_PROPERTY(DiskLib_UseLegacyCID, useLegacyCID)
#undef DISKLIB_PROPERTY

DiskLibCreateType DiskLibStr2CreateType(const char *name) {
  for (uint32 i = 0; name != NULL && i < CREATETYPE_LAST; i++) {
    // Rows without a name are skipped, as strcasecmp must not be given a null pointer. Matching
    // ignores case.
    if (createTypeProperties[i].name != NULL &&
        strcasecmp(createTypeProperties[i].name, name) == 0) {
      return (DiskLibCreateType)i;
    }
  }
  Log("DISKLIB-LIB   : Unknown type of disk '%s'\n", name == NULL ? "(null)" : name);
  return CREATETYPE_LAST;
}

char *DiskLibCreateType2Str(DiskLibCreateType type) {
  // Null covers both an out-of-range type and a row that has no name, so callers must test the
  // result before printing it.
  if ((uint32)type >= CREATETYPE_LAST || createTypeProperties[type].name == NULL) {
    return NULL;
  }
  return Util_SafeStrdup(createTypeProperties[type].name);
}

DiskAdapterType DiskLibStr2AdapterType(const char *name) {
  for (const auto &adapter : kAdapterNames) {
    if (name != NULL && strcasecmp(adapter.name, name) == 0) {
      return adapter.type;
    }
  }
  // An unknown or null name ends up here, and ADAPTER_LAST tells the caller that nothing matched.
  Warning("%s\n", name == NULL ? "(null)" : name);
  return ADAPTER_LAST;
}

char *DiskLibAdapterType2Str(DiskAdapterType adapterType) {
  for (const auto &adapter : kAdapterNames) {
    if (adapter.type == adapterType) {
      return Util_SafeStrdup(adapter.name);
    }
  }
  // A type missing from kAdapterNames is a caller's error, not a null result, so check the type
  // before calling.
  NOT_REACHED();
}

const char *DiskLibAllocateType2Str(DiskLibAllocateType allocType) {
  switch (allocType) {
    case DISKLIB_ALLOC_ZERO_PREALLOC:
      return "ZERO_PRE_ALLOCATE";
    case DISKLIB_ALLOC_ON_DEMAND:
      return "ON_DEMAND_ALLOCATE";
    case DISKLIB_ALLOC_ZORB_NONZERO_PREALLOC:
      return "ZORB_NONZERO_PRE_ALLOCATE";
    // Any value not listed above gets this text, so it does not prove that the value is a valid
    // one.
    default:
      return "ZORB_SCRUBBED_PRE_ALLOCATE";
  }
}

char *DiskLibGenerateName(const char *name, uint32 index, const char *tag) {
  std::string full(name);
  size_t ext = ExtensionStart(full);
  std::string result = full.substr(0, ext) + "-" + tag;
  // The index counts from 0 but the name from 1: "disk.img" with tag "s" and index 0 gives
  // "disk-s001.img". DISKLIB_NAME_SINGLE leaves the number out, as in "disk-flat.img". Three
  // digits are a minimum, so index 999 gives 1000.
  if (index != DISKLIB_NAME_SINGLE) {
    result += Str_Format("%03u", index + 1);
  }
  return Util_SafeStrdup((result + full.substr(ext)).c_str());
}

char *DiskLibLegacyExtentName(const char *name, uint32 member) {
  // The first member keeps the name unchanged; numbering starts with member 1, which gets "-02".
  if (member == 0) {
    return Util_SafeStrdup(name);
  }
  std::string full(name);
  size_t ext = ExtensionStart(full);
  // A trailing ".REDO" is kept together with the extension before it, so member 1 of
  // "disk.img.REDO" is "disk-02.img.REDO" and not "disk.img-02.REDO". The comparison is
  // case-sensitive. With no earlier extension the split stays put, and "disk.REDO" gives
  // "disk-02.REDO".
  if (full.compare(ext, std::string::npos, ".REDO") == 0) {
    size_t earlier = ExtensionStart(full.substr(0, ext));
    if (earlier != ext) {
      ext = earlier;
    }
  }
  return Util_SafeStrdup(
      (full.substr(0, ext) + Str_Format("-%02u", member + 1) + full.substr(ext)).c_str());
}

char *DiskLibZORBExtentName(DiskLibCreateType type, const char *name) {
  const char *tag;
  switch (type) {
    case CREATETYPE_ZORB:
      tag = "flat";
      break;
    case CREATETYPE_ZORBSPARSE:
      tag = "delta";
      break;
    case CREATETYPE_RDM:
      tag = "rdm";
      break;
    case CREATETYPE_RDMPASSTHROUGH:
      tag = "rdmp";
      break;
    case CREATETYPE_ZORB_FLATDELTA:
      tag = "flatdelta";
      break;
    default:
      // Only the types listed above have a tag; any other must not get past this point, where tag
      // would be unset.
      NOT_IMPLEMENTED();
  }
  return DiskLibGenerateName(name, DISKLIB_NAME_SINGLE, tag);
}
