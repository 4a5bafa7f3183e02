// The BIOS geometry guess from a master boot record.

#include "partition.h"

int GeometryGuess_Partition(const uint8 *mbr, SectorType capacity, DiskGeometry *geo) {
  // No partition table scanner yet: no geometry is ever guessed.
  (void)mbr;
  (void)capacity;
  (void)geo;
  return -1;
}
