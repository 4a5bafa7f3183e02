// The flat, zero and do-nothing extent kinds against real files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "aioMgrFake.h"
#include "diskLibCreate.h"
#include "doNothing.h"
#include "extentInfo.h"
#include "file.h"
#include "flatExtent.h"
#include "hostFaults.h"
#include "logCapture.h"
#include "panicTestUtil.h"
#include "progress.h"
#include "remoteNameTestUtil.h"
#include "requestOutcome.h"
#include "zeroExtent.h"

namespace {

using testSupport::LogCapture;
using testSupport::TempDir;

constexpr size_t kNodeSize = 40;  // room for the link's node behind the extent

// A file that is missing or can't be opened reads as an empty string, just like an empty file.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed before
// the function returns and a later open sees all of the data.
void WriteFile(const std::string &path, const std::string &data) {
  std::ofstream(path, std::ios::binary) << data;
}

using Result = Outcome;
// The completion callback of the transfers below. It counts its calls and keeps the error in the
// Result that cbData points to.
constexpr auto Done = Record;

// Gtest builds a new fixture for each test, so every test starts with its own temporary directory
// and a newly initialised library.
class FlatExtentTest : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, but gtest still runs TearDown.
  void SetUp() override { ASSERT_TRUE(DiskLib_Init()); }
  void TearDown() override { DiskLib_Exit(); }

  // The returned parameters point into name_, so they hold only until the next call of Param: a
  // test can use one set at a time.
  DiskLibExtentCreateParam Param(const std::string &file, SectorType length,
                                 DiskLibAllocateType alloc, Bool create = TRUE,
                                 SectorType offset = 0) {
    // Zeroing the struct leaves fields such as createZeroSize off, so a test sets only what it
    // wants to differ.
    DiskLibExtentCreateParam p = {};
    name_ = file;
    p.backingFile = name_.c_str();
    p.perm = PERM_RW;
    p.length = length;
    p.type = TYPE_FLAT;
    p.u.flat.create = create;
    p.u.flat.allocType = alloc;
    p.u.flat.backingFileOffset = offset;
    return p;
  }

  // The line is the descriptor line without its leading FLAT: a quoted name, then the sector
  // offset in the backing file. The offset argument is a separate value and does not shift the
  // data within the file.
  DiskLibError Open(const std::string &line, SectorType length, DiskLibObject **extent,
                    uint32 flags = 0, uint64 offset = 0) {
    return flatExtentInterface.Open(flags, PERM_RW, line.c_str(), dir_.path().c_str(), kNodeSize,
                                    offset, length, NULL, extent);
  }

  // One synchronous DoRWv of `buffer` at extent sector `sector`.
  DiskLibError Transfer(const ExtentInterface *table, DiskLibObject *extent, SectorType sector,
                        std::vector<uint8> *buffer, Bool read) {
    VMIOVec iov;
    struct iovec entry;
    // The buffer must be a whole number of sectors, as the division drops any remainder: 1024
    // bytes make 2 sectors.
    IOV_MakeSingleIOV(&iov, &entry, sector, buffer->size() / 512, 512, buffer->data(), read);
    Result result;
    CompletionRecord cr = {};
    cr.numBytes = iov.numBytes;
    cr.cb = Done;
    cr.cbData = &result;
    // DoRWv answers ASYNC even when the transfer has already completed inside the call; the real
    // outcome arrives through the callback.
    EXPECT_EQ(DISKLIB_ERROR_TYPE(table->DoRWv(extent, NULL, &iov, &cr)), DISKLIBERR_ASYNC);
    // The vector, the record and the result live on this stack frame, so the completion has to
    // come before the return. The loop also ends when Wait has nothing left to wait for, and the
    // count below then catches a completion that never came.
    while (result.calls == 0 && table->Wait(extent)) {
    }
    // Exactly one call: this fails on a lost completion and on a repeated one.
    EXPECT_EQ(result.calls, 1);
    return result.err;
  }

  TempDir dir_;
  std::string name_;
};

TEST_F(FlatExtentTest, OnDemandCreateWritesOnlyTheLastSector) {
  DiskLibExtentCreateParam p = Param(dir_.File("d-flat.x"), 100, DISKLIB_ALLOC_ON_DEMAND);
  ASSERT_EQ(flatExtentInterface.Create(&p, NULL, 0, NULL), 0u);
  struct stat st;
  ASSERT_EQ(stat(p.backingFile, &st), 0);
  // Sector 99, the last, ends at byte 100 * 512 = 51200, so a write there alone gives the file its
  // full length.
  EXPECT_EQ(st.st_size, 100 * 512);
  EXPECT_LE(st.st_blocks * 512, 64 * 1024);  // sparse: not preallocated
}

TEST_F(FlatExtentTest, ZeroSizeCreateWritesNothing) {
  DiskLibExtentCreateParam p = Param(dir_.File("d-flat.x"), 100, DISKLIB_ALLOC_ON_DEMAND);
  // This wins over the length of 100 sectors: the file is made but stays empty.
  p.u.flat.createZeroSize = TRUE;
  ASSERT_EQ(flatExtentInterface.Create(&p, NULL, 0, NULL), 0u);
  EXPECT_EQ(ReadFile(p.backingFile).size(), 0u);
}

TEST_F(FlatExtentTest, PreallocatedCreateZeroFillsInChunksWithProgress) {
  // The chunk size is in sectors, and it is set after SetUp has initialised the library.
  diskLibMiscOptions.flatAllocWriteSize = 16;
  DiskLibExtentCreateParam p = Param(dir_.File("d-flat.x"), 100, DISKLIB_ALLOC_ZERO_PREALLOC);
  int reports = 0;
  ProgressRecord progress = {100,
                             0,
                             1,
                             [](void *data, SectorType, SectorType) -> Bool {
                               // The lambda captures nothing and reaches the counter through the
                               // data pointer stored in the record. Returning TRUE lets the fill
                               // go on.
                               ++*static_cast<int *>(data);
                               return TRUE;
                             },
                             &reports,
                             FALSE};
  ASSERT_EQ(flatExtentInterface.Create(&p, NULL, 0, &progress), 0u);
  EXPECT_EQ(ReadFile(p.backingFile), std::string(100 * 512, '\0'));
  EXPECT_EQ(reports, 7);  // 6 chunks of 16 sectors and one of 4
  EXPECT_EQ(progress.cur, 100u);
}

TEST_F(FlatExtentTest, CancelledZeroFillRemovesTheNewFile) {
  diskLibMiscOptions.flatAllocWriteSize = 16;
  DiskLibExtentCreateParam p = Param(dir_.File("d-flat.x"), 100, DISKLIB_ALLOC_ZERO_PREALLOC);
  ProgressRecord progress = {
      100, 0, 1, [](void *, SectorType, SectorType) -> Bool {
                               // FALSE asks for a stop at the very first report, while the fill is
                               // still under way.
                               return FALSE; }, NULL, FALSE};
  EXPECT_EQ(DISKLIB_ERROR_TYPE(flatExtentInterface.Create(&p, NULL, 0, &progress)),
            DISKLIBERR_CANCELLED);
  // The call made this file itself, so it takes it away again on failure. A file that was there
  // before the call is kept, as the next test checks.
  EXPECT_FALSE(File_Exists(p.backingFile));
}

TEST_F(FlatExtentTest, CreateOverAnExistingFileFailsAndKeepsIt) {
  WriteFile(dir_.File("d-flat.x"), "keep");
  DiskLibExtentCreateParam p = Param(dir_.File("d-flat.x"), 8, DISKLIB_ALLOC_ON_DEMAND);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(flatExtentInterface.Create(&p, NULL, 0, NULL)),
            DISKLIBERR_FILEEXISTS);
  EXPECT_EQ(ReadFile(p.backingFile), "keep");
}

TEST_F(FlatExtentTest, ExistingFileLongEnoughIsNotWritten) {
  // The content is not zero, so a stray zero fill or last-sector write would show in the
  // comparison. At 8 * 512 = 4096 bytes the file is exactly long enough.
  std::string data(8 * 512, 'x');
  WriteFile(dir_.File("d-flat.x"), data);
  DiskLibExtentCreateParam p = Param(dir_.File("d-flat.x"), 8, DISKLIB_ALLOC_ON_DEMAND, FALSE);
  ASSERT_EQ(flatExtentInterface.Create(&p, NULL, 0, NULL), 0u);
  EXPECT_EQ(ReadFile(p.backingFile), data);
}

TEST_F(FlatExtentTest, ExistingFileIsNeverZeroFilled) {
  DiskLibExtentCreateParam p = Param(dir_.File("d-flat.x"), 8, DISKLIB_ALLOC_ZERO_PREALLOC, FALSE);
  // No file is written in this test, so the verdict comes from the parameters alone: create FALSE
  // can't go with a zero fill, but can go with on-demand allocation.
  EXPECT_EQ(DISKLIB_ERROR_TYPE(flatExtentInterface.IsCreateParamValid(&p)), DISKLIBERR_INVAL);
  p.u.flat.allocType = DISKLIB_ALLOC_ON_DEMAND;
  EXPECT_EQ(flatExtentInterface.IsCreateParamValid(&p), 0u);
}

TEST_F(FlatExtentTest, DescriptorLineNamesTheFileByBaseNameInItsOwnDirectory) {
  DiskLibExtentCreateParam p = Param(dir_.File("d-flat.x"), 8, DISKLIB_ALLOC_ON_DEMAND, TRUE, 7);
  char *text = NULL;
  // The text is allocated for the caller, who frees it before the pointer is reused for the next
  // line.
  ASSERT_EQ(flatExtentInterface.WriteDescriptorLine(&p, dir_.path().c_str(), &text), 0u);
  EXPECT_STREQ(text, "FLAT \"d-flat.x\" 7\n");
  free(text);
  // The descriptor's directory is no longer the file's own, so the base name would not find the
  // file and the full path is written.
  ASSERT_EQ(flatExtentInterface.WriteDescriptorLine(&p, "/elsewhere", &text), 0u);
  EXPECT_EQ(std::string(text), "FLAT \"" + dir_.File("d-flat.x") + "\" 7\n");
  free(text);
  p = Param("d-flat.x", 8, DISKLIB_ALLOC_ON_DEMAND);
  ASSERT_EQ(flatExtentInterface.WriteDescriptorLine(&p, "", &text), 0u);
  EXPECT_STREQ(text, "FLAT \"d-flat.x\" 0\n");
  free(text);
}

TEST_F(FlatExtentTest, SpaceNeedDependsOnAllocation) {
  struct Case {
    DiskLibAllocateType alloc;
    // In sectors: a zero fill needs the whole length, on-demand creation just the one sector it
    // writes.
    SectorType need;
  } kCases[] = {{DISKLIB_ALLOC_ZERO_PREALLOC, 100}, {DISKLIB_ALLOC_ON_DEMAND, 1}};
  for (const Case &c : kCases) {
    DiskLibExtentCreateParam p = Param(dir_.File("new-flat.x"), 100, c.alloc);
    DiskLibSpaceRequestList list = {};
    Bool fits = FALSE;
    ASSERT_EQ(flatExtentInterface.CreateSpaceRequired(&p, &list, &fits), 0u);
    EXPECT_TRUE(fits);
    ASSERT_NE(list.head, nullptr);  // the file does not exist yet
    EXPECT_EQ(list.head->spaceNeeded, c.need);
    // The call puts allocated entries on the list, so each round releases them and starts with an
    // empty list.
    DiskLibInternal_DeleteSpaceReqList(&list);
  }
}

TEST_F(FlatExtentTest, BadLinesAreRefusedAndLogged) {
  // A name without both of its quotes is INVAL; a well-quoted name with a missing or malformed
  // offset is INVALIDDISK.
  const struct {
    const char *line;
    DiskLibErrorType err;
  } kCases[] = {
      {"no quotes 0", DISKLIBERR_INVAL},
      {"\"only opening 0", DISKLIBERR_INVAL},
      {"\"name\"", DISKLIBERR_INVALIDDISK},
      {"\"name\" x", DISKLIBERR_INVALIDDISK},
      {"\"name\" -1", DISKLIBERR_INVALIDDISK},
      // An offset is wholly a number: none of these is an offset of 0 or 2.
      {"\"name\" 0x800", DISKLIBERR_INVALIDDISK},
      {"\"name\" 2A48", DISKLIBERR_INVALIDDISK},
      {"\"name\" 0 5", DISKLIBERR_INVALIDDISK},
  };
  for (const auto &c : kCases) {
    // A new capture for each case keeps an earlier case's message from satisfying this one.
    LogCapture log;
    DiskLibObject *extent = NULL;
    EXPECT_EQ(DISKLIB_ERROR_TYPE(Open(c.line, 8, &extent)), c.err) << c.line;
    EXPECT_TRUE(log.Logged("failed to parse")) << log.logs();
    EXPECT_EQ(extent, nullptr);
  }
  LogCapture log;
  DiskLibObject *extent = NULL;
  // The quotes and the offset are well formed here, so it is the length of the name that gets it
  // refused.
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Open("\"" + std::string(1100, 'n') + "\" 0", 8, &extent)),
            DISKLIBERR_INVAL);
}

TEST_F(FlatExtentTest, DescriptorLengthBeyondTheFileIsInvalidDisk) {
  WriteFile(dir_.File("d-flat.x"), std::string(8 * 512, 'a'));
  LogCapture log;
  DiskLibObject *extent = NULL;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Open("\"d-flat.x\" 0", 9, &extent)), DISKLIBERR_INVALIDDISK);
  EXPECT_TRUE(log.Logged("Size of extent in descriptor file larger than real size"));
  // The offset counts towards the size: 1 + 8 = 9 sectors are needed and the file has 8. With
  // offset 0 the same length fits exactly, and the open below succeeds.
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Open("\"d-flat.x\" 1", 8, &extent)), DISKLIBERR_INVALIDDISK);
  ASSERT_EQ(Open("\"d-flat.x\" 0", 8, &extent), 0u);
  EXPECT_EQ(flatExtentInterface.Close(extent), 0u);
}

// Every byte offset of the extent's data must fit in 64 bits: an offset
// that does not would wrap to the start of the file.
TEST_F(FlatExtentTest, BackingOffsetBeyond64BitBytesIsInvalidDisk) {
  WriteFile(dir_.File("d-flat.x"), std::string(8 * 512, 'a'));
  // The first offset is 2^55 sectors, which is 2^64 bytes and wraps to 0. The second is 8 sectors
  // less: its start still fits, but the extent's end is at 2^64. The third is the largest signed
  // 64-bit number.
  for (const char *line : {"\"d-flat.x\" 36028797018963968", "\"d-flat.x\" 36028797018963960",
                           "\"d-flat.x\" 9223372036854775807"}) {
    LogCapture log;
    DiskLibObject *extent = NULL;
    EXPECT_EQ(DISKLIB_ERROR_TYPE(Open(line, 8, &extent)), DISKLIBERR_INVALIDDISK) << line;
    // The message tells this check from the one against the file's real size, which also gives
    // INVALIDDISK.
    EXPECT_TRUE(log.Logged("Backing file offset out of range")) << line;
    EXPECT_EQ(extent, nullptr);
  }
}

// What a writable extent wrote is synced when it closes; a failed sync is
// the close's result.
TEST_F(FlatExtentTest, WritableCloseSyncsItsFile) {
  FakeAIOMgr_Reset();
  ASSERT_TRUE(AIOMgr_AddMgr(&gFakeAIOMgr));
  // The opens below don't ask for buffered access, so they go through the fake manager, which
  // counts syncs.
  diskLibMiscOptions.defaultUnbufAioMgr = "Fake";
  WriteFile(dir_.File("d-flat.x"), std::string(8 * 512, 'a'));
  for (uint32 flags : {0u, (uint32)DISKLIB_OPEN_READ_ONLY}) {
    // Clears the count, so each round sees only the syncs of its own open and close.
    FakeAIOMgr_Reset();
    DiskLibObject *extent = NULL;
    ASSERT_EQ(Open("\"d-flat.x\" 0", 8, &extent, flags), 0u);
    EXPECT_EQ(flatExtentInterface.Close(extent), 0u);
    EXPECT_EQ(fakeAIOMgrControl.numSyncs, flags == 0 ? 1u : 0u) << flags;
  }
  DiskLibObject *extent = NULL;
  ASSERT_EQ(Open("\"d-flat.x\" 0", 8, &extent), 0u);
  // Set after the open, so that only the sync made by Close can meet the failure.
  fakeAIOMgrControl.failSyncs = TRUE;
  EXPECT_EQ(flatExtentInterface.Close(extent),
            DiskLib_MakeErrorFromAIOMgr(AIOMgr_MakeErrorFromSystem(EIO)));
  // The fake's control is global, so the forced failure must not outlive this test.
  FakeAIOMgr_Reset();
}

TEST_F(FlatExtentTest, MissingFileFailsToOpen) {
  LogCapture log;
  DiskLibObject *extent = NULL;
  EXPECT_NE(Open("\"nothing.x\" 0", 8, &extent), 0u);
  EXPECT_TRUE(log.Logged("failed to open"));
  // A local name gets a second try through the Simple manager; here that fails as well.
  EXPECT_TRUE(log.Warned("Opening unbuffered failed; trying Simple"));
}

// A remote name whose open fails on the way to the server is the open's
// failure: it never reaches the local managers, which would open a
// look-alike local file at the relative path the name spells.
TEST_F(FlatExtentTest, RemoteNameThatFailsIsNeverOpenedLocally) {
  remoteTest::RemoteNameScope scope;
  for (const remoteTest::FailingName &n : scope.Names("x.bin")) {
    SCOPED_TRACE(n.what);
    // The local file is big enough for the 8 sectors, so a fall back to the local managers would
    // open it and show up below.
    WriteFile(scope.LookAlikePath(n.url), std::string(8 * 512, 'L'));
    LogCapture log;
    DiskLibObject *extent = NULL;
    EXPECT_NE(Open("\"" + n.url + "\" 0", 8, &extent, DISKLIB_OPEN_READ_ONLY), 0u);
    EXPECT_EQ(extent, nullptr);
    // Reached only when the check above has failed; it keeps the extent from leaking into the next
    // name.
    if (extent != NULL) {
      (void)flatExtentInterface.Close(extent);
    }
    EXPECT_FALSE(log.Warned("trying Simple")) << log.logs();
    EXPECT_TRUE(log.Logged("DISKLIB-FLAT  : \"" + n.url + "\" : failed to open")) << log.logs();
  }
}

TEST_F(FlatExtentTest, DataLandsAtSectorPlusOffset) {
  // 2 sectors before the extent, 8 sectors of extent.
  WriteFile(dir_.File("d-flat.x"), std::string(10 * 512, '\0'));
  DiskLibObject *extent = NULL;
  // Extent sector 3 is file sector 3 + 2 = 5, bytes 2560 to 3583. The last argument, 100, has no
  // part in that sum.
  ASSERT_EQ(Open("\"d-flat.x\" 2", 8, &extent, DISKLIB_OPEN_BUFFERED, 100), 0u);
  std::vector<uint8> out(1024, 0xA5);
  ASSERT_EQ(Transfer(&flatExtentInterface, extent, 3, &out, FALSE), 0u);
  // Starts out different from the pattern, so a read that moved nothing can't pass.
  std::vector<uint8> in(1024, 0);
  ASSERT_EQ(Transfer(&flatExtentInterface, extent, 3, &in, TRUE), 0u);
  EXPECT_EQ(in, out);

  std::string file = ReadFile(dir_.File("d-flat.x"));
  EXPECT_EQ(file.substr(0, 5 * 512), std::string(5 * 512, '\0'));
  EXPECT_EQ(file.substr(5 * 512, 1024), std::string(1024, '\xA5'));
  // Sectors 7 to 9 are untouched: 5 before the data, 2 of data and 3 after it make up the 10.
  EXPECT_EQ(file.substr(7 * 512), std::string(3 * 512, '\0'));

  char *line = flatExtentInterface.GetExtentLine(extent);
  // The same form that Open takes, without the kind's keyword and the newline.
  EXPECT_STREQ(line, "\"d-flat.x\" 2");
  free(line);
  ExtentInfo *info = NULL;
  ASSERT_EQ(flatExtentInterface.GetInfo(extent, &info), 0u);
  EXPECT_EQ(std::string(info->fileName), dir_.File("d-flat.x"));
  EXPECT_EQ(info->length, 8u);
  // The space is in bytes while the length is in sectors, and both cover the extent's 8 sectors,
  // not the file's 10.
  EXPECT_EQ(info->spaceUsed, 8u * 512);
  EXPECT_EQ(info->extentType, TYPE_FLAT);
  // The name is a separate allocation, so it is freed before the struct that holds its pointer.
  free(info->fileName);
  free(info);
  EXPECT_EQ(flatExtentInterface.Close(extent), 0u);
}

TEST_F(FlatExtentTest, DefragmentAndShrinkCompleteAtOnceWithTheWholeLength) {
  WriteFile(dir_.File("d-flat.x"), std::string(8 * 512, '\0'));
  DiskLibObject *extent = NULL;
  ASSERT_EQ(Open("\"d-flat.x\" 0", 8, &extent), 0u);
  for (int shrink = 0; shrink < 2; shrink++) {
    Result result;
    CompletionRecord cr = {};
    cr.numBytes = 8 * 512;
    cr.cb = Done;
    cr.cbData = &result;
    DiskLibError err = shrink ? flatExtentInterface.Shrink(extent, &cr, NULL, FALSE, SHRINK_DEFAULT)
                              : flatExtentInterface.Defragment(extent, &cr, NULL);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(err), DISKLIBERR_ASYNC);
    // Nothing waits in between, so the callback must have run before the call returned ASYNC.
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.err, 0u);
  }
  EXPECT_EQ(flatExtentInterface.Close(extent), 0u);
}

TEST_F(FlatExtentTest, ZeroExtentReadsZerosAndDropsWrites) {
  DiskLibObject *extent = NULL;
  ASSERT_EQ(zeroExtentInterface.Open(0, PERM_RW, NULL, ".", kNodeSize, 0, 8, NULL, &extent), 0u);
  std::vector<uint8> buffer(1024, 0x5A);
  {
    LogCapture log;
    EXPECT_EQ(Transfer(&zeroExtentInterface, extent, 0, &buffer, FALSE), 0u);
    EXPECT_TRUE(log.Logged("DISKLIB-ZERO  : Writing to Zero extent!\n"));
  }
  // The buffer still holds 0x5A from the dropped write, so the zeros found below must come from
  // this read.
  EXPECT_EQ(Transfer(&zeroExtentInterface, extent, 0, &buffer, TRUE), 0u);
  EXPECT_EQ(buffer, std::vector<uint8>(1024, 0));
  ExtentInfo *info = NULL;
  ASSERT_EQ(zeroExtentInterface.GetInfo(extent, &info), 0u);
  EXPECT_EQ(info->fileName, nullptr);
  // The extent was opened with 8 sectors, yet its info reports none, and it has no file name to
  // free.
  EXPECT_EQ(info->length, 0u);
  EXPECT_EQ(info->extentType, TYPE_ZERO);
  free(info);
  char *text = NULL;
  ASSERT_EQ(zeroExtentInterface.WriteDescriptorLine(NULL, ".", &text), 0u);
  EXPECT_STREQ(text, "ZERO\n");
  free(text);
  EXPECT_FALSE(zeroExtentInterface.Wait(extent));
  EXPECT_EQ(zeroExtentInterface.Close(extent), 0u);
}

TEST(DoNothingExtent, SharedSlotsAnswerAsDocumented) {
  // The outputs start at 9, so the zeros checked below must have been stored by the call.
  uint32 fragmented = 9, allocated = 9;
  EXPECT_EQ(DoNothingExtentGetFragmentation(NULL, &fragmented, &allocated), 0u);
  EXPECT_EQ(fragmented + allocated, 0u);
  uint64 work = 9;
  EXPECT_TRUE(DoNothingExtentGetWorkNeeded(OP_SHRINK, NULL, &work));
  EXPECT_EQ(work, 0u);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DoNothingExtentInvalidateSectorChunks(NULL, 128, NULL, NULL)),
            DISKLIBERR_INVAL);
  Bool fits = FALSE;
  DiskLibSpaceRequestList list = {};
  EXPECT_EQ(DoNothingExtentCreateSpaceRequired(NULL, &list, &fits), 0u);
  EXPECT_TRUE(fits);
  EXPECT_EQ(list.head, nullptr);
  char *line = DoNothingExtentGetExtentLine(NULL);
  EXPECT_STREQ(line, "");
  // Even a line with nothing in it is allocated, and the caller frees it.
  free(line);
  const char *name = NULL;
  uint64 first = 9, count = 9;
  EXPECT_FALSE(DoNothingExtentGetFileSpan(NULL, &name, &first, &count));
}

TEST_F(FlatExtentTest, FileSpanIsTheExtentsBytesOfItsFile) {
  WriteFile(dir_.File("d-flat.x"), std::string(16 * 512, 'a'));
  DiskLibObject *extent = NULL;
  // A blank after the offset is accepted, unlike a second number.
  ASSERT_EQ(Open("\"d-flat.x\" 3 ", 8, &extent), 0u);
  const char *name = NULL;
  uint64 first = 0, count = 0;
  ASSERT_TRUE(flatExtentInterface.GetFileSpan(extent, &name, &first, &count));
  // The name is read while the extent is open and is not freed here, unlike the one GetInfo
  // returns.
  EXPECT_EQ(std::string(name), dir_.File("d-flat.x"));
  EXPECT_EQ(first, 3u * 512);
  // The span ends with the extent: 8 sectors from sector 3, though the file has 16.
  EXPECT_EQ(count, 8u * 512);
  EXPECT_EQ(flatExtentInterface.Close(extent), 0u);
  // The zero extent has no backing file, so it says no without needing an extent.
  EXPECT_FALSE(zeroExtentInterface.GetFileSpan(NULL, &name, &first, &count));
}

// Gtest runs suites whose names end in DeathTest before the others. These slots panic rather than
// return an error, so a kind whose slot can be called must supply its own.
TEST(DoNothingExtentDeathTest, SlotsNoSuchKindUsesStop) {
  char *text;
  EXPECT_PANIC((void)DoNothingExtentWriteDescriptorLine(NULL, ".", &text), "NOT_REACHED");
  EXPECT_PANIC((void)DoNothingExtentEmbeddedDescriptorOffset(NULL), "NOT_REACHED");
  EXPECT_PANIC((void)DoNothingExtentGetLegacyInfo(NULL, NULL), "NOT_REACHED");
  EXPECT_PANIC((void)DoNothingExtentSetLegacyInfo(NULL, NULL), "NOT_REACHED");
}

}  // namespace
