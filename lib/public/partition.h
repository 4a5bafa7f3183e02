// Partition tables of a disk, read through a caller's sector reader: the
// master boot record, the chain of extended boot records behind it, and BSD
// disk labels inside BSD slices. The scan keeps a byte copy of every table
// area it read, so that a copy of the tables can be stored with a virtual
// disk and partitions hidden in that copy; the device is never written.
//
// On-disk form (integers little-endian, 512-byte sectors):
// - A table area starts with a table sector: four 16-byte entries at byte
//   446, the signature 0x55 0xAA at byte 510. An entry: boot flag (+0),
//   start head (+1), start sector with the cylinder's top two bits (+2),
//   start cylinder's low byte (+3), type (+4), end head, sector and
//   cylinder (+5..+7), first sector (u32 at +8), sector count (u32 at +12).
// - A BSD disk label lies in the second sector of a BSD slice: magic (u32
//   at 0), a second magic (u32 at 132), checksum (u16 at 136), partition
//   count (u16 at 138), boot area and super block sizes (u32 at 140, 144),
//   then 16-byte partitions from byte 148: size (u32), absolute first
//   sector (u32), fragment size (u32), file system type (u8), fragments per
//   block (u8), cylinders per group (u16).
#ifndef PARTITION_H
#define PARTITION_H

#include <cstdio>

#include "basicTypes.h"
#include "diskGeometry.h"
#include "dynbuf.h"

// One table area as the scan reads and copies it.
#define PARTITION_TABLE_SECTORS 63
#define PARTITION_TABLE_AREA_SIZE ((size_t)(PARTITION_TABLE_SECTORS * DISKLIB_SECTOR_SIZE))
static_assert(PARTITION_TABLE_AREA_SIZE == 32256);
// The scan reads at most this many table areas (a table copy's index is 8
// bits wide); a longer chain of extended boot records, or one that loops,
// fails the scan.
#define PARTITION_MAX_TABLES 256
// The capacity to give Partition_ScanWithCapacity for a disk of unknown
// size.
#define PARTITION_CAPACITY_UNKNOWN (~(SectorType)0)
// The type byte that hides a partition.
#define PARTITION_ID_HIDDEN 0x2D

enum PartitionType : uint32 {
  PARTITION_TYPE_BIOS = 0,
  PARTITION_TYPE_BSD = 1,
};

// One scanned partition.
struct PartitionDesc {
  int nr;              // primary entries 1-4 by slot; others from 5 up in scan order
  int container;       // TRUE for extended partitions and BSD slices
  int active;          // the boot flag byte
  PartitionType type;  // BSD for the partitions of a BSD label, else BIOS
  int id;              // the type byte, or the file system type of a BSD partition
  uint32 start;        // absolute sector
  uint32 size;         // sectors
  uint8 PT;            // the table copy that holds the entry (a BSD partition:
                       // the one that holds its slice)
  uint8 PTindex;       // its slot 0-3 in that table
  PartitionDesc *next;
};

// The outcome of a scan.
struct PartitionList {
  int numPT;             // table copies in PTdata
  DynBuf PTdata;         // the copies, PARTITION_TABLE_AREA_SIZE bytes each, in
                         // reading order: copy k starts at byte k * 32256
  PartitionDesc *items;  // sorted by start; equal starts larger size first
};

// Reads `numSector` whole sectors from `startSector` into `buf`; TRUE on
// success. A read that reaches past the end of the disk fails.
typedef Bool (*DiskReaderFunc)(void *readData, SectorType startSector, uint32 numSector,
                               uint8 *buf);

// Scans the tables of the disk that `reader` reads. A new list the caller
// frees with Partition_FreeList, or NULL when a table cannot be read or is
// malformed (a warning or log line tells which). The size of the disk is
// not known here, so each table area is read whole: a table within the
// last PARTITION_TABLE_SECTORS - 1 sectors of a disk fails the scan.
[[nodiscard]] PartitionList *Partition_Scan(DiskReaderFunc reader, void *readData);
// As Partition_Scan, for a disk of `capacity` sectors: a table area is read
// only as far as the disk reaches (its copy holds zeros past the end of
// the disk), and a table that starts at or past the end fails the scan.
// PARTITION_CAPACITY_UNKNOWN reads whole areas, as Partition_Scan does.
[[nodiscard]] PartitionList *Partition_ScanWithCapacity(DiskReaderFunc reader, void *readData,
                                                        SectorType capacity);
// Frees the copies, the items and the list; NULL is ignored.
void Partition_FreeList(PartitionList *list);
// Marks the entry of `desc` hidden in the list's table copy (type 0x2D, boot
// flag 0). FALSE, with nothing changed, for a BSD partition or an entry
// whose table copy is not in the list. The items keep their old type until
// the copy is scanned again.
[[nodiscard]] Bool Partition_Hide(PartitionList *list, const PartitionDesc *desc);
// The disk signature (the u32 at byte 440 of sector 0). FALSE when sector 0
// cannot be read or has no table signature.
[[nodiscard]] Bool Partition_ReadDiskSignature(DiskReaderFunc reader, void *readData,
                                               uint32 *signature);

// The name of a partition type ("Unknown" when the id has none; "Bug!" for
// a type that is neither BIOS nor BSD). Static text.
const char *Partition_Id2Name(PartitionType type, int id);
// TRUE for the BIOS extended types 0x05, 0x0F and 0x85.
Bool Partition_IsExtended(PartitionType type, int id);
// "BIOS", "BSD", or "Bug!" for another value.
const char *Partition_Type2String(PartitionType type);
// Prints a header and one line per item; containers are left out when
// `filter_container` is set.
void Partition_Display(FILE *file, int filter_container, const PartitionList *pList);

// Guesses the BIOS geometry of a disk of `capacity` sectors from the CHS
// fields of its master boot record `mbr` (one 512-byte sector). 0 with the
// geometry in *geo, or -1 (geo untouched) when none fits.
[[nodiscard]] int GeometryGuess_Partition(const uint8 *mbr, SectorType capacity, DiskGeometry *geo);

#endif
