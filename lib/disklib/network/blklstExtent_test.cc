// Block-list extents and links: names, the client without an
// implementation, and the extent, its descriptor and its link against a
// fake implementation table.

#include "blklstExtent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "diskLibFileTestFixture.h"
#include "extentInfo.h"
#include "legacyInfo.h"
#include "linkInt.h"
#include "logCapture.h"

namespace {

using testSupport::LogCapture;

// Checks the block-list kind from name parsing up to a whole link, with no real server. The client
// reaches its implementation through the global QUENDA, which the fixture points at a fake table
// for each test and clears afterwards. The fake keeps its state in one global `server`: tests set
// failures, properties or block size there, run the code, then read back the recorded calls and
// arguments. Later tests stack the layers: extent alone, LUN callbacks, descriptor built from an
// extent, and link on top of that descriptor.
constexpr size_t kNodeSize = 40;

TEST(BlklstExtentNames, SchemeInAnyCaseAndAnAt) {
  const struct {
    const char *name;
    Bool isBlklst;
  } kCases[] = {
      {"blklst://vol/disk@host", TRUE},
      {"BLKLST://d@h?u/p", TRUE},
      {"BlkLst://@", TRUE},
      {"blklst://no-at", FALSE},
      {"blklst:/d@h", FALSE},
      {"xblklst://d@h", FALSE},
      {"", FALSE},
  };
  for (const auto &c : kCases) {
    EXPECT_EQ(BlklstExtentIsBlklstExtent(c.name), c.isBlklst) << c.name;
  }
}

// The odd cases fix which separator wins: the first "@" ends the path, so a second one falls into
// the host, and only the first "/" after the user splits, so "pw/x" stays one password. "?/pw"
// gives an empty user with a password.
TEST(BlklstExtentNames, PartsOfAName) {
  const struct {
    const char *name;
    const char *path, *host, *user, *password;
  } kCases[] = {
      {"blklst://vol/disk@host", "vol/disk", "host", "", ""},
      {"blklst://d@host?user", "d", "host", "user", ""},
      {"blklst://d@host?user/pw/x", "d", "host", "user", "pw/x"},
      {"BLKLST://d@host?/pw", "d", "host", "", "pw"},
      {"blklst://d@a@b?u/p", "d", "a@b", "u", "p"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    BlklstName parts;
    ASSERT_TRUE(BlklstExtentParseName(c.name, &parts));
    EXPECT_EQ(parts.path, c.path);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.user, c.user);
    EXPECT_EQ(parts.password, c.password);
  }
  BlklstName parts;
  EXPECT_FALSE(BlklstExtentParseName("blklst://nothing", &parts));
}

TEST(BlklstExtentNames, PasswordsAreNotShownInLogs) {
  EXPECT_EQ(BlklstExtentNameForLog("blklst://d@host?user/secret"), "blklst://d@host?user/****");
  EXPECT_EQ(BlklstExtentNameForLog("blklst://d@host?user"), "blklst://d@host?user");
  EXPECT_EQ(BlklstExtentNameForLog("blklst://a/b@host"), "blklst://a/b@host");
  // Not a block-list name, so it comes back unchanged although it has a "?" followed by a "/".
  EXPECT_EQ(BlklstExtentNameForLog("/dir/x?y/z.dsk"), "/dir/x?y/z.dsk");
}

// Codes 0, 28 and 1000 have no text of their own and share the fallback; 27 is the highest code
// here with its own text.
TEST(BlkListTexts, TableOfCodes) {
  const struct {
    uint32 code;
    const char *text;
  } kCases[] = {
      {0, "Unknown error code"},    {1, "Unspecified error"},   {23, "Backend is not initialized"},
      {27, "I/O Operation failed"}, {28, "Unknown error code"}, {1000, "Unknown error code"},
  };
  for (const auto &c : kCases) {
    EXPECT_STREQ(BlkLst_Err2MsgString(c.code), c.text) << c.code;
  }
}

// Runs without the fixture, so QUENDA is still null. Besides the error codes it checks the
// outputs: the handles stay NULL and `done` keeps its 5, which shows that a refused call writes
// nothing to them. Calls that return a value instead of a code answer 0 or null.
TEST(BlkListClient, WithoutAnImplementationEveryCallIsRefused) {
  ASSERT_EQ(QUENDA, nullptr);
  BlkListServerHandle server = NULL;
  BlkList_Handle handle = NULL;
  EXPECT_EQ(BlkList_ConnectToServer(BlkList_RPC_Default, "h", "u", "p", &server),
            BlkList_ERR_UNINITIALIZED);
  EXPECT_EQ(BlkList_Disconnect(server), BlkList_ERR_UNINITIALIZED);
  EXPECT_EQ(BlkList_Init(server, "d", TRUE, BlkList_Map_VirtDisk, NULL, &handle),
            BlkList_ERR_UNINITIALIZED);
  EXPECT_EQ(BlkList_Done(server, handle), BlkList_ERR_UNINITIALIZED);
  EXPECT_EQ(BlkList_StartIO(handle), BlkList_ERR_UNINITIALIZED);
  EXPECT_EQ(BlkList_EndIO(handle), BlkList_ERR_UNINITIALIZED);
  uint64 done = 5;
  EXPECT_EQ(BlkList_PerformIO(handle, NULL, NULL, &done), BlkList_ERR_UNINITIALIZED);
  EXPECT_EQ(done, 5u);
  EXPECT_EQ(BlkList_GetSize(handle), 0u);
  EXPECT_EQ(BlkList_GetMinBlockSize(handle), 0u);
  EXPECT_EQ(BlkList_GetCBData(handle), nullptr);
  EXPECT_EQ(BlkList_EnumProperties(handle), nullptr);
  EXPECT_EQ(BlkList_GetProperty(handle, "CID"), nullptr);
  EXPECT_EQ(server, nullptr);
  EXPECT_EQ(handle, nullptr);
}

/*
 * A fake implementation: one disk of `blocks` blocks of `blockSize` bytes in
 * memory, with server properties.
 */
struct FakeServer {
  // Slots in the order they were called. The size, block size, callback data and property slots
  // are not recorded, so the expected lists hold only connection, mapping and I/O steps.
  std::vector<std::string> calls;
  std::map<std::string, BlkList_Error> failures;  // slot name -> its error
  std::map<std::string, std::string> properties;
  std::vector<uint8> disk;
  uint32 blockSize = 512;
  // A cap on how many bytes one request gets from memory. The default is the largest 64-bit value,
  // so no request reaches the LUN unless a test lowers it.
  uint64 bytesDoneAtOnce = ~0ull;  // the rest goes to the LUN callback
  AIOHandle lun = NULL;
  BlkList_Callbacks callbacks = {};
  std::string host, user, password, path;
  // Starts at -1 so that a mapping call that never came differs from one with 0 or 1.
  int readOnly = -1;
};
FakeServer server;
// The two handles are only identities: the code under test passes them back without looking
// inside. Their addresses stay the same when `server` is assigned anew for each test.
BlkListServer *const kServer = reinterpret_cast<BlkListServer *>(&server);
BlkListDisk *const kDisk = reinterpret_cast<BlkListDisk *>(&server.disk);

// The call is recorded before the failure is looked up, so a step that fails still appears in the
// list.
BlkList_Error Called(const char *slot) {
  server.calls.push_back(slot);
  auto it = server.failures.find(slot);
  return it == server.failures.end() ? BlkList_ERR_OK : it->second;
}

const QuendaWrapper kFakeTable = {
    .connect =
        [](const char *h, const char *u, const char *p, BlkListServerHandle *s) {
          server.host = h;
          server.user = u;
          server.password = p;
          *s = kServer;
          return Called("connect");
        },
    .disconnect = [](BlkListServerHandle) { return Called("disconnect"); },
    .init =
        [](BlkListServerHandle, const char *path, int readOnly, BlkList_MapType type,
           const BlkList_Callbacks *cb, BlkList_Handle *h) {
          EXPECT_EQ(type, BlkList_Map_VirtDisk);
          server.path = path;
          server.readOnly = readOnly;
          // A copy, because the structure passed in is a local of the extent's open function. The
          // cbData pointer in it still refers to the extent's own heap block.
          server.callbacks = *cb;
          *h = kDisk;
          return Called("init");
        },
    .release = [](BlkList_Handle) { return Called("release"); },
    .startio = [](BlkList_Handle) { return Called("startio"); },
    .endio = [](BlkList_Handle) { return Called("endio"); },
    .getsize = [](BlkList_Handle) { return (uint64)server.disk.size(); },
    .getminblocksize = [](BlkList_Handle) { return server.blockSize; },
    .getcbdata = [](BlkList_Handle) { return server.callbacks.cbData; },
    .doio =
        [](BlkList_Handle, CompletionRecord *cr, VMIOVec *iov, uint64 *bytesDone) {
          BlkList_Error err = Called("doio");
          if (err != BlkList_ERR_OK) {
            return err;
          }
          // Works out the share served from memory: a request of 1536 bytes with a cap of 512
          // gives 512 here and leaves 1024 for the LUN.
          uint64 now = std::min(server.bytesDoneAtOnce, iov->numBytes);
          uint8 *at = &server.disk[iov->startSector * 512];
          if (iov->read) {
            IOV_WriteBufToIov(at, now, iov->entries, iov->numEntries);
          } else {
            IOV_WriteIovToBuf(iov->entries, iov->numEntries, at, now);
          }
          *bytesDone = now;
          if (now < iov->numBytes) {
            // The rest from the LUN, a file holding the same bytes.
            VMIOVec *rest = IOV_Duplicate(iov);
            VMIOVec *head = IOV_Split(rest, now / 512, 512);
            IOV_Free(head);
            // Runs while the request is still inside doio, so the LUN's share can reach the
            // completion record before the extent adds the server's own share.
            EXPECT_EQ(server.callbacks.ioFunc(server.lun, rest, cr), 0);
            IOV_Free(rest);
          }
          return BlkList_ERR_OK;
        },
    .enumprops =
        [](BlkList_Handle) {
          // With no properties the answer is NULL, not an empty list, so callers have to cope with
          // both forms.
          if (server.properties.empty()) {
            return (char **)NULL;
          }
          // One slot more than there are names; calloc leaves it NULL, which ends the list. The
          // names come out in the map's sorted order.
          char **names = static_cast<char **>(calloc(server.properties.size() + 1, sizeof(char *)));
          size_t i = 0;
          for (const auto &p : server.properties) {
            names[i++] = strdup(p.first.c_str());
          }
          return names;
        },
    .getprop =
        [](BlkList_Handle, const char *name) {
          auto it = server.properties.find(name);
          return it == server.properties.end() ? (char *)NULL : strdup(it->second.c_str());
        },
};

// Gives each test a fresh fake and installs it, on top of the file fixture that provides Path.
class BlklstTest : public DiskLibFileTest {
 protected:
  void SetUp() override {
    DiskLibFileTest::SetUp();
    // Replaces the whole state, so failures, properties and calls of an earlier test do not carry
    // over.
    server = FakeServer();
    server.disk.resize(64 * 512);
    for (size_t i = 0; i < server.disk.size(); i++) {
      // The first term alone repeats each 256 bytes and would make all sectors equal. Adding the
      // sector number makes sector n begin with byte n, so a read from the wrong sector is
      // noticed.
      server.disk[i] = (uint8)(i * 5 + i / 512);
    }
    QUENDA = &kFakeTable;
  }
  void TearDown() override {
    // Cleared again because the client test expects no implementation, whatever order the tests
    // run in.
    QUENDA = NULL;
    DiskLibFileTest::TearDown();
  }

  // Calls through the interface table, as the upper layers do. The defaults are a good name with
  // no offset or length, so a test spells out only what it varies.
  DiskLibError OpenExtent(DiskLibObject **extent, const char *name = kName, uint32 flags = 0,
                          uint64 offset = 0, uint64 length = 0) {
    return blklstExtentInterface.Open(flags, PERM_RW, name, "", kNodeSize, offset, length, NULL,
                                      extent);
  }

  static constexpr const char *kName = "blklst://vol/disk@host?user/pw";
};

TEST_F(BlklstTest, OpenConnectsMapsAndStartsIO) {
  DiskLibObject *extent = NULL;
  // Both flags are given so that the checks below can tell them apart: read-only has to reach the
  // mapping call, and the lock flag must be gone from the callback data.
  ASSERT_EQ(OpenExtent(&extent, kName, DISKLIB_OPEN_READ_ONLY | DISKLIB_OPEN_LOCK), 0u);
  EXPECT_EQ(server.calls, (std::vector<std::string>{"connect", "init", "startio"}));
  EXPECT_EQ(server.host, "host");
  EXPECT_EQ(server.user, "user");
  EXPECT_EQ(server.password, "pw");
  EXPECT_EQ(server.path, "vol/disk");
  EXPECT_EQ(server.readOnly, 1);
  EXPECT_EQ(*static_cast<uint32 *>(server.callbacks.cbData), (uint32)DISKLIB_OPEN_READ_ONLY);
  EXPECT_EQ(BlklstExtentGetHandle(extent), kDisk);

  ExtentInfo *info = NULL;
  ASSERT_EQ(blklstExtentInterface.GetInfo(extent, &info), 0u);
  EXPECT_STREQ(info->fileName, kName);
  // The fake disk has 64 x 512 = 32768 bytes, which is 64 blocks of 512.
  EXPECT_EQ(info->length, 64u);
  EXPECT_EQ(info->spaceUsed, 64u * 512);
  EXPECT_EQ(info->extentType, TYPE_BLKLST);
  // The info and its name are separate allocations, and the caller frees both.
  free(info->fileName);
  free(info);
  // No LUN handle is recorded for the extent, so there is nothing to wait for.
  EXPECT_FALSE(blklstExtentInterface.Wait(extent));

  server.calls.clear();
  EXPECT_EQ(blklstExtentInterface.Close(extent), 0u);
  // The reverse of the opening order: I/O ends before the mapping is released, and the connection
  // goes last.
  EXPECT_EQ(server.calls, (std::vector<std::string>{"endio", "release", "disconnect"}));
}

// Makes one step fail at a time and compares the full call list, which shows both that opening
// stopped there and that only completed steps were undone. In the "init" case the fake has already
// stored a handle, yet no "release" may follow.
TEST_F(BlklstTest, FailedStepsUndoWhatWasDone) {
  const struct {
    const char *slot;
    std::vector<std::string> calls;
  } kCases[] = {
      {"connect", {"connect"}},
      {"init", {"connect", "init", "disconnect"}},
      {"startio", {"connect", "init", "startio", "release", "disconnect"}},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.slot);
    server.calls.clear();
    server.failures = {{c.slot, BlkList_ERR_TIMEOUT}};
    DiskLibObject *extent = NULL;
    DiskLibError err = OpenExtent(&extent);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(err), DISKLIBERR_BLKLST);
    // The low 8 bits of the error hold its type; the server's code is above them, so the shift
    // brings it out.
    EXPECT_EQ(err >> 8, (uint32)BlkList_ERR_TIMEOUT);
    EXPECT_STREQ(DiskLib_Err2String(err), "Operation timed out");
    EXPECT_EQ(server.calls, c.calls);
  }
  // A block size of 0 gives no size in blocks.
  server.failures.clear();
  server.calls.clear();
  // Found only after I/O has started, so this is the one opening failure whose undoing includes
  // "endio".
  server.blockSize = 0;
  DiskLibObject *extent = NULL;
  DiskLibError err = OpenExtent(&extent);
  EXPECT_EQ(err, DiskLib_MakeError(DISKLIBERR_BLKLST, BlkList_ERR_INVALID_REPLY));
  EXPECT_EQ(server.calls, (std::vector<std::string>{"connect", "init", "startio", "endio",
                                                    "release", "disconnect"}));
}

TEST_F(BlklstTest, WithoutAnImplementationTheBackendIsNotInitialized) {
  // Takes away the table that SetUp installed, so the very first step, the connection, is refused.
  QUENDA = NULL;
  DiskLibObject *extent = NULL;
  DiskLibError err = OpenExtent(&extent);
  EXPECT_EQ(err, DiskLib_MakeError(DISKLIBERR_BLKLST, BlkList_ERR_UNINITIALIZED));
  EXPECT_STREQ(DiskLib_Err2String(err), "Backend is not initialized");
}

TEST_F(BlklstTest, UnsupportedPlacesAndNamesAreRefused) {
  DiskLibObject *extent = NULL;
  // An offset of 1 sector, then a length of 10: either one alone is enough for a refusal.
  EXPECT_EQ(DISKLIB_ERROR_TYPE(OpenExtent(&extent, kName, 0, 1, 0)), DISKLIBERR_NOTSUPPORTED);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(OpenExtent(&extent, kName, 0, 0, 10)), DISKLIBERR_NOTSUPPORTED);
  LogCapture log;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(OpenExtent(&extent, "\"x.dsk\"")), DISKLIBERR_INVAL);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(OpenExtent(&extent, NULL)), DISKLIBERR_INVAL);
  // None of the four attempts may have reached the server: placement and name are checked before
  // connecting.
  EXPECT_TRUE(server.calls.empty());
}

// Each case gives the server's properties and the facts expected from them. Capacity is 64 in all
// cases, as it comes from the disk and not from a property. Without a usable geometry, 8 heads and
// 64 sectors are assumed, and 64 / 512 rounds down to 0 cylinders. A single 0, as for the heads in
// the third case, discards the other two values as well.
TEST_F(BlklstTest, LegacyFactsFromServerProperties) {
  const struct {
    const char *what;
    std::map<std::string, std::string> properties;
    // Filled by position, so the order of the initialisers below has to follow LegacyInfo. The CID
    // is read as hexadecimal, which is why "1a2b" is expected as 0x1a2b.
    LegacyInfo want;  // numDisks .. adapterType and the root geometry
  } kCases[] = {
      {"all given",
       {{"CID", "1a2b"},
        {"ddb.toolsVersion", "7"},
        {"ddb.virtualHWVersion", "4"},
        {"ddb.adapterType", "lsilogic"},
        {"ddb.geometry.cylinders", "100"},
        {"ddb.geometry.heads", "16"},
        {"ddb.geometry.sectors", "63"}},
       {1, 0, 64, 64, 0x1a2b, 7, 4, ADAPTER_LSILOGIC, FALSE, {.root = {100, 16, 63}}}},
      {"none given", {}, {1, 0, 64, 64, 1, 0, 0, ADAPTER_BUSLOGIC, FALSE, {.root = {0, 8, 64}}}},
      {"a geometry value of 0 and a foreign adapter",
       {{"ddb.adapterType", "floppy"},
        {"ddb.geometry.cylinders", "100"},
        {"ddb.geometry.heads", "0"},
        {"ddb.geometry.sectors", "63"}},
       {1, 0, 64, 64, 1, 0, 0, ADAPTER_BUSLOGIC, FALSE, {.root = {0, 8, 64}}}},
      {"numbers that are not numbers",
       {{"CID", "xyz"}, {"ddb.toolsVersion", "7a"}},
       {1, 0, 64, 64, 1, 0, 0, ADAPTER_BUSLOGIC, FALSE, {.root = {0, 8, 64}}}},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.what);
    server.properties = c.properties;
    DiskLibObject *extent = NULL;
    ASSERT_EQ(OpenExtent(&extent), 0u);
    LegacyInfo info;
    ASSERT_EQ(blklstExtentInterface.GetLegacyInfo(extent, &info), 0u);
    EXPECT_EQ(info.numDisks, c.want.numDisks);
    EXPECT_EQ(info.diskNum, c.want.diskNum);
    EXPECT_EQ(info.totalCapacity, c.want.totalCapacity);
    EXPECT_EQ(info.singleDiskSize, c.want.singleDiskSize);
    EXPECT_EQ(info.generation, c.want.generation);
    EXPECT_EQ(info.toolsVersion, c.want.toolsVersion);
    EXPECT_EQ(info.virtualHWVersion, c.want.virtualHWVersion);
    EXPECT_EQ(info.adapterType, c.want.adapterType);
    EXPECT_FALSE(info.isChild);
    EXPECT_EQ(info.u.root.cylinders, c.want.u.root.cylinders);
    EXPECT_EQ(info.u.root.heads, c.want.u.root.heads);
    EXPECT_EQ(info.u.root.sectors, c.want.u.root.sectors);
    EXPECT_EQ(blklstExtentInterface.Close(extent), 0u);
  }
}

// Splits one read between the server's memory and a LUN in three ways and expects the same bytes
// each time. The file and the memory hold equal data, so a wrong offset on either side breaks the
// comparison.
TEST_F(BlklstTest, TransfersGoToTheServerAndItsLuns) {
  // The LUN: a file holding the disk's bytes.
  std::string lun = Path("lun");
  {
    std::ofstream out(lun, std::ios::binary);
    out.write(reinterpret_cast<const char *>(server.disk.data()), server.disk.size());
  }
  // The test opens the LUN itself through the "Simple" manager, because the extent's own open
  // callback names one that is not registered.
  ASSERT_EQ(AIOMgr_Open(&server.lun, lun.c_str(), FILEIO_ACCESS_READ, AIO_OPEN, "Simple"), 0u);
  DiskLibObject *extent = NULL;
  ASSERT_EQ(OpenExtent(&extent), 0u);

  // The whole request from memory, then one sector from memory and two from the LUN, then all
  // three from the LUN. In the last case the server reports 0 bytes done and the extent leaves the
  // record to the callback.
  for (uint64 atOnce : {~0ull, 512ull, 0ull}) {
    SCOPED_TRACE(atOnce);
    server.bytesDoneAtOnce = atOnce;
    // Filled with a fixed byte so that a part nobody transferred does not pass for disk data.
    std::vector<uint8> buf(3 * 512, 0xAA);
    VMIOVec iov;
    struct iovec entry;
    // Sectors 5 to 7. In the split case the LUN's share starts at sector 6, which is byte 3072 of
    // the file.
    IOV_MakeSingleIOV(&iov, &entry, 5, 3, 512, buf.data(), TRUE);
    CompletionRecord cr = {};
    // The record counts the bytes still outstanding, so it has to start at the full size: 1536
    // falls to 512 after the LUN's 1024 and to 0 after the server's 512.
    cr.numBytes = iov.numBytes;
    EXPECT_EQ(DISKLIB_ERROR_TYPE(blklstExtentInterface.DoRWv(extent, NULL, &iov, &cr)),
              DISKLIBERR_ASYNC);
    EXPECT_EQ(cr.numBytes, 0u);
    EXPECT_EQ(cr.currentError, 0u);
    EXPECT_EQ(0, memcmp(buf.data(), &server.disk[5 * 512], buf.size()));
  }

  server.failures = {{"doio", BlkList_ERR_IO}};
  std::vector<uint8> buf(512);
  VMIOVec iov;
  struct iovec entry;
  IOV_MakeSingleIOV(&iov, &entry, 0, 1, 512, buf.data(), TRUE);
  CompletionRecord cr = {};
  cr.numBytes = iov.numBytes;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(blklstExtentInterface.DoRWv(extent, NULL, &iov, &cr)),
            DISKLIBERR_ASYNC);
  // A failed request also brings the count to 0; the error is seen only in the record, as the call
  // itself still returns the asynchronous code.
  EXPECT_EQ(cr.numBytes, 0u);
  EXPECT_EQ(cr.currentError, DiskLib_MakeError(DISKLIBERR_BLKLST, BlkList_ERR_IO));

  // Replaces the "doio" failure. Close passes on the error of ending I/O but frees the extent all
  // the same, so it is not closed a second time.
  server.failures = {{"endio", BlkList_ERR_CALL_ENDIO}};
  EXPECT_EQ(blklstExtentInterface.Close(extent),
            DiskLib_MakeError(DISKLIBERR_BLKLST, BlkList_ERR_CALL_ENDIO));
  // The extent never recorded this handle, so closing the extent left it open.
  AIOMgr_Close(server.lun);
}

// Calls the LUN functions directly, with no extent open, to check their results both with a
// completion record and without one.
TEST_F(BlklstTest, LunCallbacks) {
  // LUNs open through a manager this library does not register.
  uint32 flags = DISKLIB_OPEN_READ_ONLY;
  // A local variable will do here: only closing an extent frees the callback data, and none is
  // opened in this test.
  server.callbacks.cbData = &flags;
  AIOHandle h = NULL;
  // The file does not exist yet, but the error is about the manager, so the path plays no part in
  // the result.
  EXPECT_EQ(AIOMgr_ErrorType(BlklstExtentDiskOpen(kDisk, Path("lun").c_str(), &h)),
            AIOERR_INVALIDMGRTYPE);

  std::string lun = Path("lun");
  std::ofstream(lun, std::ios::binary) << std::string(4 * 512, 'l');
  ASSERT_EQ(AIOMgr_Open(&h, lun.c_str(), FILEIO_ACCESS_READ, AIO_OPEN, "Simple"), 0u);
  std::vector<uint8> buf(512);
  VMIOVec iov;
  struct iovec entry;
  // One sector at sector 2, which is byte 1024 of the 2048-byte file. The same vector serves all
  // four transfers below.
  IOV_MakeSingleIOV(&iov, &entry, 2, 1, 512, buf.data(), TRUE);
  EXPECT_EQ(BlklstExtentIOFunc(h, &iov, NULL), 0);
  EXPECT_EQ(buf, std::vector<uint8>(512, 'l'));
  CompletionRecord cr = {};
  cr.numBytes = 512;
  EXPECT_EQ(BlklstExtentIOFunc(h, &iov, &cr), 0);
  EXPECT_EQ(cr.numBytes, 0u);
  EXPECT_EQ(cr.currentError, 0u);
  // A write on a LUN opened for reading fails.
  iov.read = FALSE;
  EXPECT_EQ(BlklstExtentIOFunc(h, &iov, NULL), -1);
  cr.numBytes = 512;
  // The return value is 0 although the write fails: with a record, the failure is reported there
  // and the count still drops to 0.
  EXPECT_EQ(BlklstExtentIOFunc(h, &iov, &cr), 0);
  EXPECT_EQ(cr.numBytes, 0u);
  EXPECT_NE(cr.currentError, 0u);
  EXPECT_EQ(BlklstExtentDiskClose(kDisk, h), 0);
}

/*
 * The descriptor and the link of a block-list disk. Descriptor detection
 * refuses block-list names on this host, so the link here reads its
 * descriptor through the block-list synthesiser directly.
 */
DiskLibError OpenBlklstDescriptor(const char *fileName, DescriptorInfo **outDescFile,
                                  uint32 diskOpenFlags, KeySafeUserRing *, DiskLibDataKeys *,
                                  DiskLibObject **newExtentObjList, CryptoSectorCipherCtx **) {
  // Stands in for the descriptor reader, with the signature its table slot needs. The descriptor
  // passes to the caller only on success; on failure it is freed here and *outDescFile is left
  // alone.
  DescriptorInfo *desc = DescriptorCreate(fileName);
  // Set by hand because no detection runs here to find the type from the name.
  desc->type = DESCRIPTOR_BLKLST;
  DiskLibError err = DescriptorOpenBlklst(desc, diskOpenFlags, newExtentObjList);
  if (!DiskLib_IsSuccess(err)) {
    DescriptorFree(desc);
    return err;
  }
  *outDescFile = desc;
  return err;
}

// Only the opening is replaced; writing and freeing remain the library's own.
const DiskLinkDescriptorOps kBlklstDescriptorOps = {OpenBlklstDescriptor, DescriptorWrite,
                                                    DescriptorFree};

// Builds a descriptor from nothing but the open extent and the server's properties, then checks
// each part: the single extent, the content ids and the database order. The second half checks
// that a failed connection is logged without the password.
TEST_F(BlklstTest, SynthesisedDescriptor) {
  server.properties = {{"CID", "fe"}, {"ddb.toolsVersion", "3"}, {"ddb.virtualHWVersion", "4"}};
  DescriptorInfo *desc = DescriptorCreate(kName);
  DiskLibObject *extents = NULL;
  ASSERT_EQ(DescriptorOpenBlklst(desc, DISKLIB_OPEN_LOCK, &extents), 0u);
  ASSERT_EQ(desc->numExtents, 1);
  EXPECT_EQ(desc->extentDescriptor[0].type, TYPE_BLKLST);
  EXPECT_EQ(desc->extentDescriptor[0].perm, PERM_RW);
  EXPECT_EQ(desc->extentDescriptor[0].size, 64u);
  EXPECT_EQ(desc->extentDescriptor[0].extentLine, nullptr);
  EXPECT_EQ(desc->createType, CREATETYPE_CUSTOM);
  // "fe" is read as hexadecimal.
  EXPECT_EQ(desc->CID, 0xfeu);
  EXPECT_EQ(desc->parentCID, DISKLIB_NO_PARENT_CID);
  // The block-list kind stores the tools version first (the database
  // lists its ids newest first).
  char **ids = DDBEnumerate(desc->ddb);
  std::vector<std::string> order;
  for (char **id = ids; id != NULL && *id != NULL; id++) {
    order.push_back(*id);
    // The ids are separate allocations, so each is freed before the array that holds them.
    free(*id);
  }
  free(ids);
  std::vector<std::string> versions;
  for (const std::string &id : order) {
    // Other ids may be in the database too; only the order of these two is compared.
    if (id == "toolsVersion" || id == "virtualHWVersion") {
      versions.push_back(id);
    }
  }
  // The tools version was stored first, so it comes out last.
  EXPECT_EQ(versions, (std::vector<std::string>{"virtualHWVersion", "toolsVersion"}));
  EXPECT_EQ(LinkExtentOf(extents)->perm, PERM_RW);
  EXPECT_EQ(LinkExtentOf(extents)->length, 64u);
  // The descriptor was opened with the lock flag alone; once that is removed, 0 remains.
  EXPECT_EQ(*static_cast<uint32 *>(server.callbacks.cbData), 0u);  // without the lock flag
  // The extent list belongs to the caller and is closed apart from the descriptor.
  EXPECT_EQ(blklstExtentInterface.Close(extents), 0u);
  DescriptorFree(desc);

  server.failures = {{"connect", BlkList_ERR_CONNECT_FAILED}};
  desc = DescriptorCreate("blklst://d@h?u/secret");
  LogCapture log;
  EXPECT_EQ(DescriptorOpenBlklst(desc, 0, &extents),
            DiskLib_MakeError(DISKLIBERR_BLKLST, BlkList_ERR_CONNECT_FAILED));
  EXPECT_TRUE(
      log.Logged("DISKLIB-DSCPTR: : \"blklst://d@h?u/****\" : Failed to open BLKLST extent.\n"));
  DescriptorFree(desc);
}

// Shows that the link reads its database from the server on each call and not from a copy: the
// properties are changed while the link is open, and the next listing follows them.
TEST_F(BlklstTest, LinkKeepsItsDatabaseOnTheServer) {
  server.properties = {{"ddb.adapterType", "ide"}, {"CID", "5"}, {"ddb.uuid", "u-1"}};
  // The table pointer is global, so the old value is kept and put back at the end for the tests
  // that follow.
  const DiskLinkDescriptorOps *saved = diskLinkDescriptorOps;
  diskLinkDescriptorOps = &kBlklstDescriptorOps;
  DiskLibObject *link = NULL;
  Bool isGen = TRUE;
  ASSERT_EQ(DiskLinkOpen(kName, 0, sizeof(ChainLink), NULL, NULL, &link, &isGen), 0u);
  EXPECT_EQ(link->iface, &blklstLinkInterface);
  EXPECT_EQ(LinkOf(link)->blklstHandle, kDisk);
  EXPECT_FALSE(isGen);

  char *value = NULL;
  // The link adds the "ddb." prefix itself: "adapterType" finds the server's "ddb.adapterType".
  EXPECT_EQ(DISKLIB_SLOT(LinkInterface, link, DBGet)(link, "adapterType", &value), 0u);
  EXPECT_STREQ(value, "ide");
  free(value);
  // A key the server lacks is not an error; the call succeeds and sets the value to NULL.
  EXPECT_EQ(DISKLIB_SLOT(LinkInterface, link, DBGet)(link, "missing", &value), 0u);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DISKLIB_SLOT(LinkInterface, link, DBSet)(link, "a", "b")),
            DISKLIBERR_RDONLY);

  char **ids = DISKLIB_SLOT(LinkInterface, link, DBEnum)(link);
  ASSERT_NE(ids, nullptr);
  std::vector<std::string> names;
  for (char **id = ids; *id != NULL; id++) {
    names.push_back(*id);
    free(*id);
  }
  free(ids);
  // Only names with the "ddb." prefix are listed, with the prefix cut off, so "CID" is missing.
  // The order is that of the fake's sorted map.
  EXPECT_EQ(names, (std::vector<std::string>{"adapterType", "uuid"}));
  server.properties = {{"CID", "5"}};
  // A server that has properties but none for the database gives NULL, the same answer as the
  // empty server below.
  EXPECT_EQ(DISKLIB_SLOT(LinkInterface, link, DBEnum)(link), nullptr);
  server.properties.clear();
  EXPECT_EQ(DISKLIB_SLOT(LinkInterface, link, DBEnum)(link), nullptr);

  // Closed while the replacement table is still installed, so the descriptor is freed through the
  // table that opened it.
  EXPECT_EQ(DISKLIB_SLOT(LinkInterface, link, Close)(link), 0u);
  diskLinkDescriptorOps = saved;
}

}  // namespace
