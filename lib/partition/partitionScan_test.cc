/*
 * Tests the partition scan against images partitioned by sfdisk and fdisk and against tables
 * written byte by byte in memory. A test builds an image, scans it through a file or memory
 * reader, and compares the flattened list, in list order, with the items it expects; where it
 * matters, it also compares the table copies the list keeps with the sectors they came from.
 * Malformed images have to yield no list at all, usually with a message that tells why. Further
 * tests cover hiding an entry in a table copy, reading the disk signature, and decoding the raw
 * records. A list that a scan returns belongs to the test and is released with Partition_FreeList.
 */
#include "partition.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "byteOrder.h"
#include "hostFaults.h"
#include "logCapture.h"
#include "partitionFormat.h"
#include "partitionImages.h"

namespace {

using testSupport::PutTableEntry;
using testSupport::PutTableSignature;
using testSupport::TableEntry;

constexpr uint64 kSector = DISKLIB_SECTOR_SIZE;

// What a test expects of one item.
struct Item {
  // Primary entries are numbered by slot, 1 to 4; what lies in extended boot records or BSD labels
  // counts up from 5.
  int nr;
  bool container;
  PartitionType type;
  int id;
  uint32 start;
  uint32 size;
  // Which table copy the entry came from, and its slot there. A BSD partition carries the values
  // of the slice that holds it.
  int pt;
  int ptIndex;
};

// Keeps the order of the list, so comparing two vectors checks the sorting as well as the fields.
std::vector<Item> Items(const PartitionList *list) {
  std::vector<Item> out;
  for (const PartitionDesc *d = list->items; d != nullptr; d = d->next) {
    out.push_back({d->nr, d->container != 0, d->type, d->id, d->start, d->size, d->PT, d->PTindex});
  }
  return out;
}

// Comparing vectors of items relies on this operator, and googletest finds PrintTo by argument
// lookup to show items in a failure. A field added to Item has to be added to both.
bool operator==(const Item &a, const Item &b) {
  return a.nr == b.nr && a.container == b.container && a.type == b.type && a.id == b.id &&
         a.start == b.start && a.size == b.size && a.pt == b.pt && a.ptIndex == b.ptIndex;
}

void PrintTo(const Item &i, std::ostream *os) {
  *os << "{nr " << i.nr << (i.container ? " container" : "") << " type " << i.type << " id " << i.id
      << " start " << i.start << " size " << i.size << " PT " << i.pt << "/" << i.ptIndex << "}";
}

// An image of `sectors` zeroed sectors (at least one table area).
std::vector<uint8> Blank(uint64 sectors = 4096) {
  return std::vector<uint8>(sectors * kSector, 0);
}

class PartitionScanTest : public ::testing::Test {
 protected:
  // Scans the image file `path`.
  PartitionList *ScanFile(const std::string &path) {
    // The reader takes its data as an untyped, non-const pointer, so the path is kept in the
    // fixture and its constness cast away.
    path_ = path;
    return Partition_Scan(testSupport::ImageFileReader, const_cast<char *>(path_.c_str()));
  }
  PartitionList *ScanMemory(std::vector<uint8> *image) {
    return Partition_Scan(testSupport::ImageMemoryReader, image);
  }
  // The bytes of the image file at `sector`, one table area long.
  std::vector<uint8> TableArea(const std::string &path, uint64 sector) {
    std::vector<uint8> area(PARTITION_TABLE_AREA_SIZE);
    // An ASSERT macro returns without a value and would not compile in a function that returns
    // one, so a failed read is recorded and the test goes on.
    EXPECT_TRUE(testSupport::ImageFileReader(const_cast<char *>(path.c_str()), sector,
                                             PARTITION_TABLE_SECTORS, area.data()));
    return area;
  }
  // Copy k starts at byte k * PARTITION_TABLE_AREA_SIZE. There is no range check: k must be below
  // numPT.
  std::vector<uint8> Copy(const PartitionList *list, int k) {
    const uint8 *p = static_cast<const uint8 *>(DynBuf_Get(&list->PTdata));
    return std::vector<uint8>(p + k * PARTITION_TABLE_AREA_SIZE,
                              p + (k + 1) * PARTITION_TABLE_AREA_SIZE);
  }

  testSupport::TempDir dir_;
  std::string path_;
};

// Primary, extended and logical partitions as sfdisk lays them out (1 MiB
// alignment): an extended boot record 2048 sectors before each logical
// partition, the second one linked from the first.
constexpr char kSfdiskScript[] = "label: dos\nlabel-id: 0x1234abcd\n,4M,83,*\n,,5\n,2M,82\n,,83\n";

TEST_F(PartitionScanTest, SfdiskPrimaryExtendedAndLogicalPartitions) {
  std::string image = dir_.File("sfdisk.img");
  ASSERT_EQ(testSupport::MakeSfdiskImage(image, 16 << 20, kSfdiskScript), "");
  PartitionList *list = ScanFile(image);
  ASSERT_NE(list, nullptr);
  // The disk has 32768 sectors. Partition 1 takes 8192 from 2048, so the extended one starts at
  // 10240 and runs for the remaining 22528. Its first record puts a logical partition at 10240 +
  // 2048 = 12288 and links to 16384, whose own partition starts at 16384 + 2048 = 18432. The link
  // draws from the same counter as the logical partitions, which is why it is number 6 and the
  // last partition number 7.
  std::vector<Item> want = {
      {1, false, PARTITION_TYPE_BIOS, 0x83, 2048, 8192, 0, 0},
      {2, true, PARTITION_TYPE_BIOS, 0x05, 10240, 22528, 0, 1},
      {5, false, PARTITION_TYPE_BIOS, 0x82, 12288, 4096, 1, 0},
      {6, true, PARTITION_TYPE_BIOS, 0x05, 16384, 16384, 1, 1},
      {7, false, PARTITION_TYPE_BIOS, 0x83, 18432, 14336, 2, 0},
  };
  EXPECT_EQ(Items(list), want);
  // The asterisk in the first line of the script marks that partition bootable.
  EXPECT_EQ(list->items->active, 0x80);
  // One copy for the master boot record and one for each of the two extended boot records.
  ASSERT_EQ(list->numPT, 3);
  ASSERT_EQ(DynBuf_GetSize(&list->PTdata), 3u * PARTITION_TABLE_AREA_SIZE);
  // The copies hold the table areas in reading order.
  EXPECT_EQ(Copy(list, 0), TableArea(image, 0));
  EXPECT_EQ(Copy(list, 1), TableArea(image, 10240));
  EXPECT_EQ(Copy(list, 2), TableArea(image, 16384));
  Partition_FreeList(list);
}

// On a disk of at most 4 MiB sfdisk aligns to sectors: the extended boot
// record of the last logical partition lies in the last sectors of the disk.
constexpr uint64 kSmallDiskSectors = 8192;
// The extended partition fills sectors 1 to 8191. Its first record is at sector 1 and the
// 8160-sector partition at sector 2, so the next record falls on 2 + 8160 = 8162.
constexpr char kSmallDiskScript[] = "label: dos\n,,5\n,8160,83\n,,83\n";
constexpr uint64 kLastTableStart = 8162;
// Holds the test to its purpose: 30 sectors remain from the last table on, fewer than a table
// area. With a larger disk or a smaller area the read would no longer be cut short.
static_assert(kSmallDiskSectors - kLastTableStart < PARTITION_TABLE_SECTORS);

TEST_F(PartitionScanTest, TableInTheLastSectorsOfTheDiskIsReadAsFarAsTheDiskReaches) {
  std::string image = dir_.File("small.img");
  ASSERT_EQ(testSupport::MakeSfdiskImage(image, kSmallDiskSectors * kSector, kSmallDiskScript), "");
  // Given the capacity, the scan asks for min(table area, 8192 - 8162) sectors at the last table,
  // which is 30.
  PartitionList *list = Partition_ScanWithCapacity(
      testSupport::ImageFileReader, const_cast<char *>(image.c_str()), kSmallDiskSectors);
  ASSERT_NE(list, nullptr);
  std::vector<Item> want = {
      {1, true, PARTITION_TYPE_BIOS, 0x05, 1, 8191, 0, 0},
      {5, false, PARTITION_TYPE_BIOS, 0x83, 2, 8160, 1, 0},
      {6, true, PARTITION_TYPE_BIOS, 0x05, kLastTableStart, 30, 1, 1},
      {7, false, PARTITION_TYPE_BIOS, 0x83, kLastTableStart + 1, 29, 2, 0},
  };
  EXPECT_EQ(Items(list), want);
  ASSERT_EQ(list->numPT, 3);
  ASSERT_EQ(DynBuf_GetSize(&list->PTdata), 3u * PARTITION_TABLE_AREA_SIZE);
  // The last copy holds what the disk holds from the table on, then zeros.
  std::vector<uint8> tail((kSmallDiskSectors - kLastTableStart) * kSector);
  ASSERT_TRUE(testSupport::ImageFileReader(const_cast<char *>(image.c_str()), kLastTableStart,
                                           (uint32)(kSmallDiskSectors - kLastTableStart),
                                           tail.data()));
  // Growing the vector appends zeros, matching the zero-filled area the scan reads into.
  tail.resize(PARTITION_TABLE_AREA_SIZE, 0);
  EXPECT_EQ(Copy(list, 2), tail);
  EXPECT_EQ(Copy(list, 1), TableArea(image, 1));
  Partition_FreeList(list);

  // Whole areas, as a scan that does not know the size reads them, do not
  // fit the disk.
  EXPECT_EQ(ScanFile(image), nullptr);
}

TEST_F(PartitionScanTest, TableAtOrPastTheEndOfTheDiskFailsTheScan) {
  std::vector<uint8> image = Blank();
  PutTableEntry(&image, 0, 0, {0, 0x05, 100, 1000});
  PutTableEntry(&image, 100, 0, {0, 0x83, 10, 10});
  // Capacity 100 makes sector 100 the first one past the end, the exact boundary. Capacity 50 also
  // cuts the read of the master boot record short, which still succeeds because the table sits in
  // its first sector.
  for (SectorType capacity : {(SectorType)100, (SectorType)50}) {
    SCOPED_TRACE(capacity);
    testSupport::LogCapture log;
    EXPECT_EQ(Partition_ScanWithCapacity(testSupport::ImageMemoryReader, &image, capacity),
              nullptr);
    EXPECT_TRUE(log.Warned("Partition:Partition table at sector 100 lies past the end of the "
                           "disk.\n"))
        << log.warnings();
  }
  // One sector more and the extended boot record is the last sector of the disk. Reading that
  // single sector is enough to decode it, so both tables are kept.
  PartitionList *list = Partition_ScanWithCapacity(testSupport::ImageMemoryReader, &image, 101);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->numPT, 2);
  Partition_FreeList(list);
  list = Partition_ScanWithCapacity(testSupport::ImageMemoryReader, &image,
                                    PARTITION_CAPACITY_UNKNOWN);
  ASSERT_NE(list, nullptr);
  Partition_FreeList(list);
}

TEST_F(PartitionScanTest, FdiskNestedBsdLabel) {
  std::string image = dir_.File("bsd.img");
  ASSERT_EQ(testSupport::MakeSfdiskImage(image, 16 << 20, "label: dos\n"), "");
  // A FreeBSD slice with a label of two partitions: a (4.2BSD, type 7) and
  // b (swap, type 1); fdisk adds the raw slice c and the whole disk d,
  // both unused (type 0).
  std::string output;
  // The letters answer fdisk's prompts in order, so none can be moved. After b and y the commands
  // go to the BSD label menu: its w writes the label, r returns to the main menu, and the last w
  // writes the partition table. Ends are inclusive: 2048 to 18431 is 16384 sectors.
  ASSERT_EQ(testSupport::RunTool({"fdisk", image},
                                 "o\nn\np\n1\n2048\n18431\nt\na5\nb\ny\n"
                                 "n\na\n2048\n6143\nt\na\n7\n"
                                 "n\nb\n6144\n10239\nt\nb\n1\nw\nr\nw\n",
                                 &output),
            0)
      << output;
  PartitionList *list = ScanFile(image);
  ASSERT_NE(list, nullptr);
  // Label offsets are taken as absolute sectors, so 2048 and 6144 appear without the slice's start
  // added. Slice and first partition share a start, and the larger slice sorts first. The label is
  // not a table copy, so numPT stays 1.
  std::vector<Item> want = {
      {1, true, PARTITION_TYPE_BIOS, 0xA5, 2048, 16384, 0, 0},
      {5, false, PARTITION_TYPE_BSD, 7, 2048, 4096, 0, 0},
      {6, false, PARTITION_TYPE_BSD, 1, 6144, 4096, 0, 0},
  };
  EXPECT_EQ(Items(list), want);
  EXPECT_EQ(list->numPT, 1);
  EXPECT_STREQ(Partition_Id2Name(PARTITION_TYPE_BSD, 7), "4.2BSD");
  Partition_FreeList(list);
}

TEST_F(PartitionScanTest, DiskSignatureFromSfdiskLabelId) {
  std::string image = dir_.File("sig.img");
  ASSERT_EQ(testSupport::MakeSfdiskImage(image, 4 << 20, kSfdiskScript), "");
  uint32 signature = 0;
  path_ = image;
  ASSERT_TRUE(Partition_ReadDiskSignature(testSupport::ImageFileReader,
                                          const_cast<char *>(path_.c_str()), &signature));
  EXPECT_EQ(signature, 0x1234abcdu);

  // The signature needs a single sector, so a one-sector image is enough to get as far as the
  // check of the table signature. The empty image below has no sector to read at all.
  std::vector<uint8> blank = Blank(1);
  testSupport::LogCapture log;
  EXPECT_FALSE(Partition_ReadDiskSignature(testSupport::ImageMemoryReader, &blank, &signature));
  EXPECT_TRUE(log.Logged("Partition:Invalid sector magic number.\n"));
  std::vector<uint8> empty;
  EXPECT_FALSE(Partition_ReadDiskSignature(testSupport::ImageMemoryReader, &empty, &signature));
}

// The records decode every field from its place: a label and a table
// sector filled with distinct bytes (byte i holds i, so a little-endian
// field at offset o reads o | o+1 << 8 | ...).
TEST(PartitionFormatTest, RecordsDecodeEveryFieldFromItsOffset) {
  // The sector is longer than 256 bytes, so the pattern starts over at byte 256: offset 446 holds
  // 446 - 256 = 190. This is why the table checks below mask with 0xFF.
  uint8 sector[kPartitionSectorSize];
  for (size_t i = 0; i < sizeof sector; i++) {
    sector[i] = (uint8)i;
  }
  BsdSlice label = PartitionDecodeBsdSlice(sector);
  EXPECT_EQ(label.d_magic, 0x03020100u);
  EXPECT_EQ(label.d_magic2, 0x87868584u);
  EXPECT_EQ(label.d_checksum, 0x8988u);
  EXPECT_EQ(label.d_npartitions, 0x8B8Au);
  EXPECT_EQ(label.d_bbsize, 0x8F8E8D8Cu);
  EXPECT_EQ(label.d_sbsize, 0x93929190u);
  // Partition records are 16 bytes long from byte 148 on, so index 1 starts at 164, which is 0xA4.
  // The type byte is 12 further on, at 176, or 0xB0.
  BsdPartition second = PartitionDecodeBsd(sector, 1);  // bytes 164 to 179
  EXPECT_EQ(second.p_size, 0xA7A6A5A4u);
  EXPECT_EQ(second.p_offset, 0xABAAA9A8u);
  EXPECT_EQ(second.p_fsize, 0xAFAEADACu);
  EXPECT_EQ(second.p_fstype, 0xB0);
  EXPECT_EQ(second.p_frag, 0xB1);
  EXPECT_EQ(second.p_cpg, 0xB3B2u);

  PartitionTable table = PartitionDecodeTable(sector);
  // Bytes 510 and 511 hold 0xFE and 0xFF, low byte first.
  EXPECT_EQ(table.signature, 0xFFFEu);
  // The table starts at byte 446 with 16 bytes an entry: 446 + 3 * 16 = 494.
  const PartitionRec &last = table.entries[3];  // bytes 494 to 509
  EXPECT_EQ(last.active, 494 & 0xFF);
  EXPECT_EQ(last.head, 495 & 0xFF);
  EXPECT_EQ(last.sect, 496 & 0xFF);
  EXPECT_EQ(last.cyl, 497 & 0xFF);
  EXPECT_EQ(last.type, 498 & 0xFF);
  EXPECT_EQ(last.end_head, 499 & 0xFF);
  EXPECT_EQ(last.end_sect, 500 & 0xFF);
  EXPECT_EQ(last.end_cyl, 501 & 0xFF);
  EXPECT_EQ(last.startblock, 0xF9F8F7F6u);
  EXPECT_EQ(last.numblocks, 0xFDFCFBFAu);
  EXPECT_EQ(table.entries[0].type, 446 + 4 - 256);
}

TEST_F(PartitionScanTest, HideChangesExactlyTypeAndBootFlagInTheCopy) {
  std::string image = dir_.File("hide.img");
  ASSERT_EQ(testSupport::MakeSfdiskImage(image, 16 << 20, kSfdiskScript), "");
  PartitionList *list = ScanFile(image);
  ASSERT_NE(list, nullptr);
  for (const PartitionDesc *d = list->items; d != nullptr; d = d->next) {
    if (d->container) {
      continue;
    }
    SCOPED_TRACE(d->nr);
    // Taken anew on each pass, because entries hidden on earlier passes stay changed in the same
    // buffer.
    std::vector<uint8> before(
        static_cast<uint8 *>(DynBuf_Get(&list->PTdata)),
        static_cast<uint8 *>(DynBuf_Get(&list->PTdata)) + DynBuf_GetSize(&list->PTdata));
    // The boot flag is made non-zero first, so that both bytes change.
    size_t entry = d->PT * PARTITION_TABLE_AREA_SIZE + 446 + 16 * d->PTindex;
    before[entry] = 0x80;
    memcpy(DynBuf_Get(&list->PTdata), before.data(), before.size());
    ASSERT_TRUE(Partition_Hide(list, d));
    const uint8 *after = static_cast<const uint8 *>(DynBuf_Get(&list->PTdata));
    std::vector<size_t> changed;
    for (size_t i = 0; i < before.size(); i++) {
      if (before[i] != after[i]) {
        changed.push_back(i);
      }
    }
    // Comparing the whole buffer also catches a write that lands in another table copy. The type
    // byte is at offset 4 of the entry.
    EXPECT_EQ(changed, (std::vector<size_t>{entry, entry + 4}));
    EXPECT_EQ(after[entry], 0);
    EXPECT_EQ(after[entry + 4], PARTITION_ID_HIDDEN);
  }
  // The device's bytes are untouched; the items keep their types until the
  // copy is scanned again.
  EXPECT_EQ(TableArea(image, 0)[446 + 4], 0x83);
  EXPECT_EQ(list->items->id, 0x83);
  std::vector<uint8> mbrCopy = Copy(list, 0);
  PartitionList *rescan = ScanMemory(&mbrCopy);
  // The copy of the master boot record alone: its extended entry leads
  // outside it, so only a copy without the chain can be scanned again.
  EXPECT_EQ(rescan, nullptr);
  // Byte 4 of slot 1 is its type, and the scan skips an entry of type 0 before looking at its
  // start, so no chain is followed.
  mbrCopy[446 + 16 + 4] = 0;  // drop the extended entry
  rescan = ScanMemory(&mbrCopy);
  ASSERT_NE(rescan, nullptr);
  EXPECT_EQ(rescan->items->id, PARTITION_ID_HIDDEN);
  EXPECT_STREQ(Partition_Id2Name(rescan->items->type, rescan->items->id), "Tarnex Hidden");
  Partition_FreeList(rescan);
  Partition_FreeList(list);
}

TEST_F(PartitionScanTest, HideRefusesBsdPartitionsAndForeignEntries) {
  std::vector<uint8> image = Blank();
  PutTableEntry(&image, 0, 0, {0, 0x83, 100, 50});
  PartitionList *list = ScanMemory(&image);
  ASSERT_NE(list, nullptr);
  // A plain copy of the item, whose next pointer still leads into the list. It is altered on the
  // stack and must not be freed.
  PartitionDesc bsd = *list->items;
  bsd.type = PARTITION_TYPE_BSD;
  EXPECT_FALSE(Partition_Hide(list, &bsd));
  PartitionDesc foreign = *list->items;
  // The list has one table copy, so index 1 is the first one out of range.
  foreign.PT = 1;
  EXPECT_FALSE(Partition_Hide(list, &foreign));
  // A refused call must leave the copy as it was read.
  EXPECT_EQ(Copy(list, 0),
            std::vector<uint8>(image.begin(), image.begin() + PARTITION_TABLE_AREA_SIZE));
  EXPECT_FALSE(Partition_Hide(list, nullptr));
  Partition_FreeList(list);
}

// Tables made byte by byte.
struct MalformedCase {
  const char *what;
  void (*make)(std::vector<uint8> *image);
  // Empty where the scan fails on a read, which ends it without a message of its own.
  const char *warning;  // the warning (or log line) that tells why; "" for none
};

const MalformedCase kMalformedCases[] = {
    {"MissingSignature", [](std::vector<uint8> *) {}, "Partition:Invalid sector magic number.\n"},
    {"MissingSignatureInExtendedBootRecord",
     [](std::vector<uint8> *image) {
       // The master boot record is valid and the record at sector 100 has no signature. A failure
       // down the chain fails the whole scan; the entries found before it are not returned.
       PutTableEntry(image, 0, 0, {0, 0x05, 100, 1000});
       (*image)[100 * kSector + 510] = 0;
     },
     "Partition:Invalid sector magic number.\n"},
    {"LinkToItself",
     [](std::vector<uint8> *image) {
       PutTableEntry(image, 0, 0, {0, 0x0F, 100, 1000});
       PutTableEntry(image, 100, 0, {0, 0x83, 10, 10});
       // Links count from the chain's first record, so 0 leads from sector 100 back to sector 100.
       // What ends the recursion is the limit on table copies, not a check for sectors seen
       // before.
       PutTableEntry(image, 100, 1, {0, 0x05, 0, 1000});
     },
     "Partition:Too many partition tables"},
    {"LoopOfTwoLinks",
     [](std::vector<uint8> *image) {
       PutTableEntry(image, 0, 0, {0, 0x85, 100, 1000});
       PutTableEntry(image, 100, 0, {0, 0x05, 200, 100});
       // The record at 100 links to 100 + 200 = 300, and this one links back to 100 + 0.
       PutTableEntry(image, 300, 0, {0, 0x05, 0, 100});
     },
     "Partition:Too many partition tables"},
    {"TwoOrdinaryEntriesInExtendedBootRecord",
     [](std::vector<uint8> *image) {
       PutTableEntry(image, 0, 0, {0, 0x05, 100, 1000});
       PutTableEntry(image, 100, 0, {0, 0x83, 10, 10});
       // Slots need not be adjacent: any second entry that is neither a link nor empty is refused
       // outside the master boot record.
       PutTableEntry(image, 100, 2, {0, 0x82, 30, 10});
     },
     "Partition: Bad table format(multiple entries in non-MBR desc. sector)\n"},
    {"BsdSliceInExtendedBootRecord",
     [](std::vector<uint8> *image) {
       PutTableEntry(image, 0, 0, {0, 0x05, 100, 1000});
       PutTableEntry(image, 100, 0, {0, 0xA5, 10, 10});
     },
     "Partition: Invalid entry (BSD slice in non-MBR desc. sector)\n"},
    {"BsdSliceWithoutLabel",
     [](std::vector<uint8> *image) {
       // The label is looked for one sector into the slice, at sector 101, which is still all
       // zeros.
       PutTableEntry(image, 0, 0, {0, 0xA6, 100, 1000});
     },
     "Partition:Invalid slice magic number.\n"},
    {"BsdLabelWithOneMagicOnly",
     [](std::vector<uint8> *image) {
       PutTableEntry(image, 0, 0, {0, 0xA9, 100, 1000});
       // Writes the first magic number at byte 0 of the label. The second, at byte 132, stays
       // zero, and both are required.
       ByteOrder_PutLE32(image->data() + 101 * kSector, 0x82564557);
     },
     "Partition:Invalid slice magic number.\n"},
    {"BsdLabelWithMorePartitionsThanItsSectorHolds",
     [](std::vector<uint8> *image) {
       PutTableEntry(image, 0, 0, {0, 0xB7, 100, 1000});
       uint8 *label = image->data() + 101 * kSector;
       ByteOrder_PutLE32(label, 0x82564557);
       ByteOrder_PutLE32(label + 132, 0x82564557);
       // The count is at byte 138. With records from byte 148 on, 22 end at 148 + 22 * 16 = 500,
       // while 23 would end at 516, past the 512-byte sector.
       ByteOrder_PutLE16(label + 138, 23);
     },
     "Partition:Invalid number of slice partitions (23).\n"},
    {"ExtendedBootRecordPastTheEnd",
     [](std::vector<uint8> *image) {
       // Six sectors are left from 4090 to the end of the image. ScanMemory passes no capacity, so
       // the scan asks for a whole area and the read fails.
       PutTableEntry(image, 0, 0, {0, 0x05, 4090, 6});
     },
     ""},
    {"TooShortForOneTableArea",
     [](std::vector<uint8> *image) {
       // The table signature is put in place so that the length is the one thing wrong with this
       // image.
       image->resize(62 * kSector);
       PutTableSignature(image, 0);
     },
     ""},
    {"LogicalPartitionStartPast32Bits",
     [](std::vector<uint8> *image) {
       PutTableEntry(image, 0, 0, {0, 0x05, 100, 1000});
       // The sum is made in 64 bits: 4294967280 + 100 = 4294967380, above the highest 32-bit
       // sector 4294967295. In 32 bits it would wrap to 84 and look valid.
       PutTableEntry(image, 100, 0, {0, 0x83, 0xFFFFFFF0u, 10});
     },
     "Partition:Partition start 4294967380 is past the 32-bit sector range.\n"},
};

TEST_F(PartitionScanTest, MalformedTablesFailTheScan) {
  for (const MalformedCase &c : kMalformedCases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8> image = Blank();
    c.make(&image);
    // Made anew for each case, so that a message from an earlier case cannot satisfy this one.
    testSupport::LogCapture log;
    EXPECT_EQ(ScanMemory(&image), nullptr);
    if (c.warning[0] != '\0') {
      // The scan reports a missing table signature with Log and its other findings with Warning,
      // so either place counts.
      EXPECT_TRUE(log.Warned(c.warning) || log.Logged(c.warning))
          << "warnings: " << log.warnings() << "logs: " << log.logs();
    }
  }
}

TEST_F(PartitionScanTest, SecondExtendedEntryIsIgnoredWithAWarning) {
  std::vector<uint8> image = Blank();
  PutTableEntry(&image, 0, 0, {0, 0x83, 63, 37});
  PutTableEntry(&image, 0, 1, {0, 0x05, 100, 1000});
  // This entry gets no item and its sector 2000 is not read. The first extended entry in slot
  // order is the one followed.
  PutTableEntry(&image, 0, 2, {0, 0x0F, 2000, 1000});
  PutTableEntry(&image, 100, 0, {0, 0x83, 63, 500});
  // The second chain would fail the scan if it were followed.
  testSupport::LogCapture log;
  PartitionList *list = ScanMemory(&image);
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(log.Warned("Partition:Partition table has a bad format.  Ignoring additional "
                         "extended partition.\n"));
  std::vector<Item> want = {
      {1, false, PARTITION_TYPE_BIOS, 0x83, 63, 37, 0, 0},
      {2, true, PARTITION_TYPE_BIOS, 0x05, 100, 1000, 0, 1},
      {5, false, PARTITION_TYPE_BIOS, 0x83, 163, 500, 1, 0},
  };
  EXPECT_EQ(Items(list), want);
  EXPECT_EQ(list->numPT, 2);
  Partition_FreeList(list);
}

TEST_F(PartitionScanTest, NumbersAndOrder) {
  std::vector<uint8> image = Blank();
  // Slot 3 alone among the primary entries keeps number 4; the chain's
  // link entry comes first in its record, so the link takes number 5 and
  // the records behind it number their partitions before this record's.
  PutTableEntry(&image, 0, 3, {0x80, 0x07, 2048, 1024});
  PutTableEntry(&image, 0, 1, {0, 0x0F, 100, 1900});
  PutTableEntry(&image, 100, 0, {0, 0x05, 400, 300});
  PutTableEntry(&image, 100, 1, {0, 0x83, 100, 200});
  PutTableEntry(&image, 500, 0, {0, 0x82, 0, 300});  // starts at its own record
  testSupport::LogCapture log;
  PartitionList *list = ScanMemory(&image);
  ASSERT_NE(list, nullptr);
  // The link at 100 + 400 = 500 takes number 5 and is followed at once, so the partition behind it
  // gets 6 before slot 1 of the first record gets 7. The list is sorted by start, not by number.
  // At 500 both items have size 300, and the one added first, the link, stays ahead.
  std::vector<Item> want = {
      {2, true, PARTITION_TYPE_BIOS, 0x0F, 100, 1900, 0, 1},
      {7, false, PARTITION_TYPE_BIOS, 0x83, 200, 200, 1, 1},
      {5, true, PARTITION_TYPE_BIOS, 0x05, 500, 300, 1, 0},
      {6, false, PARTITION_TYPE_BIOS, 0x82, 500, 300, 2, 0},
      {4, false, PARTITION_TYPE_BIOS, 0x07, 2048, 1024, 0, 3},
  };
  EXPECT_EQ(Items(list), want);
  Partition_FreeList(list);
}

TEST_F(PartitionScanTest, EqualStartsPutTheLargerFirst) {
  std::vector<uint8> image = Blank();
  PutTableEntry(&image, 0, 0, {0, 0x83, 100, 10});
  PutTableEntry(&image, 0, 1, {0, 0x82, 100, 20});
  PutTableEntry(&image, 0, 2, {0, 0x07, 100, 10});
  PutTableEntry(&image, 0, 3, {0, 0x0B, 50, 10});
  PartitionList *list = ScanMemory(&image);
  ASSERT_NE(list, nullptr);
  std::vector<int> order;
  for (const PartitionDesc *d = list->items; d != nullptr; d = d->next) {
    order.push_back(d->nr);
  }
  // Number 2 goes before 1 because it is larger. Number 3 equals 1 in start and size, so it stays
  // behind it in slot order. Number 4 starts at 50 and moves to the front.
  EXPECT_EQ(order, (std::vector<int>{4, 2, 1, 3}));
  Partition_FreeList(list);
}

TEST_F(PartitionScanTest, EmptyTableGivesAnEmptyList) {
  std::vector<uint8> image = Blank();
  PutTableSignature(&image, 0);
  PartitionList *list = ScanMemory(&image);
  // A valid table without entries gives a list with no items, which callers can tell from the null
  // of a failed scan. The table itself is still copied, so numPT is 1.
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->items, nullptr);
  EXPECT_EQ(list->numPT, 1);
  Partition_FreeList(list);
  // A null list is accepted and ignored, so the result of a failed scan can be passed on without a
  // check.
  Partition_FreeList(nullptr);
}

}  // namespace
