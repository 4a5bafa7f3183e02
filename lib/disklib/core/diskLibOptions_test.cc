/*
 * Checks the default options of the disk library against a table. A row reads one field of
 * defaultDiskLibMiscOptions and turns both it and the expected value into text, so a single loop
 * can compare integers, Booleans, enumerators and strings. A second test fixes the numbers behind
 * some enumerators.
 */
#include <gtest/gtest.h>

#include <string>

#include "diskLib.h"

namespace {

// Every field of the defaults, in declaration order.
struct OptionCase {
  const char *field;
  std::string got;
  std::string want;
};

// Both sides pass through int64 before they become text, so the types of field and value need not
// match; #f keeps the field's name for the failure message.
#define NUM(f, v) \
  { #f, std::to_string((int64)defaultDiskLibMiscOptions.f), std::to_string((int64)(v)) }
// The field becomes a std::string, so it must not be NULL.
#define TEXT(f, v) \
  { #f, defaultDiskLibMiscOptions.f, v }

TEST(DiskLibOptionsTest, DefaultsOfEveryField) {
  const OptionCase cases[] = {
      NUM(flatAllocWriteSize, 128),
      NUM(createSpaceSafetyMargin, 8192),
      NUM(defaultEmbeddedDescSize, 20),
      NUM(twoGBSparseExtentSize, 4192256),
      NUM(twoGBFlatExtentSize, 4193792),
      NUM(defaultGTEsPerGT, 512),
      NUM(gtCacheMode, DIRECT_MAPPED),
      NUM(gtCacheSize, 0),
      TEXT(defaultSimpleAioMgr, "Simple"),
      TEXT(defaultUnbufAioMgr, "Unbuf"),
      TEXT(tmpShrinkDefragExtension, ".dfgshkgrw-tmp"),
      TEXT(altShrinkDefragDirectory, "."),
      NUM(diskLocking, TRUE),
      NUM(redundantGrainMetadata, TRUE),
      NUM(maxUnsyncedWrites, 64),
      NUM(disableSparseChecker, FALSE),
      NUM(ignorePermissions, FALSE),
      NUM(traceLevel, 0),
      NUM(dataCachePageSize, 8),
      NUM(dataCacheMinReadAheadSize, 0),
      NUM(dataCacheMaxReadAheadSize, 512),
      NUM(dataCacheMaxSeqRA, 0),
      NUM(dataCacheMaxRABusyCnt, 1),
      NUM(dataCacheUseExtraRA, 1),
      NUM(dataCacheSeqThreshold, 8),
      NUM(dataCacheMaxSize, 2048),
      NUM(dataCacheUpdateFrequency, 10000),
      NUM(bufferedMigrate, 3),
      NUM(gtWritePolicy, DISKLIB_WRITE_METADATA_ON_EVERY_CHANGE),
      NUM(rgtWritePolicy, DISKLIB_WRITE_METADATA_ON_EVERY_CHANGE),
      NUM(maxChangesBeforeFlush, 5),
      NUM(bigJobGTWritePolicy, DISKLIB_WRITE_METADATA_ON_FLUSH),
      NUM(bigJobRGTWritePolicy, DISKLIB_WRITE_METADATA_ON_FLUSH),
      NUM(bigJobMaxChangesBeforeFlush, 1000),
      NUM(bigJobMaxDirtyGTEs, 1000),
      NUM(grainCoalescing, TRUE),
      NUM(maxNumGrainsCoalesced, 10),
      NUM(sparseRFPWriteSizeThreshold, 32),
      NUM(cloneNumSectors, 128),
      TEXT(defaultCipherName, "AES-128"),
      NUM(sparseSplitStress, 0),
      NUM(legacyCheckerTolerateHoles, TRUE),
      NUM(redoGrainSize, 128),
      NUM(sparseOpenForceCheck, FALSE),
      NUM(sparseMaxFileSizeCheck, TRUE),
      NUM(combineSize, 1280),
  };
  // Catches a row lost from the table. A new option needs both a row and a higher count here,
  // since nothing ties the table to the struct itself.
  ASSERT_EQ(ARRAYSIZE(cases), 46u);
  for (const OptionCase &c : cases) {
    // EXPECT rather than ASSERT, so one wrong default does not hide the rest.
    EXPECT_EQ(c.got, c.want) << c.field;
  }
}

// The table above names enumerators on both sides and would not notice a renumbering; here the
// plain numbers are compared.
TEST(DiskLibOptionsTest, EnumerationValues) {
  EXPECT_EQ(FULLY_ASSOCIATIVE, 1);
  EXPECT_EQ(DISKLIB_WRITE_METADATA_ON_GT_CHANGE, 2);
  EXPECT_EQ(DISKLIB_WRITE_METADATA_ON_N_CHANGES, 3);
  EXPECT_EQ(DISKLIB_WRITE_METADATA_PERIODIC, 4);
}

}  // namespace
