// The on-disk form of legacy sparse files: a 2048-byte header in sectors
// 0-3, the root directory at sector 4 followed by its tables of 512
// entries, grains after that. A file is a base disk's (the root form: its
// header holds the disk's geometry) or a child's (the child form: its
// header names the parent and the parent's generation).
//
// All integers on disk are little-endian and the header is packed. The
// in-memory record below has natural alignment and is never laid over file
// bytes: convert with the Encode/Decode functions, field by field. Every
// position and size is in 512-byte sectors unless it says bytes.
#ifndef LEGACY_FORMAT_H
#define LEGACY_FORMAT_H

#include <string>

#include "basicTypes.h"
#include "byteOrder.h"
#include "diskLib.h"

// A legacy disk's geometry.
struct LegacyGeometry {
  uint32 cylinders;
  uint32 heads;
  uint32 sectors;
};

#define LEGACY_MAGICNUMBER 0x44574F43u  // "COWD" in the file
constexpr size_t kLegacyHeaderSize = 2048;
static_assert(kLegacyHeaderSize == 2048);
#define LEGACY_HEADER_SECTORS 4
#define LEGACY_ROOT_OFFSET 4
#define LEGACY_GTES_PER_GT 512
#define LEGACY_DEFAULT_SINGLE_COW_DISK_SIZE 0x3FF800u
#define LEGACY_DEFAULT_VIRTUAL_HW_VERSION 2

#define LEGACY_FLAG_ROOT 0x1u  // base disk: `u` holds the geometry
#define LEGACY_FLAG_CHECKCAPABLE 0x2u
#define LEGACY_FLAG_INCONSISTENT 0x4u  // needs a consistency check
#define LEGACY_FLAG_BIG 0x8u           // multi-file fields are meaningful
#define LEGACY_FLAG_VERSIONED 0x10u

enum LegacyHeaderOffset : size_t {
  kLegacyOffMagicNumber = 0,
  kLegacyOffVersion = 4,
  kLegacyOffFlags = 8,
  kLegacyOffNumSectors = 12,
  kLegacyOffGrainSize = 16,
  kLegacyOffRootOffset = 20,
  kLegacyOffNumRootEntries = 24,
  kLegacyOffFreeSector = 28,
  kLegacyOffU = 32,  // root: cylinders, heads, sectors; child: parent name
  kLegacyOffParentGeneration = 1056,
  kLegacyOffGeneration = 1060,
  kLegacyOffName = 1064,
  kLegacyOffDescription = 1124,
  kLegacyOffSavedGeneration = 1636,
  kLegacyOffDriveType = 1640,
  kLegacyOffDiskNum = 1648,
  kLegacyOffNumDisks = 1652,
  kLegacyOffTotalCylinders = 1656,
  kLegacyOffTotalHeads = 1660,
  kLegacyOffTotalSectors = 1664,
  kLegacyOffTotalCapacity = 1668,
  kLegacyOffSequenceNumber = 1672,
  kLegacyOffSingleCOWDiskSize = 1676,
  kLegacyOffVirtualHWVersion = 1680,
  kLegacyOffToolsVersion = 1684,
  kLegacyOffPad = 1688,
};
constexpr size_t kLegacyParentFileNameSize = 1024;
constexpr size_t kLegacyNameSize = 60;
constexpr size_t kLegacyDescriptionSize = 512;
constexpr size_t kLegacyDriveTypeSize = 8;
constexpr size_t kLegacyHeaderPadSize = kLegacyHeaderSize - kLegacyOffPad;
static_assert(kLegacyOffParentGeneration == kLegacyOffU + kLegacyParentFileNameSize);
static_assert(kLegacyOffName == kLegacyOffGeneration + 4);
static_assert(kLegacyOffDescription == kLegacyOffName + kLegacyNameSize);
static_assert(kLegacyOffSavedGeneration == kLegacyOffDescription + kLegacyDescriptionSize);
static_assert(kLegacyOffDiskNum == kLegacyOffDriveType + kLegacyDriveTypeSize);
static_assert(kLegacyHeaderPadSize == 360);

struct LegacySparseHeader {
  uint32 magicNumber;
  uint32 version;
  uint32 flags;
  uint32 numSectors;
  uint32 grainSize;
  uint32 rootOffset;
  uint32 numRootEntries;
  uint32 freeSector;
  // The bytes from kLegacyOffU in their two forms, both decoded: `child`
  // holds them as read, `root` the geometry that a base disk
  // (LEGACY_FLAG_ROOT) keeps in their first twelve. The encoder writes the
  // child form's bytes and, for a base disk, the geometry over them.
  // LegacyHeader_Form reads the form the flags choose.
  struct {
    LegacyGeometry root;
    struct {
      char parentFileName[kLegacyParentFileNameSize];
      uint32 parentGeneration;
    } child;
  } u;
  uint32 generation;
  char name[kLegacyNameSize];
  char description[kLegacyDescriptionSize];
  uint32 savedGeneration;
  char driveType[kLegacyDriveTypeSize];
  uint32 diskNum;
  uint32 numDisks;
  uint32 totalCylinders;
  uint32 totalHeads;
  uint32 totalSectors;
  uint32 totalCapacity;
  uint32 sequenceNumber;
  uint32 singleCOWDiskSize;
  uint32 virtualHWVersion;
  uint32 toolsVersion;
  uint8 pad[kLegacyHeaderPadSize];
};

// Writes `hdr` into `out` (kLegacyHeaderSize bytes).
void LegacyHeader_Encode(const LegacySparseHeader *hdr, uint8 *out);
// Reads a legacy header from `len` bytes at `in`: DISKLIBERR_INVAL when
// `len` is below kLegacyHeaderSize or the magic is not "COWD".
[[nodiscard]] DiskLibError LegacyHeader_Decode(const uint8 *in, size_t len,
                                               LegacySparseHeader *hdr);

// The capacity of a legacy file whose part of the disk starts at
// `startSector`: without BIG the geometry product (base) or `numSectors`
// (child); with BIG `totalCapacity` (base) or the larger of it and
// `numSectors` (child), less `startSector`, capped at `singleCOWDiskSize`
// when it exceeds it or 32 bits.
[[nodiscard]] SectorType LegacyHeader_Capacity(const LegacySparseHeader *hdr,
                                               SectorType startSector);

// The form of a disk that one file's header gives: a base disk's geometry
// (with LEGACY_FLAG_BIG the whole disk's total geometry, else the header's
// own), or a child's parent generation and parent file name (up to its
// first NUL, at most kLegacyParentFileNameSize bytes). The fields of the
// other form are zero or empty.
struct LegacyDiskForm {
  Bool isRoot;
  LegacyGeometry geometry;
  uint32 parentGeneration;
  std::string parentFileName;
};
[[nodiscard]] LegacyDiskForm LegacyHeader_Form(const LegacySparseHeader *hdr);

#endif
