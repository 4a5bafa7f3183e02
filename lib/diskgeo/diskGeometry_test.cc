/*
 * Checks the geometry functions against tables of capacities and expected shapes. Each of the
 * three parameterised suites hands a row's adapter and capacity to one conversion and compares
 * what it filled in through Geometry_AreEqual. That comparison has a test of its own at the end,
 * because the suites rely on it. Many rows come in pairs on either side of a limit, so a shifted
 * constant or a changed comparison shows up as a failing row.
 */
#include "diskGeometry.h"

#include <gtest/gtest.h>

namespace {

struct PhysicalCase {
  // Becomes the test's name through the lambda given to INSTANTIATE_TEST_SUITE_P, so it must be
  // unique in the table and hold only letters, digits and underscores.
  const char *what;
  DiskAdapterType adapter;
  SectorType cap;
  // Compared on failing rows too, since the function fills the geometry in either way.
  DiskGeometry geo;
  bool ok;
};

// The SCSI rows walk through the shapes: 2097151 sectors are 1023 cylinders of 2048, one sector
// more moves to 128 heads, and 8388608 would be 2048 cylinders of 4096, so it moves to 255 heads
// with 8388608 / 16065 = 522.
const PhysicalCase kPhysicalCases[] = {
    {"IdeOneCylinder", ADAPTER_IDE, 1008, {1, 16, 63}, true},
    {"IdeBelowOneCylinderFails", ADAPTER_IDE, 1007, {0, 16, 63}, false},
    {"IdeLargestExactCount", ADAPTER_IDE, 0xFBFFFF, {16383, 16, 63}, true},
    {"IdeCapsCylinders", ADAPTER_IDE, 16383ull * 1008, {16383, 16, 63}, true},
    {"IdeHugeStillCapped", ADAPTER_IDE, 1ull << 40, {16383, 16, 63}, true},
    {"ScsiSmall", ADAPTER_LSILOGIC, 2048, {1, 64, 32}, true},
    {"ScsiBelowOneCylinderFails", ADAPTER_BUSLOGIC, 2047, {0, 64, 32}, false},
    {"ScsiLast64HeadShape", ADAPTER_BUSLOGIC, 1024ull * 2048 - 1, {1023, 64, 32}, true},
    {"Scsi1GiBMovesTo128Heads", ADAPTER_LSILOGIC, 2097152, {512, 128, 32}, true},
    {"Scsi4GiBMovesTo255Heads", ADAPTER_LEGACY_KYO, 8388608, {522, 255, 63}, true},
    {"ScsiNoCylinderLimit", ADAPTER_LSILOGIC, 16065ull * 100000, {100000, 255, 63}, true},
    {"UnknownAdapterFails", ADAPTER_LAST, 2097152, {0, 0, 0}, false},
    {"NoAdapterFails", ADAPTER_FIRST, 2097152, {0, 0, 0}, false},
};

class PhysicalGeometry : public ::testing::TestWithParam<PhysicalCase> {};

TEST_P(PhysicalGeometry, MatchesRule) {
  const PhysicalCase &c = GetParam();
  // No row expects a 7, so a field that the function leaves unwritten fails the comparison.
  DiskGeometry geo = {7, 7, 7};
  EXPECT_EQ(Geometry_Capacity2CHS(c.adapter, c.cap, &geo), c.ok ? TRUE : FALSE);
  EXPECT_TRUE(Geometry_AreEqual(&geo, &c.geo))
      << geo.cylinders << "/" << geo.heads << "/" << geo.sectors;
}

INSTANTIATE_TEST_SUITE_P(Cases, PhysicalGeometry, ::testing::ValuesIn(kPhysicalCases),
                         [](const auto &info) { return std::string(info.param.what); });

struct LegacyCase {
  const char *what;
  DiskAdapterType adapter;
  SectorType cap;
  DiskGeometry geo;
  // The whole-cylinder capacity, or the input itself for large IDE disks; 0 on the failing rows.
  uint32 newCap;
  bool ok;
};

// The two large IDE rows are one sector apart: 0xFBFC0F is rounded down to 16382 cylinders, while
// 0xFBFC10 is exactly 16383 and keeps its capacity. In BusLogicSteps the 5 sectors beyond 512 x
// 4096 are dropped.
const LegacyCase kLegacyCases[] = {
    {"IdeRoundsToWholeCylinders", ADAPTER_IDE, 1009, {1, 16, 63}, 1008, true},
    {"IdeBelowOneCylinderFails", ADAPTER_IDE, 1007, {0, 16, 63}, 0, false},
    {"IdeLastRoundedCapacity", ADAPTER_IDE, 0xFBFC0F, {16382, 16, 63}, 16382 * 1008, true},
    {"IdeLargeKeepsCapacity", ADAPTER_IDE, 0xFBFC10, {16383, 16, 63}, 0xFBFC10, true},
    {"BusLogicSteps", ADAPTER_BUSLOGIC, 2097152 + 5, {512, 128, 32}, 2097152, true},
    {"BusLogicBelowOneCylinderFails", ADAPTER_BUSLOGIC, 100, {0, 64, 32}, 0, false},
    {"LsiLogicHasNoLegacyGeometry", ADAPTER_LSILOGIC, 2097152, {0, 0, 0}, 0, false},
    {"KyoHasNoLegacyGeometry", ADAPTER_LEGACY_KYO, 2097152, {0, 0, 0}, 0, false},
};

class LegacyGeometry : public ::testing::TestWithParam<LegacyCase> {};

TEST_P(LegacyGeometry, MatchesRule) {
  const LegacyCase &c = GetParam();
  DiskGeometry geo = {7, 7, 7};
  uint32 newCap = 7;
  EXPECT_EQ(Geometry_LegacyCapacity2CapCHS(c.adapter, c.cap, &newCap, &geo), c.ok ? TRUE : FALSE);
  EXPECT_TRUE(Geometry_AreEqual(&geo, &c.geo))
      << geo.cylinders << "/" << geo.heads << "/" << geo.sectors;
  EXPECT_EQ(newCap, c.newCap);
}

INSTANTIATE_TEST_SUITE_P(Cases, LegacyGeometry, ::testing::ValuesIn(kLegacyCases),
                         [](const auto &info) { return std::string(info.param.what); });

// Has no success flag because Geometry_ComputeBIOSGeo returns nothing.
struct BiosCase {
  const char *what;
  DiskAdapterType adapter;
  SectorType cap;
  DiskGeometry geo;
};

// Each IDE limit is 1024 cylinders of its head count, such as 1024 x 64 x 63 = 0x3F0000. One
// sector past the last limit selects 255 heads, and 8257537 / 16065 gives 514.
const BiosCase kBiosCases[] = {
    {"Ide16HeadsUpTo1024Cylinders", ADAPTER_IDE, 1032192, {1024, 16, 63}},
    {"IdeOneMoreSectorTakes32Heads", ADAPTER_IDE, 1032193, {512, 32, 63}},
    {"Ide64Heads", ADAPTER_IDE, 0x3F0000, {1024, 64, 63}},
    {"Ide128Heads", ADAPTER_IDE, 0x7E0000, {1024, 128, 63}},
    {"Ide255Heads", ADAPTER_IDE, 0x7E0001, {514, 255, 63}},
    {"ScsiIsPhysical", ADAPTER_LSILOGIC, 8388608, {522, 255, 63}},
    {"ScsiTooSmallStillFilled", ADAPTER_BUSLOGIC, 10, {0, 64, 32}},
};

class BiosGeometry : public ::testing::TestWithParam<BiosCase> {};

TEST_P(BiosGeometry, MatchesRule) {
  const BiosCase &c = GetParam();
  DiskGeometry geo = {7, 7, 7};
  Geometry_ComputeBIOSGeo(c.adapter, c.cap, &geo);
  EXPECT_TRUE(Geometry_AreEqual(&geo, &c.geo))
      << geo.cylinders << "/" << geo.heads << "/" << geo.sectors;
}

INSTANTIATE_TEST_SUITE_P(Cases, BiosGeometry, ::testing::ValuesIn(kBiosCases),
                         [](const auto &info) { return std::string(info.param.what); });

TEST(GeometryAreEqual, EveryFieldCounts) {
  const DiskGeometry base = {10, 16, 63};
  DiskGeometry other = base;
  EXPECT_TRUE(Geometry_AreEqual(&base, &other));
  // A pointer to member lets one loop body alter each field in turn.
  for (uint32 DiskGeometry::*field :
       {&DiskGeometry::cylinders, &DiskGeometry::heads, &DiskGeometry::sectors}) {
    // Resetting first leaves the current field as the only difference.
    other = base;
    other.*field += 1;
    EXPECT_FALSE(Geometry_AreEqual(&base, &other));
  }
}

}  // namespace
