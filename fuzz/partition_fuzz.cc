// Fuzz target: partition tables (a master boot record, the chain of
// extended boot records behind it and BSD disk labels) scanned from a disk
// that holds the input followed by one table area of zeros (so that small
// inputs hold whole chains), and again as a disk of the input's size; the
// items are printed and hidden, and the BIOS geometry is guessed from the
// first sector.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fuzzSupport.h"
#include "partition.h"

namespace {

struct Disk {
  const uint8 *data;
  size_t size;
};

// Sectors of the disk; reads past its end fail.
Bool ReadSectors(void *readData, SectorType startSector, uint32 numSector, uint8 *buf) {
  const Disk *d = static_cast<const Disk *>(readData);
  SectorType sectors =
      (d->size + DISKLIB_SECTOR_SIZE - 1) / DISKLIB_SECTOR_SIZE + PARTITION_TABLE_SECTORS;
  if (startSector > sectors || numSector > sectors - startSector) {
    return FALSE;
  }
  uint64 from = startSector * DISKLIB_SECTOR_SIZE;
  uint64 bytes = numSector * DISKLIB_SECTOR_SIZE;
  uint64 have = from < d->size ? std::min<uint64>(bytes, d->size - from) : 0;
  if (have > 0) {
    memcpy(buf, d->data + from, have);
  }
  memset(buf + have, 0, bytes - have);
  return TRUE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Setup();
  static FILE *sink = fopen("/dev/null", "w");
  Disk disk = {data, size};
  PartitionList *list = Partition_Scan(ReadSectors, &disk);
  if (list != NULL) {
    Partition_Display(sink, 0, list);
    Partition_Display(sink, 1, list);
    for (PartitionDesc *p = list->items; p != NULL; p = p->next) {
      (void)Partition_Hide(list, p);
    }
    Partition_FreeList(list);
  }
  // The same disk of the input's own size: the last table areas are cut
  // short.
  SectorType inputSectors = (size + DISKLIB_SECTOR_SIZE - 1) / DISKLIB_SECTOR_SIZE;
  list = Partition_ScanWithCapacity(ReadSectors, &disk, inputSectors);
  if (list != NULL) {
    Partition_Display(sink, 0, list);
    Partition_FreeList(list);
  }
  uint32 signature = 0;
  (void)Partition_ReadDiskSignature(ReadSectors, &disk, &signature);
  if (size >= DISKLIB_SECTOR_SIZE) {
    DiskGeometry geo = {};
    (void)GeometryGuess_Partition(data, size / DISKLIB_SECTOR_SIZE, &geo);
  }
  return 0;
}
