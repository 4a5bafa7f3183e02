// Combine and clone through chains of in-memory links.

#include <algorithm>
#include <random>

#include "chainTestFixture.h"
#include "logCapture.h"

namespace {

class CombineTest : public ChainFixture {
 protected:
  static constexpr uint64 kSectors = 3000;

  // Three writable links joined by attaching, with random data; the base
  // opened with `baseFlags`.
  DiskHandle OpenThreeWritable(uint32 baseFlags = 0) {
    MakeThreeWithData();
    DiskHandle base = Open("/d/base", baseFlags);
    DiskHandle mid = Open("/d/mid", 0);
    DiskHandle top = Open("/d/top", 0);
    EXPECT_EQ(Kind(DiskLib_Attach(base, mid)), DISKLIBERR_SUCCESS);
    EXPECT_EQ(Kind(DiskLib_Attach(mid, top)), DISKLIBERR_SUCCESS);
    return top;
  }

  // base <- mid <- top with random data.
  void MakeThreeWithData() {
    MakeThree(kSectors);
    std::mt19937 rng(11);
    const char *names[] = {"/d/base", "/d/mid", "/d/top"};
    for (int l = 0; l < 3; l++) {
      for (int i = 0; i < 300; i++) {
        uint64 s = rng() % kSectors;
        if (l > 0 && rng() % 5 == 0) {
          memStore.Extent(names[l]).zeros.insert(s);
          memStore.Extent(names[l]).sectors.erase(s);
        } else {
          memStore.Extent(names[l]).Fill(s, static_cast<uint8>(1 + rng() % 250));
        }
      }
    }
    memStore.disks["/d/mid"].ddb = {{"adapterType", "lsilogic"}};
    memStore.disks["/d/base"].ddb = {{"adapterType", "ide"}, {"geometry.heads", "16"}};
  }

  std::vector<uint8> ReadAll(DiskHandle h) {
    std::vector<uint8> buf;
    EXPECT_EQ(Kind(Read(h, 0, kSectors, &buf)), DISKLIBERR_SUCCESS);
    return buf;
  }

  // Combines the three links of `h` (into the read cache with
  // `readCache`): the combine is taken and, after a wait, completes once
  // with success.
  void CombineAll(DiskHandle h, Bool readCache) {
    Outcome done;
    ASSERT_EQ(
        Kind(DISKLIB_SLOT(ChainInterface, h->hdr, Combine)(
            h->hdr, 0, 3, 36, NULL, NULL, Record, &done, NULL, NULL, FALSE, readCache, FALSE)),
        DISKLIBERR_SUCCESS);
    DISKLIB_SLOT(ChainInterface, h->hdr, Wait)(h->hdr);
    ASSERT_EQ(done.calls, 1);
    EXPECT_EQ(Kind(done.err), DISKLIBERR_SUCCESS);
  }

  // Opens the combined base alone (under the content id its link had) and
  // checks that it reads as the chain did (`before`). The caller closes it.
  DiskHandle OpenCombinedBase(const std::vector<uint8> &before) {
    memStore.disks["/d/base"].CID = 0x100;
    DiskHandle alone = Open("/d/base", 0);
    EXPECT_TRUE(ReadAll(alone) == before);
    return alone;
  }
};

TEST_F(CombineTest, CombinedBaseReadsAsTheChainDid) {
  for (Bool defer : {FALSE, TRUE}) {
    memStore.Reset();
    DiskHandle h = OpenThreeWritable();
    std::vector<uint8> before = ReadAll(h);
    memStore.deferCompletions = defer;
    CombineAll(h, FALSE);
    EXPECT_EQ(memStore.disks["/d/base"].CID, 0x300u);
    EXPECT_EQ(memStore.disks["/d/mid"].parentCID, 0x300u);
    // The upper links' database values win.
    EXPECT_EQ(memStore.disks["/d/base"].ddb.size(), 2u);
    ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
    memStore.deferCompletions = FALSE;
    DiskHandle alone = OpenCombinedBase(before);
    char *value = NULL;
    ASSERT_EQ(Kind(DiskLib_DBGet(alone, "adapterType", &value)), DISKLIBERR_SUCCESS);
    EXPECT_STREQ(value, "lsilogic");
    free(value);
    ASSERT_EQ(Kind(DiskLib_Close(alone)), DISKLIBERR_SUCCESS);
  }
}

// The base is the chain's read cache: each chunk is written into it through
// the read-cache token as well as directly, and the combine completes once.
TEST_F(CombineTest, CombineIntoTheReadCacheCompletesOnce) {
  for (Bool defer : {FALSE, TRUE}) {
    memStore.Reset();
    DiskHandle h = OpenThreeWritable(DISKLIB_OPEN_READ_CACHE);
    std::vector<uint8> before = ReadAll(h);
    int writesBefore = memStore.Extent("/d/base").doRWvCalls;
    memStore.deferCompletions = defer;
    CombineAll(h, TRUE);
    int writes = memStore.Extent("/d/base").doRWvCalls - writesBefore;
    EXPECT_GT(writes, 0);
    ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
    memStore.deferCompletions = FALSE;
    ASSERT_EQ(Kind(DiskLib_Close(OpenCombinedBase(before))), DISKLIBERR_SUCCESS);
  }
}

// Data of an encrypted link merged into a plain one would be kept in the
// clear: such a combine is refused before anything is written, whether the
// plain link is the destination or, with combineRC, the read cache. Plain
// data merged into an encrypted link, and encrypted into encrypted, go
// ahead.
TEST_F(CombineTest, EncryptedDataIsNotMergedIntoAPlainLink) {
  const struct {
    const char *what;
    bool base, mid, top;  // encrypted
    uint32 offset, count;
    Bool combineRC;  // the base is the read cache
    DiskLibErrorType kind;
  } kCases[] = {
      {"encrypted middle into a plain base", false, true, false, 0, 3, FALSE,
       DISKLIBERR_NOTENCRYPTED},
      {"encrypted top into a plain base", false, false, true, 0, 3, FALSE, DISKLIBERR_NOTENCRYPTED},
      {"encrypted top into a plain middle", false, false, true, 0, 2, FALSE,
       DISKLIBERR_NOTENCRYPTED},
      {"encrypted links into an encrypted middle, plain read cache", false, true, true, 0, 2, TRUE,
       DISKLIBERR_NOTENCRYPTED},
      {"encrypted links into an encrypted middle", false, true, true, 0, 2, FALSE,
       DISKLIBERR_SUCCESS},
      {"encrypted into encrypted", true, true, true, 0, 3, FALSE, DISKLIBERR_SUCCESS},
      {"plain into encrypted", true, false, false, 0, 3, FALSE, DISKLIBERR_SUCCESS},
      {"plain top into an encrypted middle", false, true, false, 0, 2, FALSE, DISKLIBERR_SUCCESS},
      {"plain into plain", false, false, false, 0, 3, FALSE, DISKLIBERR_SUCCESS},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.what);
    memStore.Reset();
    MakeThreeWithData();
    memStore.disks["/d/base"].encrypted = c.base;
    memStore.disks["/d/mid"].encrypted = c.mid;
    memStore.disks["/d/top"].encrypted = c.top;
    DiskHandle base = Open("/d/base", c.combineRC ? DISKLIB_OPEN_READ_CACHE : 0);
    DiskHandle mid = Open("/d/mid", 0);
    DiskHandle h = Open("/d/top", 0);
    ASSERT_EQ(Kind(DiskLib_Attach(base, mid)), DISKLIBERR_SUCCESS);
    ASSERT_EQ(Kind(DiskLib_Attach(mid, h)), DISKLIBERR_SUCCESS);
    auto baseSectors = memStore.Extent("/d/base").sectors;
    auto midSectors = memStore.Extent("/d/mid").sectors;
    testSupport::LogCapture log;
    Outcome done;
    DiskLibError err = DISKLIB_SLOT(ChainInterface, h->hdr, Combine)(
        h->hdr, c.offset, c.count, 36, NULL, NULL, Record, &done, NULL, NULL, FALSE, c.combineRC,
        FALSE);
    DISKLIB_SLOT(ChainInterface, h->hdr, Wait)(h->hdr);
    if (c.kind == DISKLIBERR_SUCCESS) {
      EXPECT_EQ(Kind(err), DISKLIBERR_SUCCESS);
      EXPECT_EQ(done.calls, 1);
      EXPECT_EQ(Kind(done.err), DISKLIBERR_SUCCESS);
    } else {
      EXPECT_EQ(Kind(err), c.kind);
      EXPECT_EQ(done.calls, 0);
      EXPECT_TRUE(log.Logged("DISKLIB-CHAIN : Combine: the data of ")) << log.logs();
      EXPECT_TRUE(log.Logged(" is not: merged into it, the data would be kept in the clear.\n"))
          << log.logs();
      EXPECT_TRUE(memStore.Extent("/d/base").sectors == baseSectors);
      EXPECT_TRUE(memStore.Extent("/d/mid").sectors == midSectors);
    }
    ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
  }
}

// A progress function that asks to stop on its first report.
Bool StopAtOnce(void *data, SectorType pos, SectorType max) {
  (void)pos, (void)max;
  ++*static_cast<int *>(data);
  return FALSE;
}

// A progress function's refusal ends a combine and a clone with
// DISKLIBERR_CANCELLED, each reported once.
TEST_F(CombineTest, ProgressRefusalCancelsCombineAndClone) {
  for (Bool clone : {FALSE, TRUE}) {
    memStore.Reset();
    DiskHandle h = OpenThreeWritable();
    int reports = 0;
    Outcome done;
    DiskHandle dest = NULL;
    if (clone) {
      memStore.Add("/d/dest", {kSectors}, 0x900);
      dest = Open("/d/dest", 0);
      diskLibMiscOptions.cloneNumSectors = 64;
      (void)DISKLIB_SLOT(ChainInterface, h->hdr, Clone)(h->hdr, dest->hdr, StopAtOnce, &reports,
                                                        Record, &done);
    } else {
      (void)DISKLIB_SLOT(ChainInterface, h->hdr, Combine)(
          h->hdr, 0, 3, 36, StopAtOnce, &reports, Record, &done, NULL, NULL, FALSE, FALSE, FALSE);
    }
    DISKLIB_SLOT(ChainInterface, h->hdr, Wait)(h->hdr);
    EXPECT_EQ(done.calls, 1) << clone;
    EXPECT_EQ(Kind(done.err), DISKLIBERR_CANCELLED) << clone;
    EXPECT_EQ(reports, 1) << clone;
    if (dest != NULL) {
      ASSERT_EQ(Kind(DiskLib_Close(dest)), DISKLIBERR_SUCCESS);
    }
    ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
  }
}

struct PartialState {
  DiskHandle h;
  int partials = 0;
};

void OnPartial(void *data, DiskLibError err) {
  EXPECT_EQ(DISKLIB_ERROR_TYPE(err), DISKLIBERR_SUCCESS);
  static_cast<PartialState *>(data)->partials++;
}

TEST_F(CombineTest, PartialCombineGoesChunkByChunk) {
  DiskHandle h = OpenThreeWritable();
  std::vector<uint8> before = ReadAll(h);
  diskLibMiscOptions.combineSize = 256;
  Outcome done;
  PartialState ps{h};
  ASSERT_EQ(Kind(DISKLIB_SLOT(ChainInterface, h->hdr, Combine)(
                h->hdr, 0, 3, 36, NULL, NULL, Record, &done, OnPartial, &ps, TRUE, FALSE, FALSE)),
            DISKLIBERR_SUCCESS);
  int guard = 0;
  while (done.calls == 0 && guard++ < 100) {
    (void)DISKLIB_SLOT(ChainInterface, h->hdr, CombineNextChunk)(h->hdr);
  }
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(Kind(done.err), DISKLIBERR_SUCCESS);
  EXPECT_GT(ps.partials, 1);
  EXPECT_EQ(Kind(DISKLIB_SLOT(ChainInterface, h->hdr, CombineNextChunk)(h->hdr)), DISKLIBERR_INVAL);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
  ASSERT_EQ(Kind(DiskLib_Close(OpenCombinedBase(before))), DISKLIBERR_SUCCESS);
}

TEST_F(CombineTest, CancelAndCloseWaitForChunksInFlight) {
  for (Bool viaClose : {FALSE, TRUE}) {
    memStore.Reset();
    DiskHandle h = OpenThreeWritable();
    memStore.deferCompletions = TRUE;
    Outcome done;
    ASSERT_EQ(Kind(DISKLIB_SLOT(ChainInterface, h->hdr, Combine)(
                  h->hdr, 0, 3, 36, NULL, NULL, Record, &done, NULL, NULL, FALSE, FALSE, FALSE)),
              DISKLIBERR_SUCCESS);
    ASSERT_FALSE(memStore.pending.empty());
    EXPECT_EQ(Kind(DISKLIB_SLOT(ChainInterface, h->hdr, Combine)(
                  h->hdr, 0, 3, 36, NULL, NULL, Record, &done, NULL, NULL, FALSE, FALSE, FALSE)),
              DISKLIBERR_INVAL);
    if (viaClose) {
      ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
    } else {
      ASSERT_EQ(Kind(DISKLIB_SLOT(ChainInterface, h->hdr, CombineCancel)(h->hdr)),
                DISKLIBERR_SUCCESS);
      EXPECT_EQ(Kind(DISKLIB_SLOT(ChainInterface, h->hdr, CombineCancel)(h->hdr)),
                DISKLIBERR_INVAL);
      ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
    }
    EXPECT_TRUE(memStore.pending.empty());
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(Kind(done.err), DISKLIBERR_CANCELLED);
  }
}

Bool CloseOnFirstReport(void *data, SectorType pos, SectorType max) {
  (void)pos, (void)max;
  auto *c = static_cast<CloseWhenDone *>(data);
  if (c->closed == 1) {
    c->closed = DiskLib_Close(c->handle);
  }
  return TRUE;
}

// A disk closed from inside a combine's chunk (its progress function) or
// from the combine's end (called from the chunk's completion), outside any
// synchronous operation: the chain goes once its own code has returned, and
// the combine ends once (the sanitizer finds a chain used after it went).
TEST_F(CombineTest, CloseFromInsideTheCombinesChunkIsCarriedOutWhenItReturns) {
  for (Bool fromEnd : {FALSE, TRUE}) {
    for (Bool defer : {FALSE, TRUE}) {
      memStore.Reset();
      DiskHandle h = OpenThreeWritable();
      memStore.deferCompletions = defer;
      CloseWhenDone c;
      c.handle = h;
      ASSERT_EQ(Kind(DISKLIB_SLOT(ChainInterface, h->hdr, Combine)(
                    h->hdr, 0, 3, 36, fromEnd ? NULL : CloseOnFirstReport, &c,
                    fromEnd ? RecordAndClose : Record, fromEnd ? (void *)&c : (void *)&c.done, NULL,
                    NULL, FALSE, FALSE, FALSE)),
                DISKLIBERR_SUCCESS);
      if (defer && DiskLibHandleIsValid(h)) {
        EXPECT_EQ(Kind(DiskLib_Wait(h)), DISKLIBERR_SUCCESS);
      }
      EXPECT_EQ(Kind(c.closed), DISKLIBERR_SUCCESS) << fromEnd << defer;
      EXPECT_FALSE(DiskLibHandleIsValid(h));
      EXPECT_TRUE(memStore.pending.empty());
      EXPECT_EQ(c.done.calls, 1);
      EXPECT_EQ(Kind(c.done.err), fromEnd ? DISKLIBERR_SUCCESS : DISKLIBERR_CANCELLED);
    }
  }
}

TEST_F(CombineTest, BadRangesAreRefused) {
  DiskHandle h = OpenThreeWritable();
  Outcome done;
  for (uint32 off : {4u, 2u}) {
    EXPECT_EQ(Kind(DISKLIB_SLOT(ChainInterface, h->hdr, Combine)(
                  h->hdr, off, 2, 36, NULL, NULL, Record, &done, NULL, NULL, FALSE, FALSE, FALSE)),
              DISKLIBERR_INVAL);
  }
  EXPECT_EQ(done.calls, 0);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
}

// A combine into the base killed between the two content id writes that
// end it: the base already holds the top's id, the mid still names the
// base's old one. Returns what the chain read before.
class InterruptedCombineTest : public CombineTest {
 protected:
  std::vector<uint8> MakeInterrupted() {
    MakeThreeWithData();
    DiskHandle h = Open("/d/top", DISKLIB_OPEN_READ_ONLY | DISKLIB_OPEN_FOLLOW_PARENTS);
    std::vector<uint8> before = ReadAll(h);
    EXPECT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
    memStore.disks["/d/base"].CID = 0x300;
    return before;
  }
};

// The chain opens and reads as before; opened writable, the mid takes the
// base's id in its descriptor, so the chain still opens after the top's
// first write has given it a new id. Opened read only, nothing is written.
TEST_F(InterruptedCombineTest, ChainOpensAndIsMendedWhereWritable) {
  for (Bool writable : {FALSE, TRUE}) {
    memStore.Reset();
    std::vector<uint8> before = MakeInterrupted();
    DiskHandle h =
        Open("/d/top", DISKLIB_OPEN_FOLLOW_PARENTS | (writable ? 0 : DISKLIB_OPEN_READ_ONLY));
    ASSERT_NE(h, nullptr) << writable;
    EXPECT_TRUE(ReadAll(h) == before) << writable;
    EXPECT_EQ(memStore.disks["/d/mid"].parentCID, writable ? 0x300u : 0x100u) << writable;
    if (writable) {
      ASSERT_EQ(Kind(Write(h, 10, Bytes(8, 0x5A))), DISKLIBERR_SUCCESS);
      std::copy_n(Bytes(8, 0x5A).begin(), 8 * 512, before.begin() + 10 * 512);
    }
    ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
    EXPECT_EQ(memStore.disks["/d/top"].CID != 0x300u, writable) << writable;
    h = Open("/d/top", DISKLIB_OPEN_READ_ONLY | DISKLIB_OPEN_FOLLOW_PARENTS);
    ASSERT_NE(h, nullptr) << writable;
    EXPECT_TRUE(ReadAll(h) == before) << writable;
    ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
  }
}

// The combine run again over the links attached from the top down
// completes, the ids matching and the base alone reading as the chain did.
TEST_F(InterruptedCombineTest, CombineRunsAgain) {
  std::vector<uint8> before = MakeInterrupted();
  DiskHandle top = Open("/d/top", 0);
  DiskHandle mid = Open("/d/mid", 0);
  DiskHandle base = Open("/d/base", 0);
  ASSERT_EQ(Kind(DiskLib_Attach(mid, top)), DISKLIBERR_SUCCESS);
  ASSERT_EQ(Kind(DiskLib_Attach(base, top)), DISKLIBERR_SUCCESS);
  EXPECT_EQ(memStore.disks["/d/mid"].parentCID, 0x300u);
  EXPECT_TRUE(ReadAll(top) == before);
  CombineAll(top, FALSE);
  EXPECT_EQ(memStore.disks["/d/base"].CID, memStore.disks["/d/top"].CID);
  EXPECT_EQ(memStore.disks["/d/mid"].parentCID, memStore.disks["/d/base"].CID);
  ASSERT_EQ(Kind(DiskLib_Close(top)), DISKLIBERR_SUCCESS);
  ASSERT_EQ(Kind(DiskLib_Close(OpenCombinedBase(before))), DISKLIBERR_SUCCESS);
}

// Any other parent id is still refused, and nothing is written: a base
// changed since the mid was made, a base holding the id of a link that is
// not above the mid in the chain opened (the mid opened as the top), and a
// base holding the top's id but of another capacity.
TEST_F(InterruptedCombineTest, OtherMismatchesAreStillRefused) {
  struct Case {
    DiskContentID baseCID;
    const char *open;
    uint64 baseSectors;
  } cases[] = {
      {0x999, "/d/top", kSectors}, {0x300, "/d/mid", kSectors}, {0x300, "/d/top", kSectors / 2}};
  for (const Case &c : cases) {
    for (uint32 flags : {0u, (uint32)DISKLIB_OPEN_READ_ONLY}) {
      memStore.Reset();
      MakeThree(kSectors);
      memStore.Add("/d/base", {c.baseSectors}, c.baseCID);
      DiskHandle h = NULL;
      EXPECT_EQ(Kind(DiskLib_Open(c.open, flags | DISKLIB_OPEN_FOLLOW_PARENTS, NULL, &h)),
                DISKLIBERR_CID_MISMATCH)
          << c.open << " " << c.baseCID;
      EXPECT_EQ(memStore.disks["/d/mid"].parentCID, 0x100u);
      DiskHandle base = Open("/d/base", 0);
      DiskHandle mid = Open("/d/mid", 0);
      EXPECT_EQ(Kind(DiskLib_Attach(base, mid)), DISKLIBERR_CID_MISMATCH);
      ASSERT_EQ(Kind(DiskLib_Close(base)), DISKLIBERR_SUCCESS);
      ASSERT_EQ(Kind(DiskLib_Close(mid)), DISKLIBERR_SUCCESS);
      EXPECT_EQ(memStore.disks["/d/mid"].parentCID, 0x100u);
    }
  }
}

using CloneTest = CombineTest;

TEST_F(CloneTest, CloneReadsTheSame) {
  for (Bool defer : {FALSE, TRUE}) {
    memStore.Reset();
    DiskHandle src = OpenThreeWritable();
    memStore.Add("/d/dest", {kSectors}, 0x900);
    // Data the source does not have must be overwritten by zeros.
    memStore.Extent("/d/dest").Fill(kSectors - 1, 0xEE);
    memStore.Extent("/d/dest").Fill(5, 0xEE);
    memStore.Extent("/d/base").sectors.erase(5);
    memStore.Extent("/d/mid").sectors.erase(5);
    memStore.Extent("/d/top").sectors.erase(5);
    memStore.Extent("/d/base").sectors.erase(kSectors - 1);
    memStore.Extent("/d/mid").sectors.erase(kSectors - 1);
    memStore.Extent("/d/top").sectors.erase(kSectors - 1);
    DiskHandle dest = Open("/d/dest", 0);
    std::vector<uint8> before = ReadAll(src);
    diskLibMiscOptions.cloneNumSectors = 7;
    memStore.deferCompletions = defer;
    Outcome done;
    (void)DISKLIB_SLOT(ChainInterface, src->hdr, Clone)(src->hdr, dest->hdr, NULL, NULL, Record,
                                                        &done);
    DISKLIB_SLOT(ChainInterface, src->hdr, Wait)(src->hdr);
    DISKLIB_SLOT(ChainInterface, dest->hdr, Wait)(dest->hdr);
    ASSERT_EQ(done.calls, 1);
    EXPECT_EQ(Kind(done.err), DISKLIBERR_SUCCESS);
    EXPECT_TRUE(ReadAll(dest) == before);
    ASSERT_EQ(Kind(DiskLib_Close(dest)), DISKLIBERR_SUCCESS);
    ASSERT_EQ(Kind(DiskLib_Close(src)), DISKLIBERR_SUCCESS);
  }
}

TEST_F(CloneTest, FailingPieceStillCompletesTheCloneOnce) {
  DiskHandle src = OpenThreeWritable();
  for (uint64 s = 0; s < 64; s++) {
    memStore.Extent("/d/top").Fill(s, 3);
  }
  memStore.Extent("/d/top").refuseDoRWvAfter = 3;
  memStore.Add("/d/dest", {kSectors}, 0x900);
  DiskHandle dest = Open("/d/dest", 0);
  diskLibMiscOptions.cloneNumSectors = 8;
  memStore.deferCompletions = TRUE;
  Outcome done;
  (void)DISKLIB_SLOT(ChainInterface, src->hdr, Clone)(src->hdr, dest->hdr, NULL, NULL, Record,
                                                      &done);
  DISKLIB_SLOT(ChainInterface, src->hdr, Wait)(src->hdr);
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(Kind(done.err), DISKLIBERR_SYSTEM);
  ASSERT_EQ(Kind(DiskLib_Close(dest)), DISKLIBERR_SUCCESS);
  ASSERT_EQ(Kind(DiskLib_Close(src)), DISKLIBERR_SUCCESS);
}

}  // namespace
