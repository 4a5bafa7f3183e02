// The request path through a chain of in-memory links.

#include <algorithm>
#include <cstring>
#include <random>

#include "chainTestFixture.h"

namespace {

// A request straight to one link, driven to its end.
Outcome LinkRequest(DiskHandle h, ChainLink *node, Bool read, uint64 start, uint64 n, uint8 *buf,
                    Bool newCID = TRUE) {
  // The record points at this local, and the request at the local entry, so nothing may still be
  // running when the function returns.
  Outcome out;
  VMIOVec iov;
  struct iovec entry;
  IOV_MakeSingleIOV(&iov, &entry, start, n, 512, buf, read);
  CompletionRecord cr = {};
  cr.numBytes = iov.numBytes;
  cr.cb = Record;
  cr.cbData = &out;
  // Refused and accepted requests alike must return the async code; the real result is what Record
  // stores in out.
  EXPECT_EQ(Kind(DiskLinkRWv(node->hdr, h->hdr, &iov, &cr, NULL, newCID, FALSE)), DISKLIBERR_ASYNC);
  // With deferred completions the callback has not run yet at this point. Waiting on the chain
  // makes out final before it is returned.
  DISKLIB_SLOT(ChainInterface, h->hdr, Wait)(h->hdr);
  return out;
}

using LinkRWvTest = ChainFixture;

TEST_F(LinkRWvTest, RefusalsComeInOrderThroughTheRecord) {
  memStore.Add("/d/base", {100}, 0x100);
  // The write below breaks three rules at once: the handle allows no I/O, it is read-only, and
  // sector 100 lies past the last one, 99. The error that comes back shows which check runs first.
  DiskHandle noIO = Open("/d/base", DISKLIB_OPEN_NO_IO | DISKLIB_OPEN_READ_ONLY);
  std::vector<uint8> buf(512 * 101);
  // No I/O comes before read-only and range.
  Outcome o = LinkRequest(noIO, Node(noIO, 0), FALSE, 100, 1, buf.data());
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(Kind(o.err), DISKLIBERR_NOIO);
  ASSERT_EQ(Kind(DiskLib_Close(noIO)), DISKLIBERR_SUCCESS);

  DiskHandle ro = Open("/d/base", DISKLIB_OPEN_READ_ONLY);
  // The same out-of-range write, now without the no-I/O flag, shows that read-only is tested
  // before the range.
  o = LinkRequest(ro, Node(ro, 0), FALSE, 100, 1, buf.data());
  EXPECT_EQ(Kind(o.err), DISKLIBERR_RDONLY);
  // Edges of a 100-sector disk. The last sector alone and the whole disk pass; an empty read at
  // the end, a read crossing the end and one a sector too long do not.
  struct Range {
    uint64 start, n;
    DiskLibErrorType expected;
  } ranges[] = {{99, 1, DISKLIBERR_SUCCESS},
                {100, 0, DISKLIBERR_OUTOFRANGE},
                {99, 2, DISKLIBERR_OUTOFRANGE},
                {0, 101, DISKLIBERR_OUTOFRANGE},
                {0, 100, DISKLIBERR_SUCCESS}};
  for (const Range &r : ranges) {
    o = LinkRequest(ro, Node(ro, 0), TRUE, r.start, r.n, buf.data());
    // A refusal has to call back exactly once, just as a completed read does.
    EXPECT_EQ(o.calls, 1) << r.start << "+" << r.n;
    EXPECT_EQ(Kind(o.err), r.expected) << r.start << "+" << r.n;
  }
  ASSERT_EQ(Kind(DiskLib_Close(ro)), DISKLIBERR_SUCCESS);
}

TEST_F(LinkRWvTest, PermissionRefusalCountsOnlyTheRefusedPiece) {
  // The write of sectors 32 to 95 is cut at 64: 32 sectors go to the writable first extent and 32
  // to the read-only second one.
  MemDisk &d = memStore.Add("/d/base", {64, 64}, 0x100);
  d.extents[1]->perm = PERM_RDONLY;
  d.extents[0]->perm = PERM_RW;
  for (Bool ignore : {FALSE, TRUE}) {
    // Emptied for each round, so the sector counts below belong to this round's write alone.
    memStore.Extent("/d/base", 0).sectors.clear();
    memStore.Extent("/d/base", 1).sectors.clear();
    diskLibMiscOptions.ignorePermissions = ignore;
    memStore.deferCompletions = TRUE;  // the first piece finishes after the call
    DiskHandle h = Open("/d/base");
    std::vector<uint8> data(64 * 512, 0x5A);
    Outcome o = LinkRequest(h, Node(h, 0), FALSE, 32, 64, data.data());
    // One callback for the whole request, although one half may be refused while the other is
    // still pending. This holds only if the refusal counts just its own 32 sectors: charging all
    // 64 would make the byte count come out wrong once the first half finishes.
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(Kind(o.err), ignore ? DISKLIBERR_SUCCESS : DISKLIBERR_PERMISSIONS);
    // The first half stays on the disk even when the second is refused; a request is not undone as
    // a whole.
    EXPECT_EQ(memStore.Extent("/d/base", 0).sectors.size(), 32u);
    EXPECT_EQ(memStore.Extent("/d/base", 1).sectors.size(), ignore ? 32u : 0u);
    ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
  }
  // The option is global and would otherwise leak into the tests that follow.
  diskLibMiscOptions.ignorePermissions = FALSE;
}

TEST_F(LinkRWvTest, FirstWriteTakesANewContentIdOncePerOpen) {
  memStore.Add("/d/base", {64}, 0x100);
  MemDisk &disk = memStore.disks["/d/base"];
  DiskHandle h = Open("/d/base");
  std::vector<uint8> buf;
  ASSERT_EQ(Kind(Read(h, 0, 4, &buf)), DISKLIBERR_SUCCESS);
  EXPECT_EQ(disk.writes, 0);
  // A write that does not change the content id (combine, read cache).
  std::vector<uint8> data(512, 1);
  // Goes straight to the link with newCID FALSE, which leaves the descriptor alone and does not
  // use up the first-write step.
  ASSERT_EQ(LinkRequest(h, Node(h, 0), FALSE, 0, 1, data.data(), FALSE).err, 0u);
  EXPECT_EQ(disk.writes, 0);
  ASSERT_EQ(Kind(Write(h, 0, Bytes(2, 7))), DISKLIBERR_SUCCESS);
  ASSERT_EQ(Kind(Write(h, 4, Bytes(2, 7))), DISKLIBERR_SUCCESS);
  // Two writes, one descriptor write: the link remembers that its content id has changed.
  EXPECT_EQ(disk.writes, 1);
  DiskContentID first = disk.CID;
  EXPECT_NE(first, 0x100u);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
  // A new open starts with that memory cleared, so its first write draws another id and raises the
  // count to 2.
  h = Open("/d/base");
  ASSERT_EQ(Kind(Write(h, 0, Bytes(1, 8))), DISKLIBERR_SUCCESS);
  EXPECT_EQ(disk.writes, 2);
  EXPECT_NE(disk.CID, first);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
}

TEST_F(LinkRWvTest, FailedContentIdWriteFailsTheWriteAndIsRetried) {
  memStore.Add("/d/base", {64}, 0x100);
  MemDisk &disk = memStore.disks["/d/base"];
  // Makes the next descriptor write fail, and only that one.
  disk.failWrites = 1;
  DiskHandle h = Open("/d/base");
  EXPECT_EQ(Kind(Write(h, 0, Bytes(1, 9))), DISKLIBERR_SYSTEM);
  // The id is written ahead of the data, so its failure must leave the extent empty and the stored
  // id as it was.
  EXPECT_TRUE(memStore.Extent("/d/base").sectors.empty());
  EXPECT_EQ(disk.CID, 0x100u);
  // The failed attempt did not mark the id as changed, so the same write tries the descriptor
  // again and then stores its data.
  ASSERT_EQ(Kind(Write(h, 0, Bytes(1, 9))), DISKLIBERR_SUCCESS);
  EXPECT_EQ(disk.writes, 1);
  EXPECT_NE(disk.CID, 0x100u);
  ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
}

// A child disk over a full parent, opened once for each test. In the child, sector 0 holds data,
// sector 1 is marked as zeros and the rest is not held, so those reads fall through to the
// parent's 0xB0.
class ProcessTableTest : public ChainFixture {
 protected:
  void SetUp() override {
    ChainFixture::SetUp();
    memStore.Add("/d/base", {8192}, 0x100);
    memStore.Add("/d/top", {8192}, 0x300, 0x100, "base");
    for (uint64 s = 0; s < 8192; s++) {
      memStore.Extent("/d/base").Fill(s, 0xB0);
    }
    memStore.Extent("/d/top").Fill(0, 0x70);    // HERE
    memStore.Extent("/d/top").zeros.insert(1);  // ZEROS hides the parent
    h_ = Open("/d/top");
  }
  void TearDown() override {
    // The handle has to be closed before the base fixture takes down the store beneath it.
    EXPECT_EQ(Kind(DiskLib_Close(h_)), DISKLIBERR_SUCCESS);
    ChainFixture::TearDown();
  }
  uint8 ReadByte(uint64 sector) {
    std::vector<uint8> buf;
    EXPECT_EQ(Kind(Read(h_, sector, 1, &buf)), DISKLIBERR_SUCCESS);
    return buf[0];
  }
  DiskHandle h_ = NULL;
};

TEST_F(ProcessTableTest, ReadsTakeHereParentOrZeros) {
  // Changed before anything is read: the handle's data cache would keep
  // what it read of the page.
  memStore.Extent("/d/base").sectors.erase(3);
  EXPECT_EQ(ReadByte(0), 0x70);  // HERE
  EXPECT_EQ(ReadByte(1), 0x00);  // ZEROS
  EXPECT_EQ(ReadByte(2), 0xB0);  // NOT_HERE with a parent
  EXPECT_EQ(ReadByte(3), 0x00);  // nobody holds it
}

TEST_F(ProcessTableTest, WritesStoreDataAndZerosOnlyWhereTheyShow) {
  MemExtentData &top = memStore.Extent("/d/top");
  ASSERT_EQ(Kind(Write(h_, 2, Bytes(1, 0x11))), DISKLIBERR_SUCCESS);  // data over NOT_HERE
  EXPECT_EQ(top.sectors.count(2), 1u);
  // The sector already reads as zeros, so storing them would take space and change nothing.
  ASSERT_EQ(Kind(Write(h_, 1, Bytes(1, 0))), DISKLIBERR_SUCCESS);  // zeros over ZEROS: dropped
  EXPECT_EQ(top.sectors.count(1), 0u);
  // Here the zeros must be stored, or the old 0x70 would go on showing.
  ASSERT_EQ(Kind(Write(h_, 0, Bytes(1, 0))), DISKLIBERR_SUCCESS);  // zeros over HERE
  EXPECT_EQ(top.sectors.at(0)[0], 0u);
  // Zeros over NOT_HERE with a parent are written, from the shared buffer in
  // 655,360-byte pieces, the first carrying the remainder.
  ASSERT_EQ(Kind(Write(h_, 4096, Bytes(3000, 0))), DISKLIBERR_SUCCESS);
  ASSERT_EQ(top.lastEntryLengths.size(), 3u);
  // 3000 sectors are 1,536,000 bytes: two full pieces make 1,310,720 and the first entry carries
  // the other 225,280.
  EXPECT_EQ(top.lastEntryLengths[0], 3000u * 512 - 2 * 655360);
  EXPECT_EQ(top.lastEntryLengths[1], 655360u);
  EXPECT_EQ(ReadByte(5000), 0x00);
  // Had the zeros been dropped, the parent's 0xB0 would show through at this sector.
  EXPECT_EQ(top.sectors.count(5000), 1u);
}

TEST_F(ProcessTableTest, ZeroWritesWithoutParentAreDropped) {
  memStore.Add("/d/root", {64}, 0x500);
  DiskHandle root = Open("/d/root");
  ASSERT_EQ(Kind(Write(root, 0, Bytes(8, 0))), DISKLIBERR_SUCCESS);
  // With no parent, a sector nobody holds reads as zeros anyway, so the write succeeds and stores
  // nothing.
  EXPECT_TRUE(memStore.Extent("/d/root").sectors.empty());
  ASSERT_EQ(Kind(DiskLib_Close(root)), DISKLIBERR_SUCCESS);
}

// A read of the chain `h` with the read cache asked for, past the handle's
// data cache, driven to its end.
Outcome ChainRead(DiskHandle h, uint64 start, uint64 n, std::vector<uint8> *buf) {
  // Filled with a pattern, so bytes the read fails to deliver do not pass for zeros.
  buf->assign(n * 512, 0xAA);
  VMIOVec iov;
  struct iovec entry;
  IOV_MakeSingleIOV(&iov, &entry, start, n, 512, buf->data(), TRUE);
  Outcome o;
  CompletionRecord cr = {};
  cr.numBytes = iov.numBytes;
  cr.cb = Record;
  cr.cbData = &o;
  // The last argument asks for the read cache; it has an effect on handles opened with
  // DISKLIB_OPEN_READ_CACHE.
  EXPECT_EQ(Kind(DISKLIB_SLOT(ChainInterface, h->hdr, RWv)(h->hdr, &iov, &cr, TRUE)),
            DISKLIBERR_ASYNC);
  DISKLIB_SLOT(ChainInterface, h->hdr, Wait)(h->hdr);
  EXPECT_EQ(o.calls, 1);
  return o;
}

TEST_F(ProcessTableTest, ReadCacheFillCopiesWholeBlocksIntoTheCache) {
  DiskHandle rc = Open("/d/top", DISKLIB_OPEN_FOLLOW_PARENTS | DISKLIB_OPEN_READ_CACHE);
  memStore.deferCompletions = TRUE;
  std::vector<uint8> buf;
  // Sectors 130 to 132 lie in the 128-sector block from 128 to 255, so that whole block is copied
  // and 256 stays out.
  Outcome o = ChainRead(rc, 130, 3, &buf);
  EXPECT_EQ(Kind(o.err), DISKLIBERR_SUCCESS);
  EXPECT_EQ(buf[0], 0xB0);
  EXPECT_EQ(buf[3 * 512 - 1], 0xB0);
  MemExtentData &top = memStore.Extent("/d/top");
  EXPECT_EQ(top.sectors.count(128), 1u);
  EXPECT_EQ(top.sectors.count(255), 1u);
  EXPECT_EQ(top.sectors.count(256), 0u);
  EXPECT_EQ(memStore.disks["/d/top"].CID, 0x300u);  // the fill keeps the content id
  ASSERT_EQ(Kind(DiskLib_Close(rc)), DISKLIBERR_SUCCESS);
}

TEST_F(ProcessTableTest, ReadCacheFillKeepsWhatTheReadCacheHolds) {
  DiskHandle rc = Open("/d/top", DISKLIB_OPEN_FOLLOW_PARENTS | DISKLIB_OPEN_READ_CACHE);
  std::vector<uint8> buf;
  // Sector 2 comes from the parent, and the fill covers sectors 0 to 127. Sectors 0 and 1 are
  // already settled by the top link, and overwriting either with the parent's 0xB0 would change
  // what the disk reads.
  ASSERT_EQ(Kind(ChainRead(rc, 2, 1, &buf).err), DISKLIBERR_SUCCESS);  // fills block 0
  EXPECT_EQ(buf[0], 0xB0);
  MemExtentData &top = memStore.Extent("/d/top");
  EXPECT_EQ(top.sectors.count(2), 1u);
  ASSERT_EQ(top.sectors.count(0), 1u);
  EXPECT_EQ(top.sectors.at(0)[0], 0x70);  // its own data
  EXPECT_EQ(top.sectors.count(1), 0u);    // and its zeros
  EXPECT_EQ(top.zeros.count(1), 1u);
  // One read across all three kinds: the link's own data, its zeros and a sector the fill brought
  // in.
  ASSERT_EQ(Kind(ChainRead(rc, 0, 3, &buf).err), DISKLIBERR_SUCCESS);
  EXPECT_EQ(buf[0], 0x70);
  EXPECT_EQ(buf[512], 0x00);
  EXPECT_EQ(buf[1024], 0xB0);
  ASSERT_EQ(Kind(DiskLib_Close(rc)), DISKLIBERR_SUCCESS);
}

// The link that serves a read may hold only part of the block around it
// (grains smaller than a block); the rest of the block lies in the links
// above or below it.
TEST_F(LinkRWvTest, ReadCacheFillTakesEverySectorFromTheLinkThatHoldsIt) {
  const uint64 kSectors = 512;
  for (Bool defer : {FALSE, TRUE}) {
    // Drops what the previous round cached, so the second round has to fill again.
    memStore.Reset();
    MakeThree(kSectors);
    memStore.Add("/d/rc", {kSectors}, 0x400, 0x300, "/d/top");
    for (uint64 s = 0; s < kSectors; s++) {
      // Values run from 1 to 200 and differ between neighbours, so a sector copied from the wrong
      // place is noticed and none looks like zeros.
      memStore.Extent("/d/base").Fill(s, static_cast<uint8>(1 + s % 200));
    }
    for (uint64 s = 16; s < 32; s++) {  // one 16-sector grain of the mid
      memStore.Extent("/d/mid").Fill(s, 0xD0);
    }
    memStore.Extent("/d/mid").zeros.insert(40);
    memStore.Extent("/d/top").Fill(100, 0xE0);  // above the serving link
    memStore.Extent("/d/rc").Fill(5, 0xF0);     // held by the read cache
    std::vector<uint8> expected;
    // The reference is read without the cache flag and before any fill, so it shows the chain as
    // the links alone define it.
    DiskHandle plain = Open("/d/rc");
    ASSERT_EQ(Kind(ChainRead(plain, 0, kSectors, &expected).err), DISKLIBERR_SUCCESS);
    ASSERT_EQ(Kind(DiskLib_Close(plain)), DISKLIBERR_SUCCESS);

    memStore.deferCompletions = defer;
    DiskHandle rc = Open("/d/rc", DISKLIB_OPEN_FOLLOW_PARENTS | DISKLIB_OPEN_READ_CACHE);
    std::vector<uint8> buf;
    // Sector 20 brings in block 0 to 127, which mixes data from all four links with the zeros at
    // 40. Sector 300 brings in block 256 to 383, which only the base holds.
    for (uint64 s : {20, 300}) {  // served by the mid, then by the base
      ASSERT_EQ(Kind(ChainRead(rc, s, 1, &buf).err), DISKLIBERR_SUCCESS);
      EXPECT_TRUE(std::equal(buf.begin(), buf.end(), expected.begin() + s * 512)) << s;
    }
    EXPECT_EQ(memStore.Extent("/d/rc").sectors.count(127), 1u);
    EXPECT_EQ(memStore.Extent("/d/rc").sectors.count(256), 1u);
    // No read has touched the block from 384 on yet, so it must not be cached.
    EXPECT_EQ(memStore.Extent("/d/rc").sectors.count(384), 0u);
    // Reads cached blocks together with those not yet filled; the seam between them must not show.
    ASSERT_EQ(Kind(ChainRead(rc, 0, kSectors, &buf).err), DISKLIBERR_SUCCESS);
    for (uint64 s = 0; s < kSectors; s++) {
      ASSERT_EQ(buf[s * 512], expected[s * 512]) << "sector " << s << " defer " << defer;
    }
    ASSERT_EQ(Kind(DiskLib_Close(rc)), DISKLIBERR_SUCCESS);
    // What the read cache keeps reads the same without it.
    memStore.deferCompletions = FALSE;
    // Without the cache flag the filled sectors count as plain data of the link, so a wrongly
    // filled one would show here as a changed disk.
    plain = Open("/d/rc");
    ASSERT_EQ(Kind(ChainRead(plain, 0, kSectors, &buf).err), DISKLIBERR_SUCCESS);
    EXPECT_TRUE(buf == expected);
    ASSERT_EQ(Kind(DiskLib_Close(plain)), DISKLIBERR_SUCCESS);
  }
}

// A failure in the block around a read that lies outside the read's own
// sectors fails neither the read nor anything else; the block is not cached.
TEST_F(LinkRWvTest, ReadCacheFillFailingBesideTheReadStillServesTheRead) {
  MakeThree(256);
  for (uint64 s = 0; s < 256; s++) {
    memStore.Extent("/d/base").Fill(s, 0xB0);
  }
  for (uint64 s = 16; s < 32; s++) {
    memStore.Extent("/d/mid").Fill(s, 0xD0);
  }
  // Makes the base refuse transfers from the first one on, while the mid still serves sectors 16
  // to 31.
  memStore.Extent("/d/base").refuseDoRWvAfter = 0;
  DiskHandle rc = Open("/d/top", DISKLIB_OPEN_FOLLOW_PARENTS | DISKLIB_OPEN_READ_CACHE);
  std::vector<uint8> buf;
  // The read needs only the mid, but the block around it needs the base as well.
  ASSERT_EQ(Kind(ChainRead(rc, 20, 2, &buf).err), DISKLIBERR_SUCCESS);
  EXPECT_EQ(buf[0], 0xD0);
  EXPECT_EQ(buf[2 * 512 - 1], 0xD0);
  // Not even the sectors the mid could supply are kept: a block is cached whole or not at all.
  EXPECT_TRUE(memStore.Extent("/d/top").sectors.empty());
  EXPECT_NE(Kind(ChainRead(rc, 40, 1, &buf).err), DISKLIBERR_SUCCESS);  // the base's own
  ASSERT_EQ(Kind(DiskLib_Close(rc)), DISKLIBERR_SUCCESS);
}

TEST_F(LinkRWvTest, ReadCacheFillStopsAtTheEndOfTheDisk) {
  // In each case the block from 128 to 255 runs past the end of the disk. The parents with two
  // extents also place sector 150 in the second one, at its own sector 50.
  struct Case {
    std::vector<uint64> base;  // extents of the parent
    uint64 top;                // capacity of the disk
  } cases[] = {{{200}, 200}, {{100, 100}, 200}, {{100, 150}, 250}};
  for (const Case &c : cases) {
    memStore.Reset();
    memStore.Add("/d/base", c.base, 0x100);
    memStore.Add("/d/top", {c.top}, 0x300, 0x100, "base");
    for (uint64 s = 0; s < c.top; s++) {
      // Turns a sector of the disk into an extent and a sector within it: with a first extent of
      // 100, sector 128 is sector 28 of the second.
      memStore.Extent("/d/base", s < c.base[0] ? 0 : 1)
          .Fill(s < c.base[0] ? s : s - c.base[0], 0xB0);
    }
    DiskHandle rc = Open("/d/top", DISKLIB_OPEN_FOLLOW_PARENTS | DISKLIB_OPEN_READ_CACHE);
    std::vector<uint8> buf;
    ASSERT_EQ(Kind(ChainRead(rc, 150, 2, &buf).err), DISKLIBERR_SUCCESS);
    EXPECT_EQ(buf[0], 0xB0);
    MemExtentData &top = memStore.Extent("/d/top");
    // The fill covers 128 up to the capacity: 72 sectors for a disk of 200 and 122 for one of 250.
    EXPECT_EQ(top.sectors.size(), c.top - 128) << c.base.size() << " " << c.base[0];
    EXPECT_EQ(top.sectors.count(128), 1u);
    EXPECT_EQ(top.sectors.count(c.top - 1), 1u);
    ASSERT_EQ(Kind(DiskLib_Close(rc)), DISKLIBERR_SUCCESS);
  }
}

// Random reads and writes through three links against a flat model.
TEST_F(LinkRWvTest, RandomRequestsMatchAFlatModel) {
  const uint64 kSectors = 2048;
  for (Bool defer : {FALSE, TRUE}) {
    memStore.Reset();
    MakeThree(kSectors);
    // Fixed seeds make a failure repeatable, and each round gets its own sequence.
    std::mt19937 rng(defer ? 7 : 3);
    std::vector<uint8> model(kSectors, 0);  // one byte value per sector
    const char *names[] = {"/d/base", "/d/mid", "/d/top"};
    // Links are filled from the base up, so the last value put in the model for a sector is the
    // one the topmost holder shows.
    for (int l = 0; l < 3; l++) {
      for (int i = 0; i < 200; i++) {
        uint64 s = rng() % kSectors;
        if (rng() % 4 == 0 && l > 0) {
          memStore.Extent(names[l]).zeros.insert(s);
          // A sector is either data or zeros within one link, so setting one form removes the
          // other.
          memStore.Extent(names[l]).sectors.erase(s);
          model[s] = 0;
        } else {
          // From 1 to 250, so data can't be mistaken for a zeroed sector.
          uint8 b = static_cast<uint8>(1 + rng() % 250);
          memStore.Extent(names[l]).Fill(s, b);
          memStore.Extent(names[l]).zeros.erase(s);
          model[s] = b;
        }
      }
    }
    memStore.deferCompletions = defer;
    DiskHandle h = Open("/d/top");
    for (int op = 0; op < 300; op++) {
      uint64 start = rng() % kSectors;
      // Gives 1 to 300 sectors that end within the disk: from start 2047 the minimum is 1, so n is
      // 1.
      uint64 n = 1 + rng() % std::min<uint64>(300, kSectors - start);
      if (rng() % 2 == 0) {
        std::vector<uint8> buf;
        ASSERT_EQ(Kind(Read(h, start, n, &buf)), DISKLIBERR_SUCCESS);
        for (uint64 i = 0; i < n; i++) {
          ASSERT_EQ(buf[i * 512], model[start + i]) << "sector " << start + i << " op " << op;
          // The last byte is checked as well as the first, which catches a sector that was filled
          // only in part.
          ASSERT_EQ(buf[i * 512 + 511], model[start + i]);
        }
      } else {
        // About a third of the writes are zeros, to take the path that drops or stores them
        // depending on what lies below.
        uint8 b = rng() % 3 == 0 ? 0 : static_cast<uint8>(1 + rng() % 250);
        ASSERT_EQ(Kind(Write(h, start, Bytes(n, b))), DISKLIBERR_SUCCESS);
        for (uint64 i = 0; i < n; i++) {
          model[start + i] = b;
        }
      }
    }
    ASSERT_EQ(Kind(DiskLib_Close(h)), DISKLIBERR_SUCCESS);
  }
}

}  // namespace
