// Test support: a small monolithic sparse disk of several grain tables
// (16 entries each, grains of 8 sectors) on a real file, written through
// the library with a model of what every sector holds, and helpers that
// read or change its grain entries straight in the file.
//
// Layout of a disk of T tables (20-sector embedded descriptor): header 0,
// descriptor 1-20, RGD 21, RGTs 22 .. 21+T, GD 22+T, GTs 23+T .. 22+2T,
// grains from overHead (the next multiple of 8). Grains written in a
// given order get places overHead, overHead + 8, ... in that order.
#ifndef SMALL_SPARSE_DISK_H
#define SMALL_SPARSE_DISK_H

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "aioMgrFake.h"
#include "diskLibCreateType.h"
#include "diskLibFileOps.h"
#include "diskLibInt.h"
#include "hostFaults.h"
#include "legacyDiskTestUtil.h"
#include "requestOutcome.h"
#include "sparseDiskTestFixture.h"
#include "sparseTestUtil.h"

namespace sparseTest {

// DiskLib_Check of the disk `path`: its results (free them with
// DiskLib_CheckResultsFree).
inline DiskLibConsistencyError *CheckDisk(const std::string &path) {
  DiskLibConsistencyError *r = NULL;
  EXPECT_EQ(DiskLib_Check(path.c_str(), NULL, &r), 0u);
  return r;
}

// The check of `path` finds nothing.
inline void ExpectDiskClean(const std::string &path) {
  DiskLibConsistencyError *r = CheckDisk(path);
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->needsRepair);
  EXPECT_EQ(r->internal, nullptr);
  DiskLib_CheckResultsFree(r);
}

// Checks `path` and repairs what was found.
inline void RepairDisk(const std::string &path) {
  DiskLibConsistencyError *r = CheckDisk(path);
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->unrepairable);
  EXPECT_EQ(DiskLib_Repair(path.c_str(), NULL, r), 0u);
  DiskLib_CheckResultsFree(r);
}

class SmallSparseDiskTest : public ::testing::Test {
 public:
  static constexpr uint32 kGTEs = 16;
  static constexpr uint64 kGrain = 8;

  void SetUp() override {
    ASSERT_TRUE(DiskLib_Init());
    diskLibMiscOptions.defaultGTEsPerGT = kGTEs;
    path_ = dir_.File("disk.vd");
  }
  void TearDown() override {
    while (diskLib.initCount > 0) {
      DiskLib_Exit();
    }
    AIOMgr_Init();
    FakeAIOMgr_Reset();
  }

  // Creates the disk of `tables` grain tables.
  void Make(uint32 tables = 4, DiskLibCompressAlgorithm compress = DISKLIB_COMP_NONE) {
    tables_ = tables;
    SparseDiskSpec spec = Spec(tables * kGTEs * kGrain, kGrain);
    spec.compress = compress;
    MakeSparseDisk(path_, "disk.vd", spec);
    model_.clear();
  }
  uint64 Capacity() const { return tables_ * kGTEs * kGrain; }
  uint64 OverHead() const { return SparseFileView(path_).OverHead(); }
  uint64 FileSectors() const { return SparseFileView(path_).Sectors(); }

  // Sends the later writes and opens through the fake I/O manager.
  void UseFakeManager() {
    FakeAIOMgr_Reset();
    ASSERT_TRUE(AIOMgr_AddMgr(&gFakeAIOMgr));
    diskLibMiscOptions.defaultUnbufAioMgr = "Fake";
    diskLibMiscOptions.defaultSimpleAioMgr = "Fake";
  }

  DiskHandle Open(uint32 flags = 0) {
    DiskHandle h = NULL;
    EXPECT_EQ(DiskLib_Open(path_.c_str(), flags, NULL, &h), 0u);
    return h;
  }

  // Writes n sectors at `start` with `seed` and remembers them.
  void WriteSectors(DiskHandle h, uint64 start, uint64 n, uint32 seed) {
    std::vector<uint8> b = Pattern(start, n, seed);
    ASSERT_EQ(DiskLib_Write(h, start, n, b.data(), NULL, NULL), 0u);
    for (uint64 s = 0; s < n; s++) {
      model_[start + s] = Pattern(start + s, 1, seed);
    }
  }
  // Writes whole grains (grain number, seed) in this order.
  void WriteGrains(const std::vector<std::pair<uint32, uint32>> &grains) {
    DiskHandle h = Open();
    ASSERT_NE(h, nullptr);
    for (const auto &g : grains) {
      WriteSectors(h, g.first * kGrain, kGrain, g.second);
    }
    ASSERT_EQ(DiskLib_Close(h), 0u);
  }

  // Every sector reads as the model says (unwritten: zeros).
  void ExpectModel(uint32 flags = DISKLIB_OPEN_READ_ONLY) {
    DiskHandle h = Open(flags);
    ASSERT_NE(h, nullptr);
    uint64 capacity = Capacity();
    std::vector<uint8> all(capacity * 512, 0xEE);
    ASSERT_EQ(DiskLib_Read(h, 0, capacity, all.data(), NULL, NULL), 0u);
    ASSERT_EQ(DiskLib_Close(h), 0u);
    std::vector<uint8> zeros(512, 0);
    for (uint64 s = 0; s < capacity; s++) {
      auto it = model_.find(s);
      const std::vector<uint8> &want = it == model_.end() ? zeros : it->second;
      ASSERT_EQ(memcmp(&all[s * 512], want.data(), 512), 0) << "sector " << s;
    }
  }
  // The model of grain `to` now holds grain `from`'s bytes.
  void ModelCopiesGrain(uint32 from, uint32 to) {
    for (uint64 k = 0; k < kGrain; k++) {
      auto it = model_.find(from * kGrain + k);
      if (it == model_.end()) {
        model_.erase(to * kGrain + k);
      } else {
        model_[to * kGrain + k] = it->second;
      }
    }
  }
  void ModelForgetsGrain(uint32 grain) {
    for (uint64 k = 0; k < kGrain; k++) {
      model_.erase(grain * kGrain + k);
    }
  }

  // File sector of table d (or its redundant copy) by the layout.
  uint64 TableSector(uint32 d, bool redundant) const { return (redundant ? 22 : 23 + tables_) + d; }
  uint32 Entry(uint32 d, uint32 t, bool redundant) const {
    return GetLE32(ReadFileBytes(path_), TableSector(d, redundant) * 512 + t * 4);
  }
  void SetEntry(uint32 d, uint32 t, bool redundant, uint32 value) const {
    std::vector<uint8> b = ReadFileBytes(path_);
    ByteOrder_PutLE32(&b.at(TableSector(d, redundant) * 512 + t * 4), value);
    WriteFileBytes(path_, b);
  }
  void SetBothEntries(uint32 grain, uint32 value) const {
    SetEntry(grain / kGTEs, grain % kGTEs, false, value);
    SetEntry(grain / kGTEs, grain % kGTEs, true, value);
  }
  uint32 EntryOfGrain(uint32 grain, bool redundant = false) const {
    return Entry(grain / kGTEs, grain % kGTEs, redundant);
  }
  void SetHeaderByte(size_t offset, uint8 value) const { SetByte(path_, offset, value); }
  void SetHeader32(size_t offset, uint32 value) const {
    std::vector<uint8> b = ReadFileBytes(path_);
    ByteOrder_PutLE32(&b.at(offset), value);
    WriteFileBytes(path_, b);
  }
  void MarkUnclean() const { SetHeaderByte(72, 1); }
  // The primary directory: entry d (where table d lies; 0 when it does not
  // exist yet).
  uint64 GDSector() const { return 22 + tables_; }
  uint32 GDE(uint32 d) const { return GetLE32(ReadFileBytes(path_), GDSector() * 512 + d * 4); }
  void SetGDE(uint32 d, uint32 value) const { SetHeader32(GDSector() * 512 + d * 4, value); }
  // Entry t of table d wherever the directory places the table.
  void SetAppendedEntry(uint32 d, uint32 t, uint32 value) const {
    SetHeader32((uint64)GDE(d) * 512 + t * 4, value);
  }
  void CutFileTo(uint64 sectors) const {
    std::vector<uint8> b = ReadFileBytes(path_);
    b.resize(sectors * 512);
    WriteFileBytes(path_, b);
  }
  // A disk without redundant metadata whose tables 1 and 2 did not exist
  // until grains 17 and 33 were written (option redundantGrainMetadata
  // must be FALSE): the file holds grain 0, grain 50, table 1, grain 17,
  // table 2. Then grain 33 never reached its entry and was cut off, and the
  // entry of grain 0 was lost: two holes, the last table at the end.
  void MakeAppendedTablesWithOrphans() {
    Make();
    SetGDE(1, 0);
    SetGDE(2, 0);
    WriteGrains({{0, 1}, {50, 2}, {17, 3}, {33, 4}});
    uint64 o = OverHead();
    ASSERT_EQ(GDE(1), o + 2 * kGrain);
    ASSERT_EQ(GDE(2), o + 4 * kGrain);
    ASSERT_EQ(FileSectors(), o + 6 * kGrain);
    SetAppendedEntry(2, 33 % kGTEs, 0);
    SetEntry(0, 0, false, 0);
    CutFileTo(o + 5 * kGrain);
    ModelForgetsGrain(33);
    ModelForgetsGrain(0);
  }

  DiskLibConsistencyError *Check() { return CheckDisk(path_); }
  // Checks, repairs what was found and checks again: nothing is left.
  void RepairAndExpectClean() {
    RepairDisk(path_);
    ExpectClean();
  }
  void ExpectClean() { ExpectDiskClean(path_); }

  testSupport::TempDir dir_;
  std::string path_;
  uint32 tables_ = 4;
  std::map<uint64, std::vector<uint8>> model_;  // sector -> its bytes
};

}  // namespace sparseTest

#endif
