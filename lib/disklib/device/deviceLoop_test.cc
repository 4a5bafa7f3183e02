// Host devices for real: loop devices over partitioned images. These need
// the super user and loop devices; without them they skip.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "diskLibCreate.h"
#include "diskLibDevice.h"
#include "diskLibFileTestFixture.h"
#include "hostFaults.h"
#include "logCapture.h"
#include "partitionImages.h"

namespace {

using testSupport::kChildCannotSetUp;
using testSupport::kNobodyId;
using testSupport::LogCapture;

constexpr SectorType kCapacity = 131072;  // 64 MiB
constexpr char kScript[] = "label: dos\n,20M,83\n,,5\n,8M,82\n,,83\n";

// A loop device over an image made by the test.
class LoopFixture : public DiskLibFileTest {
 protected:
  void TearDown() override {
    DiskLibFileTest::TearDown();
    loop_.reset();
  }

  // Attaches a loop device over the image image_ (made by the caller); the
  // test skips when there is none. With `partitions` the kernel is asked
  // for the partition devices.
  void Attach(bool partitions = false) {
    loop_ = std::make_unique<testSupport::LoopDevice>(image_, partitions);
    if (loop_->path().empty()) {
      GTEST_SKIP() << loop_->whyNot();
    }
    dev_ = loop_->path();
  }
  // Attaches a loop device over a new image of `bytes` bytes that sfdisk
  // partitions from `script`.
  void AttachPartitioned(uint64 bytes, const std::string &script, bool partitions = false) {
    image_ = Path("dev.img");
    ASSERT_EQ(testSupport::MakeSfdiskImage(image_, bytes, script), "");
    Attach(partitions);
  }
  // Creates the partitioned-device disk `desc` of `list`, which it frees.
  void CreatePartitionedDevice(DiskLibPartitionList *list, const std::string &desc) {
    DiskLibCreateParam p = {};
    p.adapterType = ADAPTER_LSILOGIC;
    p.type = CREATETYPE_PARTITIONEDDEVICE;
    p.u.partitionedDevice.descriptorFile = desc.c_str();
    p.u.partitionedDevice.partitionList = list;
    DiskLibError err = DiskLib_Create(&p, NULL, NULL);
    DiskLib_FreePartitionList(list);
    ASSERT_EQ(err, 0u);
  }
  // Creates the full-device disk `desc` on `device`; returns `desc`.
  std::string CreateFullDevice(const std::string &device, const std::string &desc) {
    DiskLibCreateParam p = {};
    p.adapterType = ADAPTER_LSILOGIC;
    p.type = CREATETYPE_FULLDEVICE;
    p.u.fullDevice.descriptorFile = desc.c_str();
    p.u.fullDevice.deviceName = device.c_str();
    EXPECT_EQ(DiskLib_Create(&p, NULL, NULL), 0u);
    return desc;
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

// The device of a 64 MiB image partitioned by sfdisk.
class DeviceLoopTest : public LoopFixture {
 protected:
  void SetUp() override {
    LoopFixture::SetUp();
    AttachPartitioned(kCapacity * 512, kScript);
  }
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
  CreatePartitionedDevice(list, desc);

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
  std::string desc = CreateFullDevice(dev_, Path("full.vd"));
  // Another holder claims the device exclusively (as a mount does); nothing
  // of it is mounted, so there is nothing to unmount.
  int claim = open(dev_.c_str(), O_RDONLY | O_EXCL);
  ASSERT_GE(claim, 0);
  DiskHandle h = NULL;
  {
    LogCapture log;
    EXPECT_NE(DiskLib_Open(desc.c_str(), 0, NULL, &h), 0u);
    EXPECT_TRUE(log.Logged("DISKLIB-FLAT  : Open: Resource busy error on " + dev_ +
                           ". Unmounting...\nFILE: Cannot unmount " + dev_ +
                           ": it is not mounted.\nDISKLIB-FLAT  : Unmount of " + dev_ +
                           " failed.\n"))
        << log.logs();
  }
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

// The disk's partition devices, as the kernel makes them for a loop device
// over a partitioned image, and the whole disk found from each.
class PartitionNodeTest : public LoopFixture {
 protected:
  void SetUp() override {
    LoopFixture::SetUp();
    AttachPartitioned(kCapacity * 512, kScript, true);
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    // The kernel makes the nodes shortly after the device; a host that
    // makes none (a container without them) cannot run these cases.
    struct stat st;
    std::string last = dev_ + "p6";
    for (int i = 0; i < 100 && stat(last.c_str(), &st) != 0; i++) {
      usleep(20 * 1000);
    }
    if (stat(last.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
      GTEST_SKIP() << "no partition devices of " << dev_ << " appeared (losetup -P)";
    }
  }
};

TEST_F(PartitionNodeTest, PartitionDevicesAndTheirWholeDisk) {
  DiskLibPartitionList *list = NULL;
  ASSERT_EQ(DiskLib_GetPartitionListFromDevice(dev_.c_str(), &list), 0u);
  ASSERT_EQ(list->numPartitions, 3);
  // The kernel numbers logical partitions from 5, without the extended
  // containers of the chain.
  const char *suffixes[] = {"p1", "p5", "p6"};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(suffixes[i]);
    std::string node = dev_ + suffixes[i];
    char *name = DiskLibGetPartitionName(dev_.c_str(), &list->partition[i]);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name), node);
    free(name);
    char *whole = DeviceCreateHost_GetWholeDeviceName(node.c_str());
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(std::string(whole), dev_);
    free(whole);
  }
  // A start and size that no partition has names no device.
  DiskLibPartition none = {TRUE, 2048, 4096, NULL, NULL};
  EXPECT_EQ(DiskLibGetPartitionName(dev_.c_str(), &none), nullptr);

  // A partitioned-device disk maps its partitions through their own
  // devices, and its open finds the whole disk from them.
  list->partition[0].accessible = TRUE;
  list->partition[2].accessible = TRUE;
  std::string desc = Path("pd.vd");
  CreatePartitionedDevice(list, desc);
  std::string text = ReadAll(desc);
  EXPECT_NE(text.find("FLAT \"" + dev_ + "p1\" 0"), std::string::npos) << text;
  EXPECT_NE(text.find("FLAT \"" + dev_ + "p6\" 0"), std::string::npos) << text;
  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(desc.c_str(), DISKLIB_OPEN_READ_ONLY, NULL, &h), 0u);
  EXPECT_EQ(DiskLib_Close(h), 0u);
}

// A device of 4 MiB partitioned by sfdisk, which aligns to sectors there:
// the extended boot record of the last logical partition lies 30 sectors
// before the end of the device.
constexpr SectorType kSmallCapacity = 8192;
constexpr SectorType kLastTable = 8162;

class SmallDeviceLoopTest : public LoopFixture {
 protected:
  void SetUp() override {
    LoopFixture::SetUp();
    AttachPartitioned(kSmallCapacity * 512, "label: dos\n,,5\n,8160,83\n,,83\n");
  }
};

TEST_F(SmallDeviceLoopTest, TableInTheLastSectorsIsListedAndMapped) {
  DiskLibPartitionList *list = NULL;
  ASSERT_EQ(DiskLib_GetPartitionListFromDevice(dev_.c_str(), &list), 0u);
  ASSERT_EQ(list->numPartitions, 2);
  EXPECT_EQ(list->partition[1].start, kLastTable + 1);
  EXPECT_EQ(list->partition[1].size, kSmallCapacity - kLastTable - 1);
  list->partition[0].accessible = TRUE;
  list->partition[1].accessible = TRUE;
  std::string desc = Path("pd.vd");
  CreatePartitionedDevice(list, desc);

  // The open compares the stored tables with the device's; the last table
  // reads as the device holds it, and the last partition is the device's.
  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(desc.c_str(), 0, NULL, &h), 0u);
  std::vector<uint8> table(512);
  ASSERT_EQ(DiskLib_Read(h, kLastTable, 1, table.data(), NULL, NULL), 0u);
  EXPECT_EQ(table, ReadDevice(kLastTable, 1));
  std::vector<uint8> mark(2 * 512, 0x5A);
  ASSERT_EQ(DiskLib_Write(h, kSmallCapacity - 2, 2, mark.data(), NULL, NULL), 0u);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  EXPECT_EQ(ReadDevice(kSmallCapacity - 2, 2), mark);
}

// Tables packed sector by sector: the extended partition starts at sector
// 1 with its first extended boot record, the first logical partition at
// sector 2, the second's table at 109; the third table (at 499) lists no
// partition and so lies after the last one listed.
class PackedTablesLoopTest : public LoopFixture {
 protected:
  void SetUp() override {
    LoopFixture::SetUp();
    AttachPartitioned(kSmallCapacity * 512,
                      "label: dos\ngrain: 512\n1,,5\n2,100,83\n110,200,83\n500,100,83\n");
    if (dev_.empty()) {
      return;
    }
    std::vector<uint8> ebr = ReadDevice(kEmptyTable, 1);
    std::fill(ebr.begin() + 446, ebr.begin() + 462, 0);
    WriteDevice(kEmptyTable, ebr);
  }
  static constexpr SectorType kEmptyTable = 499;
};

TEST_F(PackedTablesLoopTest, EveryTableReadsAsItsOwnCopy) {
  DiskLibPartitionList *list = NULL;
  ASSERT_EQ(DiskLib_GetPartitionListFromDevice(dev_.c_str(), &list), 0u);
  ASSERT_EQ(list->numPartitions, 2);
  EXPECT_EQ(list->partition[0].start, 2u);
  EXPECT_EQ(list->partition[1].start, 110u);
  ASSERT_EQ(list->magic->numPartitionTables, 4);
  list->partition[1].accessible = TRUE;  // the first logical one stays hidden
  std::vector<uint8> device = ReadDevice(0, kEmptyTable + 1);
  std::string desc = Path("pd.vd");
  CreatePartitionedDevice(list, desc);

  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(desc.c_str(), 0, NULL, &h), 0u);
  std::vector<uint8> disk((kEmptyTable + 1) * 512);
  ASSERT_EQ(DiskLib_Read(h, 0, kEmptyTable + 1, disk.data(), NULL, NULL), 0u);
  std::vector<uint8> more(32 * 512);
  ASSERT_EQ(DiskLib_Read(h, kEmptyTable + 1, 32, more.data(), NULL, NULL), 0u);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  auto sector = [](const std::vector<uint8> &bytes, SectorType s) {
    return std::vector<uint8>(bytes.begin() + (long)(s * 512), bytes.begin() + (long)(s + 1) * 512);
  };
  // The master boot record, then the first extended boot record from its
  // own copy: its entry shows the hidden partition, with no boot flag.
  EXPECT_EQ(sector(disk, 0), sector(device, 0));
  std::vector<uint8> hidden = sector(device, 1);
  hidden[446] = 0;
  hidden[446 + 4] = 0x2D;
  EXPECT_EQ(sector(disk, 1), hidden);
  EXPECT_EQ(sector(disk, 2), std::vector<uint8>(512, 0));
  EXPECT_EQ(sector(disk, 109), sector(device, 109));
  EXPECT_EQ(sector(disk, 110), sector(device, 110));
  // The last table, past every partition, is the device's too.
  EXPECT_EQ(sector(disk, kEmptyTable), sector(device, kEmptyTable));
  EXPECT_EQ(more, std::vector<uint8>(more.size(), 0));
}

// A device of more than 2^32 sectors, over a sparse image file.
constexpr SectorType kHugeCapacity = ((SectorType)1 << 32) + 1024;

class HugeDeviceLoopTest : public LoopFixture {
 protected:
  void SetUp() override {
    LoopFixture::SetUp();
    image_ = Path("huge.img");
    std::string why = testSupport::MakeSparseImage(image_, kHugeCapacity * 512);
    if (!why.empty()) {
      GTEST_SKIP() << why;
    }
    Attach();
  }
  // Writes the master boot record with one partition.
  void WriteTable(uint32 start, uint32 size) {
    std::vector<uint8> mbr(512);
    testSupport::PutTableEntry(&mbr, 0, 0, {0, 0x83, start, size});
    WriteDevice(0, mbr);
  }
};

TEST_F(HugeDeviceLoopTest, PartitionsMustEndInsideTheDevice) {
  DiskLibPartitionList *list = NULL;
  // 2048 + 0xFFFFFFF0 sectors end 1008 sectors past the device.
  WriteTable(2048, 0xFFFFFFF0u);
  LogCapture log;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(DiskLib_GetPartitionListFromDevice(dev_.c_str(), &list)),
            DISKLIBERR_INVALIDPARTITIONTABLE);
  EXPECT_EQ(list, nullptr);
  EXPECT_TRUE(log.Logged("DEVCREAT: Bogus partition table detected. Invalid start/size.\n"));

  // Up to the last sector is fine.
  WriteTable(2048, (uint32)(kHugeCapacity - 2048));
  ASSERT_EQ(DiskLib_GetPartitionListFromDevice(dev_.c_str(), &list), 0u);
  EXPECT_EQ(list->magic->capacity, kHugeCapacity);
  ASSERT_EQ(list->numPartitions, 1);
  EXPECT_EQ(list->partition[0].size, kHugeCapacity - 2048);
  DiskLib_FreePartitionList(list);
}

// A device node that only the super user may open, used by processes that
// gave up their rights: for a while (the saved user is root; they may take
// them back), or for good.
class PrivilegedDeviceTest : public DeviceLoopTest {
 protected:
  void SetUp() override {
    DeviceLoopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    // Everyone may reach the node and write descriptors beside it; the
    // node itself is root's alone.
    shared_ = Path("shared");
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(shared_.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared_.c_str(), 0777), 0);
    node_ = shared_ + "/node";
    struct stat st;
    ASSERT_EQ(stat(dev_.c_str(), &st), 0);
    if (mknod(node_.c_str(), S_IFBLK | 0600, st.st_rdev) != 0) {
      GTEST_SKIP() << "cannot make a device node here: " << strerror(errno);
    }
    ASSERT_EQ(chmod(node_.c_str(), 0600), 0);
    desc_ = CreateFullDevice(node_, shared_ + "/node.vd");
    ASSERT_EQ(chmod(desc_.c_str(), 0666), 0);
  }

  // What a process can do with the node: 0 when it lists the partitions,
  // opens the disk read-only and reads it, and opens it for writing and
  // writes it, with `mark` at sector 100; else the step that failed.
  static int UseTheDevice(const std::string &node, const std::string &desc,
                          std::vector<uint8> mark) {
    DiskLibPartitionList *list = NULL;
    DiskLibError err = DiskLib_GetPartitionListFromDevice(node.c_str(), &list);
    int partitions = list == NULL ? 0 : list->numPartitions;
    DiskLib_FreePartitionList(list);
    if (err != 0 || partitions != 3) {
      return DISKLIB_ERROR_TYPE(err) == DISKLIBERR_FILENOPERMISSION ? 10 : 11;
    }
    DiskHandle h = NULL;
    std::vector<uint8> buf(512);
    if (DiskLib_Open(desc.c_str(), DISKLIB_OPEN_READ_ONLY, NULL, &h) != 0) {
      return 20;
    }
    err = DiskLib_Read(h, 0, 1, buf.data(), NULL, NULL);
    if (DiskLib_Close(h) != 0 || err != 0 || buf[510] != 0x55) {
      return 21;
    }
    if (DiskLib_Open(desc.c_str(), 0, NULL, &h) != 0) {
      return 30;
    }
    err = DiskLib_Write(h, 100, 1, mark.data(), NULL, NULL);
    if (DiskLib_Close(h) != 0 || err != 0) {
      return 31;
    }
    return 0;
  }

  std::string shared_, node_, desc_;
};

TEST_F(PrivilegedDeviceTest, ProcessThatMayTakeItsRightsBackOpensTheDevice) {
  std::vector<uint8> mark(512, 0xC3);
  std::string node = node_, desc = desc_;
  int code = testSupport::RunInChild([&]() {
    if (setresgid(kNobodyId, kNobodyId, 0) != 0 || setresuid(kNobodyId, kNobodyId, 0) != 0) {
      return kChildCannotSetUp;
    }
    LogCapture log;
    int result = UseTheDevice(node, desc, mark);
    if (result == 0 && !log.Logged("DISKLIB-DEVCRM: Opening " + node + " with privileges.\n")) {
      result = 40;
    }
    // The rights were taken for the opens only.
    return result == 0 && (geteuid() != kNobodyId || getegid() != kNobodyId) ? 41 : result;
  });
  if (code == kChildCannotSetUp) {
    GTEST_SKIP() << "cannot change user";
  }
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadDevice(100, 1), mark);
}

TEST_F(PrivilegedDeviceTest, ProcessThatGaveUpItsRightsForGoodIsRefused) {
  std::vector<uint8> before = ReadDevice(100, 1);
  std::vector<uint8> mark(512, 0xC3);
  std::string node = node_, desc = desc_;
  int code = testSupport::RunAsNobody([&]() { return UseTheDevice(node, desc, mark); });
  if (code == kChildCannotSetUp) {
    GTEST_SKIP() << "cannot change user";
  }
  EXPECT_EQ(code, 10);
  code = testSupport::RunAsNobody([&]() {
    DiskHandle h = NULL;
    return DiskLib_Open(desc.c_str(), DISKLIB_OPEN_READ_ONLY, NULL, &h) == 0 ? 1 : 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadDevice(100, 1), before);
}

TEST_F(PrivilegedDeviceTest, SuperUserOpensTheDevice) {
  std::vector<uint8> mark(512, 0x3C);
  EXPECT_EQ(UseTheDevice(node_, desc_, mark), 0);
  EXPECT_EQ(ReadDevice(100, 1), mark);
}

// A device with a file system that is mounted.
class MountedDeviceTest : public LoopFixture {
 protected:
  void SetUp() override {
    LoopFixture::SetUp();
    image_ = Path("fs.img");
    std::string why = testSupport::MakeFileSystemImage(image_, 16 << 20, "ext4");
    if (!why.empty()) {
      GTEST_SKIP() << why;
    }
    Attach();
  }
};

TEST_F(MountedDeviceTest, WritableOpenUnmountsTheDeviceAndReadOnlyOpenDoesNot) {
  std::string desc = CreateFullDevice(dev_, Path("full.vd"));
  testSupport::FileSystemMount m(dev_, "ext4");
  if (!m.mounted()) {
    GTEST_SKIP() << m.whyNot();
  }
  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(desc.c_str(), DISKLIB_OPEN_READ_ONLY, NULL, &h), 0u);
  EXPECT_EQ(DiskLib_Close(h), 0u);
  EXPECT_TRUE(testSupport::IsMountPoint(m.path()));

  LogCapture log;
  ASSERT_EQ(DiskLib_Open(desc.c_str(), 0, NULL, &h), 0u);
  EXPECT_FALSE(testSupport::IsMountPoint(m.path()));
  EXPECT_TRUE(
      log.Logged("DISKLIB-FLAT  : Open: Resource busy error on " + dev_ + ". Unmounting...\n"))
      << log.logs();
  EXPECT_TRUE(log.Logged("DISKLIB-FLAT  : Unmount of " + dev_ + " succeeded, retrying open.\n"));
  std::vector<uint8> mark(512, 0xA5);
  ASSERT_EQ(DiskLib_Write(h, 1, 1, mark.data(), NULL, NULL), 0u);
  EXPECT_EQ(DiskLib_Close(h), 0u);
  EXPECT_EQ(ReadDevice(1, 1), mark);
}

TEST_F(MountedDeviceTest, CreateUnmountsTheDevice) {
  testSupport::FileSystemMount m(dev_, "ext4");
  if (!m.mounted()) {
    GTEST_SKIP() << m.whyNot();
  }
  LogCapture log;
  CreateFullDevice(dev_, Path("full.vd"));
  EXPECT_FALSE(testSupport::IsMountPoint(m.path()));
  EXPECT_TRUE(
      log.Logged("DISKLIB-FLAT  : Create: Resource busy error on " + dev_ + ". Unmounting...\n"))
      << log.logs();
  EXPECT_TRUE(log.Logged("DISKLIB-FLAT  : Unmount of " + dev_ + " succeeded, retrying open.\n"));
}

}  // namespace
