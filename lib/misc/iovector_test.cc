/*
 * Exercises the sector vectors with fixed cases for the edges and with random rounds checked
 * against flat byte arrays. Buffers owns the data, MakeVec wraps its entries in a vector, and
 * Gather or Entries turns the result back into bytes or pointers for comparison. A Buffers object
 * has to outlive the vectors made from it, since they just point into it. The fixture sends log
 * output to `capturedLog`, and expected panics run in a child process through EXPECT_PANIC.
 */
#include "iovector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "log.h"
#include "testTools.h"

namespace {

constexpr unsigned kSeed = 20240611;

std::string capturedLog;

// Appends, so several Log calls build up one string. A message beyond 1023 characters is cut.
void CaptureLog(const char *fmt, va_list args) {
  char line[1024];
  vsnprintf(line, sizeof line, fmt, args);
  capturedLog += line;
}

// Panics print on standard output, which death tests do not see.
#define EXPECT_PANIC(statement, pattern) \
  EXPECT_EXIT(                           \
      {                                  \
        dup2(2, 1);                      \
        statement;                       \
      },                                 \
      ::testing::ExitedWithCode(255), pattern)

// Entries over one heap buffer per entry, so the sanitizer sees any access
// outside an entry. Zero-length entries get no buffer (a NULL base).
class Buffers {
 public:
  explicit Buffers(const std::vector<size_t> &lengths, uint8 fill = 0) {
    for (size_t len : lengths) {
      // Each block has exactly the entry's length, so even a one-byte overrun leaves the
      // allocation. The unique_ptr keeps the block in place when the vector of owners grows, which
      // keeps the raw pointers in `entries` valid.
      storage_.emplace_back(len == 0 ? nullptr : new uint8[len]);
      if (len > 0) {
        memset(storage_.back().get(), fill, len);
      }
      entries.push_back({storage_.back().get(), len});
    }
  }

  // Fills every byte with a value drawn from `rng`.
  void Randomize(std::mt19937 *rng) {
    for (const struct iovec &e : entries) {
      for (size_t i = 0; i < e.iov_len; i++) {
        static_cast<uint8 *>(e.iov_base)[i] = (uint8)(*rng)();
      }
    }
  }

  // Returns NULL for a zero-length entry.
  uint8 *Data(size_t i) { return storage_[i].get(); }
  uint32 Count() const { return (uint32)entries.size(); }

  std::vector<struct iovec> entries;

 private:
  std::vector<std::unique_ptr<uint8[]>> storage_;
};

// The bytes that a vector's entries hold, in order.
std::vector<uint8> Gather(const struct iovec *entries, uint32 numEntries) {
  std::vector<uint8> out;
  for (uint32 i = 0; i < numEntries; i++) {
    const uint8 *p = static_cast<const uint8 *>(entries[i].iov_base);
    // An empty entry has a NULL base, and the range from p to p then adds nothing. numBytes plays
    // no part here: the result shows what the entries really hold.
    out.insert(out.end(), p, p + entries[i].iov_len);
  }
  return out;
}

std::vector<uint8> Gather(const VMIOVec *v) {
  return Gather(v->entries, v->numEntries);
}

// Entry lengths adding up to `total`, mostly not multiples of the sector
// size, with zero-length entries here and there and sometimes at the end.
std::vector<size_t> RandomLengths(std::mt19937 *rng, size_t total, size_t maxLen) {
  std::vector<size_t> lengths;
  size_t sum = 0;
  while (sum < total) {
    // About one length in seven is 0; the others lie between 1 and maxLen.
    size_t len = (*rng)() % 7 == 0 ? 0 : 1 + (*rng)() % maxLen;
    // Trims the last piece so that the sum meets `total` exactly. A total of 0 skips the loop and
    // can yield just the empty entries added below.
    len = std::min(len, total - sum);
    lengths.push_back(len);
    sum += len;
  }
  while ((*rng)() % 3 == 0) {
    lengths.push_back(0);
  }
  return lengths;
}

// A vector's entries as (base, length) pairs, for whole-list comparisons.
using EntryList = std::vector<std::pair<const void *, size_t>>;

// Compares addresses, not contents, so a test can tell shared data from a copy with equal bytes.
EntryList Entries(const VMIOVec *v) {
  EntryList out;
  for (uint32 i = 0; i < v->numEntries; i++) {
    out.emplace_back(v->entries[i].iov_base, v->entries[i].iov_len);
  }
  return out;
}

// A vector's (startSector, numSectors, numBytes).
using Span = std::tuple<SectorType, SectorType, uint64>;

Span SpanOf(const VMIOVec *v) {
  return {v->startSector, v->numSectors, v->numBytes};
}

// Lets VecPtr release vectors through IOV_Free, which also frees a separate entry array. It suits
// heap records; vectors on the stack must stay out of it.
struct VecDeleter {
  void operator()(VMIOVec *v) const { IOV_Free(v); }
};
using VecPtr = std::unique_ptr<VMIOVec, VecDeleter>;

// A vector from IOV_Allocate over `buffers`' entries.
VecPtr MakeVec(const Buffers &buffers, SectorType startSector, SectorType numSectors,
               uint32 sectorSize = DISKLIB_SECTOR_SIZE) {
  // numBytes comes from the sector count, not from the buffers' lengths. Tests use this to build
  // vectors that claim more or less than their entries hold.
  VecPtr v(IOV_Allocate(buffers.Count()));
  v->read = TRUE;
  v->startSector = startSector;
  v->numSectors = numSectors;
  v->numBytes = numSectors * sectorSize;
  std::copy(buffers.entries.begin(), buffers.entries.end(), v->entries);
  return v;
}

class IovTest : public ::testing::Test {
 protected:
  // The text is cleared before the capture starts, so a test sees just its own messages. TearDown
  // unregisters the function again.
  void SetUp() override {
    capturedLog.clear();
    Log_RegisterBasicFunctions(CaptureLog, NULL);
  }
  void TearDown() override { Log_RegisterBasicFunctions(NULL, NULL); }
};

// --- Allocation and duplication -------------------------------------------

TEST_F(IovTest, AllocateKeepsEntriesInlineWithTheRecord) {
  VecPtr v(IOV_Allocate(3));
  EXPECT_EQ(v->numEntries, 3u);
  EXPECT_EQ(v->entries, reinterpret_cast<struct iovec *>(v.get() + 1));
  EXPECT_EQ(v->allocEntries, nullptr);
}

// One byte serves as the buffer because the call records its address and length without touching
// the data.
TEST_F(IovTest, MakeSingleIovKeepsFullLengthOfHugeBuffer) {
  VMIOVec v;
  struct iovec entry;
  uint8 byte;
  // 4 GiB and one sector: a 32-bit length would drop all but 512 bytes.
  const SectorType sectors = (SectorType{1} << 23) + 1;
  IOV_MakeSingleIOV(&v, &entry, 77, sectors, DISKLIB_SECTOR_SIZE, &byte, FALSE);
  EXPECT_EQ(v.read, FALSE);
  EXPECT_EQ(SpanOf(&v), Span(77, sectors, sectors * DISKLIB_SECTOR_SIZE));
  EXPECT_EQ(v.numEntries, 1u);
  EXPECT_EQ(v.entries, &entry);
  EXPECT_EQ(v.allocEntries, &entry);
  EXPECT_EQ(entry.iov_base, &byte);
  EXPECT_EQ(entry.iov_len, sectors * DISKLIB_SECTOR_SIZE);
}

TEST_F(IovTest, DuplicateCopiesEntriesButSharesData) {
  Buffers b({100, 0, 412});
  VecPtr orig = MakeVec(b, 5, 1);
  VecPtr dup(IOV_Duplicate(orig.get()));
  EXPECT_EQ(dup->read, orig->read);
  EXPECT_EQ(SpanOf(dup.get()), Span(5, 1, 512));
  EXPECT_EQ(dup->entries, reinterpret_cast<struct iovec *>(dup.get() + 1));
  EXPECT_EQ(dup->allocEntries, nullptr);
  // Equal base pointers show that the data is shared, while the entries check above shows that the
  // array is the duplicate's own.
  EXPECT_EQ(Entries(dup.get()), Entries(orig.get()));
}

TEST_F(IovTest, DuplicateStaticUsesCallerArrayOnlyWhenItFits) {
  Buffers b({512, 512, 512});
  VecPtr orig = MakeVec(b, 9, 3);
  struct iovec statics[3];
  // Runs the same vector with just enough room and with one entry too few, so both sides of the
  // size comparison are covered.
  for (uint32 room : {3u, 2u}) {
    SCOPED_TRACE(room);
    VMIOVec out;
    IOV_DuplicateStatic(orig.get(), room, statics, &out);
    EXPECT_EQ(out.startSector, 9u);
    EXPECT_EQ(out.numBytes, 1536u);
    ASSERT_EQ(out.numEntries, 3u);
    if (room == 3) {
      EXPECT_EQ(out.entries, statics);
      EXPECT_EQ(out.allocEntries, nullptr);
    } else {
      EXPECT_NE(out.entries, statics);
      EXPECT_EQ(out.allocEntries, out.entries);
    }
    EXPECT_EQ(Gather(&out), Gather(orig.get()));
    // `out` lives on the stack, so its array is freed by hand instead of with IOV_Free. With
    // enough room the pointer is NULL and free() does nothing.
    free(out.allocEntries);
  }
}

// The record has no inline entries, so nearly the whole drop in allocated bytes must come from the
// separate array. At 16 bytes per entry, 65536 entries make up 1 MiB, which stands out clearly.
TEST_F(IovTest, FreeReleasesSeparateEntriesAndAcceptsNull) {
  constexpr size_t kEntries = 65536;  // 1 MiB of entries
  VMIOVec *v = IOV_Allocate(0);
  v->allocEntries = static_cast<struct iovec *>(malloc(kEntries * sizeof(struct iovec)));
  ASSERT_NE(v->allocEntries, nullptr);
  // Measured after the array is allocated, so the difference covers what IOV_Free gives back.
  size_t held = testSupport::AllocatedBytes();
  IOV_Free(v);
  EXPECT_GE(held - testSupport::AllocatedBytes(), kEntries * sizeof(struct iovec));
  held = testSupport::AllocatedBytes();
  IOV_Free(NULL);
  EXPECT_EQ(testSupport::AllocatedBytes(), held);
}

// --- Split ----------------------------------------------------------------

TEST_F(IovTest, SplitInsideAnEntrySharesItBetweenBothParts) {
  Buffers b({4096, 4096});
  VecPtr orig = MakeVec(b, 100, 16);
  VecPtr head(IOV_Split(orig.get(), 10, DISKLIB_SECTOR_SIZE));

  EXPECT_EQ(SpanOf(head.get()), Span(100, 10, 5120));
  EXPECT_EQ(head->allocEntries, nullptr);
  EXPECT_EQ(Entries(head.get()), (EntryList{{b.Data(0), 4096}, {b.Data(1), 1024}}));

  EXPECT_EQ(SpanOf(orig.get()), Span(110, 6, 3072));
  EXPECT_EQ(Entries(orig.get()), (EntryList{{b.Data(1) + 1024, 3072}}));
}

// The first entry alone meets the 1024-byte target, so counting stops there and the empty entries
// stay behind. The remainder reuses the original array, moved on by one entry.
TEST_F(IovTest, SplitAtEntryBoundaryLeavesFollowingEmptyEntriesWithRemainder) {
  Buffers b({1024, 0, 0, 1024});
  VecPtr orig = MakeVec(b, 0, 4);
  struct iovec *array = orig->entries;
  VecPtr head(IOV_Split(orig.get(), 2, DISKLIB_SECTOR_SIZE));

  EXPECT_EQ(SpanOf(head.get()), Span(0, 2, 1024));
  EXPECT_EQ(Entries(head.get()), (EntryList{{b.Data(0), 1024}}));
  EXPECT_EQ(SpanOf(orig.get()), Span(2, 2, 1024));
  EXPECT_EQ(orig->entries, array + 1);
  EXPECT_EQ(Entries(orig.get()), (EntryList{{NULL, 0}, {NULL, 0}, {b.Data(3), 1024}}));
}

// The remainder keeps its place on the disk, sector 42, but has no sectors, bytes or entries left.
TEST_F(IovTest, SplitByFullCountEmptiesTheRemainder) {
  Buffers b({700, 324});
  VecPtr orig = MakeVec(b, 40, 2);
  VecPtr head(IOV_Split(orig.get(), 2, DISKLIB_SECTOR_SIZE));
  EXPECT_EQ(SpanOf(head.get()), Span(40, 2, 1024));
  EXPECT_EQ(Entries(head.get()), (EntryList{{b.Data(0), 700}, {b.Data(1), 324}}));
  EXPECT_EQ(SpanOf(orig.get()), Span(42, 0, 0));
  EXPECT_EQ(orig->numEntries, 0u);
}

// The marker's length of 0 says nothing about the size, so the split has to work from the counts:
// 32 sectors at 8 become 12 at 8 and 20 at 20. The marker entry itself must come out unchanged.
TEST_F(IovTest, SplitOfZeroMarkerKeepsTheMarkerInBothParts) {
  VMIOVec orig;
  struct iovec marker = {IOV_ZERO_BASE, 0};
  orig.read = TRUE;
  orig.startSector = 8;
  orig.numSectors = 32;
  orig.numBytes = 32 * DISKLIB_SECTOR_SIZE;
  orig.numEntries = 1;
  orig.entries = &marker;
  orig.allocEntries = NULL;
  // Just the head is owned by a VecPtr; `orig` and its marker are on the stack.
  VecPtr head(IOV_Split(&orig, 12, DISKLIB_SECTOR_SIZE));

  EXPECT_EQ(SpanOf(head.get()), Span(8, 12, 12 * DISKLIB_SECTOR_SIZE));
  EXPECT_EQ(Entries(head.get()), (EntryList{{IOV_ZERO_BASE, 0}}));
  EXPECT_EQ(SpanOf(&orig), Span(20, 20, 20 * DISKLIB_SECTOR_SIZE));
  EXPECT_EQ(orig.entries, &marker);
  EXPECT_EQ(marker.iov_base, IOV_ZERO_BASE);
  EXPECT_EQ(marker.iov_len, 0u);
}

// The vector claims 2048 bytes but holds 1000. The target is 1536, so the entries run out: the
// head reports 1000 bytes for its 3 sectors, and the remainder keeps 2048 - 1000 = 1048 bytes
// without any entry.
TEST_F(IovTest, SplitOfShortEntriesGivesHeadWhatTheyHold) {
  Buffers b({1000});
  VecPtr orig = MakeVec(b, 0, 4);
  VecPtr head(IOV_Split(orig.get(), 3, DISKLIB_SECTOR_SIZE));
  EXPECT_EQ(SpanOf(head.get()), Span(0, 3, 1000));
  EXPECT_EQ(head->numEntries, 1u);
  EXPECT_EQ(SpanOf(orig.get()), Span(3, 1, 1048));
  EXPECT_EQ(orig->numEntries, 0u);
}

// The split asks for 3 of 2 sectors. It runs in the death test's child process, so `orig` stays
// intact here and is freed as usual.
TEST_F(IovTest, SplitBeyondTheRequestPanics) {
  Buffers b({1024});
  VecPtr orig = MakeVec(b, 0, 2);
  EXPECT_PANIC((void)IOV_Split(orig.get(), 3, DISKLIB_SECTOR_SIZE),
               "ASSERT .*iovector\\.cc:[0-9]+ bugNr=");
}

// A fixed seed: a failure reproduces on every run.
TEST_F(IovTest, RandomSplitsReassembleTheOriginalBytes) {
  std::cout << "seed " << kSeed << std::endl;
  std::mt19937 rng(kSeed);
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE(round);
    const SectorType sectors = 1 + rng() % 800;
    const SectorType start = rng() % 100000;
    Buffers b(RandomLengths(&rng, sectors * DISKLIB_SECTOR_SIZE, 1500));
    b.Randomize(&rng);
    const std::vector<uint8> model = Gather(b.entries.data(), b.Count());

    // Half the rounds split a vector whose entries are a separate array.
    VecPtr owner = MakeVec(b, start, sectors);
    VMIOVec separate;
    VMIOVec *orig = owner.get();
    if (round % 2 == 1) {
      // No room for static entries forces a heap array; there is at least one sector, so there is
      // at least one entry to store.
      IOV_DuplicateStatic(owner.get(), 0, NULL, &separate);
      orig = &separate;
    }

    std::vector<uint8> heads;
    while (orig->numSectors > 0) {
      // A quarter of the draws take everything, which covers the full-count path and helps the
      // loop end. The others range from 0 to the whole count, so empty heads occur as well.
      SectorType n = rng() % 4 == 0 ? orig->numSectors : rng() % (orig->numSectors + 1);
      // Bytes gathered before this split; divided by the sector size they give the sector at which
      // the head must start.
      const size_t done = heads.size();
      VecPtr head(IOV_Split(orig, n, DISKLIB_SECTOR_SIZE));
      ASSERT_EQ(head->startSector, start + done / DISKLIB_SECTOR_SIZE);
      ASSERT_EQ(head->numSectors, n);
      ASSERT_EQ(head->numBytes, n * DISKLIB_SECTOR_SIZE);
      ASSERT_EQ(head->allocEntries, nullptr);
      // The head is gathered after the split has already rewritten the shared entry for the
      // remainder, so wrong handling of that entry would show here.
      std::vector<uint8> got = Gather(head.get());
      ASSERT_EQ(got.size(), n * DISKLIB_SECTOR_SIZE);
      heads.insert(heads.end(), got.begin(), got.end());

      ASSERT_EQ(orig->startSector, start + heads.size() / DISKLIB_SECTOR_SIZE);
      ASSERT_EQ(orig->numBytes, model.size() - heads.size());
      ASSERT_EQ(orig->numSectors, orig->numBytes / DISKLIB_SECTOR_SIZE);
      if (orig->numSectors > 0) {
        ASSERT_EQ(Gather(orig), std::vector<uint8>(model.begin() + heads.size(), model.end()));
      }
    }
    EXPECT_EQ(heads, model);
    if (orig == &separate) {
      // The splits have moved `entries` forward, but allocEntries still points to the start of the
      // array, as free() requires.
      free(separate.allocEntries);
    }
  }
}

// --- Zeroing ----------------------------------------------------------------

TEST_F(IovTest, ZeroClearsNumBytesAcrossEntriesAndNoMore) {
  Buffers b({300, 0, 500, 300}, 0x5A);
  VecPtr v = MakeVec(b, 0, 1);
  v->numBytes = 1000;
  IOV_Zero(v.get());
  std::vector<uint8> expected(1100, 0);
  std::fill(expected.begin() + 1000, expected.end(), 0x5A);
  EXPECT_EQ(Gather(v.get()), expected);
}

// The vector claims 1024 bytes over a 512-byte entry, so 512 bytes are still to be cleared when
// the entries end.
TEST_F(IovTest, ZeroPastTheEntriesPanicsNotImplemented) {
  Buffers b({512});
  VecPtr v = MakeVec(b, 0, 2);
  EXPECT_PANIC(IOV_Zero(v.get()), "NOT_IMPLEMENTED .*iovector\\.cc:[0-9]+\n");
}

TEST_F(IovTest, IsZeroSeesANonZeroByteAtAnyPositionOfAnyEntry) {
  // Lengths that exercise every tail size; the stray byte goes to each
  // position of the last entry in turn.
  for (size_t len = 1; len <= 11; len++) {
    for (size_t pos = 0; pos < len; pos++) {
      // A non-empty entry and an empty one come first, so the search has to go past both to find
      // the stray byte.
      Buffers b({3, 0, len});
      VecPtr v = MakeVec(b, 0, 0);
      EXPECT_TRUE(IOV_IsZero(v.get()));
      b.Data(2)[pos] = 1;
      EXPECT_FALSE(IOV_IsZero(v.get())) << len << " " << pos;
    }
  }
}

// numBytes covers the first entry alone, yet the 7 in the last byte of the second must be seen. A
// vector without entries counts as zero.
TEST_F(IovTest, IsZeroLooksAtWholeEntriesRegardlessOfNumBytes) {
  Buffers b({512, 512});
  b.Data(1)[511] = 7;
  VecPtr v = MakeVec(b, 0, 1);
  EXPECT_FALSE(IOV_IsZero(v.get()));
  VecPtr none(IOV_Allocate(0));
  EXPECT_TRUE(IOV_IsZero(none.get()));
}

// --- Copies between flat buffers and entries --------------------------------

TEST_F(IovTest, OffsetAtTotalLengthCopiesNothingAndLogsInvalidOffset) {
  Buffers b({4096, 4096});
  uint8 buf[16];
  EXPECT_EQ(IOV_WriteIovToBufPlus(b.entries.data(), 2, buf, sizeof buf, 8192), 0u);
  const std::string tail = " i 2 (of 2), offsets: entry 8192, iov 8192 invalid iov offset\n";
  ASSERT_GE(capturedLog.size(), tail.size());
  EXPECT_EQ(capturedLog.rfind("IOV: ", 0), 0u) << capturedLog;
  EXPECT_NE(capturedLog.find("iovector.cc:"), std::string::npos) << capturedLog;
  // The message carries the file path and line, which vary, so its start, the file name and its
  // tail are checked separately.
  EXPECT_EQ(capturedLog.substr(capturedLog.size() - tail.size()), tail) << capturedLog;
}

// Offset 9999 lies far past the 512 bytes, but with a size of 0 it is not looked up, so no message
// appears.
TEST_F(IovTest, EmptyBufferCopiesNothingWithoutLogging) {
  Buffers b({512});
  uint8 buf[1];
  EXPECT_EQ(IOV_WriteIovToBufPlus(b.entries.data(), 1, buf, 0, 9999), 0u);
  EXPECT_EQ(IOV_WriteBufToIovPlus(buf, 0, b.entries.data(), 1, 9999), 0u);
  EXPECT_EQ(capturedLog, "");
}

TEST_F(IovTest, NullBuffersPanicInAssertForm) {
  Buffers b({512});
  uint8 buf[512] = {};
  const struct iovec *e = b.entries.data();
  // The first entry shows that a NULL base is accepted with length 0; the second has a length and
  // must cause the panic.
  const struct iovec nullData[] = {{NULL, 0}, {NULL, 512}};
  const char *pattern = "ASSERT .*iovector\\.cc:[0-9]+ bugNr=";
  EXPECT_PANIC(IOV_WriteBufToIov(NULL, 512, e, 1), pattern);
  EXPECT_PANIC(IOV_WriteIovToBuf(e, 1, NULL, 512), pattern);
  EXPECT_PANIC(IOV_WriteBufToIovPlus(NULL, 512, e, 1, 0), pattern);
  EXPECT_PANIC(IOV_WriteIovToBufPlus(e, 1, NULL, 512, 0), pattern);
  EXPECT_PANIC(IOV_WriteBufToIovPlus(buf, 512, nullData, 2, 0), pattern);
  EXPECT_PANIC(IOV_WriteIovToBuf(nullData, 2, buf, 512), pattern);
}

// Mirrors each copy on a flat array. Offsets and sizes reach up to 99 bytes past the total, so
// short copies and offsets beyond the end come up, and about a quarter of the rounds use the calls
// without an offset.
TEST_F(IovTest, RandomBufferCopiesMatchFlatModel) {
  std::cout << "seed " << kSeed << std::endl;
  std::mt19937 rng(kSeed);
  for (int round = 0; round < 200; round++) {
    SCOPED_TRACE(round);
    Buffers b(RandomLengths(&rng, rng() % 60000, 700));
    b.Randomize(&rng);
    std::vector<uint8> model = Gather(b.entries.data(), b.Count());
    const size_t total = model.size();
    const bool plain = rng() % 4 == 0;
    const size_t offset = plain ? 0 : rng() % (total + 100);
    const size_t bufSize = rng() % (total + 100);
    // What fits: with 1000 bytes in total, offset 900 and a 300-byte buffer, 100 bytes are
    // expected.
    const size_t expected = offset < total ? std::min(bufSize, total - offset) : 0;
    // The extra byte keeps a guard value after the buffer even when the copy fills it completely.
    std::vector<uint8> buf(bufSize + 1, 0xEE);

    // Entries to buffer: the copied bytes, and nothing past them.
    if (plain) {
      IOV_WriteIovToBuf(b.entries.data(), b.Count(), buf.data(), bufSize);
    } else {
      ASSERT_EQ(IOV_WriteIovToBufPlus(b.entries.data(), b.Count(), buf.data(), bufSize, offset),
                expected);
    }
    // The offset may lie past the end, so it is limited to the total to keep the iterators inside
    // `model`; the compared range is then empty.
    ASSERT_TRUE(std::equal(model.begin() + std::min(offset, total),
                           model.begin() + std::min(offset, total) + expected, buf.begin()));
    ASSERT_TRUE(std::all_of(buf.begin() + expected, buf.end(), [](uint8 c) { return c == 0xEE; }));

    // Buffer to entries.
    for (uint8 &c : buf) {
      // New random bytes, so that the copy back changes the entries instead of rewriting what they
      // already hold.
      c = (uint8)rng();
    }
    if (plain) {
      IOV_WriteBufToIov(buf.data(), bufSize, b.entries.data(), b.Count());
    } else {
      ASSERT_EQ(IOV_WriteBufToIovPlus(buf.data(), bufSize, b.entries.data(), b.Count(), offset),
                expected);
    }
    // Only the expected range of the model changes. The full comparison that follows therefore
    // also catches bytes written outside that range.
    std::copy(buf.begin(), buf.begin() + expected, model.begin() + std::min(offset, total));
    ASSERT_EQ(Gather(b.entries.data(), b.Count()), model);
  }
}

// --- Copies between vectors -------------------------------------------------

TEST_F(IovTest, TouchingVectorsCopyNothingAndLogNoOverlap) {
  Buffers src({4096}, 1);
  Buffers dst({4096}, 2);
  VecPtr s = MakeVec(src, 0, 8);
  VecPtr d = MakeVec(dst, 8, 8);
  EXPECT_EQ(IOV_WriteIovToIov(s.get(), d.get(), 9), 0u);
  EXPECT_EQ(IOV_WriteIovToIov(d.get(), s.get(), 9), 0u);
  EXPECT_EQ(Gather(d.get()), std::vector<uint8>(4096, 2));
  EXPECT_EQ(Gather(s.get()), std::vector<uint8>(4096, 1));
  const char *first = "iov [0:8] and [8:8] - no overlap!\n";
  EXPECT_EQ(capturedLog.rfind("IOV: ", 0), 0u) << capturedLog;
  EXPECT_NE(capturedLog.find(first), std::string::npos) << capturedLog;
  EXPECT_NE(capturedLog.find("iov [8:8] and [0:8] - no overlap!\n"), std::string::npos)
      << capturedLog;
}

// Models the disk by sector numbers: the range shared by both vectors is copied between flat
// arrays and the result compared with the real copy. Starts and counts run from 0 to 63, so
// disjoint, nested, partial and empty ranges occur.
TEST_F(IovTest, RandomOverlapCopiesMatchDiskModel) {
  std::cout << "seed " << kSeed << std::endl;
  std::mt19937 rng(kSeed);
  for (int round = 0; round < 300; round++) {
    SCOPED_TRACE(round);
    // Two sector sizes, 512 and 4096 bytes. MakeVec has to be given the same size as the shift, or
    // numBytes would not match the sector span.
    const uint32 shift = rng() % 3 == 0 ? 12 : 9;
    const uint32 sector = 1u << shift;
    const SectorType srcStart = rng() % 64, srcCount = rng() % 64;
    const SectorType dstStart = rng() % 64, dstCount = rng() % 64;
    Buffers src(RandomLengths(&rng, srcCount * sector, 3 * sector));
    Buffers dst(RandomLengths(&rng, dstCount * sector, 3 * sector));
    src.Randomize(&rng);
    dst.Randomize(&rng);
    VecPtr s = MakeVec(src, srcStart, srcCount, sector);
    VecPtr d = MakeVec(dst, dstStart, dstCount, sector);
    const std::vector<uint8> srcModel = Gather(s.get());
    std::vector<uint8> dstModel = Gather(d.get());

    const SectorType lo = std::max(srcStart, dstStart);
    const SectorType hi = std::min(srcStart + srcCount, dstStart + dstCount);
    size_t expected = 0;
    // Without this check hi - lo would wrap for disjoint ranges, since sector numbers are unsigned
    // here.
    if (hi > lo) {
      expected = (hi - lo) * sector;
      std::copy(srcModel.begin() + (lo - srcStart) * sector,
                srcModel.begin() + (hi - srcStart) * sector,
                dstModel.begin() + (lo - dstStart) * sector);
    }
    // Cleared in each round, because the check below looks for this round's message.
    capturedLog.clear();
    ASSERT_EQ(IOV_WriteIovToIov(s.get(), d.get(), shift), expected);
    ASSERT_EQ(Gather(d.get()), dstModel);
    ASSERT_EQ(Gather(s.get()), srcModel);
    // The message must appear exactly when nothing is shared, which includes vectors of zero
    // sectors.
    ASSERT_EQ(capturedLog.find("no overlap") != std::string::npos, expected == 0) << capturedLog;
  }
}

// Both vectors claim 2048 bytes, but the destination holds 1000. The first piece comes back short,
// which ends the copy, and the return value counts what was really written.
TEST_F(IovTest, OverlapCopyStopsWhereDestinationEntriesEnd) {
  Buffers src({2048}, 3);
  Buffers dst({1000}, 4);
  VecPtr s = MakeVec(src, 0, 4);
  VecPtr d = MakeVec(dst, 0, 4);  // claims more bytes than its entries hold
  EXPECT_EQ(IOV_WriteIovToIov(s.get(), d.get(), 9), 1000u);
  EXPECT_EQ(Gather(d.get()), std::vector<uint8>(1000, 3));
}

// --- Log ----------------------------------------------------------------------

TEST_F(IovTest, LogDumpsFieldsAndEveryEntry) {
  Buffers b({512, 0});
  VecPtr v = MakeVec(b, 12, 1);
  v->read = FALSE;
  IOV_Log(v.get());
  char entries[128];
  // The pointers are formatted with %p here too, so the expected text follows the platform's own
  // style, including the way it prints NULL.
  snprintf(entries, sizeof entries, "  entries[0] = %p / 512\n  entries[1] = %p / 0\n",
           b.entries[0].iov_base, b.entries[1].iov_base);
  EXPECT_EQ(capturedLog, std::string("###### dumping content of iov ######\n"
                                     "WRITE\n"
                                     "startSector = 12\n"
                                     "numSectors = 1\n"
                                     "numBytes = 512\n"
                                     "numEntries = 2\n") +
                             entries);
  capturedLog.clear();
  IOV_Log(NULL);
  EXPECT_EQ(capturedLog, "###### iov is NULL!! ######\n");
}

}  // namespace
