// Fixed VHD images opened as disks and as extents.

#include "vpcFlat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "extentSlotChecks.h"
#include "logCapture.h"
#include "remoteNameTestUtil.h"
#include "vhdDiskTestFixture.h"
#include "vpcSparse.h"

namespace {

using testSupport::LogCapture;
using vhdTest::kSector;

// Runs the fixed kind against images written to a temporary directory, both through a whole disk
// and through the slots of its extent table. The disk tests cover reads, the capacity, the
// synthesised descriptor and refused footers. The extent tests call Open with a hand-made
// descriptor line, then drive the other slots directly and close the extent themselves. Refusals
// are checked by error type and, in several tests, by the logged reason, because different faults
// share one error type.
constexpr size_t kNodeSize = 40;  // room for the link's node behind the extent

class VpcFlatTest : public VhdDiskTest {
 protected:
  // Opens the extent named by `line` as the descriptor layer would.
  DiskLibError OpenExtent(const std::string &line, DiskLibObject **extent) {
    // The flat Open ignores the permission, the capacity and the cipher, so PERM_RW, 0 and NULL
    // have no effect here. An extent returned through this helper belongs to the test, which must
    // close it.
    return vpcFlatExtentInterface.Open(0, PERM_RW, line.c_str(), dir_.path().c_str(), kNodeSize, 0,
                                       0, NULL, extent);
  }
};

TEST_F(VpcFlatTest, FixedImageReadsItsSectors) {
  vhdTest::FixedSpec spec;
  spec.data = vhdTest::Pattern(64 * kSector, 1);
  ASSERT_TRUE(vhdTest::WriteFixed(Path("f.vhd"), spec));
  ASSERT_EQ(Open("f.vhd"), 0u);
  EXPECT_EQ(Capacity(), 64u);
  EXPECT_EQ(Read(0, 64), spec.data);
  // Sectors 10 to 14, so a read that starts at the wrong byte of the file shows up as shifted
  // data.
  std::vector<uint8> middle(spec.data.begin() + 10 * kSector, spec.data.begin() + 15 * kSector);
  EXPECT_EQ(Read(10, 5), middle);
  DiskLibError err = 0;
  // Sectors 60 to 64 are asked for, but 63 is the last one. The whole read fails; the four valid
  // sectors are not returned.
  EXPECT_TRUE(Read(60, 5, &err).empty());
  EXPECT_EQ(DISKLIB_ERROR_TYPE(err), DISKLIBERR_OUTOFRANGE);
}

TEST_F(VpcFlatTest, SynthesisedDescriptorHoldsTheImagesFacts) {
  vhdTest::FixedSpec spec;
  spec.capacity = 507905 * kSector;  // holes but for the footer
  ASSERT_TRUE(vhdTest::WriteFixed(Path("f.vhd"), spec));
  ASSERT_EQ(Open("f.vhd"), 0u);
  DiskLibInfo *info = NULL;
  ASSERT_EQ(DiskLib_GetInfo(handle_, &info), 0u);
  EXPECT_EQ(info->capacity, 507905u);
  EXPECT_EQ(info->createType, CREATETYPE_CUSTOM);
  EXPECT_EQ(info->CID, 0u);
  EXPECT_EQ(info->parentCID, DISKLIB_NO_PARENT_CID);
  // The extra sector is the footer: the size of the file is counted, holes included, not just the
  // disk's capacity.
  EXPECT_EQ(info->spaceUsed, 507905 * kSector + kSector);
  DiskLib_FreeInfo(info);
  EXPECT_EQ(DBValue("adapterType"), "buslogic");
  EXPECT_EQ(DBValue("virtualHWVersion"), "6");
  EXPECT_EQ(DBValue("toolsVersion"), "1");
  // Cylinders are rounded down: 507905 / (16 * 63) gives 503, which covers 507024 sectors and
  // leaves 881 outside the geometry.
  EXPECT_EQ(DBValue("geometry.cylinders"), "503");
  EXPECT_EQ(DBValue("geometry.heads"), "16");
  EXPECT_EQ(DBValue("geometry.sectors"), "63");
}

TEST_F(VpcFlatTest, CapacityIsTheCurrentSize) {
  const struct {
    uint64 current;
    // One case has the original size above the current one and the other has it below, so neither
    // taking the original size nor taking the larger or smaller of the two could pass both.
    uint64 original;
  } kCases[] = {{32 * kSector, 64 * kSector}, {64 * kSector, 8 * kSector}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.current);
    vhdTest::FixedSpec spec;
    spec.footerSize = c.current;
    spec.originalSize = c.original;
    ASSERT_TRUE(vhdTest::WriteFixed(Path("f.vhd"), spec));
    ASSERT_EQ(Open("f.vhd"), 0u);
    EXPECT_EQ(Capacity(), c.current / kSector);
    ASSERT_EQ(DiskLib_Close(handle_), 0u);
    // The next round opens a new disk into this member, so the closed handle is not left in it.
    handle_ = NULL;
  }
}

TEST_F(VpcFlatTest, CapacityBeyondTheFileIsRefused) {
  vhdTest::FixedSpec spec;
  // One sector too many is the smallest excess in whole sectors: the claimed capacity then equals
  // the full file size, footer included.
  spec.footerSize = spec.capacity + kSector;  // would read the footer as data
  ASSERT_TRUE(vhdTest::WriteFixed(Path("f.vhd"), spec));
  LogCapture log;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Open("f.vhd")), DISKLIBERR_INVALIDDISK);
  EXPECT_TRUE(log.Logged("Capacity beyond the end of the file."));
  EXPECT_TRUE(log.Logged("Failed to open first VPC flat member."));
}

TEST_F(VpcFlatTest, DamagedFooterIsRefused) {
  // A stale checksum over a smaller size: the footer cannot be trusted.
  vhdTest::FixedSpec spec;
  // The smaller size would fit the file, so the capacity check cannot be what refuses this image;
  // only the checksum can.
  spec.footerSize = 16 * kSector;
  spec.staleChecksum = true;
  ASSERT_TRUE(vhdTest::WriteFixed(Path("f.vd"), spec));
  LogCapture log;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Open("f.vd")), DISKLIBERR_INVALIDDISK);
  EXPECT_TRUE(log.Logged("Footer checksum mismatch: the footer is damaged.")) << log.logs();
  EXPECT_TRUE(log.Logged("Failed to open first VPC flat member."));
}

TEST_F(VpcFlatTest, OtherFilesAreNoDisks) {
  vhdTest::FixedSpec differencing;
  // The footer is otherwise that of a fixed image, so the type alone makes the probe say no.
  differencing.diskType = 4;
  ASSERT_TRUE(vhdTest::WriteFixed(Path("d4.vhd"), differencing));
  // One byte short of a footer.
  std::ofstream(Path("short.vhd"), std::ios::binary) << std::string(511, '\0');
  for (const char *name : {"d4.vhd", "short.vhd"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(Open(name)), DISKLIBERR_INVALIDDISK);
  }
  // Named as an extent, the probe's verdict stands.
  DiskLibObject *extent = NULL;
  LogCapture log;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(OpenExtent("\"d4.vhd\"", &extent)), DISKLIBERR_INVALIDDISK);
  EXPECT_TRUE(log.Logged("DISKLIB-VPCFLAT: \"" + Path("d4.vhd") +
                         "\" : failed to open (16): Failed to load header."));
  // Opened as an extent, the short file keeps the probe's own error, while opening it as a disk
  // above gave DISKLIBERR_INVALIDDISK.
  EXPECT_EQ(DISKLIB_ERROR_TYPE(OpenExtent("\"short.vhd\"", &extent)), DISKLIBERR_INVAL);
}

TEST_F(VpcFlatTest, ExtentLinesThatNameNoFileAreRefused) {
  // In order: no opening quote, no closing quote, and a well-quoted name of 1024 characters that
  // is too long.
  const struct {
    std::string line;
    const char *reason;
  } kCases[] = {
      {"f.vhd", "Failed to parse backing file name."},
      {"\"f.vhd", "Failed to parse backing file name."},
      {"\"" + std::string(1024, 'n') + "\"", "Backing file name too long."},
  };
  for (const auto &c : kCases) {
    LogCapture log;
    DiskLibObject *extent = NULL;
    EXPECT_EQ(DISKLIB_ERROR_TYPE(OpenExtent(c.line, &extent)), DISKLIBERR_INVAL);
    EXPECT_TRUE(log.Logged(std::string("failed to parse (1): ") + c.reason)) << log.logs();
  }
}

// A remote name whose open fails on the way to the server is the open's
// failure, for the fixed kind and the dynamic one alike: it never reaches
// the local managers, which would open a look-alike local image at the
// relative path the name spells. It is not joined to the descriptor's
// directory either.
TEST_F(VpcFlatTest, RemoteNameThatFailsIsNeverOpenedLocally) {
  remoteTest::RemoteNameScope scope;
  const struct {
    const ExtentInterface *kind;
    const char *prefix;
  } kinds[] = {{&vpcFlatExtentInterface, "DISKLIB-VPCFLAT"},
               {&vpcSparseExtentInterface, "DISKLIB-VPCSPARSE"}};
  for (const auto &k : kinds) {
    for (const remoteTest::FailingName &n : scope.Names(std::string(k.kind->name) + ".vhd")) {
      SCOPED_TRACE(std::string(k.kind->name) + ": " + n.what);
      // A valid image is put where a local open would find it, so a wrong fallback would succeed
      // and be caught below, instead of failing for lack of a file.
      std::string lookAlike = scope.LookAlikePath(n.url);
      ASSERT_TRUE(k.kind == &vpcFlatExtentInterface
                      ? vhdTest::WriteFixed(lookAlike, vhdTest::FixedSpec())
                      : vhdTest::WriteDynamic(lookAlike, vhdTest::DynamicSpec()));
      LogCapture log;
      DiskLibObject *extent = NULL;
      std::string line = "\"" + n.url + "\"";
      EXPECT_NE(k.kind->Open(DISKLIB_OPEN_READ_ONLY, PERM_RDONLY, line.c_str(), dir_.path().c_str(),
                             kNodeSize, 0, 0, NULL, &extent),
                0u);
      EXPECT_EQ(extent, nullptr);
      // Reached only when the expectation above has failed; it keeps a wrongly opened extent from
      // leaking into the next round.
      if (extent != NULL) {
        (void)k.kind->Close(extent);
      }
      EXPECT_FALSE(log.Warned("trying Simple")) << log.logs();
      EXPECT_TRUE(log.Logged(std::string(k.prefix) + ": \"" + n.url + "\" : failed to open"))
          << log.logs();
    }
  }
}

TEST_F(VpcFlatTest, ExtentSlots) {
  vhdTest::FixedSpec spec;
  spec.data = vhdTest::Pattern(64 * kSector, 2);
  ASSERT_TRUE(vhdTest::WriteFixed(Path("f.vhd"), spec));
  DiskLibObject *extent = NULL;
  // The blanks around the quoted name must be accepted and not become part of it.
  ASSERT_EQ(OpenExtent(" \"f.vhd\" ", &extent), 0u);

  ExpectInfoAndRename(vpcFlatExtentInterface, extent, Path("f.vhd"), 64, 65 * kSector, TYPE_VPCFLAT,
                      "other.vhd");
  DiskGeometry geo;
  ExpectSingleMemberFacts(vpcFlatExtentInterface, extent, 64, &geo);
  // 64 sectors do not fill one cylinder of 16 * 31 = 496, so the count rounds down to 0.
  EXPECT_EQ(geo.cylinders, 0u);
  EXPECT_EQ(geo.heads, 16u);
  EXPECT_EQ(geo.sectors, 31u);

  // One read of the whole request, from byte 0 of the file.
  std::vector<uint8> buf(4 * kSector);
  VMIOVec iov;
  struct iovec entry;
  // Sectors 3 to 6, that is 2048 bytes from byte 1536 of the file.
  IOV_MakeSingleIOV(&iov, &entry, 3, 4, kSector, buf.data(), TRUE);
  CompletionRecord cr = {};
  // The record counts down as bytes finish, so it must start at the request's size; 0 with no
  // error then means the read is complete.
  cr.numBytes = iov.numBytes;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(vpcFlatExtentInterface.DoRWv(extent, NULL, &iov, &cr)),
            DISKLIBERR_ASYNC);
  EXPECT_EQ(cr.numBytes, 0u);
  EXPECT_EQ(cr.currentError, 0u);
  EXPECT_EQ(buf,
            std::vector<uint8>(spec.data.begin() + 3 * kSector, spec.data.begin() + 7 * kSector));
  EXPECT_FALSE(vpcFlatExtentInterface.Wait(extent));
  EXPECT_EQ(vpcFlatExtentInterface.Close(extent), 0u);
}

TEST_F(VpcFlatTest, WritesAreRefusedReadOnly) {
  vhdTest::FixedSpec spec;
  spec.data = vhdTest::Pattern(64 * kSector, 3);
  ASSERT_TRUE(vhdTest::WriteFixed(Path("f.vhd"), spec));
  DiskLibObject *extent = NULL;
  ASSERT_EQ(OpenExtent("\"f.vhd\"", &extent), 0u);
  std::vector<uint8> buf(kSector, 0x55);
  struct iovec entry;
  VMIOVec local;
  IOV_MakeSingleIOV(&local, &entry, 0, 1, kSector, buf.data(), FALSE);
  // A NULL record is enough, as this slot refuses a write before it uses the record. The vector
  // stays with the test and is duplicated below.
  EXPECT_EQ(DISKLIB_ERROR_TYPE(vpcFlatExtentInterface.DoRWv(extent, NULL, &local, NULL)),
            DISKLIBERR_RDONLY);
  // The RWv slot owns its vector and answers through the record.
  VMIOVec *iov = IOV_Duplicate(&local);
  CompletionRecord cr = {};
  cr.numBytes = iov->numBytes;
  // The async code only says that the answer is in the record: all its bytes are counted off and
  // its error is DISKLIBERR_RDONLY.
  EXPECT_EQ(
      DISKLIB_ERROR_TYPE(vpcFlatExtentInterface.RWv(extent, NULL, NULL, iov, &cr, NULL, FALSE)),
      DISKLIBERR_ASYNC);
  EXPECT_EQ(cr.numBytes, 0u);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(cr.currentError), DISKLIBERR_RDONLY);
  EXPECT_EQ(vpcFlatExtentInterface.Close(extent), 0u);

  // Through a disk: the extent's permission refuses first, and with
  // permissions ignored the extent itself does.
  ASSERT_EQ(Open("f.vhd", 0), 0u);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Write(handle_, 0, 1, buf.data(), NULL, NULL)),
            DISKLIBERR_PERMISSIONS);
  // A global option, set back below so that it does not carry over into other tests.
  diskLibMiscOptions.ignorePermissions = TRUE;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Write(handle_, 0, 1, buf.data(), NULL, NULL)),
            DISKLIBERR_RDONLY);
  diskLibMiscOptions.ignorePermissions = FALSE;
  // Neither refused write may have changed sector 0 or anything after it.
  EXPECT_EQ(Read(0, 64), spec.data);
}

}  // namespace
