// The on-disk form of sparse extent files.
//
// Current format: a 512-byte header in sector 0, an optional embedded
// descriptor area, then the redundant grain directory (RGD) with its grain
// tables, then the grain directory (GD) with its tables, zero fill up to
// `overHead` (a whole number of grains), and grains appended after that.
// The legacy format's header is stated in legacyFormat.h.
//
// All integers on disk are little-endian and the records are packed. The
// in-memory records below have natural alignment and are never laid over
// file bytes: convert with the Encode/Decode functions, field by field.
// Every position and size is in 512-byte sectors unless it says bytes.
#ifndef SPARSE_FORMAT_H
#define SPARSE_FORMAT_H

#include "basicTypes.h"
#include "byteOrder.h"
#include "diskLib.h"
#include "legacyFormat.h"

/*
 * Current format.
 */
#define SPARSE_MAGICNUMBER 0x4C554D4Fu  // "OMUL" in the file
constexpr size_t kSparseHeaderSize = 512;
static_assert(kSparseHeaderSize == 512);

// Header flags: the low 16 bits are compatible features, the high 16 bits
// incompatible ones.
#define SPARSE_FLAG_LINE_CHECK 0x1u      // the four line-end bytes are present
#define SPARSE_FLAG_REDUNDANT 0x2u       // RGD and RGTs are maintained
#define MAGIC_GTE 0x4u                   // GTE value 1 marks a grain of zeros
#define SPARSE_FLAG_COMPRESSED 0x10000u  // grains are compressed records
#define SPARSE_FLAGS_INCOMPAT_MASK 0xFFFF0000u

// The line-end bytes that reveal a file that went through newline
// translation.
#define SPARSE_SINGLE_END_LINE_CHAR '\n'
#define SPARSE_NON_END_LINE_CHAR ' '
#define SPARSE_DOUBLE_END_LINE_CHAR1 '\r'
#define SPARSE_DOUBLE_END_LINE_CHAR2 '\n'

// Grain table entry values below 2; any other value is the file sector
// where the grain (or its compressed record) starts.
#define SPARSE_GTE_EMPTY 0u  // not in this extent
#define SPARSE_GTE_ZERO 1u   // a grain of zeros

// Byte offsets of the header's fields.
enum SparseHeaderOffset : size_t {
  kSparseOffMagicNumber = 0,
  kSparseOffVersion = 4,
  kSparseOffFlags = 8,
  kSparseOffCapacity = 12,
  kSparseOffGrainSize = 20,
  kSparseOffDescriptorOffset = 28,
  kSparseOffDescriptorSize = 36,
  kSparseOffNumGTEsPerGT = 44,
  kSparseOffRgdOffset = 48,
  kSparseOffGdOffset = 56,
  kSparseOffOverHead = 64,
  kSparseOffUncleanShutdown = 72,
  kSparseOffSingleEndLineChar = 73,
  kSparseOffNonEndLineChar = 74,
  kSparseOffDoubleEndLineChar1 = 75,
  kSparseOffDoubleEndLineChar2 = 76,
  kSparseOffCompressAlgorithm = 77,
  kSparseOffPad = 79,
};
constexpr size_t kSparseHeaderPadSize = kSparseHeaderSize - kSparseOffPad;
static_assert(kSparseHeaderPadSize == 433);

struct SparseExtentHeader {
  uint32 magicNumber;
  uint32 version;  // 1, 2 or 3: SparseUtil_CalculateVersionGivenFlags(flags)
  uint32 flags;
  SectorType capacity;
  SectorType grainSize;
  SectorType descriptorOffset;
  SectorType descriptorSize;
  uint32 numGTEsPerGT;
  SectorType rgdOffset;
  SectorType gdOffset;
  SectorType overHead;
  Bool uncleanShutdown;
  char singleEndLineChar;
  char nonEndLineChar;
  char doubleEndLineChar1;
  char doubleEndLineChar2;
  uint16 compressAlgorithm;         // 0 none, 1 deflate
  uint8 pad[kSparseHeaderPadSize];  // zero; kept as read
};

// Writes `hdr` into `out` (kSparseHeaderSize bytes).
void SparseHeader_Encode(const SparseExtentHeader *hdr, uint8 *out);
// Reads a header from `len` bytes at `in`: DISKLIBERR_INVAL when `len` is
// below kSparseHeaderSize or the magic is wrong (*hdr untouched). No other
// field is judged here: readers decide what they accept.
[[nodiscard]] DiskLibError SparseHeader_Decode(const uint8 *in, size_t len,
                                               SparseExtentHeader *hdr);

/*
 * Arithmetic of the layout. ceil(a/b) never overflows; a zero divisor gives
 * 0 (such a file has no usable directory).
 */
#define SPARSE_GTE_SIZE 4  // bytes of one directory or table entry

// Sectors of a header: 1 (current), 4 (legacy).
uint32 SparseUtil_HdrNumSectors(void);
uint32 SparseUtil_LegacyHdrNumSectors(void);

// ceil(a / b).
uint64 SparseUtil_NumGTEs(uint64 a, uint64 b);
// Directory entries: ceil(capacity / (grainSize x numGTEsPerGT)). A product
// beyond 64 bits covers any capacity with one entry.
uint64 SparseUtilNumGDEs(uint64 capacity, uint64 grainSize, uint32 numGTEsPerGT);
// Sectors of one grain table: ceil(numGTEsPerGT x 4 / 512).
uint64 SparseUtil_GTSizeInSectors(uint32 numGTEsPerGT);
// Sectors of the directory: ceil(numGDEs x 4 / 512), the product taken as 32
// bits as the format has always done.
uint64 SparseUtilGDSizeInSectors(uint64 capacity, uint64 grainSize, uint32 numGTEsPerGT);
// Directory sectors alone when `gdOnly`, else the directory and all tables.
uint64 SparseUtilGrainMetadataSizeInSectors(uint64 capacity, uint64 grainSize, uint32 numGTEsPerGT,
                                            Bool gdOnly);
// Sectors before the first grain of a current-format file: header,
// descriptor area and both metadata copies, rounded up to whole grains.
uint64 SparseUtil_OverHeadInSectors(uint64 capacity, uint64 grainSize, uint32 numGTEsPerGT,
                                    uint64 descriptorSize);
// Where table `index` starts when all tables follow their directory in
// order, as creation lays them out (32-bit, as directory entries are).
uint32 SparseUtil_ComputeGDE(uint32 gdOffset, uint32 gdSectors, uint32 gtSectors, uint32 index);
// 3 when any incompatible flag is set, else 2 with MAGIC_GTE, else 1.
uint32 SparseUtil_CalculateVersionGivenFlags(uint32 flags);

#endif
