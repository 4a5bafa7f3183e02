// The open's geometry repair of disks converted from the VHD formats.

#include <string>

#include "chainTestFixture.h"
#include "diskLibTestChain.h"
#include "diskLibTestFixture.h"
#include "logCapture.h"
#include "partitionImages.h"
#include "vhdDiskTestFixture.h"

namespace {

// Puts a one-extent disk into the memory store, opens it through the library so that the repair
// runs, and reads the result from the disk's database entries. The writes counter of the disk
// tells whether its sectors or entries were left alone.
class GeometryRepairTest : public ChainFixture {
 protected:
  // A disk of one extent of `capacity` sectors of `type`, with an adapter
  // entry and, when given, a stored physical geometry.
  MemDisk &Make(uint64 capacity, DiskLibExtentType type, const std::string &adapter,
                const std::string &storedGeometry = "") {
    MemDisk &d = memStore.Add("/d/vhd", {capacity}, 0x100);
    d.extents[0]->extentType = type;
    // Replaces all entries, so without a stored geometry the adapter type is the only one.
    d.ddb = {{"adapterType", adapter}};
    if (!storedGeometry.empty()) {
      // For "2080/16/63" the slashes are at 4 and 7, which gives "2080", then 7 - 4 - 1 = 2
      // characters "16", then "63". The string must hold two slashes.
      size_t a = storedGeometry.find('/');
      size_t b = storedGeometry.rfind('/');
      d.ddb.emplace_back("geometry.cylinders", storedGeometry.substr(0, a));
      d.ddb.emplace_back("geometry.heads", storedGeometry.substr(a + 1, b - a - 1));
      d.ddb.emplace_back("geometry.sectors", storedGeometry.substr(b + 1));
    }
    return d;
  }
  // Opens the disk and closes it again.
  void OpenAndClose(uint32 flags = DISKLIB_OPEN_FOLLOW_PARENTS) {
    DiskHandle h = Open("/d/vhd", flags);
    // A failed ASSERT leaves only this helper, and the test that called it goes on.
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(DiskLib_Close(h), 0u);
  }
  static std::string Value(const MemDisk &d, const std::string &id) {
    for (const auto &p : d.ddb) {
      if (p.first == id) {
        return p.second;
      }
    }
    // An absent entry reads as empty, so a disk without a geometry gives "//" from Geometry.
    return "";
  }
  static std::string Geometry(const MemDisk &d) {
    return Value(d, "geometry.cylinders") + "/" + Value(d, "geometry.heads") + "/" +
           Value(d, "geometry.sectors");
  }
};

TEST_F(GeometryRepairTest, ConvertedDiskGetsThePhysicalGeometryOfItsAdapter) {
  // 1 GiB on a SCSI adapter: 512 cylinders of 128 heads and 32 sectors.
  for (DiskLibExtentType type : {TYPE_VPCFLAT, TYPE_VPCSPARSE}) {
    SCOPED_TRACE(type);
    // A missing geometry and a wrong one must end the same. 512 * 128 * 32 is exactly 2097152
    // sectors.
    for (const char *stored : {"", "1/2/3"}) {
      MemDisk &d = Make(2097152, type, "buslogic", stored);
      testSupport::LogCapture log;
      OpenAndClose();
      EXPECT_EQ(Geometry(d), "512/128/32");
      // Sector 0 holds no partition table, so the BIOS geometry can't be derived; that is logged
      // and does not fail the open.
      EXPECT_TRUE(
          log.Logged("DISKLIB-LIB   : Cannot guess geometry of VPC disk -- not partitioned?\n"));
    }
  }
}

TEST_F(GeometryRepairTest, PartitionedDiskGetsTheBiosGeometryOfItsTable) {
  // One partition over the whole 1 GiB disk, its CHS fields those of 255
  // heads and 63 sectors.
  MemDisk &d = Make(2097152, TYPE_VPCSPARSE, "buslogic");
  std::vector<uint8> mbr;
  // The partition starts at sector 63 and takes the remaining 2097089 sectors, up to the end of
  // the disk.
  testSupport::PutTableEntry(&mbr, 0, 0, {0x80, 0x83, 63, 2097152 - 63});
  mbr.resize(512);
  // Has to be in place before the open, because the repair reads sector 0 during it.
  d.extents[0]->sectors[0] = mbr;
  testSupport::LogCapture log;
  OpenAndClose();
  EXPECT_EQ(Geometry(d), "512/128/32");
  // 2097152 / (255 * 63) is 130 whole cylinders; the 8702 sectors left over are not counted. The
  // physical geometry above still follows the adapter, not the table.
  EXPECT_EQ(Value(d, "geometry.biosCylinders") + "/" + Value(d, "geometry.biosHeads") + "/" +
                Value(d, "geometry.biosSectors"),
            "130/255/63");
  EXPECT_FALSE(log.Logged("Cannot guess geometry")) << log.logs();
}

// The stored geometry differs from the 512/128/32 of this adapter, so a writable open would have
// replaced it.
TEST_F(GeometryRepairTest, ReadOnlyOpenKeepsTheStoredGeometryAndOpens) {
  MemDisk &d = Make(2097152, TYPE_VPCFLAT, "buslogic", "2080/16/63");
  testSupport::LogCapture log;
  OpenAndClose(DISKLIB_OPEN_READ_ONLY);
  EXPECT_EQ(d.writes, 0);
  EXPECT_EQ(Geometry(d), "2080/16/63");
  EXPECT_TRUE(log.Logged(
      "DISKLIB-LIB   : Not correcting the physical geometry of VPC disk opened read-only.\n"));
}

// For the IDE adapter a cylinder is 16 * 63 = 1008 sectors, and 2097152 / 1008 gives 2080 whole
// cylinders: what is stored already.
TEST_F(GeometryRepairTest, MatchingGeometryIsLeftAsItIs) {
  MemDisk &d = Make(2097152, TYPE_VPCFLAT, "ide", "2080/16/63");
  OpenAndClose();
  EXPECT_EQ(d.writes, 0);
  EXPECT_EQ(Geometry(d), "2080/16/63");
}

TEST_F(GeometryRepairTest, OtherExtentTypesAndInformationOnlyOpensAreLeftAlone) {
  for (DiskLibExtentType type : {TYPE_FLAT, TYPE_SPARSE, TYPE_NBD}) {
    SCOPED_TRACE(type);
    MemDisk &d = Make(2097152, type, "buslogic");
    testSupport::LogCapture log;
    OpenAndClose();
    EXPECT_EQ(d.writes, 0);
    // Each message logged while a geometry is corrected contains "VPC", so its absence shows that
    // the repair was not entered.
    EXPECT_FALSE(log.Logged("VPC"));
  }
  MemDisk &d = Make(2097152, TYPE_VPCFLAT, "buslogic");
  // This disk has the right type and no geometry, so only the open flag can keep the repair from
  // writing.
  OpenAndClose(DISKLIB_OPEN_NO_IO);
  EXPECT_EQ(d.writes, 0);
}

TEST_F(GeometryRepairTest, CapacityWithoutGeometryIsLoggedAndOpens) {
  // 1000 sectors are less than one IDE cylinder of 1008, which leaves zero cylinders and no
  // geometry to compute.
  MemDisk &d = Make(1000, TYPE_VPCSPARSE, "ide");
  testSupport::LogCapture log;
  OpenAndClose();
  EXPECT_EQ(d.writes, 0);
  EXPECT_TRUE(log.Logged("DISKLIB-LIB   : Cannot compute geometry of VPC disk -- bad capacity?\n"));
}

TEST_F(GeometryRepairTest, FailedGeometryWriteFailsTheOpenAndClosesTheDisk) {
  MemDisk &d = Make(2097152, TYPE_VPCFLAT, "buslogic");
  // With no geometry stored the repair has to write one, and the error of that write becomes the
  // error of the open.
  d.failWrites = 1;
  testSupport::LogCapture log;
  DiskHandle h = NULL;
  DiskLibError err = DiskLib_Open("/d/vhd", DISKLIB_OPEN_FOLLOW_PARENTS, NULL, &h);
  EXPECT_FALSE(DiskLib_IsSuccess(err));
  EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(log.Logged("DISKLIB-LIB   : Unable to correct VPC geometry: "));
  EXPECT_TRUE(log.Logged("DISKLIB-LIB   : Failed to open '/d/vhd'"));
  // The failed open has to take its handle off the library's list again.
  EXPECT_EQ(diskLib.handleList, nullptr);
}

TEST_F(GeometryRepairTest, DiskWithoutAdapterEntryHasNoGeometryToStore) {
  MemDisk &d = Make(2097152, TYPE_VPCFLAT, "buslogic");
  // The lookup of a missing entry succeeds without a name, so the adapter becomes ADAPTER_LAST,
  // for which no geometry can be computed.
  d.ddb.clear();
  testSupport::LogCapture log;
  OpenAndClose();
  EXPECT_EQ(d.writes, 0);
  EXPECT_TRUE(log.Logged("DISKLIB-LIB   : Cannot compute geometry of VPC disk -- bad capacity?\n"));
}

// Through the fake chain: a chain that cannot describe itself.
class GeometryRepairFakeChainTest : public DiskLibFixture {};

TEST_F(GeometryRepairFakeChainTest, ChainInformationFailureFailsTheOpen) {
  // The device check before the repair asks first.
  fakeChain.infoError = DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
  // Lets that first request through, so that the second one, made for the base extent type, is the
  // one to fail.
  fakeChain.infoCallsBeforeError = 1;
  fakeChain.infoCalls = 0;
  testSupport::LogCapture log;
  DiskHandle h = NULL;
  EXPECT_EQ(DiskLib_Open("disk.dsk", 0, NULL, &h), (DiskLibError)DISKLIBERR_NOTSUPPORTED);
  // 26 is the number of DISKLIBERR_NOTSUPPORTED with no code above it.
  EXPECT_TRUE(log.Logged("DISKLIB-LIB   : Failed to get base extent type : 26\n"));
  EXPECT_TRUE(log.Logged("DISKLIB-LIB   : Unable to correct VPC geometry: "));
  // The chain was already open when the repair failed, so it must be closed, and just once.
  EXPECT_EQ(fakeChain.closes, 1);
  EXPECT_EQ(diskLib.handleList, handle_);
  // Information-only opens do not ask.
  EXPECT_EQ(DiskLib_Open("disk.dsk", DISKLIB_OPEN_NO_IO, NULL, &h), 0u);
  EXPECT_EQ(DiskLib_Close(h), 0u);
}

// A fixed VHD image on a file: its synthesised descriptor holds the image's
// own geometry, not its adapter's.
class GeometryRepairVhdTest : public VhdDiskTest {
 protected:
  // Asks the open disk, unlike the helper above that looks into the stored entries, so it needs a
  // handle that is still open.
  std::string Geometry() {
    return DBValue("geometry.cylinders") + "/" + DBValue("geometry.heads") + "/" +
           DBValue("geometry.sectors");
  }
};

TEST_F(GeometryRepairVhdTest, WritableOpenCorrectsTheGeometryAndLeavesTheImageAlone) {
  vhdTest::FixedSpec spec;
  // The capacity is in bytes here. 4096 sectors are 2 * 64 * 32, the geometry expected after the
  // writable open.
  spec.capacity = 4096 * vhdTest::kSector;
  ASSERT_TRUE(vhdTest::WriteFixed(Path("f.vhd"), spec));
  std::string before = ReadAll(Path("f.vhd"));
  ASSERT_EQ(Open("f.vhd"), 0u);
  std::string imageGeometry = Geometry();
  // Makes sure that there is something to correct; if both were equal, the second open would prove
  // nothing.
  EXPECT_NE(imageGeometry, "2/64/32");
  EXPECT_EQ(DiskLib_Close(handle_), 0u);
  handle_ = NULL;

  ASSERT_EQ(Open("f.vhd", 0), 0u);
  EXPECT_EQ(DBValue("adapterType"), "buslogic");
  EXPECT_EQ(Geometry(), "2/64/32");
  EXPECT_EQ(DiskLib_Close(handle_), 0u);
  handle_ = NULL;
  // Compared inside EXPECT_TRUE so that a difference does not print the whole image. The corrected
  // geometry lives in the synthesised descriptor and must not reach the file.
  EXPECT_TRUE(ReadAll(Path("f.vhd")) == before);
}

}  // namespace
