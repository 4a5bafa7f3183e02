// Creating sparse extent files, in the current or the legacy layout.

#include <algorithm>
#include <cstring>
#include <vector>

#include "diskLibResult.h"
#include "file.h"
#include "fileIO.h"
#include "grainCompress.h"
#include "log.h"
#include "sparseExtent.h"
#include "sparseUtil.h"

namespace {

// Builds a new sparse extent file from a set of creation parameters. SparseExtentCreate checks the
// parameters, opens the file and passes a NewFile through WriteLayout, which appends the header,
// any embedded descriptor and the grain directories in file order. The writers share the position
// p: each writes at p and moves it on only after success, so offsets stored in the header hold
// only if the later steps run in exactly that order. An error in any step ends the layout, and the
// partly written file is then removed.
Bool IsPowerOfTwo(uint64 v) {
  // Clearing the lowest set bit leaves zero only if it was the sole one: 8 & 7 is 0, but 12 & 11
  // is 8. Zero needs its own test, since it would pass the mask.
  return v != 0 && (v & (v - 1)) == 0;
}

// Copies at most `max` characters of `src` (which need not be terminated)
// into the zeroed field `dst` of `dstSize` bytes.
void CopyField(char *dst, size_t dstSize, const char *src, size_t max) {
  // The length is bounded by both sides, and no terminator is added: the text ends in a zero only
  // where it is shorter than the zeroed field.
  memcpy(dst, src, std::min(strnlen(src, max), dstSize));
}

// The new file and the write position p (sectors).
struct NewFile {
  // Opened and closed by SparseExtentCreate; the writers only borrow it.
  FileIODescriptor fd;
  uint64 p = 0;
};

// Writes at p but leaves p alone, so the caller must advance it by the space the data occupies.
DiskLibError WriteAt(NewFile *f, const void *buf, uint64 bytes) {
  FileIOResult r = FileIO_Pwrite(&f->fd, buf, bytes, f->p * DISKLIB_SECTOR_SIZE);
  return DiskLib_MakeErrorFromFileIO(r);
}

// Needs legacyMagic to be set, which SparseExtentIsCreateParamValid ensures for the legacy layout.
DiskLibError WriteLegacyHeader(const DiskLibExtentCreateParam *ecp, NewFile *f) {
  const LegacyCreateMagic *m = ecp->u.sparse.legacyMagic;
  LegacySparseHeader h = {};
  h.magicNumber = LEGACY_MAGICNUMBER;
  h.version = 3;
  h.flags = LEGACY_FLAG_CHECKCAPABLE | LEGACY_FLAG_BIG | LEGACY_FLAG_VERSIONED |
            (m->isRoot ? LEGACY_FLAG_ROOT : 0);
  // The cast loses nothing, as validation keeps the length below 2^32 sectors.
  h.numSectors = (uint32)ecp->length;
  h.grainSize = (uint32)ecp->u.sparse.grainSize;
  h.rootOffset = LEGACY_ROOT_OFFSET;
  h.numRootEntries = (uint32)SparseUtil_NumGDEsFromEcp(ecp);
  h.freeSector = (uint32)SparseExtentOverheadInSectors(ecp);
  if (m->isRoot) {
    // One head and one sector per track make the cylinder count equal the extent's length in
    // sectors. The geometry of the whole disk goes separately into the total fields.
    h.u.root.cylinders = (uint32)ecp->length;
    h.u.root.heads = 1;
    h.u.root.sectors = 1;
    h.totalCylinders = m->u.root.cylinders;
    h.totalHeads = m->u.root.heads;
    h.totalSectors = m->u.root.sectors;
    h.totalCapacity = m->totalCapacity;
  } else {
    h.numSectors = m->totalCapacity;
    CopyField(h.u.child.parentFileName, sizeof h.u.child.parentFileName, m->u.child.parentFileName,
              sizeof m->u.child.parentFileName);
    h.u.child.parentGeneration = m->u.child.parentGeneration;
  }
  h.generation = m->generation;
  h.savedGeneration = m->generation;
  if (m->driveType != NULL) {
    // Keep a terminator: at most seven characters.
    CopyField(h.driveType, sizeof h.driveType - 1, m->driveType, sizeof h.driveType - 1);
  }
  h.diskNum = m->diskNum;
  h.numDisks = m->numDisks;
  h.sequenceNumber = 0;
  // Zero in the parameters means "not given" here and for the hardware version below, and selects
  // the default.
  h.singleCOWDiskSize =
      m->singleCOWDiskSize != 0 ? m->singleCOWDiskSize : LEGACY_DEFAULT_SINGLE_COW_DISK_SIZE;
  h.virtualHWVersion =
      m->virtualHWVersion != 0 ? m->virtualHWVersion : LEGACY_DEFAULT_VIRTUAL_HW_VERSION;
  h.toolsVersion = m->toolsVersion;

  uint8 buf[kLegacyHeaderSize];
  LegacyHeader_Encode(&h, buf);
  DiskLibError err = WriteAt(f, buf, sizeof buf);
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-SPARSE: Failed to create legacy sparse header: %d\n", (int)err);
    return err;
  }
  f->p += LEGACY_HEADER_SECTORS;
  return err;
}

DiskLibError WriteSparseHeader(const DiskLibExtentCreateParam *ecp, NewFile *f) {
  const auto &sp = ecp->u.sparse;
  SparseExtentHeader h = {};
  h.magicNumber = SPARSE_MAGICNUMBER;
  // Compression takes precedence: a compressed extent does not get the redundant flag even when
  // the option is on.
  if (sp.compressAlgorithm != DISKLIB_COMP_NONE) {
    h.flags = SPARSE_FLAG_COMPRESSED | SPARSE_FLAG_LINE_CHECK;
  } else if (diskLibMiscOptions.redundantGrainMetadata) {
    h.flags = SPARSE_FLAG_REDUNDANT | SPARSE_FLAG_LINE_CHECK;
  } else {
    h.flags = SPARSE_FLAG_LINE_CHECK;
  }
  // Derived from the flags, so it must follow their final assignment.
  h.version = SparseUtil_CalculateVersionGivenFlags(h.flags);
  h.capacity = ecp->length;
  h.grainSize = sp.grainSize;
  // SparseExtentCreateGD sizes the tables of this layout by the same option; the two must agree or
  // the directory entries would not match the header.
  h.numGTEsPerGT = diskLibMiscOptions.defaultGTEsPerGT;
  h.overHead = SparseExtentOverheadInSectors(ecp);
  h.uncleanShutdown = FALSE;
  h.singleEndLineChar = SPARSE_SINGLE_END_LINE_CHAR;
  h.nonEndLineChar = SPARSE_NON_END_LINE_CHAR;
  h.doubleEndLineChar1 = SPARSE_DOUBLE_END_LINE_CHAR1;
  h.doubleEndLineChar2 = SPARSE_DOUBLE_END_LINE_CHAR2;
  h.compressAlgorithm = (uint16)sp.compressAlgorithm;
  // Without a descriptor both fields stay zero from the initialiser, and the first directory
  // follows the header directly.
  if (sp.embeddedDescSize != 0) {
    h.descriptorOffset = f->p + 1;
    h.descriptorSize = sp.embeddedDescSize;
  }
  // These offsets predict where WriteLayout will put the two directories. With p = 0 and a
  // descriptor of 20 sectors, the descriptor starts at 1, the first directory at 21, and the
  // second one metadata size later.
  h.rgdOffset = f->p + 1 + h.descriptorSize;
  h.gdOffset = h.rgdOffset + SparseUtil_GrainMetadataSizeInSectorsFromEcp(ecp);

  uint8 buf[kSparseHeaderSize];
  SparseHeader_Encode(&h, buf);
  DiskLibError err = WriteAt(f, buf, sizeof buf);
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-SPARSE: Failed to create sparse header: %d\n", (int)err);
    return err;
  }
  f->p += 1;
  return err;
}

// A directory and its (zero) tables at p; entries point at the tables
// unless they are allocated on demand. The tables' space is reserved, not
// written, where the file system can reserve it: they read as zeros either
// way, and later table writes find their space held.
DiskLibError SparseExtentCreateGD(const DiskLibExtentCreateParam *ecp, NewFile *f) {
  uint64 mdSectors = SparseUtil_GrainMetadataSizeInSectorsFromEcp(ecp);
  uint64 gdSectors = SparseUtil_GDSizeInSectorsFromEcp(ecp);
  // Holds the directory alone; with tables allocated on demand it is written as all zeros.
  std::vector<uint8> buf(gdSectors * DISKLIB_SECTOR_SIZE, 0);
  if (!ecp->u.sparse.dynamicAllocGT) {
    uint32 gtesPerGT = ecp->u.sparse.slt == SLTYPE_NOLEGACY ? diskLibMiscOptions.defaultGTEsPerGT
                                                            : LEGACY_GTES_PER_GT;
    uint64 gtSectors = SparseUtil_GTSizeInSectors(gtesPerGT);
    uint64 numGDEs = SparseUtil_NumGDEsFromEcp(ecp);
    // p is the start of this copy, so the second call computes its entries from a different base
    // than the first.
    for (uint64 i = 0; i < numGDEs; i++) {
      ByteOrder_PutLE32(
          &buf[i * SPARSE_GTE_SIZE],
          SparseUtil_ComputeGDE((uint32)f->p, (uint32)gdSectors, (uint32)gtSectors, (uint32)i));
    }
  }
  // Covers only the tables, which start right after the directory. It comes before the directory
  // write, so a failed reservation leaves no directory pointing at space that was not obtained.
  DiskLibError err =
      DiskLib_MakeErrorFromFileIO(FileIO_Reserve(&f->fd, (f->p + gdSectors) * DISKLIB_SECTOR_SIZE,
                                                 (mdSectors - gdSectors) * DISKLIB_SECTOR_SIZE));
  if (DiskLib_IsSuccess(err)) {
    err = WriteAt(f, buf.data(), buf.size());
  }
  if (DiskLib_IsSuccess(err)) {
    // Skips the tables as well as the directory, though only the directory was written through the
    // buffer.
    f->p += mdSectors;
  }
  return err;
}

DiskLibError WriteLayout(const DiskLibExtentCreateParam *ecp, NewFile *f) {
  const auto &sp = ecp->u.sparse;
  Bool current = sp.slt == SLTYPE_NOLEGACY;
  DiskLibError err;
  if (!current) {
    err = WriteLegacyHeader(ecp, f);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
  } else {
    // Tested before the header is written, so an unsupported algorithm fails with nothing in the
    // file yet.
    if (sp.compressAlgorithm != DISKLIB_COMP_NONE &&
        DiskLibGetCompressor(sp.compressAlgorithm) == NULL) {
      Warning("DISKLIB-SPARSE: Unsupported compression algorithm %d.\n", (int)sp.compressAlgorithm);
      err = Fail(DISKLIBERR_CMPUNSUP);
      Log("DISKLIB-SPARSE: Failed to create sparse header: %d\n", (int)err);
      return err;
    }
    err = WriteSparseHeader(ecp, f);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
  }
  // Fills the descriptor's place with zeros; its text is not written here.
  if (sp.embeddedDescSize != 0) {
    std::vector<uint8> zeros(sp.embeddedDescSize * DISKLIB_SECTOR_SIZE, 0);
    err = WriteAt(f, zeros.data(), zeros.size());
    if (!DiskLib_IsSuccess(err)) {
      Log("DISKLIB-SPARSE: Failed to create embedded descriptor: %d\n", (int)err);
      return err;
    }
    f->p += sp.embeddedDescSize;
  }
  // The current layout holds two copies of the metadata. This one lands at the header's rgdOffset
  // and the one below at gdOffset; the legacy layout gets only the latter call.
  if (current) {
    err = SparseExtentCreateGD(ecp, f);
    if (!DiskLib_IsSuccess(err)) {
      Log("DISKLIB-SPARSE: Failed to create primary GD: %d\n", (int)err);
      return err;
    }
  }
  err = SparseExtentCreateGD(ecp, f);
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-SPARSE: Failed to create secondary GD: %d\n", (int)err);
    return err;
  }
  if (current) {
    uint64 g = sp.grainSize;
    // Rounds up to a whole grain: with grains of 128 sectors, 130 becomes 256 and 128 stays. The
    // result must match the overHead stored in the header.
    f->p = (f->p + g - 1) / g * g;
    uint8 zero = 0;
    // Writing the last byte before p extends the file to the grain boundary. If p was already
    // aligned, the byte falls in the metadata's last sector.
    FileIOResult r = FileIO_Pwrite(&f->fd, &zero, 1, f->p * DISKLIB_SECTOR_SIZE - 1);
    if (r != FILEIO_SUCCESS) {
      err = DiskLib_MakeErrorFromFileIO(r);
      Log("DISKLIB-SPARSE: Failed to grow file: %d\n", (int)err);
      return err;
    }
  }
  return Success();
}

}  // namespace

// Grain sizes such as 8 or 128 pass; 4 and 24 do not. Legacy parameters must come with legacyMagic
// and without an embedded descriptor, while the current layout refuses legacyMagic and tables
// allocated on demand.
DiskLibError SparseExtentIsCreateParamValid(const DiskLibExtentCreateParam *ecp) {
  const auto &sp = ecp->u.sparse;
  Bool valid = ecp->length < ((uint64)1 << 32) && sp.grainSize >= 8 && IsPowerOfTwo(sp.grainSize) &&
               (sp.slt == SLTYPE_NOLEGACY || sp.slt == SLTYPE_LEGACY) &&
               (sp.legacyMagic == NULL) == (sp.slt == SLTYPE_NOLEGACY) &&
               (sp.slt != SLTYPE_LEGACY || sp.embeddedDescSize == 0) &&
               (sp.slt != SLTYPE_NOLEGACY || !sp.dynamicAllocGT);
  return DiskLib_MakeError(valid ? DISKLIBERR_SUCCESS : DISKLIBERR_INVAL, 0);
}

// Must add up the same parts that WriteLayout writes, since both headers record the result. In the
// current layout, a header of 1, a descriptor of 20 and two metadata copies of 100 sectors give
// 221, rounded to 256 for grains of 128. The legacy sum is not rounded.
uint64 SparseExtentOverheadInSectors(const DiskLibExtentCreateParam *ecp) {
  const auto &sp = ecp->u.sparse;
  Bool current = sp.slt == SLTYPE_NOLEGACY;
  uint64 sectors = (sp.slt != SLTYPE_NOLEGACY ? LEGACY_HEADER_SECTORS : 0) +
                   (sp.slt != SLTYPE_LEGACY ? SparseUtil_HdrNumSectors() : 0) +
                   sp.embeddedDescSize +
                   SparseUtil_GrainMetadataSizeInSectorsFromEcp(ecp) * (current ? 2 : 1);
  if (current) {
    sectors = (sectors + sp.grainSize - 1) / sp.grainSize * sp.grainSize;
  }
  return sectors;
}

// For the current layout this must equal the descriptorOffset in WriteSparseHeader, which is p + 1
// with p still 0.
uint64 SparseExtentEmbeddedDescriptorOffset(const DiskLibExtentCreateParam *ecp) {
  return ecp->u.sparse.slt == SLTYPE_NOLEGACY ? 1 : 5;
}

DiskLibError SparseExtentCreate(const DiskLibExtentCreateParam *ecp,
                                CryptoSectorCipherCtx *cipherCtx, uint64 startSector,
                                ProgressRecord *progress) {
  (void)cipherCtx, (void)startSector, (void)progress;
  DiskLibError err = SparseExtentIsCreateParamValid(ecp);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  NewFile f;
  // Puts the descriptor in a defined state before the open.
  FileIO_Invalidate(&f.fd);
  FileIOResult r = FileIO_Open(&f.fd, ecp->backingFile, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                               FILEIO_OPEN_CREATE_SAFE);
  // Returns without unlinking, so whatever is at that path stays untouched.
  if (r != FILEIO_SUCCESS) {
    err = DiskLib_MakeErrorFromFileIO(r);
    Log("DISKLIB-SPARSE: failed to create backing file \"%s\" (%d)\n", ecp->backingFile, (int)err);
    return err;
  }
  err = WriteLayout(ecp, &f);
  FileIO_Close(&f.fd);
  // Runs after the close and only when the layout failed. A failed unlink is just logged, so the
  // caller still gets the layout's error.
  if (!DiskLib_IsSuccess(err) && File_Unlink(ecp->backingFile) != 0) {
    Log("DISKLIB-SPARSE: line %d\n", __LINE__);
    Log("DISKLIB-SPARSE: failed to unlink '%s'\n", ecp->backingFile);
  }
  return err;
}
