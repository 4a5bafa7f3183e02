// The on-disk records of partition tables and BSD disk labels, decoded
// field by field (the layouts are stated in partition.h).
#ifndef PARTITION_FORMAT_H
#define PARTITION_FORMAT_H

#include "basicTypes.h"
#include "byteOrder.h"

constexpr uint32 kPartitionSectorSize = 512;
constexpr uint32 kPartitionEntriesOffset = 446;
constexpr uint32 kPartitionEntrySize = 16;
constexpr int kPartitionEntries = 4;
constexpr uint32 kPartitionSignatureOffset = 510;
constexpr uint16 kPartitionSignature = 0xAA55;
constexpr uint32 kDiskSignatureOffset = 440;
static_assert(kPartitionEntriesOffset + kPartitionEntries * kPartitionEntrySize ==
              kPartitionSignatureOffset);
static_assert(kPartitionSectorSize == DISKLIB_SECTOR_SIZE);

// One table entry (`PartitionRec`).
struct PartitionRec {
  uint8 active;
  uint8 head;
  uint8 sect;  // bits 0-5 sector, bits 6-7 cylinder bits 8-9
  uint8 cyl;
  uint8 type;
  uint8 end_head;
  uint8 end_sect;
  uint8 end_cyl;
  uint32 startblock;
  uint32 numblocks;
};

// Byte offsets inside an entry.
constexpr uint32 kRecActive = 0;
constexpr uint32 kRecHead = 1;
constexpr uint32 kRecSect = 2;
constexpr uint32 kRecCyl = 3;
constexpr uint32 kRecType = 4;
constexpr uint32 kRecEndHead = 5;
constexpr uint32 kRecEndSect = 6;
constexpr uint32 kRecEndCyl = 7;
constexpr uint32 kRecStartBlock = 8;
constexpr uint32 kRecNumBlocks = 12;
static_assert(kRecNumBlocks + 4 == kPartitionEntrySize);

// The byte offset of entry `slot` in its table sector.
constexpr uint32 PartitionEntryOffset(int slot) {
  return kPartitionEntriesOffset + kPartitionEntrySize * (uint32)slot;
}

inline PartitionRec PartitionDecodeRec(const uint8 *sector, int slot) {
  const uint8 *p = sector + PartitionEntryOffset(slot);
  return PartitionRec{
      .active = p[kRecActive],
      .head = p[kRecHead],
      .sect = p[kRecSect],
      .cyl = p[kRecCyl],
      .type = p[kRecType],
      .end_head = p[kRecEndHead],
      .end_sect = p[kRecEndSect],
      .end_cyl = p[kRecEndCyl],
      .startblock = ByteOrder_GetLE32(p + kRecStartBlock),
      .numblocks = ByteOrder_GetLE32(p + kRecNumBlocks),
  };
}

// The table sector of a master boot record or extended boot record
// (`PartitionTable`): its four entries and its signature.
struct PartitionTable {
  PartitionRec entries[kPartitionEntries];
  uint16 signature;
};

// Decodes the first sector of a table area (kPartitionSectorSize bytes).
inline PartitionTable PartitionDecodeTable(const uint8 *sector) {
  PartitionTable table;
  for (int slot = 0; slot < kPartitionEntries; slot++) {
    table.entries[slot] = PartitionDecodeRec(sector, slot);
  }
  table.signature = ByteOrder_GetLE16(sector + kPartitionSignatureOffset);
  return table;
}

// BSD disk label (`BsdSlice`) in the sector after a slice's first one.
constexpr uint32 kBsdLabelMagic = 0x82564557;
constexpr uint32 kBsdMagicOffset = 0;
constexpr uint32 kBsdMagic2Offset = 132;  // 128 bytes in between are not read
constexpr uint32 kBsdChecksumOffset = 136;
constexpr uint32 kBsdNumPartitionsOffset = 138;
constexpr uint32 kBsdBbsizeOffset = 140;
constexpr uint32 kBsdSbsizeOffset = 144;
constexpr uint32 kBsdSliceSize = 148;
static_assert(kBsdSbsizeOffset + 4 == kBsdSliceSize);
constexpr uint32 kBsdPartitionSize = 16;
// Partitions that fit the label's sector.
constexpr uint32 kBsdMaxPartitions = (kPartitionSectorSize - kBsdSliceSize) / kBsdPartitionSize;
static_assert(kBsdMaxPartitions == 22);

struct BsdSlice {
  uint32 d_magic;
  uint32 d_magic2;
  uint16 d_checksum;
  uint16 d_npartitions;
  uint32 d_bbsize;  // boot area size
  uint32 d_sbsize;  // super block size
};

// Decodes the label at the start of `label` (kPartitionSectorSize bytes).
inline BsdSlice PartitionDecodeBsdSlice(const uint8 *label) {
  return BsdSlice{
      .d_magic = ByteOrder_GetLE32(label + kBsdMagicOffset),
      .d_magic2 = ByteOrder_GetLE32(label + kBsdMagic2Offset),
      .d_checksum = ByteOrder_GetLE16(label + kBsdChecksumOffset),
      .d_npartitions = ByteOrder_GetLE16(label + kBsdNumPartitionsOffset),
      .d_bbsize = ByteOrder_GetLE32(label + kBsdBbsizeOffset),
      .d_sbsize = ByteOrder_GetLE32(label + kBsdSbsizeOffset),
  };
}

// One partition of a label (`BsdPartition`).
struct BsdPartition {
  uint32 p_size;
  uint32 p_offset;  // absolute sector
  uint32 p_fsize;
  uint8 p_fstype;
  uint8 p_frag;
  uint16 p_cpg;
};

// Byte offsets inside a label's partition.
constexpr uint32 kBsdPSizeOffset = 0;
constexpr uint32 kBsdPOffsetOffset = 4;
constexpr uint32 kBsdPFsizeOffset = 8;
constexpr uint32 kBsdPFstypeOffset = 12;
constexpr uint32 kBsdPFragOffset = 13;
constexpr uint32 kBsdPCpgOffset = 14;
static_assert(kBsdPCpgOffset + 2 == kBsdPartitionSize);

// Decodes partition `index` (below kBsdMaxPartitions) of `label`.
inline BsdPartition PartitionDecodeBsd(const uint8 *label, uint32 index) {
  const uint8 *p = label + kBsdSliceSize + size_t{kBsdPartitionSize} * index;
  return BsdPartition{
      .p_size = ByteOrder_GetLE32(p + kBsdPSizeOffset),
      .p_offset = ByteOrder_GetLE32(p + kBsdPOffsetOffset),
      .p_fsize = ByteOrder_GetLE32(p + kBsdPFsizeOffset),
      .p_fstype = p[kBsdPFstypeOffset],
      .p_frag = p[kBsdPFragOffset],
      .p_cpg = ByteOrder_GetLE16(p + kBsdPCpgOffset),
  };
}

#endif
