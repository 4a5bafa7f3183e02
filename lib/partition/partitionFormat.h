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
constexpr uint32 kRecType = 4;
constexpr uint32 kRecStartBlock = 8;
constexpr uint32 kRecNumBlocks = 12;

// The byte offset of entry `slot` in its table sector.
constexpr uint32 PartitionEntryOffset(int slot) {
  return kPartitionEntriesOffset + kPartitionEntrySize * (uint32)slot;
}

inline PartitionRec PartitionDecodeRec(const uint8 *sector, int slot) {
  const uint8 *p = sector + PartitionEntryOffset(slot);
  return PartitionRec{
      .active = p[kRecActive],
      .head = p[1],
      .sect = p[2],
      .cyl = p[3],
      .type = p[kRecType],
      .end_head = p[5],
      .end_sect = p[6],
      .end_cyl = p[7],
      .startblock = ByteOrder_GetLE32(p + kRecStartBlock),
      .numblocks = ByteOrder_GetLE32(p + kRecNumBlocks),
  };
}

inline bool PartitionHasSignature(const uint8 *sector) {
  return ByteOrder_GetLE16(sector + kPartitionSignatureOffset) == kPartitionSignature;
}

// BSD disk label (`BsdSlice`) in the sector after a slice's first one.
constexpr uint32 kBsdLabelMagic = 0x82564557;
constexpr uint32 kBsdMagicOffset = 0;
constexpr uint32 kBsdMagic2Offset = 132;
constexpr uint32 kBsdNumPartitionsOffset = 138;
constexpr uint32 kBsdSliceSize = 148;
constexpr uint32 kBsdPartitionSize = 16;
// Partitions that fit the label's sector.
constexpr uint32 kBsdMaxPartitions = (kPartitionSectorSize - kBsdSliceSize) / kBsdPartitionSize;
static_assert(kBsdMaxPartitions == 22);

// One partition of a label (`BsdPartition`).
struct BsdPartition {
  uint32 p_size;
  uint32 p_offset;  // absolute sector
  uint32 p_fsize;
  uint8 p_fstype;
  uint8 p_frag;
  uint16 p_cpg;
};

inline BsdPartition PartitionDecodeBsd(const uint8 *label, uint32 index) {
  const uint8 *p = label + kBsdSliceSize + size_t{kBsdPartitionSize} * index;
  return BsdPartition{
      .p_size = ByteOrder_GetLE32(p),
      .p_offset = ByteOrder_GetLE32(p + 4),
      .p_fsize = ByteOrder_GetLE32(p + 8),
      .p_fstype = p[12],
      .p_frag = p[13],
      .p_cpg = ByteOrder_GetLE16(p + 14),
  };
}

#endif
