// The create type table, adapter names and extent file names.

#include <strings.h>

#include <cstring>
#include <string>

#include "createTypes.h"
#include "log.h"
#include "str.h"
#include "util.h"

// The create types. Rows are in the order of their values (checked below);
// the accessors name the union member of the type's create parameter.
#define PARAM_FIELD(member, field) [](DiskLibCreateParam *p) { return &p->u.member.field; }
// Sets the name accessor and, as text, the field it reads. paramCapacity stays NULL, which is how
// DiskLibCreateParamCapacity knows the type has no capacity field.
#define PARAM_NO_CAPACITY(member, nameField) \
  .paramName = PARAM_FIELD(member, nameField), .paramNameField = #nameField
#define PARAM(member, nameField) \
  PARAM_NO_CAPACITY(member, nameField), .paramCapacity = PARAM_FIELD(member, capacity)
// The accessor returns const void * so that fields of different types fit one function pointer
// type. Nothing then ties the pointer to the field's type, so the format given beside it has to
// match what the field holds.
#define LOG_FIELD(label, format, member, field)                                                   \
  {                                                                                               \
    label, format, [](const DiskLibCreateParam *p) -> const void * { return &p->u.member.field; } \
  }
// The capacity, then one more field.
#define CAPACITY_AND(member, label, format, field)              \
  LOG_FIELD("capacity", DISKLIB_LOG_SECTORS, member, capacity), \
      LOG_FIELD(label, format, member, field)
// The custom type logs its whole union member under one format, so the accessor returns the
// address of the member itself and there is no label.
constexpr DiskLibParamLogField kCustomLog[] = {
    {NULL, DISKLIB_LOG_EXTENTS,
     [](const DiskLibCreateParam *p) -> const void * { return &p->u.custom; }},
};
constexpr DiskLibParamLogField kMonoSparseLog[] = {
    CAPACITY_AND(monoSparse, "grainSize", DISKLIB_LOG_SECTORS, grainSize),
};
constexpr DiskLibParamLogField kMonoFlatLog[] = {
    CAPACITY_AND(monoFlat, "allocate", DISKLIB_LOG_ALLOC_TYPE, allocType),
};
constexpr DiskLibParamLogField kLegacySparseLog[] = {
    CAPACITY_AND(legacySparse, "dynamicAllocGT", DISKLIB_LOG_TRUE_FALSE, dynamicAllocGT),
};
constexpr DiskLibParamLogField kTwoGBSparseLog[] = {
    CAPACITY_AND(twoGBSparse, "grainSize", DISKLIB_LOG_SECTORS, grainSize),
};
constexpr DiskLibParamLogField kTwoGBFlatLog[] = {
    CAPACITY_AND(twoGBFlat, "allocate", DISKLIB_LOG_TRUE_FALSE, allocate),
};
constexpr DiskLibParamLogField kZorbLog[] = {
    LOG_FIELD("cpacity", DISKLIB_LOG_SECTORS, zorb, capacity),
};
constexpr DiskLibParamLogField kDeviceMapLog[] = {
    LOG_FIELD("devicePath", DISKLIB_LOG_TEXT, zorb, devicePath),
};
#undef CAPACITY_AND
#undef LOG_FIELD

// Indexed directly by type value. Members a row leaves out are zero, so an absent flag reads as
// FALSE and an absent name, tag or accessor as NULL. The first row sets nothing but its type and
// doubles as the answer for values out of range. CREATETYPE_LEGACYZORB_RDM has no name either, so
// no string converts to it. The table is constexpr, which lets the static_asserts below check it
// at build time.
constexpr DiskLibCreateTypeProperties createTypeProperties[CREATETYPE_LAST] = {
    {.type = CREATETYPE_FIRST},
    {.type = CREATETYPE_CUSTOM,
     .name = "custom",
     .isWipable = TRUE,
     .isWipableAsChild = TRUE,
     .allowedAsParent = TRUE,
     PARAM_NO_CAPACITY(custom, descriptorFile),
     .fileLayout = DISKLIB_FILES_FREE,
     .paramLog = kCustomLog},
    {.type = CREATETYPE_MONOLITHICSPARSE,
     .name = "monolithicSparse",
     .allowedAsChild = TRUE,
     .isSparse = TRUE,
     .isGrowable = TRUE,
     .deleteExtentsOnUnlink = TRUE,
     .isMonolithic = TRUE,
     .isWipable = TRUE,
     .isWipableAsChild = TRUE,
     .allowedAsParent = TRUE,
     PARAM(monoSparse, fileName),
     .fileLayout = DISKLIB_FILES_EMBEDDED,
     .paramLog = kMonoSparseLog},
    {.type = CREATETYPE_MONOLITHICFLAT,
     .name = "monolithicFlat",
     .isGrowable = TRUE,
     .deleteExtentsOnUnlink = TRUE,
     .isMonolithic = TRUE,
     .isFlat = TRUE,
     .allowedAsParent = TRUE,
     PARAM(monoFlat, descriptorFile),
     .extentTag = "flat",
     .fileLayout = DISKLIB_FILES_TAGGED,
     .paramLog = kMonoFlatLog},
    {.type = CREATETYPE_LEGACYSPARSE,
     .name = "legacySparse",
     .isLegacy = TRUE,
     .allowedAsChild = TRUE,
     .isSparse = TRUE,
     .deleteExtentsOnUnlink = TRUE,
     .isWipable = TRUE,
     .allowedAsParent = TRUE,
     PARAM(legacySparse, fileName),
     .fileLayout = DISKLIB_FILES_LEGACY_MEMBERS,
     .paramLog = kLegacySparseLog},
    {.type = CREATETYPE_LEGACYPLAIN,
     .name = "legacyPlain",
     .isLegacy = TRUE,
     .deleteExtentsOnUnlink = TRUE,
     .isFlat = TRUE,
     .useLegacyCID = TRUE,
     .allowedAsParent = TRUE},
    {.type = CREATETYPE_LEGACYSAFERAW,
     .name = "legacySafeRaw",
     .isLegacy = TRUE,
     .useLegacyCID = TRUE,
     .allowedAsParent = TRUE,
     .deviceName = DISKLIB_DEVICE_FIRST_EXTENT},
    {.type = CREATETYPE_2GBMAXEXTENTSPARSE,
     .name = "twoGbMaxExtentSparse",
     .allowedAsChild = TRUE,
     .isSparse = TRUE,
     .isGrowable = TRUE,
     .deleteExtentsOnUnlink = TRUE,
     .isWipable = TRUE,
     .isWipableAsChild = TRUE,
     .allowedAsParent = TRUE,
     PARAM(twoGBSparse, descriptorFile),
     .extentTag = "s",
     .fileLayout = DISKLIB_FILES_TAGGED_NUMBERED,
     .paramLog = kTwoGBSparseLog},
    {.type = CREATETYPE_2GBMAXEXTENTFLAT,
     .name = "twoGbMaxExtentFlat",
     .isGrowable = TRUE,
     .deleteExtentsOnUnlink = TRUE,
     .isFlat = TRUE,
     .allowedAsParent = TRUE,
     PARAM(twoGBFlat, descriptorFile),
     .extentTag = "f",
     .fileLayout = DISKLIB_FILES_TAGGED_NUMBERED,
     .paramLog = kTwoGBFlatLog},
    {.type = CREATETYPE_FULLDEVICE,
     .name = "fullDevice",
     .allowedAsParent = TRUE,
     PARAM_NO_CAPACITY(fullDevice, descriptorFile),
     .deviceName = DISKLIB_DEVICE_FIRST_EXTENT},
    {.type = CREATETYPE_PARTITIONEDDEVICE,
     .name = "partitionedDevice",
     .allowedAsParent = TRUE,
     PARAM_NO_CAPACITY(partitionedDevice, descriptorFile),
     .extentTag = "pt",
     .deviceName = DISKLIB_DEVICE_PARTITION_LIST,
     .fileLayout = DISKLIB_FILES_PARTITION_TABLE},
    {.type = CREATETYPE_ZORB,
     .name = "zorb",
     .isGrowable = TRUE,
     .deleteExtentsOnUnlink = TRUE,
     .isZORB = TRUE,
     .isWipable = TRUE,
     .allowedAsParent = TRUE,
     PARAM(zorb, descriptorFile),
     .extentTag = "flat",
     .fileLayout = DISKLIB_FILES_TAGGED,
     .paramLog = kZorbLog},
    {.type = CREATETYPE_ZORBSPARSE,
     .name = "zorbSparse",
     .allowedAsChild = TRUE,
     .isSparse = TRUE,
     .deleteExtentsOnUnlink = TRUE,
     .isZORB = TRUE,
     .allowedAsParent = TRUE,
     PARAM(zorb, descriptorFile),
     .extentTag = "delta",
     .fileLayout = DISKLIB_FILES_TAGGED,
     .paramLog = kZorbLog},
    {.type = CREATETYPE_LEGACYZORB,
     .name = "zorbLegacy",
     .isLegacy = TRUE,
     .deleteExtentsOnUnlink = TRUE,
     .isZORB = TRUE,
     .allowedAsParent = TRUE,
     PARAM(legacyZorb, fileName)},
    {.type = CREATETYPE_LEGACYZORB_SPARSE,
     .name = "zorbLegacySparse",
     .isLegacy = TRUE,
     .allowedAsChild = TRUE,
     .isSparse = TRUE,
     .deleteExtentsOnUnlink = TRUE,
     .isZORB = TRUE,
     .allowedAsParent = TRUE,
     PARAM(legacyZorb, fileName)},
    {.type = CREATETYPE_LEGACYZORB_RDM,
     .isLegacy = TRUE,
     .deleteExtentsOnUnlink = TRUE,
     .isZORB = TRUE,
     .allowedAsParent = TRUE,
     PARAM(legacyZorb, fileName)},
    {.type = CREATETYPE_RDM,
     .name = "zorbRawDeviceMap",
     .deleteExtentsOnUnlink = TRUE,
     .isZORB = TRUE,
     .allowedAsParent = TRUE,
     PARAM(zorb, descriptorFile),
     .extentTag = "rdm",
     .fileLayout = DISKLIB_FILES_TAGGED,
     .paramLog = kDeviceMapLog},
    {.type = CREATETYPE_RDMPASSTHROUGH,
     .name = "zorbPassthroughRawDeviceMap",
     .deleteExtentsOnUnlink = TRUE,
     .isZORB = TRUE,
     PARAM(zorb, descriptorFile),
     .extentTag = "rdmp",
     .fileLayout = DISKLIB_FILES_TAGGED,
     .paramLog = kDeviceMapLog},
    {.type = CREATETYPE_ZORB_FLATDELTA,
     .name = "zorbFlatDelta",
     .allowedAsChild = TRUE,
     .deleteExtentsOnUnlink = TRUE,
     .isZORB = TRUE,
     .allowedAsParent = TRUE,
     PARAM(zorb, descriptorFile),
     .extentTag = "flatdelta",
     .fileLayout = DISKLIB_FILES_TAGGED},
    {.type = CREATETYPE_ZORB_RAW,
     .name = "zorbRaw",
     .isZORB = TRUE,
     PARAM(zorb, descriptorFile),
     .deviceName = DISKLIB_DEVICE_FIRST_EXTENT,
     .paramLog = kDeviceMapLog},
};
#undef PARAM
#undef PARAM_NO_CAPACITY
#undef PARAM_FIELD

// Also catches a row left out: the array is sized by CREATETYPE_LAST, so the unfilled last element
// has type 0, which differs from its index.
constexpr bool RowsInOrder() {
  for (uint32 i = 0; i < CREATETYPE_LAST; i++) {
    if ((uint32)createTypeProperties[i].type != i) {
      return false;
    }
  }
  return true;
}
// Without this order DiskLib_CreateTypeProperties would return another type's flags, since it
// indexes by value and never compares the type member.
static_assert(RowsInOrder(), "every row sits at its type's value");

// The layouts that name files with the extent tag have one.
constexpr bool TaggedLayoutsHaveTags() {
  for (const auto &row : createTypeProperties) {
    bool tagged = row.fileLayout == DISKLIB_FILES_TAGGED ||
                  row.fileLayout == DISKLIB_FILES_TAGGED_NUMBERED ||
                  row.fileLayout == DISKLIB_FILES_PARTITION_TABLE;
    if (tagged && row.extentTag == NULL) {
      return false;
    }
  }
  return true;
}
static_assert(TaggedLayoutsHaveTags(), "every tagged file layout has an extent tag");

namespace {

// Takes the flag as a pointer to member, so one function serves each flag accessor generated
// below. A type out of range reads the empty first row and yields FALSE.
Bool Property(DiskLibCreateType type, Bool DiskLibCreateTypeProperties::*flag) {
  return DiskLib_CreateTypeProperties(type)->*flag;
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
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a directory. For "a.b/disk" the dot is at 1 and the
  // slash at 3, so the result is 8, the length, and callers insert at the end.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return name.size();
  }
  return dot;
}

}  // namespace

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

const DiskLibCreateTypeProperties *DiskLib_CreateTypeProperties(DiskLibCreateType type) {
  // The cast to unsigned turns a negative value into a large one, so one comparison covers both
  // ends of the range. The result is never NULL, and other functions here rely on that when they
  // dereference it at once.
  return &createTypeProperties[(uint32)type < CREATETYPE_LAST ? type : CREATETYPE_FIRST];
}

// param->type selects the union member that is read, so it must agree with the member the caller
// filled in. The returned string is the pointer held in param; no copy is made.
const char *DiskLibCreateParamName(const DiskLibCreateParam *param) {
  auto name = DiskLib_CreateTypeProperties(param->type)->paramName;
  return name != NULL ? *name(const_cast<DiskLibCreateParam *>(param)) : NULL;
}

// Returns the address of the field inside param, so a caller can change the capacity through it
// and must not use it after param is gone. Types such as custom or fullDevice have no capacity and
// give NULL.
SectorType *DiskLibCreateParamCapacity(DiskLibCreateParam *param) {
  auto capacity = DiskLib_CreateTypeProperties(param->type)->paramCapacity;
  return capacity != NULL ? capacity(param) : NULL;
}

const char *DiskLibExtentTag(DiskLibCreateType type) {
  const char *tag = DiskLib_CreateTypeProperties(type)->extentTag;
  // Asking for the tag of a type without one, such as monolithicSparse, is a caller's error, and
  // so is a value out of range, which reads the first row.
  VERIFY(tag != NULL);
  return tag;
}

DiskLibCreateType DiskLibStr2CreateType(const char *name) {
  // The NULL test sits in the loop condition, so a NULL name skips the search and ends in the same
  // log line and result as an unknown one.
  for (uint32 i = 0; name != NULL && i < CREATETYPE_LAST; i++) {
    // Nameless rows have to be passed over before strcasecmp, which can't take NULL.
    if (createTypeProperties[i].name != NULL &&
        strcasecmp(createTypeProperties[i].name, name) == 0) {
      return (DiskLibCreateType)i;
    }
  }
  Log("DISKLIB-LIB   : Unknown type of disk '%s'\n", name == NULL ? "(null)" : name);
  return CREATETYPE_LAST;
}

// Returns a heap copy that the caller frees. NULL means the value is out of range, CREATETYPE_LAST
// included, or its row has no name.
char *DiskLibCreateType2Str(DiskLibCreateType type) {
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
  Warning("%s\n", name == NULL ? "(null)" : name);
  return ADAPTER_LAST;
}

// Unlike DiskLibCreateType2Str, this has no NULL result: a type without a row ends at NOT_REACHED.
// The caller frees the returned copy.
char *DiskLibAdapterType2Str(DiskAdapterType adapterType) {
  for (const auto &adapter : kAdapterNames) {
    if (adapter.type == adapterType) {
      return Util_SafeStrdup(adapter.name);
    }
  }
  NOT_REACHED();
}

// The results are string literals, so they must not be freed, unlike those of the other functions
// here that turn a value into a string.
const char *DiskLibAllocateType2Str(DiskLibAllocateType allocType) {
  switch (allocType) {
    case DISKLIB_ALLOC_ZERO_PREALLOC:
      return "ZERO_PRE_ALLOCATE";
    case DISKLIB_ALLOC_ON_DEMAND:
      return "ON_DEMAND_ALLOCATE";
    case DISKLIB_ALLOC_ZORB_NONZERO_PREALLOC:
      return "ZORB_NONZERO_PRE_ALLOCATE";
    // A value that is none of the three above, even one outside the enum, gets this text.
    default:
      return "ZORB_SCRUBBED_PRE_ALLOCATE";
  }
}

// The index counts from zero while file names count from one: "disk.ext" with index 2 and tag "s"
// splits at 4 and becomes "disk-s003.ext". The caller frees the result; name and tag must not be
// NULL.
char *DiskLibGenerateName(const char *name, uint32 index, const char *tag) {
  std::string full(name);
  size_t ext = ExtensionStart(full);
  std::string result = full.substr(0, ext) + "-" + tag;
  if (index != DISKLIB_NAME_SINGLE) {
    result += Str_Format("%03u", index + 1);
  }
  return Util_SafeStrdup((result + full.substr(ext)).c_str());
}

char *DiskLibLegacyExtentName(const char *name, uint32 member) {
  // The first member keeps the name unchanged; numbering starts with member 1 as "-02".
  if (member == 0) {
    return Util_SafeStrdup(name);
  }
  std::string full(name);
  size_t ext = ExtensionStart(full);
  // A trailing ".REDO" stays behind the extension before it. For "disk.ext.REDO" the first split
  // is at 8 and the second at 4, giving "disk-02.ext.REDO". The comparison is case sensitive.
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
  // Both conditions matter: monolithicFlat has a tag but isn't ZORB, while the legacy ZORB types
  // and zorbRaw are ZORB without a tag.
  if (!DiskLib_IsZORB(type) || DiskLib_CreateTypeProperties(type)->extentTag == NULL) {
    NOT_IMPLEMENTED();
  }
  return DiskLibGenerateName(name, DISKLIB_NAME_SINGLE, DiskLibExtentTag(type));
}
