// Every extent kind's operations table, run through the request path: each
// request (reads, writes, writes of zeros, zero-data markers, a refused
// one, an extent's own transfer and its maintenance slots that take a
// record) completes through its CompletionRecord exactly once, also when
// the I/O manager fails requests or completes them later. A request during
// which the manager failed something reports a failure; before any fault,
// every request succeeds. Each slot that every kind must fill is filled,
// and every other slot of a kind that opens has its default at least.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "aioMgrFake.h"
#include "chainInt.h"
#include "diskLibFileTestFixture.h"
#include "diskLibOps.h"
#include "extentInfo.h"
#include "keySafe.h"
#include "legacyDiskTestUtil.h"
#include "linkInt.h"
#include "logCapture.h"
#include "progress.h"
#include "requestOutcome.h"
#include "sparseDiskTestFixture.h"
#include "vhdTestFiles.h"

namespace {

constexpr uint64 kCapacity = 2048;  // sectors of the disks made here

// A disk of one kind, made in `dir`: its file and how it opens.
struct MadeDisk {
  std::string path;
  Bool writable = TRUE;
  Bool encrypted = FALSE;
  Bool rewritesRefused = FALSE;  // a compressed disk refuses writes into most grains
};

typedef void (*MakeFn)(const testSupport::TempDir &dir, KeySafeUserRing *ring, MadeDisk *disk);

void Create(DiskLibCreateParam *p, KeySafeUserRing *ring, Bool encrypted) {
  DiskLibCryptoCreateParam *crypto = NULL;
  if (encrypted) {
    crypto = DiskLibCryptoCreateParam_Create(TRUE);
    ASSERT_NE(crypto, nullptr);
    DiskLibCryptoCreateParam_SetUserRing(crypto, ring);
    p->cryptoType = crypto;
  }
  p->adapterType = ADAPTER_BUSLOGIC;
  testSupport::LogCapture log;
  DiskLibError err = DiskLib_Create(p, NULL, NULL);
  EXPECT_EQ(err, 0u) << DiskLib_Err2String(err) << log.logs();
  DiskLibCryptoCreateParam_Destroy(crypto);
}

void MakeSparse(const testSupport::TempDir &dir, KeySafeUserRing *ring, MadeDisk *disk,
                DiskLibCompressAlgorithm compress, Bool encrypted) {
  disk->path = dir.File("sparse.vd");
  disk->encrypted = encrypted;
  DiskLibCreateParam p = {};
  p.type = CREATETYPE_MONOLITHICSPARSE;
  p.u.monoSparse = {disk->path.c_str(), kCapacity, 16, compress};
  disk->rewritesRefused = compress != DISKLIB_COMP_NONE;
  Create(&p, ring, encrypted);
}

void MakeFlat(const testSupport::TempDir &dir, KeySafeUserRing *ring, MadeDisk *disk,
              Bool encrypted) {
  disk->path = dir.File("flat.vd");
  disk->encrypted = encrypted;
  DiskLibCreateParam p = {};
  p.type = CREATETYPE_MONOLITHICFLAT;
  p.u.monoFlat = {disk->path.c_str(), kCapacity, DISKLIB_ALLOC_ZERO_PREALLOC, NULL};
  Create(&p, ring, encrypted);
}

// Kinds the library creates.
const struct {
  const char *name;
  MakeFn make;
} kCreated[] = {
    {"Sparse", [](const testSupport::TempDir &d, KeySafeUserRing *r,
                  MadeDisk *m) { MakeSparse(d, r, m, DISKLIB_COMP_NONE, FALSE); }},
    {"CompressedSparse", [](const testSupport::TempDir &d, KeySafeUserRing *r,
                            MadeDisk *m) { MakeSparse(d, r, m, DISKLIB_COMP_DEFLATE, FALSE); }},
    {"EncryptedSparse", [](const testSupport::TempDir &d, KeySafeUserRing *r,
                           MadeDisk *m) { MakeSparse(d, r, m, DISKLIB_COMP_NONE, TRUE); }},
    {"EncryptedCompressedSparse",
     [](const testSupport::TempDir &d, KeySafeUserRing *r, MadeDisk *m) {
       MakeSparse(d, r, m, DISKLIB_COMP_DEFLATE, TRUE);
     }},
    {"Flat", [](const testSupport::TempDir &d, KeySafeUserRing *r,
                MadeDisk *m) { MakeFlat(d, r, m, FALSE); }},
    {"EncryptedFlat", [](const testSupport::TempDir &d, KeySafeUserRing *r,
                         MadeDisk *m) { MakeFlat(d, r, m, TRUE); }},
    {"LegacySparse",
     [](const testSupport::TempDir &d, KeySafeUserRing *, MadeDisk *m) {
       m->path = d.File("legacy.vd");
       SectorType made = 0;
       sparseTest::MakeLegacyDisk(m->path, 2 * kCapacity, ADAPTER_IDE, &made);
     }},
    // A flat extent, a zero extent and a sparse extent in one descriptor:
    // requests cross from one kind to the next.
    {"FlatZeroSparse",
     [](const testSupport::TempDir &d, KeySafeUserRing *, MadeDisk *m) {
       m->path = d.File("mixed.vd");
       std::ofstream(d.File("mixed-flat.vd"), std::ios::binary)
           << std::string(256 * DISKLIB_SECTOR_SIZE, '\0');
       DiskLibCreateParam p = {};
       p.type = CREATETYPE_MONOLITHICSPARSE;
       std::string sparse = d.File("mixed-s.vd");
       p.u.monoSparse = {sparse.c_str(), kCapacity, 16, DISKLIB_COMP_NONE};
       Create(&p, NULL, FALSE);
       std::ofstream(m->path) << "# Disk DescriptorFile\nversion=1\nCID=fffffffe\n"
                                 "parentCID=ffffffff\ncreateType=\"custom\"\n"
                                 "RW 256 FLAT \"mixed-flat.vd\" 0\n"
                                 "RW 256 ZERO\n"
                                 "RW 2048 SPARSE \"mixed-s.vd\"\n";
     }},
    {"VhdFixed",
     [](const testSupport::TempDir &d, KeySafeUserRing *, MadeDisk *m) {
       m->path = d.File("fixed.vhd");
       m->writable = FALSE;
       vhdTest::FixedSpec spec;
       spec.capacity = kCapacity * vhdTest::kSector;
       spec.data = vhdTest::Pattern(100 * vhdTest::kSector, 3);
       ASSERT_TRUE(vhdTest::WriteFixed(m->path, spec));
     }},
    {"VhdDynamic",
     [](const testSupport::TempDir &d, KeySafeUserRing *, MadeDisk *m) {
       m->path = d.File("dynamic.vhd");
       m->writable = FALSE;
       vhdTest::DynamicSpec spec;
       spec.blocks[1].data = vhdTest::Pattern(20 * vhdTest::kSector, 4);
       ASSERT_TRUE(vhdTest::WriteDynamic(m->path, spec));
     }},
};

// How the I/O manager misbehaves once the disk is open.
struct FaultMode {
  const char *name;
  FakeAIOMgrOp op;
  uint32 n;  // 0: nothing fails
  int error;
  Bool persistent;
  uint64 tearBytes;
  Bool later;  // completions run in the manager's Wait
};

const FaultMode kModes[] = {
    {"Undisturbed", FAKE_AIO_WRITE, 0, 0, FALSE, 0, FALSE},
    {"CompletedLater", FAKE_AIO_WRITE, 0, 0, FALSE, 0, TRUE},
    {"FirstReadFails", FAKE_AIO_READ, 1, EIO, FALSE, 0, FALSE},
    {"ReadsFail", FAKE_AIO_READ, 1, EIO, TRUE, 0, FALSE},
    {"ThirdReadFailsLater", FAKE_AIO_READ, 3, EIO, FALSE, 0, TRUE},
    {"FirstWriteFails", FAKE_AIO_WRITE, 1, ENOSPC, FALSE, 0, FALSE},
    {"WritesFail", FAKE_AIO_WRITE, 1, EIO, TRUE, 0, FALSE},
    {"SecondWriteTorn", FAKE_AIO_WRITE, 2, EIO, FALSE, DISKLIB_SECTOR_SIZE, FALSE},
    {"WritesFailLater", FAKE_AIO_WRITE, 1, ENOSPC, TRUE, 0, TRUE},
};

// A request on its own record, counted as the caller of a slot counts it.
struct Tracked {
  Outcome outcome;
  CompletionRecord cr = {};
  uint32 faultsBefore = 0;
  std::string what;

  void Start(const std::string &w, uint64 bytes) {
    what = w;
    cr.numBytes = bytes;
    cr.currentError = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
    cr.cb = Record;
    cr.cbData = &outcome;
    faultsBefore = fakeAIOMgrControl.numFaults;
  }
  // A slot that did not answer ASYNC handed nothing down: its caller counts
  // the bytes off with its answer.
  void Answered(DiskLibError result) {
    if (DISKLIB_ERROR_TYPE(result) != DISKLIBERR_ASYNC) {
      EXPECT_EQ(outcome.calls, 0) << what << ": completed and answered " << result;
      DiskLinkCompletionRecordUpdate(&cr, cr.numBytes, result);
    }
  }
};

class ExtentTablesTest : public DiskLibFileTest,
                         public ::testing::WithParamInterface<std::tuple<size_t, size_t>> {
 protected:
  void SetUp() override {
    DiskLibFileTest::SetUp();
    ASSERT_EQ(KeySafeUserRing_Create(&ring_), 0u);
    ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring_, "table pass"), 0u);
    FakeAIOMgr_Reset();
    savedUnbuf_ = diskLibMiscOptions.defaultUnbufAioMgr;
    savedSimple_ = diskLibMiscOptions.defaultSimpleAioMgr;
  }
  void TearDown() override {
    for (DiskHandle h : {handle_, dest_}) {
      if (h != NULL) {
        (void)DiskLib_Close(h);
      }
    }
    diskLibMiscOptions.defaultUnbufAioMgr = savedUnbuf_;
    diskLibMiscOptions.defaultSimpleAioMgr = savedSimple_;
    KeySafeUserRing_Destroy(ring_);
    DiskLibFileTest::TearDown();
    AIOMgr_Init();
    FakeAIOMgr_Reset();
  }

  const FaultMode &Mode() const { return kModes[std::get<1>(GetParam())]; }

  // Makes the disk, then opens it through the fake I/O manager.
  void MakeAndOpen() {
    kCreated[std::get<0>(GetParam())].make(dir_, ring_, &disk_);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(AIOMgr_AddMgr(&gFakeAIOMgr));
    diskLibMiscOptions.defaultUnbufAioMgr = "Fake";
    diskLibMiscOptions.defaultSimpleAioMgr = "Fake";
    uint32 flags = disk_.writable ? 0 : DISKLIB_OPEN_READ_ONLY;
    ASSERT_EQ(DiskLib_Open(disk_.path.c_str(), flags, disk_.encrypted ? ring_ : NULL, &handle_),
              0u);
    DiskLibInfo *info = NULL;
    ASSERT_EQ(DiskLib_GetInfo(handle_, &info), 0u);
    capacity_ = info->capacity;
    DiskLib_FreeInfo(info);
    ASSERT_GE(capacity_, 64u);
    // A flat disk as large, for a clone to write into.
    std::string dest = dir_.File("dest.vd");
    std::ofstream(dir_.File("dest-flat.vd"), std::ios::binary)
        << std::string(capacity_ * DISKLIB_SECTOR_SIZE, '\0');
    std::ofstream(dest) << "# Disk DescriptorFile\nversion=1\nCID=fffffffe\n"
                           "parentCID=ffffffff\ncreateType=\"custom\"\nRW "
                        << capacity_ << " FLAT \"dest-flat.vd\" 0\n";
    ASSERT_EQ(DiskLib_Open(dest.c_str(), 0, NULL, &dest_), 0u);
    const FaultMode &m = Mode();
    fakeAIOMgrControl.completeLater = m.later;
    fakeAIOMgrControl.tearBytes = m.tearBytes;
    if (m.n != 0) {
      FakeAIOMgr_FailNth(m.op, m.n, m.error, m.persistent);
    }
  }

  DiskLibObject *Chain() const { return handle_->hdr; }
  void Wait() { DISKLIB_SLOT(ChainInterface, Chain(), Wait)(Chain()); }

  // The extents of the disk's only link.
  std::vector<DiskLibObject *> Extents() const {
    std::vector<DiskLibObject *> all;
    DiskLibObject *link = ChainOf(Chain())->chainLinkList->hdr;
    for (LinkExtent *e = LinkOf(link)->linkExtentList; e != NULL; e = e->next) {
      all.push_back(e->hdr);
    }
    return all;
  }

  // Waits for `t`, which must have completed once, with a failure when the
  // manager failed something meanwhile and with success when nothing has
  // failed yet (`mayFail`: the request may fail all the same).
  void Finish(Tracked *t, Bool mayFail = FALSE) {
    Wait();
    EXPECT_EQ(t->outcome.calls, 1) << t->what;
    EXPECT_EQ(t->cr.numBytes, 0u) << t->what;
    if (fakeAIOMgrControl.numFaults > t->faultsBefore) {
      EXPECT_FALSE(DiskLib_IsSuccess(t->outcome.err)) << t->what << ": a fault became success";
    } else if (fakeAIOMgrControl.numFaults == 0 && !mayFail) {
      EXPECT_TRUE(DiskLib_IsSuccess(t->outcome.err))
          << t->what << ": " << DiskLib_Err2String(t->outcome.err);
    }
    done_.push_back(t);
  }

  // A request through the chain's RWv, as the handle sends it.
  void Request(Tracked *t, const std::string &what, VMIOVec *iov, Bool mayFail = FALSE) {
    t->Start(what, iov->numBytes);
    t->Answered(DISKLIB_SLOT(ChainInterface, Chain(), RWv)(Chain(), iov, &t->cr, iov->read));
    Finish(t, mayFail);
  }

  KeySafeUserRing *ring_ = NULL;
  MadeDisk disk_;
  DiskHandle handle_ = NULL;
  DiskHandle dest_ = NULL;
  uint64 capacity_ = 0;
  std::vector<Tracked *> done_;
  const char *savedUnbuf_ = NULL;
  const char *savedSimple_ = NULL;
};

TEST_P(ExtentTablesTest, EveryRequestCompletesThroughItsRecordOnce) {
  MakeAndOpen();
  ASSERT_FALSE(HasFatalFailure());

  // Every slot that each kind must fill is filled; the rest have their
  // defaults.
  for (DiskLibObject *extent : Extents()) {
    const auto *t = static_cast<const ExtentInterface *>(extent->iface);
    SCOPED_TRACE(t->name);
#define EXPECT_SLOT(slot) EXPECT_NE(t->slot, nullptr) << #slot
    EXPECT_SLOT(Open);
    EXPECT_SLOT(Close);
    EXPECT_SLOT(RWv);
    EXPECT_SLOT(DoRWv);
    EXPECT_SLOT(GetInfo);
    EXPECT_SLOT(SetInfo);
    EXPECT_SLOT(Wait);
    EXPECT_SLOT(IsCreateParamValid);
    EXPECT_SLOT(CreateSpaceRequired);
    EXPECT_SLOT(Create);
    EXPECT_SLOT(WriteDescriptorLine);
    EXPECT_SLOT(GetExtentLine);
    EXPECT_SLOT(EmbeddedDescriptorOffset);
    EXPECT_SLOT(GetFragmentation);
    EXPECT_SLOT(Defragment);
    EXPECT_SLOT(Shrink);
    EXPECT_SLOT(GetWorkNeeded);
    EXPECT_SLOT(Check);
    EXPECT_SLOT(Repair);
    EXPECT_SLOT(CheckResultsFree);
    EXPECT_SLOT(GetLegacyInfo);
    EXPECT_SLOT(SetLegacyInfo);
    EXPECT_SLOT(SetPerformanceHint);
    EXPECT_SLOT(Periodic);
    EXPECT_SLOT(InvalidateSectorChunks);
    EXPECT_SLOT(GetAllocatedSectorChunks);
    EXPECT_SLOT(GetFileSpan);
#undef EXPECT_SLOT
  }
  static_assert(DISKLIB_TABLE_SLOTS(ExtentInterface) == 27, "every slot is checked above");

  const uint64 n = capacity_;
  std::vector<uint8> data(n * DISKLIB_SECTOR_SIZE, 0xA5);
  std::vector<uint8> zeros(64 * DISKLIB_SECTOR_SIZE, 0);
  std::vector<Tracked> t(16);
  size_t next = 0;

  if (disk_.writable) {
    // A write of data in two entries, across the disk's first half.
    struct iovec two[2] = {
        {data.data(), 3 * DISKLIB_SECTOR_SIZE},
        {data.data() + 3 * DISKLIB_SECTOR_SIZE, (n / 2 - 3) * DISKLIB_SECTOR_SIZE}};
    VMIOVec w = {FALSE, 0, n / 2, n / 2 * DISKLIB_SECTOR_SIZE, 2, two, NULL};
    Request(&t[next++], "write of data", &w);
    // Zeros written over what holds data and over what holds nothing.
    VMIOVec z;
    struct iovec ze;
    IOV_MakeSingleIOV(&z, &ze, n / 2 - 32, 64, DISKLIB_SECTOR_SIZE, zeros.data(), FALSE);
    Request(&t[next++], "write of zeros", &z, disk_.rewritesRefused);
    // A write that ends past the disk is refused whole.
    VMIOVec past;
    struct iovec pe;
    IOV_MakeSingleIOV(&past, &pe, n - 8, 16, DISKLIB_SECTOR_SIZE, zeros.data(), FALSE);
    Tracked *refused = &t[next++];
    Request(refused, "write past the end", &past, TRUE);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(refused->outcome.err), DISKLIBERR_OUTOFRANGE);
  } else {
    VMIOVec w;
    struct iovec we;
    IOV_MakeSingleIOV(&w, &we, 0, 8, DISKLIB_SECTOR_SIZE, data.data(), FALSE);
    Tracked *refused = &t[next++];
    Request(refused, "write of a read-only disk", &w, TRUE);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(refused->outcome.err), DISKLIBERR_RDONLY);
  }

  // A read of the whole disk, and a clone of it, which walks it with
  // zero-data markers under its token.
  VMIOVec r;
  struct iovec re;
  IOV_MakeSingleIOV(&r, &re, 0, n, DISKLIB_SECTOR_SIZE, data.data(), TRUE);
  Request(&t[next++], "read of the disk", &r);
  Tracked *clone = &t[next++];
  clone->Start("clone", 0);
  DiskLibError cloned = DISKLIB_SLOT(ChainInterface, Chain(), Clone)(Chain(), dest_->hdr, NULL,
                                                                     NULL, Record, &clone->outcome);
  if (DISKLIB_ERROR_TYPE(cloned) != DISKLIBERR_ASYNC) {
    Record(&clone->outcome, cloned);
  }
  // The source's reads complete first; the writes they start, in the
  // destination.
  Wait();
  DISKLIB_SLOT(ChainInterface, dest_->hdr, Wait)(dest_->hdr);
  Finish(clone);

  // Each extent's own transfer, and its maintenance slots that count the
  // extent's length off a record.
  for (DiskLibObject *extent : Extents()) {
    const auto *table = static_cast<const ExtentInterface *>(extent->iface);
    uint64 length = LinkExtentOf(extent)->length;
    std::string name = table->name;
    VMIOVec d;
    struct iovec de;
    IOV_MakeSingleIOV(&d, &de, 0, std::min<uint64>(length, 64), DISKLIB_SECTOR_SIZE, data.data(),
                      TRUE);
    Tracked *own = &t[next++];
    own->Start(name + " DoRWv read", d.numBytes);
    own->Answered(table->DoRWv(extent, Chain(), &d, &own->cr));
    Finish(own);
    if (!disk_.writable) {
      continue;
    }
    ExtentInfo *info = NULL;
    ASSERT_EQ(table->GetInfo(extent, &info), 0u);
    free(info->fileName);
    free(info->scsiDiskId);
    free(info->hbaMapping);
    free(info);
    ProgressRecord *progress = DiskLibProgressRecordCreate(length, NULL, NULL);
    Tracked *defrag = &t[next++];
    defrag->Start(name + " Defragment", length * DISKLIB_SECTOR_SIZE);
    defrag->Answered(table->Defragment(extent, &defrag->cr, progress));
    Finish(defrag, TRUE);
    Tracked *shrink = &t[next++];
    shrink->Start(name + " Shrink", length * DISKLIB_SECTOR_SIZE);
    shrink->Answered(table->Shrink(extent, &shrink->cr, progress, FALSE, SHRINK_IN_PLACE));
    Finish(shrink, TRUE);
    free(progress);
  }
  ASSERT_LE(next, t.size());

  // Nothing completes a second time later, nor at the close.
  Wait();
  DiskLibError closed = DiskLib_Close(handle_);
  handle_ = NULL;
  if (fakeAIOMgrControl.numFaults == 0) {
    EXPECT_EQ(closed, 0u);
  }
  for (const Tracked *d : done_) {
    EXPECT_EQ(d->outcome.calls, 1) << d->what;
  }
  if (Mode().n != 0) {
    EXPECT_GT(fakeAIOMgrControl.numFaults, 0u) << "the requests met no fault";
  }
}

class ZeroExtentMaintenanceTest : public DiskLibFileTest {};

// A zero extent has nothing to defragment or shrink, but its share of the
// link's record must still be counted off, or the operation never ends.
TEST_F(ZeroExtentMaintenanceTest, ShrinkOfADiskWithAZeroExtentCompletes) {
  std::ofstream(Path("z-flat.vd"), std::ios::binary)
      << std::string(256 * DISKLIB_SECTOR_SIZE, '\0');
  std::ofstream(Path("z.vd")) << "# Disk DescriptorFile\nversion=1\nCID=fffffffe\n"
                                 "parentCID=ffffffff\ncreateType=\"custom\"\n"
                                 "RW 256 FLAT \"z-flat.vd\" 0\n"
                                 "RW 256 ZERO\n";
  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(Path("z.vd").c_str(), 0, NULL, &h), 0u);
  for (ShrinkMode mode : {SHRINK_IN_PLACE, SHRINK_COPY}) {
    Outcome shrunk;
    DiskLibError err = DiskLib_Shrink(h, NULL, NULL, Record, &shrunk, mode);
    if (DISKLIB_ERROR_TYPE(err) != DISKLIBERR_ASYNC) {
      Record(&shrunk, err);
    }
    EXPECT_EQ(DiskLib_Wait(h), 0u);
    EXPECT_EQ(shrunk.calls, 1) << mode;
    EXPECT_EQ(shrunk.err, 0u) << mode;
  }
  EXPECT_EQ(DiskLib_Close(h), 0u);
}

std::string ParamName(const ::testing::TestParamInfo<std::tuple<size_t, size_t>> &info) {
  return std::string(kCreated[std::get<0>(info.param)].name) + kModes[std::get<1>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ExtentTablesTest,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kCreated)),
                                            ::testing::Range<size_t>(0, std::size(kModes))),
                         ParamName);

}  // namespace
