// Disk geometry: the cylinder/head/sector shapes a virtual disk shows its
// adapter, derived from a capacity in 512-byte sectors.
#ifndef DISK_GEOMETRY_H
#define DISK_GEOMETRY_H

#include "basicTypes.h"

// The adapter a virtual disk is attached to. ADAPTER_FIRST and ADAPTER_LAST
// bound the range; they are not adapters.
enum DiskAdapterType {
  ADAPTER_FIRST = 0,
  ADAPTER_IDE = 1,
  ADAPTER_BUSLOGIC = 2,
  ADAPTER_LSILOGIC = 3,
  ADAPTER_LEGACY_KYO = 4,
  ADAPTER_LAST = 5,
};

struct DiskGeometry {
  uint32 cylinders;
  uint32 heads;
  uint32 sectors;
};

// The physical geometry of `cap` sectors on `adapter`. TRUE when it has at
// least one cylinder and covers no more than `cap`; `geo` is filled in
// either case (zeroed for an adapter outside ADAPTER_IDE..ADAPTER_LEGACY_KYO,
// which gives FALSE).
[[nodiscard]] Bool Geometry_Capacity2CHS(DiskAdapterType adapter, SectorType cap,
                                         DiskGeometry *geo);

// The geometry a legacy sparse disk stores, and in `newCap` its capacity
// rounded down to whole cylinders. Only ADAPTER_IDE and ADAPTER_BUSLOGIC
// have one; any other adapter gives FALSE with `geo` zeroed and `newCap` 0.
// FALSE also when the capacity holds no whole cylinder.
[[nodiscard]] Bool Geometry_LegacyCapacity2CapCHS(DiskAdapterType adapter, SectorType cap,
                                                  uint32 *newCap, DiskGeometry *geo);

// The geometry the BIOS sees: for IDE the fewest heads that keep the disk
// within 1024 cylinders, for other adapters the physical geometry.
void Geometry_ComputeBIOSGeo(DiskAdapterType adapter, SectorType cap, DiskGeometry *biosGeo);

// All three fields equal.
[[nodiscard]] Bool Geometry_AreEqual(const DiskGeometry *geo1, const DiskGeometry *geo2);

#endif
