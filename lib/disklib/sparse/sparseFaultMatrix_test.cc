// Faults injected into every request that an operation on a monolithic
// sparse disk makes: writes on the request path (under each grain table
// write policy), close, grow, clone, and the repair of a damaged disk. For
// each operation an undisturbed run counts its writes, reads, syncs and
// truncations; then, for N of each kind, the Nth fails with EIO or ENOSPC,
// once or from then on (a failing write also torn after its first
// sector). The operation must report an error (a fault never turns into
// success), and afterwards the disk opens, its grain entries are sound, the
// checker finds it consistent or repairable (and clean after the repair),
// and everything that completed reads back.
//
// CI tries every N of every kind with one error and mode each, in turn;
// VDISK_FAULT_MATRIX=full (set by bench/faults.sh) tries every N with each.

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "aioMgrFake.h"
#include "diskLibFileOps.h"
#include "hostFaults.h"
#include "smallSparseDisk.h"
#include "sparseFormat.h"
#include "sparseDiskTestFixture.h"

namespace {

using sparseTest::Add;
using sparseTest::AddMaybe;
using sparseTest::ExpectModel;
using sparseTest::ExpectSoundEntries;
using sparseTest::MakeSparseDisk;
using sparseTest::Model;
using sparseTest::Pattern;
using sparseTest::ReadFileBytes;
using sparseTest::Req;
using sparseTest::Spec;
using sparseTest::WriteFileBytes;

constexpr uint64 kCapacity = 2048;
constexpr uint64 kGrain = 16;  // with 16 entries a table: eight tables

// What the disk holds before each operation (closed cleanly).
const Req kBefore[] = {{0, 16, 1}, {200, 8, 2}, {1030, 20, 3}};

// The requests of the write operations: new grains in tables that have
// some and in new ones, rewrites of allocated grains, pieces of grains and
// runs of several.
const Req kWork[] = {{16, 16, 11},  {4, 4, 12},    {600, 40, 13}, {1030, 2, 14},
                     {1500, 1, 15}, {208, 60, 16}, {2040, 8, 17}};

// Which operation a matrix row runs.
enum Operation { OP_WRITES, OP_CLOSE, OP_GROW, OP_CLONE, OP_REPAIR };

// A row: an operation under a write policy of the tables and one of their
// redundant copies.
struct Row {
  const char *name;
  Operation op;
  DiskLibMetaDataWritePolicyType gt, rgt;
};

constexpr DiskLibMetaDataWritePolicyType kEveryChange = DISKLIB_WRITE_METADATA_ON_EVERY_CHANGE;
constexpr DiskLibMetaDataWritePolicyType kOnFlush = DISKLIB_WRITE_METADATA_ON_FLUSH;
constexpr DiskLibMetaDataWritePolicyType kOnTableChange = DISKLIB_WRITE_METADATA_ON_GT_CHANGE;
constexpr DiskLibMetaDataWritePolicyType kOnNChanges = DISKLIB_WRITE_METADATA_ON_N_CHANGES;
constexpr DiskLibMetaDataWritePolicyType kPeriodic = DISKLIB_WRITE_METADATA_PERIODIC;

const Row kRows[] = {
    {"WritesEveryChange", OP_WRITES, kEveryChange, kEveryChange},
    {"WritesOnFlush", OP_WRITES, kOnFlush, kOnFlush},
    {"WritesOnTableChange", OP_WRITES, kOnTableChange, kOnTableChange},
    {"WritesOnNChanges", OP_WRITES, kOnNChanges, kOnNChanges},
    {"WritesPeriodic", OP_WRITES, kPeriodic, kPeriodic},
    {"WritesMixed", OP_WRITES, kEveryChange, kOnFlush},
    {"Close", OP_CLOSE, kOnFlush, kOnFlush},
    {"Grow", OP_GROW, kEveryChange, kEveryChange},
    {"Clone", OP_CLONE, kEveryChange, kEveryChange},
    {"Repair", OP_REPAIR, kEveryChange, kEveryChange},
};

// The grain whose entries the repair row clears: the first of the two that
// kBefore's last request reaches, whose data lies between others in the
// file (an orphan the repair cannot cut off).
constexpr uint64 kOrphanGrain = 1030 / kGrain;

const FakeAIOMgrOp kKinds[] = {FAKE_AIO_WRITE, FAKE_AIO_READ, FAKE_AIO_SYNC, FAKE_AIO_TRUNCATE};
const char *const kKindNames[] = {"write", "read", "sync", "truncation"};

// How the Nth request fails: it alone, it and every later one of its kind,
// or it alone after its first sector reached the file.
enum Mode { ONCE, FROM_THEN_ON, TORN };
const char *const kModeNames[] = {"once", "from then on", "torn after a sector"};

// How many requests of each kind the fake has seen.
std::vector<uint32> Counts() {
  const FakeAIOMgrControl &c = fakeAIOMgrControl;
  return {c.numWrites, c.numReads, c.numSyncs, c.numTruncates};
}

// One injected fault: the Nth request of `kind` fails with `error` as
// `mode` says.
struct Fault {
  FakeAIOMgrOp kind;
  uint32 n;
  int error;
  Mode mode;
};

// The faults a run tries, given how many requests of each kind the
// operation makes: in the full form every N of every kind with each error
// and mode; else every N with one of them, taken in turn.
std::vector<Fault> Faults(const std::vector<uint32> &total) {
  const char *form = getenv("VDISK_FAULT_MATRIX");
  bool full = form != NULL && std::string(form) == "full";
  std::vector<Fault> faults;
  for (FakeAIOMgrOp kind : kKinds) {
    std::vector<std::pair<int, Mode>> ways;
    for (int error : {EIO, ENOSPC}) {
      for (Mode mode : {ONCE, FROM_THEN_ON, TORN}) {
        if (mode != TORN || kind == FAKE_AIO_WRITE) {
          ways.emplace_back(error, mode);
        }
      }
    }
    for (uint32 n = 1; n <= total[kind]; n++) {
      for (size_t w = 0; w < ways.size(); w++) {
        if (full || w == (n + kind) % ways.size()) {
          faults.push_back({kind, n, ways[w].first, ways[w].second});
        }
      }
    }
  }
  return faults;
}

std::vector<std::string> DirectoryFiles(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  for (dirent *e; d != NULL && (e = readdir(d)) != NULL;) {
    if (e->d_name[0] != '.') {
      names.push_back(e->d_name);
    }
  }
  if (d != NULL) {
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Clears the fake's settings and counters; its syncs do not wait for the
// host's disk (nothing here outlives a crash of the host).
void ResetFake() {
  FakeAIOMgr_Reset();
  fakeAIOMgrControl.skipHostSync = TRUE;
}

class SparseFaultMatrixTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DiskLib_Init());
    ResetFake();
    ASSERT_TRUE(AIOMgr_AddMgr(&gFakeAIOMgr));
    diskLibMiscOptions.defaultUnbufAioMgr = "Fake";
    diskLibMiscOptions.defaultSimpleAioMgr = "Fake";
    diskLibMiscOptions.dataCacheMaxSize = 0;
    diskLibMiscOptions.defaultGTEsPerGT = 16;
    diskLibMiscOptions.maxChangesBeforeFlush = 3;
    diskLibMiscOptions.gtWritePolicy = GetParam().gt;
    diskLibMiscOptions.rgtWritePolicy = GetParam().rgt;

    MakeSparseDisk(Path(), "a.dsk", Spec(kCapacity, kGrain));
    DiskHandle h = Open();
    ASSERT_NE(h, nullptr);
    for (const Req &r : kBefore) {
      ASSERT_EQ(Write(h, r), 0u);
      Add(&before_, r);
    }
    ASSERT_EQ(DiskLib_Close(h), 0u);
    original_ = ReadFileBytes(Path());
    files_ = DirectoryFiles(dir_.path());
  }
  void TearDown() override {
    while (diskLib.initCount > 0) {
      DiskLib_Exit();
    }
    AIOMgr_Init();
    FakeAIOMgr_Reset();
  }

  std::string Path(const char *name = "a.dsk") const { return dir_.File(name); }
  DiskHandle Open() {
    DiskHandle h = NULL;
    EXPECT_EQ(DiskLib_Open(Path().c_str(), DISKLIB_OPEN_LOCK, NULL, &h), 0u);
    return h;
  }
  static DiskLibError Write(DiskHandle h, const Req &r) {
    std::vector<uint8> b = Pattern(r.start, r.n, r.seed);
    return DiskLib_Write(h, r.start, r.n, b.data(), NULL, NULL);
  }

  // Runs the row's operation on the disk as SetUp left it. `arm` is called
  // where the operation's own requests start (after the open that an
  // operation on a handle needs), and `model` learns what the disk holds
  // afterwards. TRUE when every step reported success.
  bool Run(const std::function<void()> &arm, Model *model) {
    *model = before_;
    bool ok = true;
    switch (GetParam().op) {
      case OP_WRITES: {
        DiskHandle h = Open();
        if (h == NULL) {
          return false;
        }
        arm();
        Model ever = before_;  // whatever each sector held at some point
        for (const Req &r : kWork) {
          AddMaybe(&ever, r);
          if (DiskLib_IsSuccess(Write(h, r))) {
            Add(model, r);
          } else {
            AddMaybe(model, r);
            ok = false;
          }
        }
        if (!DiskLib_IsSuccess(DiskLib_Close(h))) {
          // A deferred policy completes a request before its tables are
          // written: when their last flush fails, the close reports it and
          // the request may be lost. Written at once, they never are.
          if (GetParam().gt != kEveryChange) {
            *model = ever;
          }
          ok = false;
        }
        return ok;
      }
      case OP_CLOSE: {
        DiskHandle h = Open();
        if (h == NULL) {
          return false;
        }
        for (const Req &r : kWork) {
          EXPECT_EQ(Write(h, r), 0u);
        }
        arm();
        ok = DiskLib_IsSuccess(DiskLib_Close(h));
        for (const Req &r : kWork) {
          ok ? Add(model, r) : AddMaybe(model, r);
        }
        return ok;
      }
      case OP_REPAIR: {
        Damage();
        for (uint64 s = kOrphanGrain * kGrain; s < (kOrphanGrain + 1) * kGrain; s++) {
          model->erase(s);
        }
        // The check only reads; the faults go to the repair's requests.
        DiskLibConsistencyError *r = NULL;
        if (!DiskLib_IsSuccess(DiskLib_Check(Path().c_str(), NULL, &r))) {
          return false;
        }
        EXPECT_TRUE(r->needsRepair);
        EXPECT_FALSE(r->unrepairable);
        arm();
        ok = DiskLib_IsSuccess(DiskLib_Repair(Path().c_str(), NULL, r));
        DiskLib_CheckResultsFree(r);
        return ok;
      }
      case OP_GROW:
        arm();
        return DiskLib_IsSuccess(DiskLib_Grow(Path().c_str(), NULL, 2 * kCapacity, NULL, NULL));
      case OP_CLONE: {
        DiskHandle h = NULL;
        if (!DiskLib_IsSuccess(DiskLib_Open(Path().c_str(), DISKLIB_OPEN_READ_ONLY, NULL, &h))) {
          return false;
        }
        std::string dest = Path("copy.dsk");
        DiskLibCreateParam p = {};
        p.type = CREATETYPE_MONOLITHICSPARSE;
        p.u.monoSparse = {dest.c_str(), kCapacity, kGrain, DISKLIB_COMP_NONE};
        arm();
        ok = DiskLib_IsSuccess(DiskLib_Clone(h, &p, NULL, NULL));
        EXPECT_EQ(DiskLib_Close(h), 0u);
        return ok;
      }
    }
    return false;
  }

  // What the repair row mends: a disk left unclean with a lost redundant
  // entry, an orphan grain between others and bytes past its last grain.
  void Damage() {
    sparseTest::SparseFileView v(Path());
    std::vector<uint8> &b = v.b;
    auto entry = [&](uint64 grain, bool redundant) {
      return &b.at((uint64)v.GDE((uint32)(grain / v.GTEsPerGT()), redundant) * DISKLIB_SECTOR_SIZE +
                   grain % v.GTEsPerGT() * 4);
    };
    ByteOrder_PutLE32(entry(200 / kGrain, true), 0);
    ByteOrder_PutLE32(entry(kOrphanGrain, false), 0);
    ByteOrder_PutLE32(entry(kOrphanGrain, true), 0);
    b.at(kSparseOffUncleanShutdown) = 1;
    b.resize(b.size() + 1000, 0x11);
    WriteFileBytes(Path(), b);
  }

  // The disk `path` opens (with no fault injected), its grain entries are
  // sound and it holds what `model` allows.
  void ExpectDisk(const std::string &path, const Model &model) {
    ResetFake();
    ExpectSoundEntries(path, false);
    // Consistent, or repairable; the model below then shows that nothing
    // completed was lost, and a second check after the repair is clean.
    {
      DiskLibConsistencyError *r = sparseTest::CheckDisk(path);
      ASSERT_NE(r, nullptr);
      Bool needsRepair = r->needsRepair;
      EXPECT_FALSE(r->unrepairable);
      DiskLib_CheckResultsFree(r);
      if (needsRepair) {
        sparseTest::RepairDisk(path);
        sparseTest::ExpectDiskClean(path);
      }
    }
    DiskHandle h = NULL;
    ASSERT_EQ(DiskLib_Open(path.c_str(), DISKLIB_OPEN_LOCK, NULL, &h), 0u);
    DiskLibInfo *info = NULL;
    ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
    SectorType capacity = info->capacity;
    DiskLib_FreeInfo(info);
    ExpectModel(h, std::min(capacity, kCapacity), model);
    EXPECT_EQ(DiskLib_Close(h), 0u);
  }

  testSupport::TempDir dir_;
  Model before_;
  std::vector<uint8> original_;
  std::vector<std::string> files_;
};

TEST_P(SparseFaultMatrixTest, FaultIsReportedAndCompletedDataReadsBack) {
  // The undisturbed run: how many requests of each kind the operation makes.
  std::vector<uint32> start, total;
  Model model;
  ASSERT_TRUE(Run([&] { start = Counts(); }, &model));
  std::vector<uint32> end = Counts();
  for (size_t k = 0; k < end.size(); k++) {
    total.push_back(end[k] - start[k]);
  }
  ASSERT_GT(total[FAKE_AIO_WRITE], 0u);
  ExpectDisk(GetParam().op == OP_CLONE ? Path("copy.dsk") : Path(), model);

  for (const Fault &f : Faults(total)) {
    SCOPED_TRACE(testing::Message()
                 << kKindNames[f.kind] << " " << f.n << " of " << total[f.kind]
                 << (f.error == EIO ? " EIO " : " ENOSPC ") << kModeNames[f.mode]);
    WriteFileBytes(Path(), original_);
    (void)unlink(Path("copy.dsk").c_str());
    ResetFake();
    bool ok = Run(
        [&] {
          FakeAIOMgr_FailNth(f.kind, f.n, f.error, f.mode == FROM_THEN_ON);
          fakeAIOMgrControl.tearBytes = f.mode == TORN ? DISKLIB_SECTOR_SIZE : 0;
        },
        &model);
    uint32 faults = fakeAIOMgrControl.numFaults;
    ResetFake();
    ASSERT_GT(faults, 0u) << "the run took another path";
    EXPECT_FALSE(ok) << "a fault was reported as success";
    // No file is left behind: no copy, no temporary file.
    EXPECT_EQ(DirectoryFiles(dir_.path()), files_);
    if (GetParam().op == OP_CLONE) {
      // The source is untouched.
      EXPECT_TRUE(ReadFileBytes(Path()) == original_);
      ExpectDisk(Path(), before_);
    } else {
      ExpectDisk(Path(), model);
    }
    if (HasFatalFailure()) {
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, SparseFaultMatrixTest, ::testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
