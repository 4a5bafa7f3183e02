/*
 * Pins down the create type table, the conversions between values and names, and the names of
 * extent files. The expected values are written out again in tables here, so a row changed in the
 * library must be changed here too. Flags turns a type's flags into a string of digits that can be
 * compared in one step, and Take turns returned heap strings into std::string and frees them. Bad
 * input falls into two groups: cases that return a reserved value or NULL, and death tests for
 * cases that stop the program.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "diskLibCreate.h"
#include "panicTestUtil.h"

namespace {

// Takes ownership of s and copies it before the free. NULL becomes "(null)", which lets the tables
// mark a type without a name by that text; free accepts NULL.
std::string Take(char *s) {
  std::string result = s == NULL ? "(null)" : s;
  free(s);
  return result;
}

// The twelve flags in table order, as the create type functions report them.
std::string Flags(DiskLibCreateType t) {
  // The order here fixes what each digit means. "011111001101" for monolithicSparse reads: not
  // legacy, allowed as child, sparse, growable, deletes extents, monolithic, not flat, not ZORB,
  // wipable, wipable as child, no legacy CID, allowed as parent. A flag added in the middle shifts
  // the later digits of each row.
  Bool (*const kFns[])(DiskLibCreateType) = {DiskLib_IsLegacy,
                                             DiskLib_AllowedAsChild,
                                             DiskLib_IsSparse,
                                             DiskLib_IsGrowable,
                                             DiskLib_DeleteExtentsOnUnlink,
                                             DiskLib_IsMonolithic,
                                             DiskLib_IsFlat,
                                             DiskLib_IsZORB,
                                             DiskLib_IsWipable,
                                             DiskLib_IsWipableAsChild,
                                             DiskLib_UseLegacyCID,
                                             DiskLib_AllowedAsParent};
  std::string s;
  for (auto fn : kFns) {
    s += fn(t) ? '1' : '0';
  }
  return s;
}

struct TypeRow {
  const char *name;
  const char *flags;
};

// Indexed by the type's value, so rows must stay in enum order and a new create type needs its row
// at the same place.
const TypeRow kTypeRows[CREATETYPE_LAST] = {
    {"(null)", "000000000000"},
    {"custom", "000000001101"},
    {"monolithicSparse", "011111001101"},
    {"monolithicFlat", "000111100001"},
    {"legacySparse", "111010001001"},
    {"legacyPlain", "100010100011"},
    {"legacySafeRaw", "100000000011"},
    {"twoGbMaxExtentSparse", "011110001101"},
    {"twoGbMaxExtentFlat", "000110100001"},
    {"fullDevice", "000000000001"},
    {"partitionedDevice", "000000000001"},
    {"zorb", "000110011001"},
    {"zorbSparse", "011010010001"},
    {"zorbLegacy", "100010010001"},
    {"zorbLegacySparse", "111010010001"},
    {"(null)", "100010010001"},
    {"zorbRawDeviceMap", "000010010001"},
    {"zorbPassthroughRawDeviceMap", "000010010000"},
    {"zorbFlatDelta", "010010010001"},
    {"zorbRaw", "000000010000"},
};

TEST(CreateTypes, EveryRowHasItsNameAndFlags) {
  for (uint32 t = 0; t < CREATETYPE_LAST; t++) {
    // The trace adds the type value to a failure, which the loop's expectations alone would not
    // show.
    SCOPED_TRACE(t);
    EXPECT_EQ(Take(DiskLibCreateType2Str((DiskLibCreateType)t)), kTypeRows[t].name);
    EXPECT_EQ(Flags((DiskLibCreateType)t), kTypeRows[t].flags);
  }
}

// The fifth digit of the flag strings covers these types as well; with them named here, changing
// both the library's row and its digit string still fails a test.
TEST(CreateTypes, DeviceTypesKeepTheirDevicesOnUnlink) {
  EXPECT_FALSE(DiskLib_DeleteExtentsOnUnlink(CREATETYPE_FULLDEVICE));
  EXPECT_FALSE(DiskLib_DeleteExtentsOnUnlink(CREATETYPE_PARTITIONEDDEVICE));
  EXPECT_FALSE(DiskLib_DeleteExtentsOnUnlink(CREATETYPE_LEGACYSAFERAW));
}

TEST(CreateTypes, OutOfRangeValueIsNoRowNotACrash) {
  // The range check sends this value to the first row, so each flag is off.
  EXPECT_EQ(Flags(CREATETYPE_LAST), "000000000000");
  EXPECT_EQ(DiskLibCreateType2Str(CREATETYPE_LAST), nullptr);
}

// Where each type's create parameter keeps the disk's name and capacity,
// checked against the union member that type uses.
TEST(CreateTypes, ParameterFieldsAreTheTypesOwnMember) {
  // The cases below hold addresses inside p, so p has to be declared first and serves all of them.
  // A NULL name or capacity means the type has no such field.
  DiskLibCreateParam p{};
  const struct {
    DiskLibCreateType type;
    const char **name;
    SectorType *capacity;
    const char *field;
  } cases[] = {
      {CREATETYPE_CUSTOM, &p.u.custom.descriptorFile, NULL, "descriptorFile"},
      {CREATETYPE_MONOLITHICSPARSE, &p.u.monoSparse.fileName, &p.u.monoSparse.capacity, "fileName"},
      {CREATETYPE_MONOLITHICFLAT, &p.u.monoFlat.descriptorFile, &p.u.monoFlat.capacity,
       "descriptorFile"},
      {CREATETYPE_LEGACYSPARSE, &p.u.legacySparse.fileName, &p.u.legacySparse.capacity, "fileName"},
      {CREATETYPE_LEGACYPLAIN, NULL, NULL, NULL},
      {CREATETYPE_LEGACYSAFERAW, NULL, NULL, NULL},
      {CREATETYPE_2GBMAXEXTENTSPARSE, &p.u.twoGBSparse.descriptorFile, &p.u.twoGBSparse.capacity,
       "descriptorFile"},
      {CREATETYPE_2GBMAXEXTENTFLAT, &p.u.twoGBFlat.descriptorFile, &p.u.twoGBFlat.capacity,
       "descriptorFile"},
      {CREATETYPE_FULLDEVICE, &p.u.fullDevice.descriptorFile, NULL, "descriptorFile"},
      {CREATETYPE_PARTITIONEDDEVICE, &p.u.partitionedDevice.descriptorFile, NULL, "descriptorFile"},
      {CREATETYPE_ZORB, &p.u.zorb.descriptorFile, &p.u.zorb.capacity, "descriptorFile"},
      {CREATETYPE_LEGACYZORB_SPARSE, &p.u.legacyZorb.fileName, &p.u.legacyZorb.capacity,
       "fileName"},
      {CREATETYPE_ZORB_RAW, &p.u.zorb.descriptorFile, &p.u.zorb.capacity, "descriptorFile"},
      {CREATETYPE_LAST, NULL, NULL, NULL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    // The library functions choose the union member from p.type, so it has to be set before they
    // are called.
    p.type = c.type;
    const DiskLibCreateTypeProperties *row = DiskLib_CreateTypeProperties(c.type);
    EXPECT_EQ(row->paramName != NULL ? row->paramName(&p) : NULL, c.name);
    EXPECT_EQ(DiskLibCreateParamCapacity(&p), c.capacity);
    EXPECT_STREQ(row->paramNameField, c.field);
    // Writes the name through the expected field and reads it back through the library. It is
    // reset afterwards because the members share the union's storage and the next case uses the
    // same p.
    if (c.name != NULL) {
      *c.name = "disk.vd";
      EXPECT_STREQ(DiskLibCreateParamName(&p), "disk.vd");
      *c.name = NULL;
    } else {
      EXPECT_EQ(DiskLibCreateParamName(&p), nullptr);
    }
  }
}

// The tags of extent file names and where a disk's device name comes from.
TEST(CreateTypes, ExtentTagsAndDeviceNameSources) {
  const struct {
    DiskLibCreateType type;
    const char *tag;
    DiskLibDeviceNameSource device;
  } cases[] = {
      {CREATETYPE_MONOLITHICSPARSE, NULL, DISKLIB_DEVICE_NONE},
      {CREATETYPE_MONOLITHICFLAT, "flat", DISKLIB_DEVICE_NONE},
      {CREATETYPE_2GBMAXEXTENTSPARSE, "s", DISKLIB_DEVICE_NONE},
      {CREATETYPE_2GBMAXEXTENTFLAT, "f", DISKLIB_DEVICE_NONE},
      {CREATETYPE_LEGACYSAFERAW, NULL, DISKLIB_DEVICE_FIRST_EXTENT},
      {CREATETYPE_FULLDEVICE, NULL, DISKLIB_DEVICE_FIRST_EXTENT},
      {CREATETYPE_PARTITIONEDDEVICE, "pt", DISKLIB_DEVICE_PARTITION_LIST},
      {CREATETYPE_ZORB, "flat", DISKLIB_DEVICE_NONE},
      {CREATETYPE_ZORBSPARSE, "delta", DISKLIB_DEVICE_NONE},
      {CREATETYPE_RDM, "rdm", DISKLIB_DEVICE_NONE},
      {CREATETYPE_RDMPASSTHROUGH, "rdmp", DISKLIB_DEVICE_NONE},
      {CREATETYPE_ZORB_FLATDELTA, "flatdelta", DISKLIB_DEVICE_NONE},
      {CREATETYPE_ZORB_RAW, NULL, DISKLIB_DEVICE_FIRST_EXTENT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    const DiskLibCreateTypeProperties *row = DiskLib_CreateTypeProperties(c.type);
    EXPECT_STREQ(row->extentTag, c.tag);
    EXPECT_EQ(row->deviceName, c.device);
    // DiskLibExtentTag verifies that there is a tag, so it may be called just for types that have
    // one.
    if (c.tag != NULL) {
      EXPECT_STREQ(DiskLibExtentTag(c.type), c.tag);
    }
  }
}

TEST(CreateTypes, NamesMatchInAnyCase) {
  EXPECT_EQ(DiskLibStr2CreateType("MONOLITHICSPARSE"), CREATETYPE_MONOLITHICSPARSE);
  EXPECT_EQ(DiskLibStr2CreateType("twogbmaxextentflat"), CREATETYPE_2GBMAXEXTENTFLAT);
  for (uint32 t = 1; t < CREATETYPE_LAST; t++) {
    // An opening parenthesis marks the "(null)" rows, such as CREATETYPE_LEGACYZORB_RDM; looking
    // that text up would give CREATETYPE_LAST instead of t.
    if (kTypeRows[t].name[0] != '(') {
      EXPECT_EQ(DiskLibStr2CreateType(kTypeRows[t].name), (DiskLibCreateType)t);
    }
  }
}

TEST(CreateTypes, UnknownNameIsReportedNotFatal) {
  EXPECT_EQ(DiskLibStr2CreateType("floppy"), CREATETYPE_LAST);
  // An empty name is compared with the rows and equals none, while NULL skips the search. Both end
  // in CREATETYPE_LAST.
  EXPECT_EQ(DiskLibStr2CreateType(""), CREATETYPE_LAST);
  EXPECT_EQ(DiskLibStr2CreateType(NULL), CREATETYPE_LAST);
}

TEST(AdapterNames, RoundTripInAnyCase) {
  const struct {
    DiskAdapterType type;
    const char *name;
  } kAdapters[] = {{ADAPTER_IDE, "ide"},
                   {ADAPTER_BUSLOGIC, "buslogic"},
                   {ADAPTER_LSILOGIC, "lsilogic"},
                   {ADAPTER_LEGACY_KYO, "legacyKYO"}};
  for (const auto &a : kAdapters) {
    EXPECT_EQ(Take(DiskLibAdapterType2Str(a.type)), a.name);
    EXPECT_EQ(DiskLibStr2AdapterType(a.name), a.type);
    // Uppercasing changes a mixed-case name too: "legacyKYO" becomes "LEGACYKYO" and must still
    // match.
    std::string upper = a.name;
    for (char &c : upper) {
      c = (char)toupper(c);
    }
    EXPECT_EQ(DiskLibStr2AdapterType(upper.c_str()), a.type);
  }
}

TEST(AdapterNames, UnknownNameIsReportedNotFatal) {
  EXPECT_EQ(DiskLibStr2AdapterType("scsi"), ADAPTER_LAST);
  EXPECT_EQ(DiskLibStr2AdapterType(NULL), ADAPTER_LAST);
}

TEST(AdapterNamesDeathTest, ValueOutsideRangeStops) {
  // Neither bound of the range has a row in the adapter list, so the search runs out and reaches
  // NOT_REACHED.
  EXPECT_PANIC((void)DiskLibAdapterType2Str(ADAPTER_LAST), "NOT_REACHED");
  EXPECT_PANIC((void)DiskLibAdapterType2Str(ADAPTER_FIRST), "NOT_REACHED");
}

TEST(AllocateTypeNames, EveryValue) {
  EXPECT_STREQ(DiskLibAllocateType2Str(DISKLIB_ALLOC_ZERO_PREALLOC), "ZERO_PRE_ALLOCATE");
  EXPECT_STREQ(DiskLibAllocateType2Str(DISKLIB_ALLOC_ON_DEMAND), "ON_DEMAND_ALLOCATE");
  EXPECT_STREQ(DiskLibAllocateType2Str(DISKLIB_ALLOC_ZORB_NONZERO_PREALLOC),
               "ZORB_NONZERO_PRE_ALLOCATE");
  // 9 matches none of the named cases, so it shows that the default branch answers.
  EXPECT_STREQ(DiskLibAllocateType2Str((DiskLibAllocateType)9), "ZORB_SCRUBBED_PRE_ALLOCATE");
}

struct NameCase {
  const char *name;
  uint32 index;
  const char *tag;
  const char *expected;
};

TEST(ExtentNames, TagGoesBeforeTheExtension) {
  // The last rows probe where the extension starts. The dot in "a.b/disk" belongs to the
  // directory, so the tag goes to the end; in "disk.x.y" just the last extension moves behind the
  // tag.
  const NameCase kCases[] = {
      {"disk.ext", 0, "s", "disk-s001.ext"},
      {"disk.ext", 2, "s", "disk-s003.ext"},
      {"dir/disk.ext", 0, "f", "dir/disk-f001.ext"},
      {"disk.ext", DISKLIB_NAME_SINGLE, "flat", "disk-flat.ext"},
      {"disk.ext", DISKLIB_NAME_SINGLE, "pt", "disk-pt.ext"},
      {"a.b/disk", 0, "s", "a.b/disk-s001"},
      {"disk", DISKLIB_NAME_SINGLE, "flat", "disk-flat"},
      {"disk.x.y", 0, "s", "disk.x-s001.y"},
  };
  for (const auto &c : kCases) {
    EXPECT_EQ(Take(DiskLibGenerateName(c.name, c.index, c.tag)), c.expected) << c.name;
  }
}

TEST(ExtentNames, LegacyMembers) {
  const struct {
    const char *name;
    // Counted from 0, so member 10 is written as 11 and member 0 keeps the plain name.
    uint32 member;
    const char *expected;
  } kCases[] = {
      {"disk.ext", 0, "disk.ext"},      {"disk.ext", 1, "disk-02.ext"},
      {"disk.ext", 10, "disk-11.ext"},  {"disk.ext.REDO", 1, "disk-02.ext.REDO"},
      {"disk.REDO", 1, "disk-02.REDO"}, {"disk", 1, "disk-02"},
      {"a.b/disk", 1, "a.b/disk-02"},
  };
  for (const auto &c : kCases) {
    EXPECT_EQ(Take(DiskLibLegacyExtentName(c.name, c.member)), c.expected) << c.name;
  }
}

TEST(ExtentNames, ClusteredTags) {
  EXPECT_EQ(Take(DiskLibZORBExtentName(CREATETYPE_ZORB, "d.x")), "d-flat.x");
  EXPECT_EQ(Take(DiskLibZORBExtentName(CREATETYPE_ZORBSPARSE, "d.x")), "d-delta.x");
  EXPECT_EQ(Take(DiskLibZORBExtentName(CREATETYPE_RDM, "d.x")), "d-rdm.x");
  EXPECT_EQ(Take(DiskLibZORBExtentName(CREATETYPE_RDMPASSTHROUGH, "d.x")), "d-rdmp.x");
  EXPECT_EQ(Take(DiskLibZORBExtentName(CREATETYPE_ZORB_FLATDELTA, "d.x")), "d-flatdelta.x");
}

TEST(ExtentNamesDeathTest, ClusteredNameOfOtherTypeStops) {
  // monolithicFlat does have the tag "flat", so what stops it is the ZORB flag and not an absent
  // tag.
  EXPECT_PANIC((void)DiskLibZORBExtentName(CREATETYPE_MONOLITHICFLAT, "d.x"), "NOT_IMPLEMENTED");
}

}  // namespace
