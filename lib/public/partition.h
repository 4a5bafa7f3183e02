// Partition tables of a disk, read through a caller's sector reader.
#ifndef PARTITION_H
#define PARTITION_H

#include "basicTypes.h"
#include "diskGeometry.h"

// The BIOS geometry of a disk of `capacity` sectors guessed from the CHS
// fields of its master boot record `mbr` (one 512-byte sector): 0 with the
// geometry in *geo, -1 when none can be guessed.
[[nodiscard]] int GeometryGuess_Partition(const uint8 *mbr, SectorType capacity, DiskGeometry *geo);

#endif
