// Encoding, decoding and layout arithmetic of sparse extent files.

#include "sparseFormat.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "diskLibResult.h"

/*
 * Current format header.
 */

void SparseHeader_Encode(const SparseExtentHeader *hdr, uint8 *out) {
  // Each field goes to its own packed offset because the file layout has no padding: capacity sits
  // at byte 12, where the in-memory struct may place it elsewhere. The magic is copied from the
  // struct, not forced, so the caller must have filled it in.
  ByteOrder_PutLE32(out + kSparseOffMagicNumber, hdr->magicNumber);
  ByteOrder_PutLE32(out + kSparseOffVersion, hdr->version);
  ByteOrder_PutLE32(out + kSparseOffFlags, hdr->flags);
  ByteOrder_PutLE64(out + kSparseOffCapacity, hdr->capacity);
  ByteOrder_PutLE64(out + kSparseOffGrainSize, hdr->grainSize);
  ByteOrder_PutLE64(out + kSparseOffDescriptorOffset, hdr->descriptorOffset);
  ByteOrder_PutLE64(out + kSparseOffDescriptorSize, hdr->descriptorSize);
  ByteOrder_PutLE32(out + kSparseOffNumGTEsPerGT, hdr->numGTEsPerGT);
  ByteOrder_PutLE64(out + kSparseOffRgdOffset, hdr->rgdOffset);
  ByteOrder_PutLE64(out + kSparseOffGdOffset, hdr->gdOffset);
  ByteOrder_PutLE64(out + kSparseOffOverHead, hdr->overHead);
  out[kSparseOffUncleanShutdown] = hdr->uncleanShutdown;
  out[kSparseOffSingleEndLineChar] = (uint8)hdr->singleEndLineChar;
  out[kSparseOffNonEndLineChar] = (uint8)hdr->nonEndLineChar;
  out[kSparseOffDoubleEndLineChar1] = (uint8)hdr->doubleEndLineChar1;
  out[kSparseOffDoubleEndLineChar2] = (uint8)hdr->doubleEndLineChar2;
  ByteOrder_PutLE16(out + kSparseOffCompressAlgorithm, hdr->compressAlgorithm);
  // The pad runs from byte 79 to 511 and closes the header, so all 512 bytes of `out` are written
  // and none of its old content survives.
  memcpy(out + kSparseOffPad, hdr->pad, kSparseHeaderPadSize);
}

DiskLibError SparseHeader_Decode(const uint8 *in, size_t len, SparseExtentHeader *hdr) {
  // The length test must come first: its short circuit keeps the magic from being read out of a
  // buffer that is too small.
  if (len < kSparseHeaderSize ||
      ByteOrder_GetLE32(in + kSparseOffMagicNumber) != SPARSE_MAGICNUMBER) {
    return Fail(DISKLIBERR_INVAL);
  }
  // Nothing is stored before both checks pass, which is what leaves *hdr untouched on failure.
  hdr->magicNumber = ByteOrder_GetLE32(in + kSparseOffMagicNumber);
  hdr->version = ByteOrder_GetLE32(in + kSparseOffVersion);
  hdr->flags = ByteOrder_GetLE32(in + kSparseOffFlags);
  hdr->capacity = ByteOrder_GetLE64(in + kSparseOffCapacity);
  hdr->grainSize = ByteOrder_GetLE64(in + kSparseOffGrainSize);
  hdr->descriptorOffset = ByteOrder_GetLE64(in + kSparseOffDescriptorOffset);
  hdr->descriptorSize = ByteOrder_GetLE64(in + kSparseOffDescriptorSize);
  hdr->numGTEsPerGT = ByteOrder_GetLE32(in + kSparseOffNumGTEsPerGT);
  hdr->rgdOffset = ByteOrder_GetLE64(in + kSparseOffRgdOffset);
  hdr->gdOffset = ByteOrder_GetLE64(in + kSparseOffGdOffset);
  hdr->overHead = ByteOrder_GetLE64(in + kSparseOffOverHead);
  hdr->uncleanShutdown = in[kSparseOffUncleanShutdown];
  hdr->singleEndLineChar = (char)in[kSparseOffSingleEndLineChar];
  hdr->nonEndLineChar = (char)in[kSparseOffNonEndLineChar];
  hdr->doubleEndLineChar1 = (char)in[kSparseOffDoubleEndLineChar1];
  hdr->doubleEndLineChar2 = (char)in[kSparseOffDoubleEndLineChar2];
  hdr->compressAlgorithm = ByteOrder_GetLE16(in + kSparseOffCompressAlgorithm);
  // Keeping the pad lets a decoded header be encoded again without losing bytes that have no field
  // here.
  memcpy(hdr->pad, in + kSparseOffPad, kSparseHeaderPadSize);
  return DISKLIBERR_SUCCESS;
}

/*
 * Arithmetic.
 */

uint32 SparseUtil_HdrNumSectors(void) {
  return kSparseHeaderSize / DISKLIB_SECTOR_SIZE;
}

uint32 SparseUtil_LegacyHdrNumSectors(void) {
  return kLegacyHeaderSize / DISKLIB_SECTOR_SIZE;
}

uint64 SparseUtil_NumGTEs(uint64 a, uint64 b) {
  if (b == 0) {
    return 0;
  }
  // Adding the remainder's 1 after dividing avoids the wrap of (a + b - 1) / b: for a = 2^64 - 1
  // and b = 2 this gives 2^63 - 1 + 1 = 2^63.
  return a / b + (a % b != 0 ? 1 : 0);
}

uint64 SparseUtilNumGDEs(uint64 capacity, uint64 grainSize, uint32 numGTEsPerGT) {
  uint64 span;
  // The span is the number of sectors one table covers, 128 x 512 = 65536 for example. A grain
  // size of 2^60 with 512 entries would need 2^69 and takes the overflow branch; a zero factor
  // gives span 0 and so no entries.
  if (__builtin_mul_overflow(grainSize, (uint64)numGTEsPerGT, &span)) {
    return capacity > 0 ? 1 : 0;
  }
  return SparseUtil_NumGTEs(capacity, span);
}

uint64 SparseUtil_GTSizeInSectors(uint32 numGTEsPerGT) {
  // Widened before multiplying so that a large entry count cannot wrap. 512 entries are 2048
  // bytes, 4 sectors; 100 entries are 400 bytes, still a whole sector.
  return SparseUtil_NumGTEs((uint64)numGTEsPerGT * SPARSE_GTE_SIZE, DISKLIB_SECTOR_SIZE);
}

uint64 SparseUtilGDSizeInSectors(uint64 capacity, uint64 grainSize, uint32 numGTEsPerGT) {
  // Keep the cast: without it the result would change from 2^30 entries on, where the byte count
  // no longer fits 32 bits.
  uint32 gdBytes = (uint32)(SparseUtilNumGDEs(capacity, grainSize, numGTEsPerGT) * SPARSE_GTE_SIZE);
  return SparseUtil_NumGTEs(gdBytes, DISKLIB_SECTOR_SIZE);
}

uint64 SparseUtilGrainMetadataSizeInSectors(uint64 capacity, uint64 grainSize, uint32 numGTEsPerGT,
                                            Bool gdOnly) {
  uint64 gdSectors = SparseUtilGDSizeInSectors(capacity, grainSize, numGTEsPerGT);
  if (gdOnly) {
    return gdSectors;
  }
  // Each table is rounded to whole sectors by itself, so 32 entries with 4-sector tables take 1 +
  // 32 x 4 = 129.
  return gdSectors + SparseUtilNumGDEs(capacity, grainSize, numGTEsPerGT) *
                         SparseUtil_GTSizeInSectors(numGTEsPerGT);
}

uint64 SparseUtil_OverHeadInSectors(uint64 capacity, uint64 grainSize, uint32 numGTEsPerGT,
                                    uint64 descriptorSize) {
  // Both metadata copies are counted whatever the header flags say, as no flags are passed in.
  // With a 20-sector descriptor and 129 metadata sectors this is 1 + 20 + 258 = 279, which grains
  // of 128 round up to 384.
  uint64 sectors =
      SparseUtil_HdrNumSectors() + descriptorSize +
      2 * SparseUtilGrainMetadataSizeInSectors(capacity, grainSize, numGTEsPerGT, FALSE);
  return SparseUtil_NumGTEs(sectors, grainSize) * grainSize;
}

uint32 SparseUtil_ComputeGDE(uint32 gdOffset, uint32 gdSectors, uint32 gtSectors, uint32 index) {
  return gdOffset + gdSectors + gtSectors * index;
}

uint32 SparseUtil_CalculateVersionGivenFlags(uint32 flags) {
  // Tested first because an incompatible flag outranks MAGIC_GTE: 0x10007 has both and gives 3,
  // while 0x7 gives 2.
  if (flags & SPARSE_FLAGS_INCOMPAT_MASK) {
    return 3;
  }
  return (flags & MAGIC_GTE) ? 2 : 1;
}
