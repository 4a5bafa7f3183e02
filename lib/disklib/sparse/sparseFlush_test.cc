// Deferred grain table writes: the batched flush of dirty tables.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostFaults.h"
#include "sparseDiskTestFixture.h"

namespace {

using sparseTest::MakeSparseDisk;
using sparseTest::Pattern;
using sparseTest::SparseFileView;
using sparseTest::Spec;

class SparseFlushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DiskLib_Init());
    diskLibMiscOptions.dataCacheMaxSize = 0;
  }
  void TearDown() override {
    while (diskLib.initCount > 0) {
      DiskLib_Exit();
    }
  }
  testSupport::TempDir dir_;
};

// One request over the last grain of every table but the last, and the
// first grain of the next, leaves dirty tables that lie one after the other
// in the file; the flush writes each one to its own place, whether a table
// fills whole sectors (joined into one write) or not (where a joined write
// would put a table into the padding of the one before).
TEST_F(SparseFlushTest, DeferredTablesEachReachTheirOwnPlace) {
  for (uint32 perTable : {16u, 64u, 128u, 512u}) {
    for (DiskLibMetaDataWritePolicyType policy :
         {DISKLIB_WRITE_METADATA_ON_FLUSH, DISKLIB_WRITE_METADATA_PERIODIC}) {
      SCOPED_TRACE(testing::Message() << perTable << " entries a table, policy " << policy);
      diskLibMiscOptions.defaultGTEsPerGT = perTable;
      diskLibMiscOptions.gtWritePolicy = policy;
      diskLibMiscOptions.rgtWritePolicy = policy;
      const uint64 grain = 8;
      const uint64 tableSpan = grain * perTable;
      const uint64 capacity = 4 * tableSpan;
      std::string path = dir_.File("d" + std::to_string(perTable) + std::to_string(policy));
      MakeSparseDisk(path, "d", Spec(capacity, grain));
      DiskHandle h = NULL;
      ASSERT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), 0u);
      std::vector<uint64> starts;
      for (uint64 t = 1; t < 4; t++) {
        starts.push_back(t * tableSpan - grain);
      }
      for (uint64 start : starts) {
        std::vector<uint8> b = Pattern(start, 2 * grain, 5);
        ASSERT_EQ(DiskLib_Write(h, start, 2 * grain, b.data(), NULL, NULL), 0u);
      }
      ASSERT_EQ(DiskLib_Close(h), 0u);

      SparseFileView v(path);
      for (uint64 start : starts) {
        for (uint64 s : {start, start + grain}) {
          EXPECT_NE(v.GTEOfSector(s), 0u) << s;
          EXPECT_EQ(v.GTEOfSector(s, true), v.GTEOfSector(s)) << s;
        }
      }
      ASSERT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), 0u);
      for (uint64 start : starts) {
        std::vector<uint8> b(2 * grain * 512);
        ASSERT_EQ(DiskLib_Read(h, start, 2 * grain, b.data(), NULL, NULL), 0u);
        EXPECT_EQ(b, Pattern(start, 2 * grain, 5)) << start;
      }
      ASSERT_EQ(DiskLib_Close(h), 0u);
    }
  }
}

}  // namespace
