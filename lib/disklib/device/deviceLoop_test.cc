// Host devices for real: loop devices over partitioned images. These need
// the super user and loop devices; without them they skip.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "diskLibCreate.h"
#include "diskLibDevice.h"
#include "diskLibFileTestFixture.h"
#include "partitionImages.h"

namespace {

constexpr SectorType kCapacity = 131072;  // 64 MiB

class DeviceLoopTest : public DiskLibFileTest {
 protected:
  void SetUp() override {
    DiskLibFileTest::SetUp();
    image_ = Path("dev.img");
    ASSERT_EQ(testSupport::MakeSfdiskImage(image_, kCapacity * 512,
                                           "label: dos\n,20M,83\n,,5\n,8M,82\n,,83\n"),
              "");
    loop_ = std::make_unique<testSupport::LoopDevice>(image_);
    if (loop_->path().empty()) {
      GTEST_SKIP() << loop_->whyNot();
    }
    dev_ = loop_->path();
  }
  void TearDown() override {
    DiskLibFileTest::TearDown();
    loop_.reset();
  }

  // `n` sectors of the device at `sector`, read past the library.
  std::vector<uint8> ReadDevice(SectorType sector, size_t n) {
    std::vector<uint8> buf(n * 512);
    int fd = open(dev_.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, buf.data(), buf.size(), (off_t)(sector * 512)), (ssize_t)buf.size());
    close(fd);
    return buf;
  }
  void WriteDevice(SectorType sector, const std::vector<uint8> &bytes) {
    int fd = open(dev_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), (off_t)(sector * 512)), (ssize_t)bytes.size());
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
  }

  std::string image_, dev_;
  std::unique_ptr<testSupport::LoopDevice> loop_;
};

TEST_F(DeviceLoopTest, DeviceFacts) {
  SectorType cap;
  DiskGeometry phys, bios;
  Bool isIde = TRUE;
  ASSERT_EQ(DeviceCreateHost_GetDeviceFacts(dev_.c_str(), &cap, &phys, &bios, &isIde), 0u);
  EXPECT_EQ(cap, kCapacity);
  // A loop device is no IDE device; the BIOS geometry is the one the
  // master boot record shows.
  EXPECT_FALSE(isIde);
  EXPECT_EQ(phys.heads, 64u);
  EXPECT_EQ(phys.sectors, 32u);
  EXPECT_EQ(phys.cylinders, 64u);
  EXPECT_EQ(bios.heads, 255u);
  EXPECT_EQ(bios.sectors, 63u);
  EXPECT_EQ(bios.cylinders, (uint32)(kCapacity / 255 / 63));
  char *whole = DeviceCreateHost_GetWholeDeviceName(dev_.c_str());
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(std::string(whole), dev_);
  free(whole);
}

TEST_F(DeviceLoopTest, PartitionedDiskReadsWritesAndNoticesANewPartition) {
  DiskLibPartitionList *list = NULL;
  ASSERT_EQ(DiskLib_GetPartitionListFromDevice(dev_.c_str(), &list), 0u);
  ASSERT_EQ(list->numPartitions, 3);
  EXPECT_EQ(std::string(list->deviceName), dev_);
  EXPECT_EQ(list->partition[0].start, 2048u);
  EXPECT_EQ(list->partition[1].start, 45056u);  // the first logical partition
  EXPECT_STREQ(list->partition[1].type, "Linux swap");
  // The swap partition stays hidden.
  list->partition[0].accessible = TRUE;
  list->partition[2].accessible = TRUE;
  std::string desc = Path("pd.vd");
  DiskLibCreateParam p = {};
  p.adapterType = ADAPTER_LSILOGIC;
  p.type = CREATETYPE_PARTITIONEDDEVICE;
  p.u.partitionedDevice.descriptorFile = desc.c_str();
  p.u.partitionedDevice.partitionList = list;
  ASSERT_EQ(DiskLib_Create(&p, NULL, NULL), 0u);
  DiskLib_FreePartitionList(list);

  // Read and write: the partitions lie on the device (several extents on
  // the one device), the hidden one reads as zeros and its table entry
  // shows it hidden.
  std::vector<uint8> mark(4 * 512);
  for (size_t i = 0; i < mark.size(); i++) {
    mark[i] = (uint8)(i * 7 + 1);
  }
  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(desc.c_str(), 0, NULL, &h), 0u);
  ASSERT_EQ(DiskLib_Write(h, 2048 + 10, 4, mark.data(), NULL, NULL), 0u);
  ASSERT_EQ(DiskLib_Write(h, 45056 + 2048 + 16384 + 5, 4, mark.data(), NULL, NULL), 0u);
  std::vector<uint8> swap = ReadDevice(45056, 1);
  std::vector<uint8> buf(512);
  ASSERT_EQ(DiskLib_Read(h, 45056, 1, buf.data(), NULL, NULL), 0u);
  EXPECT_EQ(buf, std::vector<uint8>(512, 0));
  ASSERT_EQ(DiskLib_Read(h, 43008, 1, buf.data(), NULL, NULL), 0u);  // its table
  EXPECT_EQ(buf[446 + 4], 0x2D);
  DiskLibInfo *info = NULL;
  ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
  ASSERT_NE(info->partitionList, nullptr);
  EXPECT_EQ(std::string(info->deviceName), dev_);
  ASSERT_EQ(info->partitionList->numPartitions, 3);
  EXPECT_TRUE(info->partitionList->partition[0].accessible);
  EXPECT_FALSE(info->partitionList->partition[1].accessible);
  EXPECT_TRUE(info->partitionList->partition[2].accessible);
  DiskLib_FreeInfo(info);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  EXPECT_EQ(ReadDevice(2048 + 10, 4), mark);
  EXPECT_EQ(ReadDevice(45056 + 2048 + 16384 + 5, 4), mark);
  EXPECT_EQ(ReadDevice(45056, 1), swap);
  EXPECT_EQ(ReadDevice(43008, 1)[446 + 4], 0x82);

  // The device gains a partition in its master boot record's free slot.
  std::vector<uint8> mbr = ReadDevice(0, 1);
  testSupport::PutTableEntry(&mbr, 0, 3, {0, 0x83, 1024, 512});
  WriteDevice(0, mbr);
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_Open(desc.c_str(), DISKLIB_OPEN_READ_ONLY, NULL, &h)),
            DISKLIBERR_PARTMISMATCH);
}

TEST_F(DeviceLoopTest, DeviceInUseIsNotWritten) {
  std::string desc = Path("full.vd");
  DiskLibCreateParam p = {};
  p.adapterType = ADAPTER_LSILOGIC;
  p.type = CREATETYPE_FULLDEVICE;
  p.u.fullDevice.descriptorFile = desc.c_str();
  p.u.fullDevice.deviceName = dev_.c_str();
  ASSERT_EQ(DiskLib_Create(&p, NULL, NULL), 0u);
  // Another holder claims the device exclusively (as a mount does).
  int claim = open(dev_.c_str(), O_RDONLY | O_EXCL);
  ASSERT_GE(claim, 0);
  DiskHandle h = NULL;
  EXPECT_NE(DiskLib_Open(desc.c_str(), 0, NULL, &h), 0u);
  ASSERT_EQ(DiskLib_Open(desc.c_str(), DISKLIB_OPEN_READ_ONLY, NULL, &h), 0u);
  EXPECT_EQ(DiskLib_Close(h), 0u);
  close(claim);
  ASSERT_EQ(DiskLib_Open(desc.c_str(), 0, NULL, &h), 0u);
  // Held by this disk now: another exclusive holder is refused.
  EXPECT_LT(open(dev_.c_str(), O_RDONLY | O_EXCL), 0);
  EXPECT_EQ(DiskLib_Close(h), 0u);
  claim = open(dev_.c_str(), O_RDONLY | O_EXCL);
  EXPECT_GE(claim, 0);
  close(claim);
}

}  // namespace
