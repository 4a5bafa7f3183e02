// Names of partition types and the printed list.

#include "partition.h"

namespace {

struct sysdescr {
  int id;
  const char *name;
};

// Searched in this order; the first row with the id names it.
constexpr sysdescr kBiosTypes[] = {
    {0x00, "Empty"},
    {0x01, "FAT12"},
    {0x02, "XENIX root"},
    {0x03, "XENIX usr"},
    {0x04, "FAT16 <32M"},
    {0x05, "Extended"},
    {0x06, "FAT16"},
    {0x07, "HPFS/NTFS"},
    {0x08, "AIX"},
    {0x09, "AIX bootable"},
    {0x0A, "OS/2 Boot Manager"},
    {0x0B, "Win95 FAT32"},
    {0x0C, "Win95 FAT32 (LBA)"},
    {0x0E, "Win95 FAT16 (LBA)"},
    {0x0F, "Win95 Ext'd (LBA)"},
    {0x10, "OPUS"},
    {0x11, "Hidden FAT12"},
    {0x12, "Compaq diagnostics"},
    {0x14, "Hidden FAT16 <32M"},
    {0x16, "Hidden FAT16"},
    {0x17, "Hidden HPFS/NTFS"},
    {0x18, "AST Windows swapfile"},
    {0x24, "NEC DOS"},
    {0x2D, "Tarnex Hidden"},
    {0x3C, "PartitionMagic recovery"},
    {0x40, "Venix 80286"},
    {0x41, "PPC PReP Boot"},
    {0x42, "SFS"},
    {0x4D, "QNX4.x"},
    {0x4E, "QNX4.x 2nd part"},
    {0x4F, "QNX4.x 3rd part"},
    {0x50, "OnTrack DM"},
    {0x51, "OnTrack DM6 Aux1"},
    {0x52, "CP/M"},
    {0x53, "OnTrack DM6 Aux3"},
    {0x54, "OnTrackDM6"},
    {0x55, "EZ-Drive"},
    {0x56, "Golden Bow"},
    {0x5C, "Priam Edisk"},
    {0x61, "SpeedStor"},
    {0x63, "GNU HURD or SysV"},
    {0x64, "Novell Netware 286"},
    {0x65, "Novell Netware 386"},
    {0x70, "DiskSecure Multi-Boot"},
    {0x75, "PC/IX"},
    {0x80, "Old Minix"},
    {0x81, "Minix / old Linux"},
    {0x82, "Linux swap"},
    {0x83, "Linux"},
    {0x84, "OS/2 hidden C: drive"},
    {0x85, "Linux extended"},
    {0x86, "NTFS volume set"},
    {0x87, "NTFS volume set"},
    {0x93, "Amoeba"},
    {0x94, "Amoeba BBT"},
    {0xA0, "IBM Thinkpad hibernation"},
    {0xA5, "BSD/386"},
    {0xA6, "OpenBSD"},
    {0xA7, "NeXTSTEP"},
    {0xAF, "HFS+"},
    {0xB7, "BSDI fs"},
    {0xB8, "BSDI swap"},
    {0xC1, "DRDOS/sec (FAT-12)"},
    {0xC4, "DRDOS/sec (FAT-16 < 32M)"},
    {0xC6, "DRDOS/sec (FAT-16)"},
    {0xC7, "Syrinx"},
    {0xDB, "CP/M / CTOS / ..."},
    {0xE1, "DOS access"},
    {0xE3, "DOS R/O"},
    {0xE4, "SpeedStor"},
    {0xEB, "BeOS fs"},
    {0xF1, "SpeedStor"},
    {0xF4, "SpeedStor"},
    {0xF2, "DOS secondary"},
    {0xFE, "LANstep"},
    {0xFF, "BBT"},
};
// Pins the row count, so adding or dropping a row means changing this number as well.
static_assert(ARRAYSIZE(kBiosTypes) == 76);

// Ids 15 and 16 have no row and so come out as "Unknown", the same text that id 10 has in its own
// row.
constexpr sysdescr kBsdTypes[] = {
    {0, "Empty"},    {1, "Swap"},   {2, "Version 6"}, {3, "Version 7"},
    {4, "System V"}, {5, "4.1BSD"}, {6, "Version 8"}, {7, "4.2BSD"},
    {8, "MSDOS"},    {9, "4.4LFS"}, {10, "Unknown"},  {11, "HPFS"},
    {12, "ISO9660"}, {13, "Boot"},  {14, "Vinum"},    {17, "Linux"},
};
static_assert(ARRAYSIZE(kBsdTypes) == 16);

// Taking the table by reference lets the compiler deduce its length, so one function serves both
// tables. The scan is linear and needs no sorting; the BIOS table in fact lists 0xF4 before 0xF2.
// An id without a row, including one outside the byte range, gives "Unknown" and not NULL.
template <size_t N>
const char *Lookup(const sysdescr (&table)[N], int id) {
  for (const sysdescr &row : table) {
    if (row.id == id) {
      return row.name;
    }
  }
  return "Unknown";
}

constexpr char kHeader[] = "Nr      Start       Size Type Id Sytem                   \n";
// The dashes give the column widths 2, 10, 10, 4, 2 and 24, which the row format in
// Partition_Display must match. Ten places hold the largest 32-bit number, 4294967295.
constexpr char kRule[] = "-- ---------- ---------- ---- -- ------------------------\n";
// The six columns take 52 characters, the five spaces between them 5 and the newline 1, making 58;
// subtracting 1 leaves out the terminating NUL.
static_assert(sizeof kHeader - 1 == 58 && sizeof kRule - 1 == 58);

}  // namespace

// An id has meaning only together with its type: 7 is "HPFS/NTFS" in a BIOS table and "4.2BSD" in
// a BSD label. "Bug!" marks an unexpected type, while an unlisted id gives "Unknown". The strings
// are constants that the caller must not free.
const char *Partition_Id2Name(PartitionType type, int id) {
  switch (type) {
    case PARTITION_TYPE_BIOS:
      return Lookup(kBiosTypes, id);
    case PARTITION_TYPE_BSD:
      return Lookup(kBsdTypes, id);
    default:
      return "Bug!";
  }
}

Bool Partition_IsExtended(PartitionType type, int id) {
  // The type has to be tested as well, because id 5 in a BSD label is "4.1BSD" and not a
  // container.
  return type == PARTITION_TYPE_BIOS && (id == 0x05 || id == 0x0F || id == 0x85);
}

// No result is longer than four characters, which keeps the Type column of the printed list
// aligned.
const char *Partition_Type2String(PartitionType type) {
  switch (type) {
    case PARTITION_TYPE_BIOS:
      return "BIOS";
    case PARTITION_TYPE_BSD:
      return "BSD";
    default:
      return "Bug!";
  }
}

void Partition_Display(FILE *file, int filter_container, const PartitionList *pList) {
  fputs(kHeader, file);
  fputs(kRule, file);
  // A NULL list is treated like an empty one: the two heading lines are printed and no rows
  // follow.
  for (const PartitionDesc *d = pList == NULL ? NULL : pList->items; d != NULL; d = d->next) {
    // With a nonzero filter, entries marked as containers are left out; the others keep their own
    // numbers, so the Nr column may show gaps.
    if (filter_container && d->container) {
      continue;
    }
    // Starts and sizes are unsigned 32-bit sector numbers.
    fprintf(file, "%2d %10u %10u %4s %2X %s\n", d->nr, d->start, d->size,
            Partition_Type2String(d->type), (unsigned)d->id, Partition_Id2Name(d->type, d->id));
  }
}
