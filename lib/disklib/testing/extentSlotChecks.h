// Checks of the information slots that several extent kinds' tests share.
#ifndef EXTENT_SLOT_CHECKS_H
#define EXTENT_SLOT_CHECKS_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "extentInfo.h"
#include "legacyInfo.h"

// GetInfo of `extent` reports `name`, `length`, `spaceUsed` and `type`, and
// after SetInfo with `newName` it reports that name.
inline void ExpectInfoAndRename(const ExtentInterface &table, DiskLibObject *extent,
                                const std::string &name, SectorType length, uint64 spaceUsed,
                                DiskLibExtentType type, const char *newName) {
  ExtentInfo *info = NULL;
  ASSERT_EQ(table.GetInfo(extent, &info), 0u);
  EXPECT_EQ(std::string(info->fileName), name);
  EXPECT_EQ(info->length, length);
  EXPECT_EQ(info->spaceUsed, spaceUsed);
  EXPECT_EQ(info->extentType, type);
  free(info->fileName);
  free(info);
  ExtentInfo renamed = {};
  renamed.fileName = const_cast<char *>(newName);
  EXPECT_EQ(table.SetInfo(extent, &renamed), 0u);
  ASSERT_EQ(table.GetInfo(extent, &info), 0u);
  EXPECT_STREQ(info->fileName, newName);
  free(info->fileName);
  free(info);
}

// GetLegacyInfo of `extent` reports the only member of a root disk of
// `capacity` sectors made by no legacy product; its geometry goes to *geo.
inline void ExpectSingleMemberFacts(const ExtentInterface &table, DiskLibObject *extent,
                                    SectorType capacity, DiskGeometry *geo) {
  LegacyInfo legacy;
  ASSERT_EQ(table.GetLegacyInfo(extent, &legacy), 0u);
  EXPECT_EQ(legacy.numDisks, 1u);
  EXPECT_EQ(legacy.diskNum, 0u);
  EXPECT_EQ(legacy.totalCapacity, capacity);
  EXPECT_EQ(legacy.singleDiskSize, capacity);
  EXPECT_EQ(legacy.generation, 1u);
  EXPECT_EQ(legacy.toolsVersion, 1u);
  EXPECT_EQ(legacy.virtualHWVersion, 6u);
  EXPECT_EQ(legacy.adapterType, ADAPTER_BUSLOGIC);
  EXPECT_FALSE(legacy.isChild);
  *geo = {legacy.u.root.cylinders, legacy.u.root.heads, legacy.u.root.sectors};
}

#endif
