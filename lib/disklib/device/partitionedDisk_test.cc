// Partitioned-device disks made over an image file standing in for the
// device: the extents, the table copy file and the refusals. (Disks on
// real block devices are tested in deviceLoop_test.cc.)

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "diskLibCreate.h"
#include "diskLibDevice.h"
#include "diskLibFileOps.h"
#include "diskLibFileTestFixture.h"
#include "file.h"
#include "logCapture.h"
#include "partitionImages.h"

namespace {

constexpr char kScript[] = "label: dos\n,4M,83\n,,5\n,2M,82\n,,83\n";
constexpr SectorType kCapacity = 32768;

class PartitionedDiskTest : public DiskLibFileTest {
 protected:
  void SetUp() override {
    DiskLibFileTest::SetUp();
    image_ = Path("dev.img");
    ASSERT_EQ(testSupport::MakeSfdiskImage(image_, kCapacity * 512, kScript), "");
    desc_ = Path("pd.vd");
    pt_ = Path("pd-pt.vd");
  }
  void TearDown() override {
    DiskLib_FreePartitionList(list_);
    DiskLibFileTest::TearDown();
  }

  // The partition list of the image as the device listing makes it, every
  // partition accessible but the second.
  void List() {
    list_ = static_cast<DiskLibPartitionList *>(calloc(1, sizeof *list_));
    PartitionCreateMagic *pcm = static_cast<PartitionCreateMagic *>(calloc(1, sizeof *pcm));
    pcm->capacity = kCapacity;
    ASSERT_TRUE(Geometry_Capacity2CHS(ADAPTER_LSILOGIC, kCapacity, &pcm->physGeo));
    pcm->biosGeo = {2, 255, 63};
    pcm->deviceName = strdup(image_.c_str());
    list_->deviceName = strdup(image_.c_str());
    ASSERT_EQ(DeviceCreateScanPartitions(list_, pcm, testSupport::ImageFileReader,
                                         const_cast<char *>(image_.c_str())),
              0u);
    ASSERT_EQ(list_->numPartitions, 3);
    for (int i = 0; i < 3; i++) {
      list_->partition[i].accessible = i != 1;
    }
  }

  DiskLibError Create(DiskAdapterType adapter = ADAPTER_LSILOGIC) {
    DiskLibCreateParam p = {};
    p.adapterType = adapter;
    p.type = CREATETYPE_PARTITIONEDDEVICE;
    p.u.partitionedDevice.descriptorFile = desc_.c_str();
    p.u.partitionedDevice.partitionList = list_;
    return DiskLib_Create(&p, NULL, NULL);
  }

  // The extent lines of the descriptor (the rewritten form ends a ZERO
  // line with a blank, which is dropped here).
  std::vector<std::string> ExtentLines() {
    std::vector<std::string> lines;
    std::istringstream in(ReadAll(desc_));
    for (std::string line; std::getline(in, line);) {
      while (!line.empty() && line.back() == ' ') {
        line.pop_back();
      }
      if (line.rfind("RW ", 0) == 0) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  std::string image_, desc_, pt_;
  DiskLibPartitionList *list_ = nullptr;
};

TEST_F(PartitionedDiskTest, ExtentsAndTableCopy) {
  List();
  ASSERT_EQ(Create(), 0u);
  // 64 heads of 32 sectors: a track of each table area comes from the copy
  // file; the hidden partition reads as zeros.
  std::vector<std::string> want = {
      "RW 32 FLAT \"pd-pt.vd\" 0",   "RW 2016 ZERO", "RW 8192 FLAT \"dev.img\" 2048",
      "RW 32 FLAT \"pd-pt.vd\" 63",  "RW 2016 ZERO", "RW 4096 ZERO",
      "RW 32 FLAT \"pd-pt.vd\" 126", "RW 2016 ZERO", "RW 14336 FLAT \"dev.img\" 18432",
  };
  EXPECT_EQ(ExtentLines(), want);
  std::string text = ReadAll(desc_);
  EXPECT_NE(text.find("createType=\"partitionedDevice\""), std::string::npos) << text;
  EXPECT_NE(text.find("ddb.adapterType = \"lsilogic\""), std::string::npos) << text;
  EXPECT_NE(text.find("ddb.geometry.biosHeads = \"255\""), std::string::npos) << text;

  // The copy file holds the three table areas, the hidden partition's
  // entry (first slot of the second area) with type 0x2D and no boot flag.
  std::string image = ReadAll(image_);
  std::string expected =
      image.substr(0, 32256) + image.substr(10240 * 512, 32256) + image.substr(16384 * 512, 32256);
  expected[32256 + 446] = 0;
  expected[32256 + 446 + 4] = 0x2D;
  EXPECT_TRUE(ReadAll(pt_) == expected);
  // The image itself is untouched.
  EXPECT_EQ(image[10240 * 512 + 446 + 4], (char)0x82);

  // Without a block device the disk names no device to check.
  DiskHandle h = NULL;
  testSupport::LogCapture log;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Open(desc_.c_str(), 0, NULL, &h)), DISKLIBERR_PARTMISMATCH);
  EXPECT_TRUE(log.Logged("DEVCREAT: Your disk doesn't have a single partition selected.  Please "
                         "regenerate.\n"));
  EXPECT_TRUE(log.Logged("DISKLIB-LIB   : Sanity check failed!\n"));
  ASSERT_EQ(DiskLib_Open(desc_.c_str(), DISKLIB_OPEN_NO_IO, NULL, &h), 0u);
  DiskLibInfo *info = NULL;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_GetInfo(h, &info)), DISKLIBERR_PARTMISMATCH);
  EXPECT_TRUE(log.Logged("DISKLIB-LIB   : Failed to get partition list\n"));
  ASSERT_EQ(DiskLib_GetInfoNoPartitionList(h, &info), 0u);
  EXPECT_EQ(info->createType, CREATETYPE_PARTITIONEDDEVICE);
  EXPECT_EQ(info->capacity, kCapacity);
  EXPECT_EQ(info->partitionList, nullptr);
  DiskLib_FreeInfo(info);
  EXPECT_EQ(DiskLib_Close(h), 0u);

  // Deleting the disk removes the copy file, never the device.
  EXPECT_EQ(DiskLib_Unlink(desc_.c_str(), NULL), 0u);
  EXPECT_FALSE(File_Exists(pt_.c_str()));
  EXPECT_FALSE(File_Exists(desc_.c_str()));
  EXPECT_TRUE(ReadAll(image_) == image);
}

TEST_F(PartitionedDiskTest, RefusalsLeaveNoFiles) {
  struct Case {
    const char *what;
    void (*spoil)(DiskLibPartitionList *list);
    DiskAdapterType adapter;
    DiskLibErrorType result;
  } cases[] = {
      {"AdapterDoesNotMatchTheDevice", [](DiskLibPartitionList *) {}, ADAPTER_IDE,
       DISKLIBERR_INVALIDDEVICE},
      {"TooBig", [](DiskLibPartitionList *l) { l->magic->capacity = (SectorType)1 << 32; },
       ADAPTER_LSILOGIC, DISKLIBERR_RAWTOOBIG},
      {"PartitionsOverlap", [](DiskLibPartitionList *l) { l->partition[1].start = 10000; },
       ADAPTER_LSILOGIC, DISKLIBERR_INVALIDPARTITIONTABLE},
      {"PartitionPastTheEnd", [](DiskLibPartitionList *l) { l->partition[2].size = 14337; },
       ADAPTER_LSILOGIC, DISKLIBERR_INVALIDPARTITIONTABLE},
      {"HiddenPartitionWithoutItsEntry",
       [](DiskLibPartitionList *l) { l->partition[1].magic = NULL; }, ADAPTER_LSILOGIC,
       DISKLIBERR_INVAL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    List();
    c.spoil(list_);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(Create(c.adapter)), c.result);
    EXPECT_FALSE(File_Exists(pt_.c_str()));
    EXPECT_FALSE(File_Exists(desc_.c_str()));
    DiskLib_FreePartitionList(list_);
    list_ = nullptr;
  }
  // A list without its device facts.
  List();
  PartitionCreateMagic *magic = list_->magic;
  list_->magic = NULL;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Create()), DISKLIBERR_INVAL);
  list_->magic = magic;
  DiskLibCreateParam p = {};
  p.adapterType = ADAPTER_LSILOGIC;
  p.type = CREATETYPE_PARTITIONEDDEVICE;
  p.u.partitionedDevice.descriptorFile = desc_.c_str();
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Create(&p, NULL, NULL)), DISKLIBERR_INVAL);
}

TEST_F(PartitionedDiskTest, ExistingFilesAreLeftAlone) {
  List();
  // A table copy file of another disk is not replaced.
  ASSERT_TRUE(std::ofstream(pt_) << "someone else's");
  EXPECT_NE(Create(), 0u);
  EXPECT_EQ(ReadAll(pt_), "someone else's");
  EXPECT_FALSE(File_Exists(desc_.c_str()));
  ASSERT_EQ(remove(pt_.c_str()), 0);
  // When the descriptor cannot be made, the new copy file goes again.
  ASSERT_TRUE(std::ofstream(desc_) << "a descriptor");
  EXPECT_NE(Create(), 0u);
  EXPECT_FALSE(File_Exists(pt_.c_str()));
  EXPECT_EQ(ReadAll(desc_), "a descriptor");
}

}  // namespace
