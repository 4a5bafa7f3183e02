// Encoding and decoding of the legacy sparse header.

#include "legacyFormat.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "diskLibResult.h"

/*
 * Legacy header: every field listed once with its offset in the file.
 */

namespace {

// Ties a file offset to a 32-bit member. Encode and decode walk the same table, so a field added
// here is handled in both directions and cannot get different positions in the two.
struct LegacyField {
  size_t offset;
  uint32 LegacySparseHeader::*field;
};

// The parent generation and the base geometry are absent because they lie inside nested structs,
// which a pointer to a member of the header cannot reach. Encode and Decode handle them by hand.
constexpr LegacyField kLegacyFields[] = {
    {kLegacyOffMagicNumber, &LegacySparseHeader::magicNumber},
    {kLegacyOffVersion, &LegacySparseHeader::version},
    {kLegacyOffFlags, &LegacySparseHeader::flags},
    {kLegacyOffNumSectors, &LegacySparseHeader::numSectors},
    {kLegacyOffGrainSize, &LegacySparseHeader::grainSize},
    {kLegacyOffRootOffset, &LegacySparseHeader::rootOffset},
    {kLegacyOffNumRootEntries, &LegacySparseHeader::numRootEntries},
    {kLegacyOffFreeSector, &LegacySparseHeader::freeSector},
    {kLegacyOffGeneration, &LegacySparseHeader::generation},
    {kLegacyOffSavedGeneration, &LegacySparseHeader::savedGeneration},
    {kLegacyOffDiskNum, &LegacySparseHeader::diskNum},
    {kLegacyOffNumDisks, &LegacySparseHeader::numDisks},
    {kLegacyOffTotalCylinders, &LegacySparseHeader::totalCylinders},
    {kLegacyOffTotalHeads, &LegacySparseHeader::totalHeads},
    {kLegacyOffTotalSectors, &LegacySparseHeader::totalSectors},
    {kLegacyOffTotalCapacity, &LegacySparseHeader::totalCapacity},
    {kLegacyOffSequenceNumber, &LegacySparseHeader::sequenceNumber},
    {kLegacyOffSingleCOWDiskSize, &LegacySparseHeader::singleCOWDiskSize},
    {kLegacyOffVirtualHWVersion, &LegacySparseHeader::virtualHWVersion},
    {kLegacyOffToolsVersion, &LegacySparseHeader::toolsVersion},
};

// Byte runs copied as they are: offset in the file, size, offset in the
// record.
struct LegacyText {
  size_t offset;
  size_t size;
  // A byte offset and not a member pointer, since the arrays differ in length and so in type.
  size_t member;
};

// The pad is carried too, so bytes of no known meaning survive a decode and encode.
constexpr LegacyText kLegacyTexts[] = {
    {kLegacyOffU, kLegacyParentFileNameSize, offsetof(LegacySparseHeader, u.child.parentFileName)},
    {kLegacyOffName, kLegacyNameSize, offsetof(LegacySparseHeader, name)},
    {kLegacyOffDescription, kLegacyDescriptionSize, offsetof(LegacySparseHeader, description)},
    {kLegacyOffDriveType, kLegacyDriveTypeSize, offsetof(LegacySparseHeader, driveType)},
    {kLegacyOffPad, kLegacyHeaderPadSize, offsetof(LegacySparseHeader, pad)},
};

}  // namespace

// The two tables, the parent generation and the geometry between them cover all 2048 bytes, so
// `out` need not be cleared first.
void LegacyHeader_Encode(const LegacySparseHeader *hdr, uint8 *out) {
  for (const LegacyText &t : kLegacyTexts) {
    memcpy(out + t.offset, reinterpret_cast<const uint8 *>(hdr) + t.member, t.size);
  }
  for (const LegacyField &f : kLegacyFields) {
    ByteOrder_PutLE32(out + f.offset, hdr->*f.field);
  }
  ByteOrder_PutLE32(out + kLegacyOffParentGeneration, hdr->u.child.parentGeneration);
  // Must come after the byte runs: the geometry shares its twelve bytes with the start of the
  // parent name, and copying the name later would put the old bytes back. Bytes 44-1055 keep what
  // the child form holds.
  if (hdr->flags & LEGACY_FLAG_ROOT) {
    ByteOrder_PutLE32(out + kLegacyOffU, hdr->u.root.cylinders);
    ByteOrder_PutLE32(out + kLegacyOffU + 4, hdr->u.root.heads);
    ByteOrder_PutLE32(out + kLegacyOffU + 8, hdr->u.root.sectors);
  }
}

DiskLibError LegacyHeader_Decode(const uint8 *in, size_t len, LegacySparseHeader *hdr) {
  // The length is tested first, so the magic is not read from a buffer too short to hold it. On
  // failure `hdr` is left untouched.
  if (len < kLegacyHeaderSize ||
      ByteOrder_GetLE32(in + kLegacyOffMagicNumber) != LEGACY_MAGICNUMBER) {
    return Fail(DISKLIBERR_INVAL);
  }
  for (const LegacyText &t : kLegacyTexts) {
    memcpy(reinterpret_cast<uint8 *>(hdr) + t.member, in + t.offset, t.size);
  }
  for (const LegacyField &f : kLegacyFields) {
    hdr->*f.field = ByteOrder_GetLE32(in + f.offset);
  }
  hdr->u.child.parentGeneration = ByteOrder_GetLE32(in + kLegacyOffParentGeneration);
  // The flags were decoded by the loop above. For a child `u.root` is not written at all and keeps
  // whatever the caller's record held.
  if (hdr->flags & LEGACY_FLAG_ROOT) {
    hdr->u.root.cylinders = ByteOrder_GetLE32(in + kLegacyOffU);
    hdr->u.root.heads = ByteOrder_GetLE32(in + kLegacyOffU + 4);
    hdr->u.root.sectors = ByteOrder_GetLE32(in + kLegacyOffU + 8);
  }
  return DISKLIBERR_SUCCESS;
}

SectorType LegacyHeader_Capacity(const LegacySparseHeader *hdr, SectorType startSector) {
  Bool isRoot = (hdr->flags & LEGACY_FLAG_ROOT) != 0;
  if (!(hdr->flags & LEGACY_FLAG_BIG)) {
    if (isRoot) {
      // The cast comes before the first multiplication, so the whole product is computed in the
      // wider type: 10 * 4 * 8 gives 320.
      return (SectorType)hdr->u.root.cylinders * hdr->u.root.heads * hdr->u.root.sectors;
    }
    return hdr->numSectors;
  }
  SectorType total = isRoot ? hdr->totalCapacity : std::max(hdr->numSectors, hdr->totalCapacity);
  // A start at or past the end gives 0 and not a difference below zero. With a total of 5000,
  // start 1000 leaves 4000 and start 6000 leaves 0.
  SectorType left = total > startSector ? total - startSector : 0;
  // A file that is not the last of its disk is full: 5000 sectors left with a limit of 3000 give
  // 3000.
  if (left > hdr->singleCOWDiskSize || left > 0xFFFFFFFFull) {
    return hdr->singleCOWDiskSize;
  }
  return left;
}

LegacyDiskForm LegacyHeader_Form(const LegacySparseHeader *hdr) {
  // Zeroing here is what leaves the fields of the form not chosen empty.
  LegacyDiskForm form = {};
  form.isRoot = (hdr->flags & LEGACY_FLAG_ROOT) != 0;
  if (form.isRoot) {
    form.geometry = (hdr->flags & LEGACY_FLAG_BIG)
                        ? LegacyGeometry{hdr->totalCylinders, hdr->totalHeads, hdr->totalSectors}
                        : hdr->u.root;
  } else {
    form.parentGeneration = hdr->u.child.parentGeneration;
    // The length is bounded because a name that fills its 1024 bytes has no NUL after it.
    form.parentFileName.assign(
        hdr->u.child.parentFileName,
        strnlen(hdr->u.child.parentFileName, sizeof hdr->u.child.parentFileName));
  }
  return form;
}
