/*
 * Checks the writing, reading and refusal of compressed grain records against a real file, with
 * zlib's one-shot calls and Python's zlib as independent judges. Tests without the fixture call
 * deflateCompressor directly, while the fixture starts the I/O layer, fills sector 0 with filler
 * and leaves records to start at sector 1. WriteRecord takes data through prepare and commit, and
 * ReadSync brings part of a grain back. Tests of damaged records rewrite the file by its path
 * while h_ stays open. Open swaps the I/O manager on the same file, so a fake one can defer or
 * fail requests. The cipher context is NULL throughout, so the records are unsealed.
 */
#include "grainCompress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "aioMgr.h"
#include "aioMgrFake.h"
#include "hostFaults.h"
#include "logCapture.h"
#include "sparseTestUtil.h"

namespace {

using sparseTest::ReadFileBytes;
using sparseTest::WriteFileBytes;

constexpr uint64 kGrainSectors = 128;
constexpr uint64 kGrainBytes = kGrainSectors * 512;

// Compressible but not trivial grain contents.
std::vector<uint8> Pattern(uint64 bytes, uint32 seed) {
  std::vector<uint8> v(bytes);
  for (uint64 i = 0; i < bytes; i++) {
    // Runs of seven equal bytes step by 13, and the first byte of a sector is shifted by the seed.
    // With seed 1, bytes 1 to 6 are 13, byte 7 is 26 and byte 0 is 14. A byte depends only on its
    // index and the seed, so a longer pattern begins with the shorter one of the same seed.
    v[i] = (uint8)((i / 7 + seed) * 13 + (i % 512 == 0 ? seed : 0));
  }
  return v;
}

// Bytes that do not compress.
std::vector<uint8> Noise(uint64 bytes, uint32 seed) {
  std::vector<uint8> v(bytes);
  for (uint8 &b : v) {
    // A linear congruential step in wrapping 32-bit arithmetic. The byte is taken from bits 16 to
    // 23 because the low bits of such a generator repeat after few steps and would compress. A
    // fixed seed gives the same bytes on every run.
    seed = seed * 1103515245 + 12345;
    b = (uint8)(seed >> 16);
  }
  return v;
}

// What a completion callback reported. The preset err marks a log whose callback has not run, and
// calls is a count, not a flag, so that a second completion shows up.
struct CompletionLog {
  int calls = 0;
  uint64 bytes = 0;
  AIOMgrError err = 0xFFFFFFFF;
};

void Record(void *data, AIOMgrRequestId, uint64 bytes, AIOMgrError err) {
  auto *c = static_cast<CompletionLog *>(data);
  c->calls++;
  c->bytes = bytes;
  c->err = err;
}

// The deflate compressor, counting its Decompress calls.
int decompressCalls;
AIOMgrError CountingDecompress(const uint8 *in, uint64 len, uint64 skip, const struct iovec *e,
                               uint32 n, uint64 trailing) {
  decompressCalls++;
  return deflateCompressor.Decompress(in, len, skip, e, n, trailing);
}
// Copying the pointers out of deflateCompressor during start-up works because that table holds
// only function addresses and is therefore constant-initialized, before any dynamic initialization
// in another source file.
const Compressor countingCompressor = {
    .MaxExpansion = deflateCompressor.MaxExpansion,
    .Compress = deflateCompressor.Compress,
    .Decompress = CountingDecompress,
};

class GrainCompressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(AIOMgr_Init());
    path_ = dir_.File("grains");
    WriteFileBytes(path_, std::vector<uint8>(512, 0xEE));  // sector 0: not a record
    Open("Simple");
    // The counter is a global shared by the tests, so it starts again from zero for each one.
    decompressCalls = 0;
  }
  void TearDown() override {
    // h_ is NULL when set-up stopped early or an open failed. The handle has to be closed before
    // the I/O layer is shut down.
    if (h_ != NULL) {
      AIOMgr_Close(h_);
    }
    AIOMgr_Cleanup();
  }
  void Open(const char *mgr) {
    if (h_ != NULL) {
      AIOMgr_Close(h_);
    }
    // Cleared before the new open, so that a failed open does not leave a closed handle for
    // TearDown to close again.
    h_ = NULL;
    ASSERT_EQ(
        AIOMgr_Open(&h_, path_.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE, AIO_OPEN, mgr),
        (AIOMgrError)AIOERR_SUCCESS);
  }
  uint64 FileSectors() { return ReadFileBytes(path_).size() / 512; }

  // Writes a record of `data` at `sector`; the record's sectors.
  uint64 WriteRecord(const std::vector<uint8> &data, uint64 sector) {
    // iovec has no const form, hence the cast; compression only reads the bytes. The data must be
    // whole sectors, since its size is divided by 512 below.
    struct iovec e = {const_cast<uint8 *>(data.data()), data.size()};
    uint64 recordSectors = 0;
    DiskLibCmpToken *token = NULL;
    // EXPECT is used because the ASSERT macros work only in functions that return void.
    EXPECT_EQ(DiskLibPrepareCompressedWrite(&deflateCompressor, NULL, 0, &e, 1, data.size() / 512,
                                            &recordSectors, &token),
              (AIOMgrError)AIOERR_SUCCESS);
    CompletionLog log;
    DiskLibCommitCompressedWrite(token, h_, sector, Record, &log);
    // There is no wait before this check: the callback must have run by the time the commit
    // returns, which also keeps the pointer to the local log valid. The commit has freed the token
    // by then.
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.err, (AIOMgrError)AIOERR_SUCCESS);
    EXPECT_EQ(log.bytes, data.size());
    return recordSectors;
  }

  AIOMgrError ReadSync(std::vector<uint8> *out, uint64 grainStart, uint64 ofs, uint64 n,
                       uint64 fileEnd, const Compressor *c = &deflateCompressor,
                       uint64 *cmpSectors = NULL) {
    // The filler makes bytes that the read failed to deliver stand out in a comparison.
    out->assign(n, 0xCC);
    struct iovec e = {out->data(), n};
    return DiskLibCompressedRead(c, NULL, h_, &e, 1, grainStart, kGrainSectors, fileEnd, cmpSectors,
                                 ofs, n, NULL, NULL, grainStart);
  }

  testSupport::TempDir dir_;
  std::string path_;
  AIOHandle h_ = NULL;
};

TEST(DeflateCompressorTest, TableAndSizes) {
  EXPECT_EQ(DiskLibGetCompressor(DISKLIB_COMP_DEFLATE), &deflateCompressor);
  EXPECT_EQ(DiskLibGetCompressor(DISKLIB_COMP_NONE), nullptr);
  EXPECT_EQ(DiskLibGetCompressor(2), nullptr);
  // For 65536 bytes this is 128 + 13 = 141.
  EXPECT_EQ(deflateCompressor.MaxExpansion(65536), 65536u / 512 + 13);
  // The largest record is 4 + 65536 + 141 = 65681 bytes. 128 sectors hold only 65536, so it takes
  // 129.
  EXPECT_EQ(MaxCompressedGrainSectors(&deflateCompressor, NULL, 128), 129u);
}

// Each grain is compressed as by a stream of its own, whatever came before
// (the stream is reused): the bytes are zlib's one-shot level 1 output.
TEST(DeflateCompressorTest, EveryGrainGetsTheBytesOfItsOwnStream) {
  std::vector<std::vector<uint8>> grains = {
      std::vector<uint8>(kGrainBytes, 0xFF), std::vector<uint8>(kGrainBytes), {}};
  for (size_t i = 0; i < kGrainBytes; i++) {
    grains[1][i] = (uint8)((i * 7) ^ (i >> 9));
  }
  // The first grain comes again after a different one. If the reused stream kept any history from
  // the second grain, this output could differ from that of a new stream.
  grains[2] = grains[0];
  for (const std::vector<uint8> &g : grains) {
    uint64 room = kGrainBytes + deflateCompressor.MaxExpansion(kGrainBytes);
    std::vector<uint8> out(room), want(room);
    // The split at byte 1000 makes DeflateFeed run once without a flush and once with Z_FINISH.
    // compress2 gets the same bytes in one piece, so equal output also shows that the split leaves
    // no trace in the stream.
    struct iovec e[2] = {{const_cast<uint8 *>(g.data()), 1000},
                         {const_cast<uint8 *>(g.data()) + 1000, g.size() - 1000}};
    uint64 len = 0;
    deflateCompressor.Compress(e, 2, out.data(), room, &len);
    // compress2 reads the room from wantLen and replaces it with the length it produced.
    uLongf wantLen = room;
    ASSERT_EQ(compress2(want.data(), &wantLen, g.data(), g.size(), 1), Z_OK);
    // Both buffers are cut to their stream lengths, so the comparison covers length as well as
    // content.
    out.resize(len);
    want.resize(wantLen);
    EXPECT_EQ(out, want);
  }
}

TEST(DeflateCompressorTest, ExpansionBoundHoldsForIncompressibleData) {
  std::vector<uint8> data = Noise(kGrainBytes, 12345);
  uint64 room = kGrainBytes + deflateCompressor.MaxExpansion(kGrainBytes);
  std::vector<uint8> out(room);
  struct iovec e = {data.data(), data.size()};
  uint64 len = 0;
  // DeflateFeed panics when the output room runs out before the stream ends, so returning from
  // this call already shows that 65536 + 141 bytes were enough.
  deflateCompressor.Compress(&e, 1, out.data(), room, &len);
  EXPECT_LE(len, room);
  std::vector<uint8> back(kGrainBytes);
  uLongf backLen = back.size();
  ASSERT_EQ(uncompress(back.data(), &backLen, out.data(), len), Z_OK);
  EXPECT_EQ(back, data);
}

TEST_F(GrainCompressTest, ZeroGrainIsOneSectorRecord) {
  std::vector<uint8> zeros(kGrainBytes, 0);
  EXPECT_EQ(WriteRecord(zeros, 1), 1u);
  std::vector<uint8> file = ReadFileBytes(path_);
  ASSERT_EQ(file.size(), 1024u);
  uint32 len = sparseTest::GetLE32(file, 512);
  // A one-sector record has 512 - 4 = 508 bytes for its stream. A shorter stream leaves at least
  // one pad byte for the loop to check.
  ASSERT_LT(len, 508u);
  for (size_t i = 512 + 4 + len; i < 1024; i++) {
    ASSERT_EQ(file[i], 0) << "pad byte " << i;
  }
  // Starts as ones, so the zeros compared below must come from the stream.
  std::vector<uint8> back(kGrainBytes, 1);
  uLongf backLen = back.size();
  ASSERT_EQ(uncompress(back.data(), &backLen, file.data() + 516, len), Z_OK);
  EXPECT_EQ(backLen, kGrainBytes);
  EXPECT_EQ(back, zeros);
}

// Record buffers are reused without being cleared: a short record after a
// long one must still end in zeros and hold only its own stream.
TEST_F(GrainCompressTest, ShortRecordAfterALongOneIsPaddedWithZeros) {
  std::vector<uint8> noise = Noise(kGrainBytes, 777);
  std::vector<uint8> zeros(kGrainBytes, 0);
  uint64 noiseSectors = WriteRecord(noise, 1);
  ASSERT_GT(noiseSectors, kGrainSectors);
  for (uint64 round = 0; round < 2; round++) {
    // The second round starts one sector later, on top of the noise record the first round wrote
    // at start + 1. Its padding must therefore replace old noise in the file as well as in a
    // reused buffer.
    uint64 start = 1 + noiseSectors + round;
    ASSERT_EQ(WriteRecord(zeros, start), 1u);
    std::vector<uint8> file = ReadFileBytes(path_);
    uint64 at = start * 512;
    // Not an equality, because in the second round the earlier noise record still reaches beyond
    // this sector.
    ASSERT_GE(file.size(), at + 512);
    uint32 len = sparseTest::GetLE32(file, at);
    ASSERT_LT(len, 508u);
    for (uint64 i = at + 4 + len; i < at + 512; i++) {
      ASSERT_EQ(file[i], 0) << "pad byte " << i - at;
    }
    std::vector<uint8> back(kGrainBytes, 1);
    uLongf backLen = back.size();
    ASSERT_EQ(uncompress(back.data(), &backLen, file.data() + at + 4, len), Z_OK);
    EXPECT_EQ(back, zeros);
    WriteRecord(noise, start + 1);  // the next record's buffer held noise last
  }
}

TEST_F(GrainCompressTest, RecordsReadBackWholeAndFromInsideTheGrain) {
  std::vector<uint8> a = Pattern(kGrainBytes, 1), b = Pattern(kGrainBytes, 2);
  uint64 aSectors = WriteRecord(a, 1);
  uint64 bStart = 1 + aSectors;
  WriteRecord(b, bStart);
  uint64 end = FileSectors();

  struct Case {
    uint64 start;
    uint64 ofs;
    uint64 n;
    const std::vector<uint8> *data;
  } cases[] = {
      {1, 0, kGrainBytes, &a},
      {1, 8 * 512, 8 * 512, &a},     // sectors 8-15
      {bStart, 127 * 512, 512, &b},  // the last sector
      {bStart, 1000, 3, &b},         // odd bytes
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ofs);
    std::vector<uint8> out;
    uint64 cmpSectors = 0;
    ASSERT_EQ(ReadSync(&out, c.start, c.ofs, c.n, end, &deflateCompressor, &cmpSectors),
              (AIOMgrError)AIOERR_SUCCESS);
    // The second record is the last in the file, so its size is whatever lies between its start
    // and the end.
    EXPECT_EQ(cmpSectors, c.start == 1 ? aSectors : end - bStart);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), c.data->begin() + (long)c.ofs));
  }
}

TEST_F(GrainCompressTest, ReadIntoSeveralEntries) {
  std::vector<uint8> a = Pattern(kGrainBytes, 3);
  WriteRecord(a, 1);
  std::vector<uint8> p1(512), p2(0), p3(1536);
  // An empty entry between two filled ones must take nothing: InflateInto returns at once for
  // length 0. The 2048 bytes from offset 4096 split into 512 for the first entry and 1536 from
  // offset 4608 for the third.
  struct iovec e[3] = {{p1.data(), p1.size()}, {p2.data(), 0}, {p3.data(), p3.size()}};
  ASSERT_EQ(DiskLibCompressedRead(&deflateCompressor, NULL, h_, e, 3, 1, kGrainSectors,
                                  FileSectors(), NULL, 4096, 2048, NULL, NULL, 0),
            (AIOMgrError)AIOERR_SUCCESS);
  EXPECT_TRUE(std::equal(p1.begin(), p1.end(), a.begin() + 4096));
  EXPECT_TRUE(std::equal(p3.begin(), p3.end(), a.begin() + 4608));
}

TEST_F(GrainCompressTest, CallbackGetsBytesAndResultOnce) {
  std::vector<uint8> a = Pattern(kGrainBytes, 4);
  WriteRecord(a, 1);
  // The record is written through the first manager, then read through the fake one with
  // completeLater off and on. The callback contract must be the same in both modes.
  for (Bool later : {FALSE, TRUE}) {
    FakeAIOMgr_Reset();
    fakeAIOMgrControl.completeLater = later;
    ASSERT_TRUE(AIOMgr_AddMgr(&gFakeAIOMgr));
    Open("Fake");
    std::vector<uint8> out(1024);
    struct iovec e = {out.data(), out.size()};
    CompletionLog log;
    EXPECT_EQ(DiskLibCompressedRead(&deflateCompressor, NULL, h_, &e, 1, 1, kGrainSectors,
                                    FileSectors(), NULL, 512, 1024, Record, &log, 0),
              (AIOMgrError)AIOERR_ASYNC);
    // Skipped when the callback has already run inside the call. The loop also stops when the wait
    // returns false, so a lost completion fails the count below.
    while (log.calls == 0 && AIOMgr_Wait(h_, NULL, NULL)) {
    }
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.err, (AIOMgrError)AIOERR_SUCCESS);
    EXPECT_EQ(log.bytes, 1024u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), a.begin() + 512));
  }
}

TEST_F(GrainCompressTest, RecordAtOrPastEndOfFileIsEof) {
  std::vector<uint8> out;
  // The record starts exactly at the given end; the call further down starts beyond it, at 7 with
  // an end of 5.
  EXPECT_EQ(ReadSync(&out, 5, 0, 512, 5), (AIOMgrError)AIOERR_READ_ERROR_EOF);
  std::vector<uint8> buf(512);
  struct iovec e = {buf.data(), buf.size()};
  CompletionLog log;
  EXPECT_EQ(DiskLibCompressedRead(&deflateCompressor, NULL, h_, &e, 1, 7, kGrainSectors, 5, NULL, 0,
                                  512, Record, &log, 0),
            (AIOMgrError)AIOERR_ASYNC);
  // With a callback, even a read refused for its position returns AIOERR_ASYNC and gives its error
  // through the callback. No wait is needed here, so it must have run before the call returned.
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.err, (AIOMgrError)AIOERR_READ_ERROR_EOF);
}

TEST_F(GrainCompressTest, LengthBeyondBytesReadIsCorruptWithoutInflating) {
  std::vector<uint8> a = Pattern(kGrainBytes, 5);
  WriteRecord(a, 1);
  std::vector<uint8> file = ReadFileBytes(path_);
  uint32 len = sparseTest::GetLE32(file, 512);
  uint64 end = FileSectors();
  std::vector<uint8> out;
  // From sector 1 the file has (end - 1) * 512 bytes, including the length field, so the first
  // length overshoots by just those 4 bytes. The second would wrap to 3 if 4 were added in 32
  // bits. The third keeps the true length but leaves only 508 stream bytes in the file, which
  // needs a record longer than one sector.
  struct Case {
    const char *what;
    uint32 length;
    uint64 fileEnd;
  } cases[] = {
      {"length past the file", (uint32)((end - 1) * 512), end},
      {"huge length", 0xFFFFFFFF, end},
      {"record cut short by the file end", len, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8> damaged = file;
    testSupport::PutLE32(damaged, 512, c.length);
    WriteFileBytes(path_, damaged);
    if (c.fileEnd < end) {
      sparseTest::TruncateTo(path_, c.fileEnd * 512);
    }
    decompressCalls = 0;
    EXPECT_EQ(ReadSync(&out, 1, 0, 512, c.fileEnd, &countingCompressor),
              (AIOMgrError)AIOERR_CORRUPT);
    // The length must be checked against the bytes read before the stream is handed to Decompress.
    EXPECT_EQ(decompressCalls, 0);
  }
}

TEST_F(GrainCompressTest, CorruptStreamIsAnErrorNotACrash) {
  std::vector<uint8> a = Pattern(kGrainBytes, 6);
  WriteRecord(a, 1);
  std::vector<uint8> file = ReadFileBytes(path_);
  uint32 len = sparseTest::GetLE32(file, 512);
  // The damage hits the start, the end and the middle of the stream. The last byte belongs to the
  // Adler-32 checksum, which is compared only after the whole grain has been inflated, so that
  // case fails at the very end. The XOR values guarantee a changed byte.
  struct Case {
    const char *what;
    size_t offset;  // in the stream
    uint8 value;
  } cases[] = {
      {"bad zlib header", 0, 0xFF},
      {"damaged adler trailer", len - 1, (uint8)(file[516 + len - 1] ^ 0x5A)},
      {"damaged data", len / 2, (uint8)(file[516 + len / 2] ^ 0xFF)},
  };
  testSupport::LogCapture capture;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8> damaged = file;
    damaged[516 + c.offset] = c.value;
    WriteFileBytes(path_, damaged);
    std::vector<uint8> out;
    EXPECT_EQ(ReadSync(&out, 1, 0, kGrainBytes, FileSectors()), (AIOMgrError)AIOERR_CORRUPT);
  }
  EXPECT_TRUE(capture.Warned("Inflate failed ("));

  // A stream shorter than the grain: the end comes before the entries fill.
  std::vector<uint8> half = Pattern(kGrainBytes / 2, 7);
  std::vector<uint8> rec(512 * 80, 0);
  // Room for the stream is 80 * 512 - 4 = 40956 bytes, well above what 32768 input bytes can need
  // at worst. The unused rest of the record stays zero.
  uLongf clen = rec.size() - 4;
  ASSERT_EQ(compress2(rec.data() + 4, &clen, half.data(), half.size(), 1), Z_OK);
  testSupport::PutLE32(rec, 0, (uint32)clen);
  std::vector<uint8> f2(512, 0);
  f2.insert(f2.end(), rec.begin(), rec.end());
  WriteFileBytes(path_, f2);
  std::vector<uint8> out;
  EXPECT_EQ(ReadSync(&out, 1, 0, kGrainBytes, FileSectors()), (AIOMgrError)AIOERR_CORRUPT);
  // Even a read of its first sector: the record does not hold a grain.
  EXPECT_EQ(ReadSync(&out, 1, 0, 512, FileSectors()), (AIOMgrError)AIOERR_CORRUPT);
}

// A record is accepted only when its stream inflates to exactly one grain
// and ends there (zlib's end of stream, checksum checked) with its last
// byte, whichever part of the grain is read. Records made here with zlib
// itself.
TEST_F(GrainCompressTest, RecordMustHoldExactlyOneGrainEndingWithItsStream) {
  std::vector<uint8> grain = Pattern(kGrainBytes, 9);
  std::vector<uint8> more = Pattern(kGrainBytes + 512, 9);
  auto record = [](const std::vector<uint8> &data, const std::vector<uint8> &after) {
    std::vector<uint8> rec(4 + compressBound(data.size()));
    uLongf clen = rec.size() - 4;
    EXPECT_EQ(compress2(rec.data() + 4, &clen, data.data(), data.size(), 1), Z_OK);
    rec.resize(4 + clen);
    rec.insert(rec.end(), after.begin(), after.end());
    // The length is taken after the extra bytes are appended and before the padding, so the extra
    // bytes count as part of the stream and the padding does not.
    uint32 len = (uint32)(rec.size() - 4);
    testSupport::PutLE32(rec, 0, len);
    rec.resize((rec.size() + 511) / 512 * 512, 0);
    return rec;
  };
  // Three extra bytes are left as unread input after the stream's end. The longer stream yields
  // one more output byte when DeflateDecompress asks for the end. The flipped byte is the last of
  // the checksum.
  struct Case {
    const char *what;
    std::vector<uint8> rec;
    int flip;  // stream byte to flip from the end (0: none)
    AIOMgrError want;
  } cases[] = {
      {"one grain", record(grain, {}), 0, AIOERR_SUCCESS},
      {"trailing bytes after the stream", record(grain, {0, 1, 2}), 0, AIOERR_CORRUPT},
      {"a stream of more than a grain", record(more, {}), 0, AIOERR_CORRUPT},
      {"a flipped checksum byte", record(grain, {}), 1, AIOERR_CORRUPT},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.flip != 0) {
      uint32 len = sparseTest::GetLE32(c.rec, 0);
      c.rec[4 + len - c.flip] ^= 0x01;
    }
    std::vector<uint8> f(512, 0);
    f.insert(f.end(), c.rec.begin(), c.rec.end());
    WriteFileBytes(path_, f);
    std::vector<uint8> out;
    // These offsets leave 65024, 32256 and 0 bytes after the wanted sector. The faults sit at the
    // stream's end, so the reads at the front find them only because the rest of the grain is
    // inflated too.
    for (uint64 ofs : {(uint64)0, kGrainBytes / 2, kGrainBytes - 512}) {
      EXPECT_EQ(ReadSync(&out, 1, ofs, 512, FileSectors()), c.want) << ofs;
      if (c.want == AIOERR_SUCCESS) {
        EXPECT_EQ(memcmp(out.data(), &grain[ofs], 512), 0) << ofs;
      }
    }
    EXPECT_EQ(ReadSync(&out, 1, 0, kGrainBytes, FileSectors()), c.want);
  }
}

TEST_F(GrainCompressTest, FailedRecordWriteReportsNoBytes) {
  FakeAIOMgr_Reset();
  // Makes the first write through the fake manager fail, which is the record's own write, as
  // preparing the record writes nothing.
  fakeAIOMgrControl.failWriteNumber = 1;
  fakeAIOMgrControl.failErrno = ENOSPC;
  ASSERT_TRUE(AIOMgr_AddMgr(&gFakeAIOMgr));
  Open("Fake");
  std::vector<uint8> a = Pattern(kGrainBytes, 8);
  struct iovec e = {a.data(), a.size()};
  uint64 sectors = 0;
  DiskLibCmpToken *token = NULL;
  ASSERT_EQ(DiskLibPrepareCompressedWrite(&deflateCompressor, NULL, 0, &e, 1, kGrainSectors,
                                          &sectors, &token),
            (AIOMgrError)AIOERR_SUCCESS);
  CompletionLog log;
  DiskLibCommitCompressedWrite(token, h_, 1, Record, &log);
  while (log.calls == 0 && AIOMgr_Wait(h_, NULL, NULL)) {
  }
  EXPECT_EQ(log.calls, 1);
  // A failed write must report 0 bytes, not the uncompressed size.
  EXPECT_EQ(log.bytes, 0u);
  EXPECT_EQ(log.err, AIOMgr_MakeErrorFromSystem(ENOSPC));
}

// Records must interoperate with the reference zlib.
const char kCheckRecordScript[] = R"(
import sys, struct, zlib
rec = open(sys.argv[1], 'rb').read()[512:]
data = open(sys.argv[2], 'rb').read()
(n,) = struct.unpack('<I', rec[:4])
if zlib.decompress(rec[4:4 + n]) != data: sys.exit(3)
if any(rec[4 + n:512 * ((4 + n + 511) // 512)]): sys.exit(4)
)";

// Writes an empty sector 0 and then one record. Python's modulo is never negative here, so
// -len(rec) % 512 is the padding: a record of 516 bytes gets 508 more and fills two sectors.
const char kMakeRecordScript[] = R"(
import sys, struct, zlib
data = open(sys.argv[2], 'rb').read()
c = zlib.compress(data, 1)
rec = struct.pack('<I', len(c)) + c
rec += bytes(-len(rec) % 512)
open(sys.argv[1], 'wb').write(bytes(512) + rec)
)";

TEST_F(GrainCompressTest, RecordWrittenHereInflatesWithPythonZlib) {
  if (!sparseTest::HavePython()) {
    GTEST_SKIP() << "python3 with zlib is not installed";
  }
  std::vector<uint8> a = Pattern(kGrainBytes, 9);
  WriteRecord(a, 1);
  std::string dataPath = dir_.File("plain");
  WriteFileBytes(dataPath, a);
  // The script exits with 3 when the data differs and with 4 when a pad byte is not zero. An
  // exception from zlib also gives a nonzero status.
  EXPECT_EQ(sparseTest::RunPython(kCheckRecordScript, {path_, dataPath}), 0);
}

TEST_F(GrainCompressTest, RecordMadeByPythonZlibReadsBack) {
  if (!sparseTest::HavePython()) {
    GTEST_SKIP() << "python3 with zlib is not installed";
  }
  std::vector<uint8> a = Pattern(kGrainBytes, 10);
  std::string dataPath = dir_.File("plain");
  WriteFileBytes(dataPath, a);
  ASSERT_EQ(sparseTest::RunPython(kMakeRecordScript, {path_, dataPath}), 0);
  uint64 end = FileSectors();
  // Covers a whole grain, a sector-aligned part and an offset inside a sector. For 777 the reader
  // drops 512 and then 265 bytes before it fills the entry.
  for (uint64 ofs : {(uint64)0, (uint64)8 * 512, (uint64)777}) {
    SCOPED_TRACE(ofs);
    uint64 n = ofs == 0 ? kGrainBytes : 4096;
    std::vector<uint8> out;
    ASSERT_EQ(ReadSync(&out, 1, ofs, n, end), (AIOMgrError)AIOERR_SUCCESS);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), a.begin() + (long)ofs));
  }
}

}  // namespace
