// The scan of partition tables: the master boot record, the chain of
// extended boot records, BSD labels in BSD slices; hiding an entry in the
// scanned copy; the disk signature.

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "log.h"
#include "panic.h"
#include "partition.h"
#include "partitionFormat.h"
#include "util.h"

namespace {

constexpr int kFirstLogicalNumber = 5;
constexpr uint8 kBsdSliceIds[] = {0xA5, 0xA6, 0xA9, 0xB7};

bool IsBsdSlice(uint8 type) {
  for (uint8 id : kBsdSliceIds) {
    if (type == id) {
      return true;
    }
  }
  return false;
}

// Keeps `items` sorted by ascending start; among equal starts the larger
// size first; with equal start and size the earlier entry first.
void PartitionAppend(PartitionList *list, PartitionDesc *desc) {
  PartitionDesc **at = &list->items;
  while (*at != NULL && ((*at)->start < desc->start ||
                         ((*at)->start == desc->start && (*at)->size >= desc->size))) {
    at = &(*at)->next;
  }
  desc->next = *at;
  *at = desc;
}

struct Scan {
  DiskReaderFunc reader;
  void *readData;
  SectorType capacity;  // sectors the disk holds; PARTITION_CAPACITY_UNKNOWN
  PartitionList *list;
  int nextLogical;
};

// A new item for the entry in slot `slot` of table copy `tableIndex`.
PartitionDesc *NewEntry(const PartitionRec &rec, int nr, SectorType start, uint8 tableIndex,
                        int slot) {
  PartitionDesc *d = static_cast<PartitionDesc *>(Util_SafeCalloc(1, sizeof *d));
  d->nr = nr;
  d->active = rec.active;
  d->type = PARTITION_TYPE_BIOS;
  d->id = rec.type;
  d->start = (uint32)start;
  d->size = rec.numblocks;
  d->PT = tableIndex;
  d->PTindex = (uint8)slot;
  return d;
}

// The partitions of the BSD label of `slice` (read from the sector after
// its first). FALSE when the label cannot be read or is not one.
bool ScanBsdLabel(Scan *s, const PartitionDesc &slice) {
  uint8 label[kPartitionSectorSize];
  if (!s->reader(s->readData, (SectorType)slice.start + 1, 1, label)) {
    return false;
  }
  BsdSlice bsd = PartitionDecodeBsdSlice(label);
  if (bsd.d_magic != kBsdLabelMagic || bsd.d_magic2 != kBsdLabelMagic) {
    Warning("Partition:Invalid slice magic number.\n");
    return false;
  }
  uint32 count = bsd.d_npartitions;
  if (count > kBsdMaxPartitions) {
    // More partitions than the label's sector holds.
    Warning("Partition:Invalid number of slice partitions (%u).\n", count);
    return false;
  }
  for (uint32 i = 0; i < count; i++) {
    BsdPartition bp = PartitionDecodeBsd(label, i);
    if (bp.p_fstype == 0) {
      continue;
    }
    PartitionDesc *d = static_cast<PartitionDesc *>(Util_SafeCalloc(1, sizeof *d));
    d->nr = s->nextLogical++;
    d->type = PARTITION_TYPE_BSD;
    d->id = bp.p_fstype;
    d->start = bp.p_offset;
    d->size = bp.p_size;
    d->PT = slice.PT;
    d->PTindex = slice.PTindex;
    PartitionAppend(s->list, d);
  }
  return true;
}

// One table area at base + tableStart: the master boot record when `isMbr`,
// else an extended boot record of the chain whose first record is at
// `base`. Entries are taken in slot order; an extended entry's chain is
// scanned where it is met.
bool ScanTable(Scan *s, SectorType base, SectorType tableStart, bool isMbr) {
  PartitionList *list = s->list;
  if (list->numPT >= PARTITION_MAX_TABLES) {
    Warning("Partition:Too many partition tables: the extended partition links loop or run "
            "too long.\n");
    return false;
  }
  // Only the sectors the disk holds are read: a table may lie within the
  // last sectors of a disk, where its area is cut short. The copy keeps its
  // full size (zeros past the end of the disk), so that copy k stays at
  // byte k * PARTITION_TABLE_AREA_SIZE.
  SectorType at = base + tableStart;
  if (at >= s->capacity) {
    Warning("Partition:Partition table at sector %llu lies past the end of the disk.\n",
            (unsigned long long)at);
    return false;
  }
  uint32 sectors = (uint32)std::min<SectorType>(PARTITION_TABLE_SECTORS, s->capacity - at);
  std::vector<uint8> area(PARTITION_TABLE_AREA_SIZE, 0);
  if (!s->reader(s->readData, at, sectors, area.data())) {
    return false;
  }
  PartitionTable table = PartitionDecodeTable(area.data());
  if (table.signature != kPartitionSignature) {
    Log("Partition:Invalid sector magic number.\n");
    return false;
  }
  if (!DynBuf_Append(&list->PTdata, area.data(), area.size())) {
    PANIC_MEM_ALLOC();
  }
  uint8 tableIndex = (uint8)list->numPT++;

  bool sawExtended = false;
  bool sawOrdinary = false;
  for (int slot = 0; slot < kPartitionEntries; slot++) {
    const PartitionRec &rec = table.entries[slot];
    if (rec.type == 0) {
      continue;
    }
    bool extended = Partition_IsExtended(PARTITION_TYPE_BIOS, rec.type);
    if (extended && sawExtended) {
      Warning("Partition:Partition table has a bad format.  Ignoring additional extended "
              "partition.\n");
      continue;
    }
    if (IsBsdSlice(rec.type) && !isMbr) {
      Warning("Partition: Invalid entry (BSD slice in non-MBR desc. sector)\n");
      return false;
    }
    if (!extended && !IsBsdSlice(rec.type) && !isMbr) {
      if (sawOrdinary) {
        Warning("Partition: Bad table format(multiple entries in non-MBR desc. sector)\n");
        return false;
      }
      sawOrdinary = true;
    }

    // Numbers and absolute starts: primary entries by slot and as recorded;
    // entries of extended boot records from the shared counter, a link
    // relative to the chain's first record, a logical partition relative to
    // its own.
    int nr = isMbr ? slot + 1 : s->nextLogical++;
    SectorType start = rec.startblock;
    if (!isMbr) {
      start += base + (extended ? 0 : tableStart);
    }
    if (start > 0xFFFFFFFFu) {
      Warning("Partition:Partition start %llu is past the 32-bit sector range.\n",
              (unsigned long long)start);
      return false;
    }
    PartitionDesc *d = NewEntry(rec, nr, start, tableIndex, slot);
    PartitionAppend(list, d);
    if (extended) {
      sawExtended = true;
      d->container = TRUE;
      bool nested =
          isMbr ? ScanTable(s, start, 0, false) : ScanTable(s, base, rec.startblock, false);
      if (!nested) {
        return false;
      }
    } else if (IsBsdSlice(rec.type)) {
      d->container = TRUE;
      if (!ScanBsdLabel(s, *d)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

PartitionList *Partition_Scan(DiskReaderFunc reader, void *readData) {
  return Partition_ScanWithCapacity(reader, readData, PARTITION_CAPACITY_UNKNOWN);
}

PartitionList *Partition_ScanWithCapacity(DiskReaderFunc reader, void *readData,
                                          SectorType capacity) {
  PartitionList *list = static_cast<PartitionList *>(Util_SafeCalloc(1, sizeof *list));
  DynBuf_Init(&list->PTdata);
  Scan s = {reader, readData, capacity, list, kFirstLogicalNumber};
  if (!ScanTable(&s, 0, 0, true)) {
    Partition_FreeList(list);
    return NULL;
  }
  return list;
}

void Partition_FreeList(PartitionList *list) {
  if (list == NULL) {
    return;
  }
  while (list->items != NULL) {
    PartitionDesc *next = list->items->next;
    free(list->items);
    list->items = next;
  }
  DynBuf_Destroy(&list->PTdata);
  free(list);
}

Bool Partition_Hide(PartitionList *list, const PartitionDesc *desc) {
  if (list == NULL || desc == NULL || desc->type != PARTITION_TYPE_BIOS ||
      desc->PT >= list->numPT || desc->PTindex >= kPartitionEntries) {
    return FALSE;
  }
  uint8 *entry = reinterpret_cast<uint8 *>(DynBuf_Get(&list->PTdata)) +
                 (size_t)desc->PT * PARTITION_TABLE_AREA_SIZE + PartitionEntryOffset(desc->PTindex);
  entry[kRecType] = PARTITION_ID_HIDDEN;
  entry[kRecActive] = 0;
  return TRUE;
}

Bool Partition_ReadDiskSignature(DiskReaderFunc reader, void *readData, uint32 *signature) {
  uint8 sector[kPartitionSectorSize];
  if (!reader(readData, 0, 1, sector)) {
    return FALSE;
  }
  if (PartitionDecodeTable(sector).signature != kPartitionSignature) {
    Log("Partition:Invalid sector magic number.\n");
    return FALSE;
  }
  *signature = ByteOrder_GetLE32(sector + kDiskSignatureOffset);
  return TRUE;
}
