// Generation files on real files: the bytes they hold, damage, write
// failures, comparison and listings.

#include <sys/stat.h>

#include <functional>

#include "byteFields.h"
#include "genFileTestUtil.h"
#include "hostFaults.h"
#include "logCapture.h"

namespace {

using namespace genFileTest;
using sparseTest::GetLE32;
using sparseTest::GetLE64;
using sparseTest::ReadFileBytes;
using sparseTest::WriteFileBytes;

// Runs the module on real files in a temporary directory and compares whole files with bytes built
// separately from the format's rules. GenFileTest makes a new file for each test and owns the open
// record gf_, which Open replaces and TearDown closes; Write and Read need Open first.
// GenFileCompareTest adds a parent file and its record. Failures come from a file size limit,
// refused writes, or files truncated or patched on disk.
DiskLibErrorType Kind(DiskLibError e) {
  return DISKLIB_ERROR_TYPE(e);
}

class GenFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Kind(GenFileCreate(path_.c_str())), DISKLIBERR_SUCCESS); }
  // Also runs for tests that never open the file; gf_ is then NULL, which GenFileClose accepts.
  void TearDown() override { GenFileClose(gf_); }

  GenFile *Open() {
    GenFileClose(gf_);
    // A failed open leaves its output untouched, so without this gf_ would keep the freed record
    // and TearDown would free it again.
    gf_ = NULL;
    EXPECT_EQ(Kind(GenFileOpen(path_.c_str(), &gf_)), DISKLIBERR_SUCCESS);
    return gf_;
  }
  DiskLibError Write(std::vector<ChunkInfo> numbers) {
    DiskLibGenChunks chunks{std::move(numbers)};
    return GenFileGenerationRW(gf_, FALSE, &chunks);
  }
  std::vector<uint16> Read(std::vector<uint32> chunkNums) {
    DiskLibGenChunks chunks;
    for (uint32 c : chunkNums) {
      // A marker no test stores: an item the read failed to fill shows up as 0xBEEF and not as a
      // believable 0.
      chunks.chunks.push_back({c, 0xBEEF});
    }
    EXPECT_EQ(Kind(GenFileGenerationRW(gf_, TRUE, &chunks)), DISKLIBERR_SUCCESS);
    std::vector<uint16> out;
    for (const ChunkInfo &c : chunks.chunks) {
      out.push_back(c.genNum);
    }
    return out;
  }
  std::vector<uint8> Bytes() const { return ReadFileBytes(path_); }

  // The bytes of a new file with the given numbers stored, by the format's
  // rules.
  static std::vector<uint8> Expected(const std::vector<ChunkInfo> &numbers) {
    std::vector<uint8> b(kFileSize, 0);
    b[0] = '1';
    for (const ChunkInfo &c : numbers) {
      uint32 d = c.chunkNum / 512;
      uint32 at = static_cast<uint32>(TableAt(d));
      // Set for each number given, even 0, because a write gives the table its place whatever the
      // value.
      testSupport::PutLE32(b, kDirAt + 4 * d, at);
      testSupport::PutLE16(b, NumberAt(c.chunkNum), c.genNum);
    }
    return b;
  }

  // Must stay above the paths: members are initialised in the order of declaration, and path_ is
  // made from dir_.
  testSupport::TempDir dir_;
  std::string path_ = dir_.File("disk.gen");
  GenFile *gf_ = NULL;
};

/*
 * Create.
 */
TEST_F(GenFileTest, NewFileIsVersionThenZerosOfTheFullSize) {
  std::vector<uint8> b = Bytes();
  ASSERT_EQ(b.size(), 1052692u);
  EXPECT_EQ(b, Expected({}));
  EXPECT_EQ(GetLE64(b, 4), 0u);   // chunk size
  EXPECT_EQ(GetLE32(b, 12), 0u);  // number size
  EXPECT_EQ(GetLE32(b, 16), 0u);  // largest table offset
}

TEST_F(GenFileTest, CreateNeverOverwritesAnExistingFile) {
  // Four bytes that are no generation file: the refusal must rest on the file being there, not on
  // what it holds, and must leave the bytes alone.
  WriteFileBytes(path_, {'k', 'e', 'e', 'p'});
  EXPECT_EQ(Kind(GenFileCreate(path_.c_str())), DISKLIBERR_GENFILE);
  EXPECT_EQ(Bytes(), (std::vector<uint8>{'k', 'e', 'e', 'p'}));
}

TEST_F(GenFileTest, CreateInAMissingDirectoryIsAFileIOError) {
  // Nothing exists at this path, so the existence check passes and the error comes from the open
  // that follows.
  std::string p = dir_.File("none/disk.gen");
  EXPECT_EQ(Kind(GenFileCreate(p.c_str())), DISKLIBERR_FILENOTFOUND);
}

TEST_F(GenFileTest, CreateThatCannotSizeTheFileLeavesNoHalfFile) {
  std::string p = dir_.File("small.gen");
  // The four version bytes fit under 4096, but the full 1052692 do not. The step that fails is
  // therefore the sizing, after the file has been made.
  int status = testSupport::RunWithFileSizeLimit(4096, [&] {
    DiskLibError err = GenFileCreate(p.c_str());
    return Kind(err) == DISKLIBERR_GENFILE ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  struct stat st;
  // A failing stat is the wanted result: the file is gone.
  EXPECT_NE(stat(p.c_str(), &st), 0) << "a half-made file was left behind";
}

/*
 * Reading and writing numbers.
 */
TEST_F(GenFileTest, WritesLandAtTheFormatsPlaces) {
  Open();
  // Covers the edges: first and last entry of table 0, first of table 1, last of table 1023. The
  // order is mixed on purpose, and 0x1234 would show swapped bytes.
  std::vector<ChunkInfo> numbers = {{512, 7}, {0, 3}, {511, 0x1234}, {524287, 0xFFFF}};
  ASSERT_EQ(Kind(Write(numbers)), DISKLIBERR_SUCCESS);
  std::vector<uint8> b = Bytes();
  EXPECT_EQ(b, Expected(numbers));
  // Chunk 512 is table 1, entry 0: the directory points at 5140.
  EXPECT_EQ(DirEntry(b, 1), 5140u);
  EXPECT_EQ(GetLE16(b, 5140), 7);
  EXPECT_EQ(DirEntry(b, 0), 4116u);
  EXPECT_EQ(DirEntry(b, 1023), 4116u + 1024u * 1023u);
  // The last number takes the last two bytes of the file, 1052692 - 2.
  EXPECT_EQ(GetLE16(b, 1052690), 0xFFFF);
  EXPECT_EQ(DirEntry(b, 2), 0u);
  // The two zeros at the end come by different ways: 513 is an unset entry of a present table,
  // while 1024 belongs to table 2, which is absent.
  EXPECT_EQ(Read({512, 0, 511, 524287, 513, 1024}),
            (std::vector<uint16>{7, 3, 0x1234, 0xFFFF, 0, 0}));
}

TEST_F(GenFileTest, NumbersSurviveCloseAndReopen) {
  Open();
  ASSERT_EQ(Kind(Write({{1000, 42}, {77, 5}})), DISKLIBERR_SUCCESS);
  Open();
  EXPECT_EQ(Read({1000, 77, 76}), (std::vector<uint16>{42, 5, 0}));
  // Chunk 77 is in table 0 and chunk 1000 in table 1, so this write must leave the reloaded 42 as
  // it is.
  ASSERT_EQ(Kind(Write({{77, 6}})), DISKLIBERR_SUCCESS);
  EXPECT_EQ(Bytes(), Expected({{1000, 42}, {77, 6}}));
}

TEST_F(GenFileTest, ReadingNeverTouchesTheFile) {
  Open();
  ASSERT_EQ(Kind(Write({{3, 9}})), DISKLIBERR_SUCCESS);
  // With the file emptied under the open record, the numbers can only come from memory.
  sparseTest::TruncateTo(path_, 0);
  EXPECT_EQ(Read({3, 600}), (std::vector<uint16>{9, 0}));
  EXPECT_EQ(Bytes().size(), 0u);
}

TEST_F(GenFileTest, LaterWritesToATableWriteOnlyTheTable) {
  Open();
  ASSERT_EQ(Kind(Write({{512, 1}})), DISKLIBERR_SUCCESS);
  // Clear the directory entry behind the module's back: a second write to
  // the same table must not write the directory again.
  std::vector<uint8> b = Bytes();
  // These four bytes are directory entry 1, the one for chunks 512 to 1023. In memory the entry
  // keeps its value.
  std::fill(b.begin() + kDirAt + 4, b.begin() + kDirAt + 8, 0);
  WriteFileBytes(path_, b);
  ASSERT_EQ(Kind(Write({{513, 2}})), DISKLIBERR_SUCCESS);
  b = Bytes();
  // Still 0, so the second write did not send the directory out again.
  EXPECT_EQ(DirEntry(b, 1), 0u);
  EXPECT_EQ(GetLE16(b, NumberAt(512)), 1);
  EXPECT_EQ(GetLE16(b, NumberAt(513)), 2);
}

TEST_F(GenFileTest, FailedTableWriteNeverLeavesTheDirectoryPointingAtIt) {
  // Writes past table 1 fail; the directory could still be written.
  int status = testSupport::RunWithFileSizeLimit(TableAt(2), [&] {
    GenFile *gf = NULL;
    if (!DiskLib_IsSuccess(GenFileOpen(path_.c_str(), &gf))) {
      return testSupport::kChildCannotSetUp;
    }
    // Chunk 2560 is in table 5, at 4116 + 5120 = 9236, beyond the limit. The directory ends at
    // 4116, so a write to it would have succeeded and left an entry without its table.
    DiskLibGenChunks chunks{{{5 * 512, 4}}};
    DiskLibError err = GenFileGenerationRW(gf, FALSE, &chunks);
    GenFileClose(gf);
    // Gives 0 only for an error of the host: success or a format error would mean that the refused
    // write was not what stopped the call.
    return Kind(err) == DISKLIBERR_SUCCESS || Kind(err) == DISKLIBERR_GENFILE ? 1 : 0;
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(Bytes(), Expected({}));
}

TEST_F(GenFileTest, WhatFailedToBeWrittenGoesOutWithTheNextWrite) {
  Open();
  DiskLibError err;
  {
    // Refuses writes for this block only, so the write after it can succeed.
    WritesRefused refused(path_);
    // Memory takes the number and gives table 2 its place even though nothing reaches the file.
    // Both the table and the directory stay pending.
    err = Write({{1024, 5}});
  }
  EXPECT_NE(Kind(err), DISKLIBERR_SUCCESS);
  EXPECT_NE(Kind(err), DISKLIBERR_GENFILE);  // the host's error, not a format one
  EXPECT_EQ(Bytes(), Expected({}));
  // What failed is still pending and goes out with the next write.
  ASSERT_EQ(Kind(Write({})), DISKLIBERR_SUCCESS);
  EXPECT_EQ(Bytes(), Expected({{1024, 5}}));
}

TEST_F(GenFileTest, ChunksBeyondTheLargestDiskAreRefusedBeforeAnyChange) {
  Open();
  for (Bool read : {TRUE, FALSE}) {
    // 524288 is one past the last chunk. The good item stands first, so a check made item by item
    // would already have handled chunk 5 before refusing.
    DiskLibGenChunks chunks{{{5, 9}, {524288, 1}}};
    EXPECT_EQ(Kind(GenFileGenerationRW(gf_, read, &chunks)), DISKLIBERR_GENFILE);
  }
  // Chunk 5 reads 0, so the refused write left no trace in memory either; the next line checks the
  // file.
  EXPECT_EQ(Read({5}), std::vector<uint16>{0});
  EXPECT_EQ(Bytes(), Expected({}));
}

/*
 * Damaged files.
 */
struct Damage {
  const char *name;
  // Changes a copy of a good file's bytes in place, including its length.
  std::function<void(std::vector<uint8> &)> change;
  DiskLibErrorType expected;
};

using testSupport::PutLE32;

TEST_F(GenFileTest, DamagedOrTruncatedFilesAreRefusedWithAClearError) {
  // Some cases aim at one mistake each. Byte 8 is the fifth of the chunk size field, so a reader
  // that took only 32 bits would see 0 and accept 2^32. Directory offset 12 is entry 3 given the
  // place of table 4, which is a valid place but not its own. The cases expecting success mark the
  // edge of what is refused.
  const Damage cases[] = {
      {"empty", [](std::vector<uint8> &b) { b.clear(); }, DISKLIBERR_GENFILE},
      {"header only", [](std::vector<uint8> &b) { b.resize(20); }, DISKLIBERR_GENFILE},
      {"no tables", [](std::vector<uint8> &b) { b.resize(kTablesAt); }, DISKLIBERR_GENFILE},
      {"one byte short", [](std::vector<uint8> &b) { b.pop_back(); }, DISKLIBERR_GENFILE},
      {"one byte long", [](std::vector<uint8> &b) { b.push_back(0); }, DISKLIBERR_GENFILE},
      {"version 2", [](std::vector<uint8> &b) { b[0] = '2'; }, DISKLIBERR_GENFILE},
      {"version 1x", [](std::vector<uint8> &b) { b[1] = 'x'; }, DISKLIBERR_GENFILE},
      {"version past 3 bytes ignored", [](std::vector<uint8> &b) { b[3] = 'x'; },
       DISKLIBERR_SUCCESS},
      {"chunk size 7", [](std::vector<uint8> &b) { b[4] = 7; }, DISKLIBERR_GENFILE},
      {"chunk size 2^32", [](std::vector<uint8> &b) { b[8] = 1; }, DISKLIBERR_GENFILE},
      {"chunk size 128", [](std::vector<uint8> &b) { b[4] = 128; }, DISKLIBERR_SUCCESS},
      {"table at another's place",
       [](std::vector<uint8> &b) { PutLE32(b, kDirAt + 12, (uint32)TableAt(4)); },
       DISKLIBERR_GENFILE},
      {"table past the end", [](std::vector<uint8> &b) { PutLE32(b, kDirAt, 0xFFFFFFFF); },
       DISKLIBERR_GENFILE},
      {"table in the directory", [](std::vector<uint8> &b) { PutLE32(b, kDirAt + 8, 24); },
       DISKLIBERR_GENFILE},
      {"table off its place",
       [](std::vector<uint8> &b) { PutLE32(b, kDirAt + 20, (uint32)TableAt(5) + 2); },
       DISKLIBERR_GENFILE},
      {"last table at its place",
       [](std::vector<uint8> &b) { PutLE32(b, kDirAt + 4 * 1023, (uint32)TableAt(1023)); },
       DISKLIBERR_SUCCESS},
  };
  const std::vector<uint8> good = Bytes();
  for (const Damage &c : cases) {
    // Each case starts from the good bytes, so damage does not add up from case to case.
    std::vector<uint8> b = good;
    c.change(b);
    WriteFileBytes(path_, b);
    testSupport::LogCapture log;
    // A marker that is never followed. It must come back unchanged from a failed open, which NULL
    // could not show as clearly.
    GenFile *gf = reinterpret_cast<GenFile *>(0x1);
    DiskLibError err = GenFileOpen(path_.c_str(), &gf);
    EXPECT_EQ(Kind(err), c.expected) << c.name;
    if (DiskLib_IsSuccess(err)) {
      GenFileClose(gf);
    } else {
      EXPECT_EQ(gf, reinterpret_cast<GenFile *>(0x1)) << c.name;
      // The refusal must name the file in the log.
      EXPECT_TRUE(log.Logged(path_)) << c.name << ": " << log.logs();
    }
  }
}

TEST_F(GenFileTest, MissingFileIsNotFound) {
  GenFile *gf = NULL;
  EXPECT_EQ(Kind(GenFileOpen(dir_.File("none.gen").c_str(), &gf)), DISKLIBERR_FILENOTFOUND);
  EXPECT_EQ(gf, nullptr);
}

TEST_F(GenFileTest, HeaderReadersCheckTheirInput) {
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  ASSERT_EQ(FileIO_Open(&fd, path_.c_str(), FILEIO_ACCESS_READ, FILEIO_OPEN), FILEIO_SUCCESS);
  char version[4];
  EXPECT_EQ(Kind(GenFileGetVerifyVersion(&fd, "1", version)), DISKLIBERR_SUCCESS);
  // Refused for its length alone, before the stored bytes are read.
  EXPECT_EQ(Kind(GenFileGetVerifyVersion(&fd, "1000", version)), DISKLIBERR_GENFILE);
  EXPECT_EQ(Kind(GenFileGetVerifyVersion(&fd, "2", version)), DISKLIBERR_GENFILE);
  // Six bytes leave only two of the chunk size and none of the number size. A partial read must
  // count as an error, and the 99s must survive it.
  sparseTest::TruncateTo(path_, 6);
  uint64 chunkSize = 99;
  uint32 numSize = 99;
  EXPECT_EQ(Kind(GenFileGetChunkSize(&fd, &chunkSize)), DISKLIBERR_FILEIO);
  EXPECT_EQ(Kind(GenFileGetGenNumSize(&fd, &numSize)), DISKLIBERR_FILEIO);
  EXPECT_EQ(chunkSize, 99u);
  EXPECT_EQ(numSize, 99u);
  (void)FileIO_Close(&fd);
  EXPECT_EQ(GenFileGetCDOffset(), 20u);
  // Offset 5140 is table 1, and 5140 - 4116 = 1024.
  EXPECT_EQ(GenFileFileToMemBufOffset(5140), 1024u);
}

/*
 * Comparison of a child with its parent.
 */
class GenFileCompareTest : public GenFileTest {
 protected:
  void SetUp() override {
    GenFileTest::SetUp();
    ASSERT_EQ(Kind(GenFileCreate(parentPath_.c_str())), DISKLIBERR_SUCCESS);
  }
  void TearDown() override {
    GenFileClose(parent_);
    GenFileTest::TearDown();
  }
  // Opens both with the numbers given; the child is gf_.
  void Make(std::vector<ChunkInfo> child, std::vector<ChunkInfo> parent) {
    SetNumbers(path_, child);
    SetNumbers(parentPath_, parent);
    Open();
    // Replaces parent_ without closing it, unlike Open with gf_. A test that calls Make again must
    // close parent_ first.
    ASSERT_EQ(Kind(GenFileOpen(parentPath_.c_str(), &parent_)), DISKLIBERR_SUCCESS);
  }
  // Not collecting: whether a chunk is stale.
  Bool AnyStale() {
    Bool flag = FALSE;
    // Only collecting may store a chunk size, so the 77 must still be there afterwards.
    uint64 chunkSize = 77;
    // Starts as a non-NULL marker to show that the call itself sets the pointer to NULL.
    DiskLibGenChunks *chunks = reinterpret_cast<DiskLibGenChunks *>(0x1);
    EXPECT_EQ(Kind(GenFileGetModifiedChunks(gf_, parent_, &flag, &chunkSize, &chunks)),
              DISKLIBERR_SUCCESS);
    EXPECT_EQ(chunks, nullptr);
    EXPECT_EQ(chunkSize, 77u);
    return flag;
  }
  // Collecting: the stale chunks' numbers.
  std::vector<uint32> Stale(uint64 *chunkSize = NULL) {
    Bool flag = TRUE;
    uint64 size = 77;
    DiskLibGenChunks *chunks = NULL;
    EXPECT_EQ(Kind(GenFileGetModifiedChunks(gf_, parent_, &flag, &size, &chunks)),
              DISKLIBERR_SUCCESS);
    std::vector<uint32> out;
    if (chunks != NULL) {
      for (const ChunkInfo &c : chunks->chunks) {
        EXPECT_EQ(c.genNum, 0);
        out.push_back(c.chunkNum);
      }
    }
    // The array belongs to the caller; deleting NULL does nothing.
    delete chunks;
    if (chunkSize != NULL) {
      *chunkSize = size;
    }
    return out;
  }

  std::string parentPath_ = dir_.File("parent.gen");
  GenFile *parent_ = NULL;
};

TEST_F(GenFileCompareTest, TableOnlyInTheParentMakesNothingStale) {
  // Chunk 600 is in table 1, which the child lacks. The comparison walks the child's tables, so
  // the parent's 9 is never looked at.
  Make({}, {{600, 9}});
  EXPECT_FALSE(AnyStale());
  EXPECT_TRUE(Stale().empty());
}

TEST_F(GenFileCompareTest, TableOnlyInTheChildMakesAllItsChunksStale) {
  // The child stores one number in table 2, and the parent has only table 0. The other 511 entries
  // of the child's table are 0 and still count as stale.
  Make({{1030, 1}}, {{5, 9}});
  EXPECT_TRUE(AnyStale());
  std::vector<uint32> want;
  for (uint32 c = 1024; c < 1536; c++) {
    want.push_back(c);
  }
  // Compares the order as well as the numbers: the list must ascend.
  EXPECT_EQ(Stale(), want);
}

TEST_F(GenFileCompareTest, ChunkIsStaleOnlyWhenTheParentIsNewerThanANonZeroChild) {
  struct Case {
    uint16 child, parent;
    // {0, 9} shows that a child's 0 is never stale while both tables are present. {1, 0xFFFF}
    // needs the parent's number read as 65535, not as -1.
    bool stale;
  } cases[] = {{3, 4, true}, {4, 4, false}, {5, 4, false}, {0, 9, false}, {1, 0xFFFF, true}};
  // Chunk 513 of table 1 keeps the table present in both files.
  for (const Case &c : cases) {
    GenFileClose(parent_);
    parent_ = NULL;
    Make({{600, c.child}, {513, 1}}, {{600, c.parent}, {513, 1}});
    EXPECT_EQ(AnyStale(), c.stale ? TRUE : FALSE) << c.child << " vs " << c.parent;
    EXPECT_EQ(Stale(), c.stale ? std::vector<uint32>{600} : std::vector<uint32>{})
        << c.child << " vs " << c.parent;
  }
}

TEST_F(GenFileCompareTest, CollectingGivesTheChildsStoredChunkSize) {
  Make({}, {});
  uint64 size = 1;
  (void)Stale(&size);
  EXPECT_EQ(size, 0u);
  // Closed before the byte is changed, since the stored chunk size is read only once, at open.
  GenFileClose(gf_);
  gf_ = NULL;
  // Offset 4 is the low byte of the chunk size, so the field becomes 128, the one value besides 0
  // that open accepts.
  sparseTest::SetByte(path_, 4, 128);
  Open();
  (void)Stale(&size);
  EXPECT_EQ(size, 128u);
}

TEST_F(GenFileCompareTest, MissingFileIsRefused) {
  Make({}, {});
  Bool flag = TRUE;
  uint64 size = 0;
  DiskLibGenChunks *chunks = NULL;
  EXPECT_EQ(Kind(GenFileGetModifiedChunks(NULL, parent_, &flag, &size, &chunks)),
            DISKLIBERR_GENFILE);
  // The other half of the pair: either file missing is enough for a refusal.
  EXPECT_EQ(Kind(GenFileGetModifiedChunks(gf_, NULL, &flag, &size, &chunks)), DISKLIBERR_GENFILE);
  EXPECT_EQ(chunks, nullptr);
}

/*
 * Listings.
 */
std::string Listing(const std::string &open, const std::string &close) {
  // The two names are separate because the in-memory listing says "In-memory" only in its first
  // line. The space after each GRAIN line is part of the logged format and ends up before the next
  // line.
  return "\n\n$$$$$$$$$$$$$$ " + open + " $$$$$$$$$$$$$$$$$$\n\n" +
         "************ CT 0 **************\n" + "GRAIN(3) = {2}\n " +
         "************ CT 1 **************\n" + "GRAIN(512) = {7}\n " + "GRAIN(700) = {1}\n " +
         "$$$$$$$$$$$$$$ " + close + " end $$$$$$$$$$$$$$$$$$\n\n";
}

TEST_F(GenFileTest, ListingsShowNonZeroNumbersOfPresentTables) {
  Open();
  // Written out of order, but listed by table and entry. Chunk 4 is stored as 0 and so must not
  // appear.
  ASSERT_EQ(Kind(Write({{512, 7}, {3, 2}, {700, 1}, {4, 0}})), DISKLIBERR_SUCCESS);
  {
    testSupport::LogCapture log;
    GenFilePrintInMemoryGenFile(gf_);
    EXPECT_EQ(log.logs(), Listing("In-memory " + path_, path_));
  }
  testSupport::LogCapture log;
  EXPECT_EQ(Kind(GenFilePrintOnDiskGenFile(gf_)), DISKLIBERR_SUCCESS);
  EXPECT_EQ(log.logs(), Listing("DISK " + path_, "DISK " + path_));
}

TEST_F(GenFileTest, OnDiskListingStopsAtAReadErrorAndStillEnds) {
  Open();
  ASSERT_EQ(Kind(Write({{512, 7}})), DISKLIBERR_SUCCESS);
  // Keeps the directory whole but cuts the file inside table 0. Table 1, at 5140, is past the new
  // end, so reading the directory works and reading the table fails.
  sparseTest::TruncateTo(path_, kTablesAt + 10);
  testSupport::LogCapture log;
  EXPECT_EQ(Kind(GenFilePrintOnDiskGenFile(gf_)), DISKLIBERR_FILEIO);
  const std::string &out = log.logs();
  std::string start = "\n\n$$$$$$$$$$$$$$ DISK " + path_ + " $$$$$$$$$$$$$$$$$$\n\n";
  std::string end = "$$$$$$$$$$$$$$ DISK " + path_ + " end $$$$$$$$$$$$$$$$$$\n\n";
  // Searching backwards from position 0 can match only at the very start, so this tests how the
  // log begins.
  EXPECT_EQ(out.rfind(start, 0), 0u) << out;
  EXPECT_TRUE(out.size() >= end.size() &&
              out.compare(out.size() - end.size(), end.size(), end) == 0)
      << out;
  // The heading of a table is logged only after its bytes were read, so the failed table leaves no
  // heading.
  EXPECT_FALSE(log.Logged("CT 1")) << out;
}

}  // namespace
