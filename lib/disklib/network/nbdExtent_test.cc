// Network block device extents: names, this host's client stubs, and the
// extent against a fake client.

#include "nbdExtent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "diskLibCreate.h"
#include "diskLibFileTestFixture.h"
#include "extentSlotChecks.h"
#include "linkInt.h"
#include "logCapture.h"

namespace {

using testSupport::LogCapture;

// Tests the address check, the client stubs and the extent, the last against a fake client that
// serves a byte vector from memory. The NbdExtentTest fixture resets the global fake and points
// nbdExtentClient at its calls, then puts the real entry points back. Its tests steer the fake
// through the result fields and check its bytes and counters, going in through the disk library or
// straight through the slots of nbdExtentInterface. The last tests run with the stubs in place and
// check how network names and kinds are refused.
constexpr size_t kNodeSize = 40;

struct NameCase {
  const char *name;
  Bool isNbd;
};

// "a@b:" passes with nothing after the colon, because only the order of the two characters is
// checked, not the host or port. "host:902@disk" has both characters in the wrong order.
TEST(NbdExtentNames, AnAtFollowedLaterByAColon) {
  const NameCase kCases[] = {
      {"disk@server:902", TRUE}, {"a@b:", TRUE},
      {"x@host/dir:1", TRUE},    {"disk@server", FALSE},
      {"host:902@disk", FALSE},  {"plain.dsk", FALSE},
      {"c:/dir@file", FALSE},    {"", FALSE},
  };
  for (const NameCase &c : kCases) {
    EXPECT_EQ(NbdExtentIsNbdExtent(c.name), c.isNbd) << c.name;
  }
}

TEST(NbdClientStubs, EveryCallIsNotImplementedAndTouchesNothing) {
  // The handle, geometry and error start with recognizable values, so a stub that wrote to its
  // outputs would show up in the checks below.
  NBD_Handle handle = reinterpret_cast<NBD_Handle>(0x1234);
  NBD_Geometry geo = {7, 7, 7, 7, 7, 7};
  DiskLibError err = 77;
  EXPECT_EQ(NBD_ClientOpen("d@h:1", NULL, 0, &handle, &geo, &err), NBD_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(handle, reinterpret_cast<NBD_Handle>(0x1234));
  EXPECT_EQ(geo.size, 7u);
  EXPECT_EQ(NBD_ClientClose(handle, &err), NBD_ERR_NOT_IMPLEMENTED);
  struct iovec entry = {NULL, 0};
  EXPECT_EQ(NBD_ClientRead(handle, 0, 1, &entry, &err), NBD_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(NBD_ClientWrite(handle, 0, 1, &entry, &err), NBD_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(err, 77u);
}

TEST(NbdClientTexts, CodesAndTheirMessageIds) {
  EXPECT_STREQ(NBD_Err2String(18), "NBD_ERR_NOT_IMPLEMENTED");
  EXPECT_STREQ(NBD_Err2MsgString(18),
               "@&!*@*@(msg.nbd.NBD_ERR_NOT_IMPLEMENTED)NBD_ERR_NOT_IMPLEMENTED");
  EXPECT_STREQ(NBD_Err2String(0), "NBD_ERR_SUCCESS");
  EXPECT_STREQ(NBD_Err2String(19), "NBD_ERR_DISKLIB");
  // 19 is the last code with a name. Values past it get a fixed text, not NULL.
  EXPECT_STREQ(NBD_Err2String(20), "invalid NBD error code");
  EXPECT_STREQ(NBD_Err2String(25), "invalid NBD error code");
  EXPECT_STREQ(NBD_Err2MsgString(25), "@&!*@*@(msg.nbd.invalid)invalid NBD error code");
}

/*
 * A fake client serving an in-memory disk.
 */
struct FakeClient {
  std::vector<uint8> disk;
  NBD_Geometry geo = {};
  NbdErr openResult = NBD_ERR_SUCCESS;
  NbdErr ioResult = NBD_ERR_SUCCESS;
  NbdErr closeResult = NBD_ERR_SUCCESS;
  DiskLibError clientError = 0;  // given back with NBD_ERR_DISKLIB
  std::string openedName;
  int opens = 0;
  int closes = 0;
};
FakeClient fake;
// The address serves only as an identity that FakeClose compares; the fake never reads through the
// handle.
NBD_Client *const kFakeHandle = reinterpret_cast<NBD_Client *>(&fake);

NbdErr FakeOpen(const char *name, void *, uint32, NBD_Handle *handle, NBD_Geometry *geo,
                DiskLibError *err) {
  // Counted before the result is chosen, so failed opens count too and a count of 0 means that the
  // client was never called.
  fake.opens++;
  fake.openedName = name;
  if (fake.openResult != NBD_ERR_SUCCESS) {
    *err = fake.clientError;
    return fake.openResult;
  }
  *handle = kFakeHandle;
  *geo = fake.geo;
  return NBD_ERR_SUCCESS;
}

// The error is filled in even when the close succeeds; the extent looks at it only after a
// failure.
NbdErr FakeClose(NBD_Handle handle, DiskLibError *err) {
  EXPECT_EQ(handle, kFakeHandle);
  fake.closes++;
  *err = fake.clientError;
  return fake.closeResult;
}

NbdErr Transfer(SectorType start, uint32 n, struct iovec *entries, DiskLibError *err, bool read) {
  // A failure returns before the first copy, so the buffers and the disk stay as they were.
  if (fake.ioResult != NBD_ERR_SUCCESS) {
    *err = fake.clientError;
    return fake.ioResult;
  }
  // Sector 3 starts at byte 3 * 512 = 1536, and the entries then follow each other without gaps.
  // Nothing checks the range, so tests must stay within the 64 sectors of the fake disk.
  uint64 at = start * 512;
  for (uint32 i = 0; i < n; i++) {
    uint8 *base = static_cast<uint8 *>(entries[i].iov_base);
    if (read) {
      memcpy(base, &fake.disk[at], entries[i].iov_len);
    } else {
      memcpy(&fake.disk[at], base, entries[i].iov_len);
    }
    at += entries[i].iov_len;
  }
  return NBD_ERR_SUCCESS;
}

NbdErr FakeRead(NBD_Handle, SectorType start, uint32 n, struct iovec *e, DiskLibError *err) {
  return Transfer(start, n, e, err, true);
}

NbdErr FakeWrite(NBD_Handle, SectorType start, uint32 n, struct iovec *e, DiskLibError *err) {
  return Transfer(start, n, e, err, false);
}

// Filled by position, so the order must match NbdClientCalls. Read and Write have the same
// signature, and swapping them would still compile.
const NbdClientCalls kFakeCalls = {FakeOpen, FakeClose, FakeRead, FakeWrite};

class NbdExtentTest : public DiskLibFileTest {
 protected:
  void SetUp() override {
    DiskLibFileTest::SetUp();
    // The fake is global; without this, results and counters set by one test would leak into the
    // next.
    fake = FakeClient();
    fake.disk.assign(64 * 512, 0);
    for (size_t i = 0; i < fake.disk.size(); i++) {
      // i * 13 alone repeats every 256 bytes and would make all sectors equal. Adding i / 512
      // makes sector n start with byte n: for sector 3, 1536 * 13 is a multiple of 256, which
      // leaves 3.
      fake.disk[i] = (uint8)(i * 13 + i / 512);
    }
    // The geometry agrees with the capacity: 2 * 4 * 8 = 64 sectors.
    fake.geo = {64 * 512, 512, 64, 2, 4, 8};
    nbdExtentClient = &kFakeCalls;
  }
  void TearDown() override {
    // The pointer is shared by the whole program, and NetworkNameTest relies on the stubs being
    // back in place.
    nbdExtentClient = &nbdClientEntryPoints;
    DiskLibFileTest::TearDown();
  }

  // Calls the Open slot directly, past the disk library. The defaults are the one placement that
  // is accepted, so a test passes just the argument it wants refused.
  DiskLibError OpenExtent(DiskLibObject **extent, uint64 offset = 0, uint64 length = 0,
                          CryptoSectorCipherCtx *cipher = NULL) {
    return nbdExtentInterface.Open(0, PERM_RW, "disk@server:902", "", kNodeSize, offset, length,
                                   cipher, extent);
  }
};

TEST_F(NbdExtentTest, ServedDiskOpensReadsAndWrites) {
  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open("disk@server:902", 0, NULL, &h), 0u);
  EXPECT_EQ(fake.openedName, "disk@server:902");
  EXPECT_EQ(DBValue(h, "geometry.cylinders"), "2");
  EXPECT_EQ(DBValue(h, "geometry.heads"), "4");
  EXPECT_EQ(DBValue(h, "geometry.sectors"), "8");
  EXPECT_EQ(DBValue(h, "adapterType"), "buslogic");
  EXPECT_EQ(DBValue(h, "virtualHWVersion"), "6");
  DiskLibInfo *info = NULL;
  ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
  EXPECT_EQ(info->capacity, 64u);
  EXPECT_EQ(info->createType, CREATETYPE_CUSTOM);
  EXPECT_EQ(info->CID, 0u);
  DiskLib_FreeInfo(info);

  std::vector<uint8> buf(2 * 512);
  // Sectors 3 and 4 are bytes 1536 to 2559 of the fake disk. Their contents differ from those of
  // sector 0, so a lost start sector would be noticed.
  ASSERT_EQ(DiskLib_Read(h, 3, 2, buf.data(), NULL, NULL), 0u);
  EXPECT_EQ(0, memcmp(buf.data(), &fake.disk[3 * 512], buf.size()));
  std::vector<uint8> ones(512, 0x11);
  ASSERT_EQ(DiskLib_Write(h, 7, 1, ones.data(), NULL, NULL), 0u);
  EXPECT_EQ(0, memcmp(&fake.disk[7 * 512], ones.data(), 512));
  EXPECT_EQ(DiskLib_Close(h), 0u);
  EXPECT_EQ(fake.closes, 1);
}

// Only an I/O manager error of the client keeps its type through a transfer. DISKLIBERR_INVAL
// comes back as DISKLIBERR_NBD here, although the same kind of client error passes unchanged
// through a failed open. An error of 0 must still fail the read.
TEST_F(NbdExtentTest, ClientFailuresOfTransfers) {
  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open("disk@server:902", 0, NULL, &h), 0u);
  std::vector<uint8> buf(512);
  const struct {
    const char *what;
    NbdErr result;
    DiskLibError clientError;
    DiskLibErrorType kind;
  } kCases[] = {
      {"client code", NBD_ERR_SOCKET_IO, 0, DISKLIBERR_NBD},
      {"I/O manager error of the client", NBD_ERR_DISKLIB,
       DiskLib_MakeErrorFromAIOMgr(AIOERR_CORRUPT), DISKLIBERR_IOMGR},
      {"other error of the client", NBD_ERR_DISKLIB, DiskLib_MakeError(DISKLIBERR_INVAL, 0),
       DISKLIBERR_NBD},
      {"disk library error that is no error", NBD_ERR_DISKLIB, 0, DISKLIBERR_NBD},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.what);
    fake.ioResult = c.result;
    fake.clientError = c.clientError;
    EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Read(h, 0, 1, buf.data(), NULL, NULL)), c.kind);
  }
  fake.ioResult = NBD_ERR_SUCCESS;
  EXPECT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(NbdExtentTest, OpenAndCloseResults) {
  DiskLibObject *extent = NULL;
  fake.openResult = NBD_ERR_HANDSHAKE;
  DiskLibError err = OpenExtent(&extent);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(err), DISKLIBERR_NBD);
  // The code sits above the 8 type bits, so the shift gives back the client's own result.
  EXPECT_EQ(err >> 8, (uint32)NBD_ERR_HANDSHAKE);
  fake.openResult = NBD_ERR_DISKLIB;
  fake.clientError = DiskLib_MakeError(DISKLIBERR_CANCELLED, 0);
  EXPECT_EQ(OpenExtent(&extent), fake.clientError);
  // A client that claims a disk library failure without one still fails.
  fake.clientError = 0;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(OpenExtent(&extent)), DISKLIBERR_NBD);

  fake.openResult = NBD_ERR_SUCCESS;
  ASSERT_EQ(OpenExtent(&extent), 0u);
  // clientError is still 0 from the case above, so the close has no disk library error to pass on
  // and reports NBD_ERR_DISKLIB itself as the code.
  fake.closeResult = NBD_ERR_DISKLIB;
  err = nbdExtentInterface.Close(extent);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(err), DISKLIBERR_NBD);
  EXPECT_EQ(err >> 8, (uint32)NBD_ERR_DISKLIB);
  // The failed close freed the object all the same, so the next case needs a new extent.
  ASSERT_EQ(OpenExtent(&extent), 0u);
  fake.closeResult = NBD_ERR_LOST_CONNECTION;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(nbdExtentInterface.Close(extent)), DISKLIBERR_NBD);
}

TEST_F(NbdExtentTest, OnlyAWholeDiskWithoutACipherOpens) {
  DiskLibObject *extent = NULL;
  LogCapture log;
  // Each call breaks one condition only, which shows that every one of the three is enough for a
  // refusal.
  EXPECT_EQ(DISKLIB_ERROR_TYPE(OpenExtent(&extent, 8, 0)), DISKLIBERR_NOTSUPPORTED);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(OpenExtent(&extent, 0, 64)), DISKLIBERR_NOTSUPPORTED);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(
                OpenExtent(&extent, 0, 0, reinterpret_cast<CryptoSectorCipherCtx *>(&fake))),
            DISKLIBERR_NOTSUPPORTED);
  EXPECT_EQ(fake.opens, 0);
  EXPECT_TRUE(log.Logged("DISKLIB-NBD   : only a whole disk"));
}

// The expected values are those SetUp gave the fake: 64 sectors, 64 * 512 = 32768 bytes and the
// geometry 2, 4, 8.
TEST_F(NbdExtentTest, InformationSlots) {
  DiskLibObject *extent = NULL;
  ASSERT_EQ(OpenExtent(&extent), 0u);
  ExpectInfoAndRename(nbdExtentInterface, extent, "disk@server:902", 64, 64 * 512, TYPE_NBD,
                      "disk@other:1");
  DiskGeometry geo;
  ExpectSingleMemberFacts(nbdExtentInterface, extent, 64, &geo);
  EXPECT_EQ(geo.cylinders, 2u);
  EXPECT_EQ(geo.heads, 4u);
  EXPECT_EQ(geo.sectors, 8u);
  EXPECT_FALSE(nbdExtentInterface.Wait(extent));
  EXPECT_EQ(nbdExtentInterface.Close(extent), 0u);
}

/*
 * How network and block-list names fail on this host, with the stubs.
 */
class NetworkNameTest : public DiskLibFileTest {};

TEST_F(NetworkNameTest, NamesFailWithTheirKindsAndTexts) {
  const struct {
    const char *name;
    DiskLibErrorType kind;
    uint32 code;  // bits 8 and up
    const char *text;
  } kCases[] = {
      {"disk@server:902", DISKLIBERR_NBD, NBD_ERR_NOT_IMPLEMENTED, "NBD_ERR_NOT_IMPLEMENTED"},
      {"vol/disk@10.1.2.3:10809", DISKLIBERR_NBD, NBD_ERR_NOT_IMPLEMENTED,
       "NBD_ERR_NOT_IMPLEMENTED"},
      {"blklst://vol/disk@host", DISKLIBERR_NOTSUPPORTED, 0,
       "The specified feature isn't supported by this version"},
      {"BLKLST://vol/disk@host?user/secret", DISKLIBERR_NOTSUPPORTED, 0,
       "The specified feature isn't supported by this version"},
      {"BlkLst://disk@host:902", DISKLIBERR_NOTSUPPORTED, 0,
       "The specified feature isn't supported by this version"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    DiskHandle h = NULL;
    DiskLibError err = DiskLib_Open(c.name, 0, NULL, &h);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(err), c.kind);
    EXPECT_EQ(err >> 8, c.code);
    EXPECT_STREQ(DiskLib_Err2String(err), c.text);
    EXPECT_EQ(h, nullptr);
    // One of the names carries "user/secret" after its "?"; that part must not reach the log when
    // the open fails.
    EXPECT_EQ(log.logs().find("secret"), std::string::npos) << log.logs();
  }
  LogCapture log;
  DiskHandle h = NULL;
  EXPECT_NE(DiskLib_Open("disk@server:902", 0, NULL, &h), 0u);
  EXPECT_TRUE(log.Logged("DISKLIB-DSCPTR: : \"disk@server:902\" : Failed to open NBD extent.\n"));
  EXPECT_NE(DiskLib_Open("blklst://d@h", 0, NULL, &h), 0u);
  EXPECT_TRUE(log.Logged("DISKLIB-DSCPTR: The block list protocol is not supported on this "
                         "platform."));
}

// "server:902@disk" has its colon before the "@" and "disk@server" has no colon, so neither passes
// as a network block device address.
TEST_F(NetworkNameTest, OtherNamesAreFiles) {
  // Neither kind's form: looked for as files, which do not exist.
  for (const char *name : {"blklst://no-at-sign", "server:902@disk", "disk@server"}) {
    SCOPED_TRACE(name);
    DiskHandle h = NULL;
    DiskLibError err = DiskLib_Open(name, 0, NULL, &h);
    EXPECT_NE(DISKLIB_ERROR_TYPE(err), DISKLIBERR_NBD);
    EXPECT_NE(DISKLIB_ERROR_TYPE(err), DISKLIBERR_NOTSUPPORTED);
    EXPECT_EQ(err, DiskLib_MakeErrorFromSystem(ENOENT));
  }
}

TEST_F(NetworkNameTest, KindsWithoutDescriptorLinesAreNeverCreated) {
  // The parameters are rebuilt for each type with all other fields the same, so only the extent
  // type varies between the refusals.
  for (DiskLibExtentType type : {TYPE_VPCSPARSE, TYPE_VPCFLAT, TYPE_NBD, TYPE_BLKLST}) {
    SCOPED_TRACE(type);
    DiskLibExtentCreateParam extent = {};
    extent.backingFile = "e";
    extent.perm = PERM_RW;
    extent.length = 100;
    extent.type = type;
    DiskLibCreateParam p = {};
    p.adapterType = ADAPTER_IDE;
    p.type = CREATETYPE_CUSTOM;
    p.u.custom.descriptorFile = "d.dsk";
    p.u.custom.numExtents = 1;
    p.u.custom.extent = &extent;
    EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLinkIsCreateParamValid(&p)), DISKLIBERR_NOTSUPPORTED);
  }
}

}  // namespace
