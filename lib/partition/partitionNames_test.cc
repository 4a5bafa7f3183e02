/*
 * Checks the texts that name partition types and ids, the test for extended ids, and the printed
 * partition table. The name tests call the lookup functions directly, while the display tests
 * build a disk image in memory, scan it into a list and compare the printed text with literal
 * rows. Display gathers that text in a string; the list stays with the test, which frees it after
 * the last print.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "partition.h"
#include "partitionImages.h"

namespace {

TEST(PartitionNamesTest, TypeNames) {
  struct Case {
    PartitionType type;
    int id;
    const char *name;
  } cases[] = {
      {PARTITION_TYPE_BIOS, 0x00, "Empty"},
      {PARTITION_TYPE_BIOS, 0x05, "Extended"},
      {PARTITION_TYPE_BIOS, 0x0F, "Win95 Ext'd (LBA)"},
      {PARTITION_TYPE_BIOS, 0x2D, "Tarnex Hidden"},
      {PARTITION_TYPE_BIOS, 0x83, "Linux"},
      {PARTITION_TYPE_BIOS, 0xDB, "CP/M / CTOS / ..."},
      {PARTITION_TYPE_BIOS, 0xF1, "SpeedStor"},
      {PARTITION_TYPE_BIOS, 0xFF, "BBT"},
      {PARTITION_TYPE_BIOS, 0xEE, "Unknown"},
      {PARTITION_TYPE_BIOS, 0x100, "Unknown"},
      {PARTITION_TYPE_BSD, 0, "Empty"},
      {PARTITION_TYPE_BSD, 10, "Unknown"},
      {PARTITION_TYPE_BSD, 14, "Vinum"},
      {PARTITION_TYPE_BSD, 17, "Linux"},
      {PARTITION_TYPE_BSD, 15, "Unknown"},
      {PARTITION_TYPE_BSD, 0x83, "Unknown"},
      {(PartitionType)2, 0x83, "Bug!"},
  };
  // The trace shows the id alone, so for an id listed under both types, such as 0x83, the expected
  // name in the failure tells which row it was.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_STREQ(Partition_Id2Name(c.type, c.id), c.name);
  }
  EXPECT_STREQ(Partition_Type2String(PARTITION_TYPE_BIOS), "BIOS");
  EXPECT_STREQ(Partition_Type2String(PARTITION_TYPE_BSD), "BSD");
  EXPECT_STREQ(Partition_Type2String((PartitionType)7), "Bug!");
}

TEST(PartitionNamesTest, ExtendedTypes) {
  for (int id = 0; id < 256; id++) {
    bool extended = id == 0x05 || id == 0x0F || id == 0x85;
    EXPECT_EQ(Partition_IsExtended(PARTITION_TYPE_BIOS, id), extended) << id;
    EXPECT_FALSE(Partition_IsExtended(PARTITION_TYPE_BSD, id)) << id;
  }
}

std::string Display(const PartitionList *list, int filter) {
  char *text = nullptr;
  size_t size = 0;
  // The stream brings text and size up to date when it is flushed or closed, so both are read
  // after fclose. The buffer comes from malloc and is the caller's to free once the string holds a
  // copy.
  FILE *f = open_memstream(&text, &size);
  Partition_Display(f, filter, list);
  fclose(f);
  std::string out(text, size);
  free(text);
  return out;
}

TEST(PartitionNamesTest, DisplayPrintsStartsAndSizesUnsigned) {
  std::vector<uint8> image(64 * 512, 0);
  testSupport::PutTableEntry(&image, 0, 0, {0x80, 0x0C, 63, 2000});
  // Printed as signed 32-bit numbers, these two would come out as -2147483648 and -1.
  testSupport::PutTableEntry(&image, 0, 1, {0, 0x83, 0x80000000u, 0xFFFFFFFFu});
  testSupport::PutTableEntry(&image, 0, 2, {0, 0xA5, 3000, 16});
  // The slice's label (one partition of type 7) lies past this image, so
  // the slice is tested by the scan tests; here it is dropped.
  image[446 + 32 + 4] = 0;
  PartitionList *list = Partition_Scan(testSupport::ImageMemoryReader, &image);
  ASSERT_NE(list, nullptr);
  const char *header = "Nr      Start       Size Type Id Sytem                   \n"
                       "-- ---------- ---------- ---- -- ------------------------\n";
  EXPECT_EQ(Display(list, 0), std::string(header) +
                                  " 1         63       2000 BIOS  C Win95 FAT32 (LBA)\n"
                                  " 2 2147483648 4294967295 BIOS 83 Linux\n");
  Partition_FreeList(list);
  EXPECT_EQ(Display(nullptr, 0), header);
}

TEST(PartitionNamesTest, DisplayLeavesContainersOutWhenFiltering) {
  std::vector<uint8> image(300 * 512, 0);
  testSupport::PutTableEntry(&image, 0, 0, {0, 0x05, 100, 100});
  // The record at sector 100 heads the chain, so the recorded start 63 becomes 100 + 63 = 163.
  // Numbers of logical partitions begin at 5.
  testSupport::PutTableEntry(&image, 100, 0, {0, 0x82, 63, 37});
  PartitionList *list = Partition_Scan(testSupport::ImageMemoryReader, &image);
  ASSERT_NE(list, nullptr);
  std::string all = Display(list, 0);
  std::string filtered = Display(list, 1);
  EXPECT_NE(all.find(" 1        100        100 BIOS  5 Extended\n"), std::string::npos) << all;
  EXPECT_EQ(filtered.find("Extended"), std::string::npos) << filtered;
  EXPECT_NE(filtered.find(" 5        163         37 BIOS 82 Linux swap\n"), std::string::npos)
      << filtered;
  Partition_FreeList(list);
}

}  // namespace
