// Geometry rules for IDE and SCSI adapters.

#include "diskGeometry.h"

namespace {

// IDE: 16 heads of 63 sectors, at most 16383 cylinders.
constexpr uint32 kIdeHeads = 16;
constexpr uint32 kIdeSectors = 63;
constexpr uint32 kIdeMaxCylinders = 16383;
constexpr SectorType kIdeCylinder = SectorType{kIdeHeads} * kIdeSectors;  // 1008
// One sector less than 16384 cylinders: 16515071 / 1008 still rounds down to 16383, while one
// sector more would give 16384 and has to be capped.
constexpr SectorType kIdeMaxCap = 0xFBFFFF;        // largest exact cylinder count
constexpr SectorType kIdeLegacyMaxCap = 0xFBFC0F;  // one less than 16383 cylinders
static_assert(kIdeLegacyMaxCap == kIdeMaxCylinders * kIdeCylinder - 1);

// SCSI adapters step through these shapes while the cylinder count would
// exceed 1023.
constexpr DiskGeometry kScsiShapes[] = {{0, 64, 32}, {0, 128, 32}, {0, 255, 63}};
constexpr uint32 kScsiMaxCylinders = 1023;

Bool IsScsi(DiskAdapterType adapter) {
  return adapter == ADAPTER_BUSLOGIC || adapter == ADAPTER_LSILOGIC ||
         adapter == ADAPTER_LEGACY_KYO;
}

// Takes the first shape that keeps the cylinders within the limit. For 2097152 sectors, 64 x 32
// gives 1024, which is too many, and 128 x 32 gives 512. The last shape stays even when its count
// is above 1023, and a capacity below 2048 sectors yields 0 cylinders.
void ScsiGeometry(SectorType cap, DiskGeometry *geo) {
  for (const DiskGeometry &shape : kScsiShapes) {
    *geo = shape;
    geo->cylinders = (uint32)(cap / ((SectorType)shape.heads * shape.sectors));
    if (geo->cylinders <= kScsiMaxCylinders) {
      break;
    }
  }
}

SectorType Product(const DiskGeometry &geo) {
  return (SectorType)geo.cylinders * geo.heads * geo.sectors;
}

}  // namespace

// Rounds down to whole cylinders. Below one cylinder it returns FALSE but still leaves the heads
// and sectors filled in: 1007 IDE sectors give 0/16/63.
Bool Geometry_Capacity2CHS(DiskAdapterType adapter, SectorType cap, DiskGeometry *geo) {
  if (adapter == ADAPTER_IDE) {
    geo->heads = kIdeHeads;
    geo->sectors = kIdeSectors;
    geo->cylinders = cap <= kIdeMaxCap ? (uint32)(cap / kIdeCylinder) : kIdeMaxCylinders;
  } else if (IsScsi(adapter)) {
    ScsiGeometry(cap, geo);
  } else {
    *geo = {0, 0, 0};
    return FALSE;
  }
  return geo->cylinders != 0 && Product(*geo) <= cap;
}

// Also reports the capacity cut to whole cylinders: 1009 IDE sectors become 1 cylinder and a
// newCap of 1008. Adapters other than IDE and BusLogic get zeros and FALSE.
Bool Geometry_LegacyCapacity2CapCHS(DiskAdapterType adapter, SectorType cap, uint32 *newCap,
                                    DiskGeometry *geo) {
  if (adapter == ADAPTER_IDE) {
    geo->heads = kIdeHeads;
    geo->sectors = kIdeSectors;
    // Above this limit the capacity is kept unrounded, so newCap can be larger than the product of
    // the geometry.
    if (cap > kIdeLegacyMaxCap) {
      geo->cylinders = kIdeMaxCylinders;
      *newCap = (uint32)cap;
      return TRUE;
    }
    geo->cylinders = (uint32)(cap / kIdeCylinder);
  } else if (adapter == ADAPTER_BUSLOGIC) {
    ScsiGeometry(cap, geo);
  } else {
    *geo = {0, 0, 0};
    *newCap = 0;
    return FALSE;
  }
  *newCap = (uint32)Product(*geo);
  return geo->cylinders != 0;
}

void Geometry_ComputeBIOSGeo(DiskAdapterType adapter, SectorType cap, DiskGeometry *biosGeo) {
  // The result can be ignored because biosGeo is filled in even on failure.
  if (adapter != ADAPTER_IDE) {
    (void)Geometry_Capacity2CHS(adapter, cap, biosGeo);
    return;
  }
  // The largest capacity each head count keeps within 1024 cylinders.
  static constexpr struct {
    SectorType maxCap;
    uint32 heads;
  } kBiosHeads[] = {{0xFC000, 16}, {0x1F8000, 32}, {0x3F0000, 64}, {0x7E0000, 128}};
  // Stays in force when the capacity is above the last step of the table.
  biosGeo->heads = 255;
  // The steps must ascend, since the first match has to be the smallest head count: 1032192
  // sectors take 16 heads, 1032193 take 32.
  for (const auto &step : kBiosHeads) {
    if (cap <= step.maxCap) {
      biosGeo->heads = step.heads;
      break;
    }
  }
  biosGeo->sectors = kIdeSectors;
  biosGeo->cylinders = (uint32)(cap / ((SectorType)biosGeo->heads * kIdeSectors));
}

Bool Geometry_AreEqual(const DiskGeometry *geo1, const DiskGeometry *geo2) {
  return geo1->cylinders == geo2->cylinders && geo1->heads == geo2->heads &&
         geo1->sectors == geo2->sectors;
}
