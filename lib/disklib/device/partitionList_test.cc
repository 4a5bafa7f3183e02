/*
 * Checks the partition scan and the lookups around it without a real block device. The scan tests
 * lay out partition tables in memory, some by hand and some through sfdisk, run
 * DeviceCreateScanPartitions over them through the fixture's Scan, and compare the partitions,
 * table starts and log lines that result. The node lookup runs on a directory tree built to look
 * like sysfs, and the stored-table test reads the tables back through an open flat disk. Names
 * that are not block devices are expected to be refused before anything is scanned.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "diskLibCreate.h"
#include "diskLibDevice.h"
#include "byteOrder.h"
#include "diskLibFileTestFixture.h"
#include "logCapture.h"
#include "partitionImages.h"

namespace {

using testSupport::PutTableEntry;

TEST(PartitionListTest, NameThatIsNoBlockDeviceIsInvalidDevice) {
  std::string regular = testing::TempDir() + "partitionListRegular";
  FILE *f = fopen(regular.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  const char *names[] = {NULL, "/no/such/device", regular.c_str(), "/dev/null"};
  for (const char *name : names) {
    SCOPED_TRACE(name == NULL ? "(null)" : name);
    // The list starts as a non-null junk pointer, so the null check below proves that the call
    // clears its output even when it refuses the name.
    DiskLibPartitionList *list = reinterpret_cast<DiskLibPartitionList *>(1);
    testSupport::LogCapture log;
    DiskLibError err = DiskLib_GetPartitionListFromDevice(name, &list);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(err), DISKLIBERR_INVALIDDEVICE);
    EXPECT_EQ(list, nullptr);
    // A NULL name is logged as an empty string between the quotes.
    EXPECT_TRUE(log.Logged("DEVCREAT: '" + std::string(name == NULL ? "" : name) +
                           "' does not appear to be a device\n"));
    EXPECT_EQ(DeviceCreateHost_GetWholeDeviceName(name), nullptr);
    DiskLibPartition p = {TRUE, 2048, 8192, NULL, NULL};
    EXPECT_EQ(DiskLibGetPartitionName(name, &p), nullptr);
  }
  remove(regular.c_str());
  DiskLib_FreePartitionList(NULL);
  EXPECT_TRUE(DiskLibUsePartitionInDescriptor());
}

// One listed partition as a test expects it.
struct Listed {
  SectorType start;
  SectorType size;
  std::string type;
  bool operator==(const Listed &o) const {
    return start == o.start && size == o.size && type == o.type;
  }
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the values when a
// comparison fails.
void PrintTo(const Listed &l, std::ostream *os) {
  *os << "{" << l.start << ", " << l.size << ", " << l.type << "}";
}

// Scans of images through DeviceCreateScanPartitions, as the device and
// the stored tables are scanned.
class ScanPartitionsTest : public ::testing::Test {
 protected:
  // Scans `image` as a device of `capacity` sectors; the list (NULL on
  // failure) in list_.
  DiskLibError Scan(std::vector<uint8> *image, SectorType capacity) {
    // A test may scan more than once, as the table of cases does, so the previous list is released
    // first. On the first call list_ is null, which the free function accepts.
    DiskLib_FreePartitionList(list_);
    // The list comes from calloc because DiskLib_FreePartitionList releases it with free. The
    // zeroed counts and pointers also let a list from a scan that stopped early be freed.
    list_ = static_cast<DiskLibPartitionList *>(calloc(1, sizeof *list_));
    PartitionCreateMagic *pcm = static_cast<PartitionCreateMagic *>(calloc(1, sizeof *pcm));
    pcm->capacity = capacity;
    // Attached before the scan because DeviceCreateScanPartitions sets the magic only once the
    // tables have been read. If that read fails, the list still owns this allocation and frees it.
    list_->magic = pcm;
    DiskLibError err =
        DeviceCreateScanPartitions(list_, pcm, testSupport::ImageMemoryReader, image);
    return err;
  }
  void TearDown() override { DiskLib_FreePartitionList(list_); }

  std::vector<Listed> Partitions() const {
    std::vector<Listed> out;
    for (int i = 0; i < list_->numPartitions; i++) {
      const DiskLibPartition &p = list_->partition[i];
      // A scan leaves accessible FALSE; only matching against a link's extents sets it.
      EXPECT_FALSE(p.accessible);
      // The partition's magic is the scanned descriptor it was built from, so the two starts must
      // agree.
      EXPECT_EQ(p.magic->start, p.start);
      out.push_back({p.start, p.size, p.type});
    }
    return out;
  }
  // Element 0 is the table at sector 0: it keeps the zero from calloc, because an extended entry
  // found in table k fills element k + 1.
  std::vector<SectorType> TableStarts() const {
    const PartitionCreateMagic *pcm = list_->magic;
    return std::vector<SectorType>(pcm->partTableStart,
                                   pcm->partTableStart + pcm->numPartitionTables);
  }

  DiskLibPartitionList *list_ = nullptr;
};

TEST_F(ScanPartitionsTest, SfdiskImageListsPartitionsAndTableStarts) {
  testSupport::TempDir dir;
  std::string path = dir.File("sfdisk.img");
  ASSERT_EQ(testSupport::MakeSfdiskImage(path, 16 << 20, "label: dos\n,4M,83\n,,5\n,2M,82\n,,83\n"),
            "");
  std::vector<uint8> image(16 << 20);
  ASSERT_TRUE(
      testSupport::ImageFileReader(const_cast<char *>(path.c_str()), 0, 32768, image.data()));
  testSupport::LogCapture log;
  ASSERT_EQ(Scan(&image, 32768), 0u);
  // In sectors, 4M is 8192, so the extended partition starts at 2048 + 8192 = 10240. Each logical
  // partition lies 2048 sectors after its own table: 10240 + 2048 = 12288, and the next table at
  // 12288 + 4096 = 16384 gives 18432. The last one fills the device: 32768 - 18432 = 14336.
  std::vector<Listed> want = {
      {2048, 8192, "Linux"}, {12288, 4096, "Linux swap"}, {18432, 14336, "Linux"}};
  EXPECT_EQ(Partitions(), want);
  EXPECT_EQ(TableStarts(), (std::vector<SectorType>{0, 10240, 16384}));
  EXPECT_TRUE(log.Logged("DEVCREAT: PartitionTables : 3\nDEVCREAT: At 0\nDEVCREAT: At 10240\n"
                         "DEVCREAT: At 16384\n"));
}

TEST_F(ScanPartitionsTest, TableInTheLastSectorsOfTheDeviceIsListed) {
  // sfdisk aligns to sectors on a device of 4 MiB: the last extended boot
  // record lies 30 sectors before the end.
  testSupport::TempDir dir;
  std::string path = dir.File("small.img");
  ASSERT_EQ(testSupport::MakeSfdiskImage(path, 4 << 20, "label: dos\n,,5\n,8160,83\n,,83\n"), "");
  std::vector<uint8> image(4 << 20);
  ASSERT_TRUE(
      testSupport::ImageFileReader(const_cast<char *>(path.c_str()), 0, 8192, image.data()));
  ASSERT_EQ(Scan(&image, 8192), 0u);
  // The extended partition starts at sector 1 and its first logical partition at 2. That one ends
  // at 2 + 8160 = 8162, where the second table lies, and the last partition runs from 8163 for 29
  // sectors to the end at 8192.
  std::vector<Listed> want = {{2, 8160, "Linux"}, {8163, 29, "Linux"}};
  EXPECT_EQ(Partitions(), want);
  EXPECT_EQ(TableStarts(), (std::vector<SectorType>{0, 1, 8162}));
}

TEST_F(ScanPartitionsTest, TableStartsFollowTheCopiesOfAChainOutOfOrder) {
  std::vector<uint8> image(4096 * 512);
  // The extended partition starts at 100, and links in later records count from there, while a
  // logical partition's start counts from its own record. So 1000 leads to 1100, 500 leads to 600,
  // and the record at 1100 gives a partition at 1110.
  PutTableEntry(&image, 0, 0, {0, 0x05, 100, 2000});
  PutTableEntry(&image, 100, 0, {0, 0x83, 10, 90});
  PutTableEntry(&image, 100, 1, {0, 0x05, 1000, 500});  // the record at 1100
  PutTableEntry(&image, 1100, 0, {0, 0x83, 10, 90});
  PutTableEntry(&image, 1100, 1, {0, 0x05, 500, 500});  // back to the record at 600
  PutTableEntry(&image, 600, 0, {0, 0x83, 10, 90});
  ASSERT_EQ(Scan(&image, 4096), 0u);
  // Table starts keep the order in which the chain was followed, 1100 before 600, whereas the
  // partitions below come in order of start sector.
  EXPECT_EQ(TableStarts(), (std::vector<SectorType>{0, 100, 1100, 600}));
  std::vector<Listed> want = {{110, 90, "Linux"}, {610, 90, "Linux"}, {1110, 90, "Linux"}};
  EXPECT_EQ(Partitions(), want);
}

TEST_F(ScanPartitionsTest, EntriesThatAreSkippedOrRefused) {
  struct Case {
    const char *what;
    testSupport::TableEntry entry;
    SectorType capacity;
    DiskLibErrorType result;
    // The expected log text. An empty string means that the entry is accepted without remark,
    // which also decides the partition count expected below.
    const char *logged;
  } cases[] = {
      {"BootFlag1",
       {0x01, 0x83, 100, 100},
       4096,
       DISKLIBERR_INVALIDPARTITIONTABLE,
       "DEVCREAT: Bogus partition table detected. Invalid active flag.\n"},
      {"OneSectorPastTheEnd",
       {0, 0x83, 100, 3997},
       4096,
       DISKLIBERR_INVALIDPARTITIONTABLE,
       "DEVCREAT: Bogus partition table detected. Invalid start/size.\n"},
      {"StartAtTheEnd",
       {0, 0x83, 4096, 1},
       4096,
       DISKLIBERR_INVALIDPARTITIONTABLE,
       "DEVCREAT: Bogus partition table detected. Invalid start/size.\n"},
      {"EndsExactlyAtTheEnd", {0x80, 0x83, 100, 3996}, 4096, DISKLIBERR_SUCCESS, ""},
      // Devices of 2^32 sectors and more are checked as well: a 32-bit
      // start lies inside them, but the end need not.
      {"EndsPastTheEndOfAHugeDevice",
       {0, 0x83, 100, 0xFFFFFFF0u},
       (SectorType)1 << 32,
       DISKLIBERR_INVALIDPARTITIONTABLE,
       "DEVCREAT: Bogus partition table detected. Invalid start/size.\n"},
      {"EndsOneSectorPastTheEndOfAHugeDevice",
       {0, 0x83, 0xFFFFFF00u, 0x1000},
       ((SectorType)1 << 32) + 0xEFF,
       DISKLIBERR_INVALIDPARTITIONTABLE,
       "DEVCREAT: Bogus partition table detected. Invalid start/size.\n"},
      {"EndsExactlyAtTheEndOfAHugeDevice",
       {0, 0x83, 0xFFFFFF00u, 0x1000},
       ((SectorType)1 << 32) + 0xF00,
       DISKLIBERR_SUCCESS,
       ""},
      {"ZeroSize",
       {0, 0x83, 100, 0},
       4096,
       DISKLIBERR_SUCCESS,
       "DEVCREAT: Zero size partition encountered. Skipping.\n"},
      {"StartsAtSector0",
       {0, 0x83, 0, 10},
       4096,
       DISKLIBERR_SUCCESS,
       "DEVCREAT: Start sector 0 partition encountered. Skipping.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The image stays at 4096 sectors even for the huge capacities, as the bounds check uses only
    // the capacity passed to Scan. For example, 100 + 0xFFFFFFF0 is 0x100000054, past 2^32; a sum
    // kept in 32 bits would wrap to 0x54 and pass.
    std::vector<uint8> image(4096 * 512);
    PutTableEntry(&image, 0, 0, c.entry);
    PutTableEntry(&image, 0, 1, {0, 0x07, 50, 10});  // accepted before it
    testSupport::LogCapture log;
    DiskLibError err = Scan(&image, c.capacity);
    EXPECT_EQ(DISKLIB_ERROR_TYPE(err), c.result);
    if (c.logged[0] != '\0') {
      EXPECT_TRUE(log.Logged(c.logged)) << log.logs();
    }
    if (c.result == DISKLIBERR_SUCCESS) {
      // The entry at sector 50 is always listed on success; the case's own entry adds a second
      // partition only when it was not skipped.
      EXPECT_EQ(list_->numPartitions, c.logged[0] == '\0' ? 2 : 1);
    }
  }
}

TEST_F(ScanPartitionsTest, BsdSliceIsOnePartitionAndItsPartitionsAreNot) {
  std::vector<uint8> image(4096 * 512);
  PutTableEntry(&image, 0, 0, {0, 0xA5, 100, 1000});
  // The label lies in the second sector of the slice, which starts at sector 100. Its two entries,
  // 16 bytes apart, cover 100 to 600 and 600 to 1000, both inside the slice.
  uint8 *label = image.data() + 101 * 512;
  ByteOrder_PutLE32(label, 0x82564557);
  ByteOrder_PutLE32(label + 132, 0x82564557);
  ByteOrder_PutLE16(label + 138, 2);
  ByteOrder_PutLE32(label + 148, 500);      // a: size
  ByteOrder_PutLE32(label + 148 + 4, 100);  // a: offset
  label[148 + 12] = 7;
  ByteOrder_PutLE32(label + 164, 400);
  ByteOrder_PutLE32(label + 164 + 4, 600);
  label[164 + 12] = 1;
  testSupport::LogCapture log;
  ASSERT_EQ(Scan(&image, 4096), 0u);
  // Only the slice from the boot record's table is listed. The partitions inside it are skipped by
  // type, and the label adds no table start.
  EXPECT_EQ(Partitions(), (std::vector<Listed>{{100, 1000, "BSD/386"}}));
  EXPECT_TRUE(log.Logged("DEVCREAT: Non-BIOS partition type encountered. Skipping.\n"));
  EXPECT_EQ(TableStarts(), (std::vector<SectorType>{0}));
}

TEST_F(ScanPartitionsTest, UnreadableTablesAreAnInvalidDevice) {
  // The image is all zeroes: it can be read but holds no partition table, so the scan yields no
  // list at all rather than an empty one.
  std::vector<uint8> image(4096 * 512);
  testSupport::LogCapture log;
  EXPECT_EQ(DISKLIB_ERROR_TYPE(Scan(&image, 4096)), DISKLIBERR_INVALIDDEVICE);
  EXPECT_TRUE(log.Warned("DEVCREAT: Unable to read partitions from device\n"));
}

TEST(FindPartitionNodeTest, MatchesStartAndSize) {
  testSupport::TempDir dir;
  auto make = [&](const std::string &name, const char *start, const char *size) {
    std::string d = dir.File(name);
    // A failed ASSERT in this lambda leaves only the lambda; the test itself goes on.
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    // A directory without a start value stands for a sysfs entry that is not a partition, such as
    // queue.
    if (start != nullptr) {
      std::ofstream(d + "/partition") << "1\n";
      std::ofstream(d + "/start") << start << "\n";
      std::ofstream(d + "/size") << size << "\n";
    }
  };
  make("loop0p1", "2048", "8192");
  make("loop0p2", "10240", "2");  // an extended partition: two sectors
  make("loop0p5", "12288", "4096");
  make("loop0p6", "18432", "garbage");
  make("queue", nullptr, nullptr);
  struct Case {
    // Start and size must both match. The extended partition spans 22528 sectors in its table but
    // its node reports 2, so it is not found; an unreadable size matches nothing, and 0/0 must not
    // pick up queue, which has neither file.
    SectorType start, size;
    const char *node;
  } cases[] = {{2048, 8192, "loop0p1"}, {10240, 22528, ""}, {12288, 4096, "loop0p5"},
               {12288, 4095, ""},       {18432, 14336, ""}, {0, 0, ""}};
  for (const Case &c : cases) {
    EXPECT_EQ(DeviceCreateHost_FindPartitionNode(dir.path(), c.start, c.size), c.node)
        << c.start << "/" << c.size;
  }
  EXPECT_EQ(DeviceCreateHost_FindPartitionNode(dir.File("none"), 2048, 8192), "");
}

// The tables stored in an open disk: a flat disk holding a partitioned
// image.
class StoredTablesTest : public DiskLibFileTest {};

TEST_F(StoredTablesTest, ListOfTheTablesInADisk) {
  std::string desc = Path("disk.vd");
  DiskLibCreateParam p = {};
  p.adapterType = ADAPTER_LSILOGIC;
  p.type = CREATETYPE_MONOLITHICFLAT;
  p.u.monoFlat.descriptorFile = desc.c_str();
  // 32768 sectors are 16 MiB, the size of the image written over the flat extent below, so the
  // extent keeps the length its descriptor gives.
  p.u.monoFlat.capacity = 32768;
  p.u.monoFlat.allocType = DISKLIB_ALLOC_ON_DEMAND;
  ASSERT_EQ(DiskLib_Create(&p, NULL, NULL), 0u);
  ASSERT_EQ(testSupport::MakeSfdiskImage(Path("disk-flat.vd"), 16 << 20,
                                         "label: dos\n,4M,83\n,,5\n,2M,82\n,,83\n"),
            "");
  DiskHandle h = NULL;
  ASSERT_EQ(DiskLib_Open(desc.c_str(), DISKLIB_OPEN_READ_ONLY, NULL, &h), 0u);
  DiskLibPartitionList *list = NULL;
  ASSERT_EQ(DiskLibGetPartitionListFromHandle(h, &list), 0u);
  ASSERT_EQ(list->numPartitions, 3);
  EXPECT_EQ(list->partition[1].start, 12288u);
  EXPECT_STREQ(list->partition[1].type, "Linux swap");
  EXPECT_EQ(list->magic->capacity, 32768u);
  // Only a list read from a host device carries a device name.
  EXPECT_EQ(list->deviceName, nullptr);
  DiskLib_FreePartitionList(list);
  EXPECT_EQ(DiskLib_Close(h), 0u);
}

}  // namespace
