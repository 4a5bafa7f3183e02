// One sparse extent file opened for metadata work, without a disk around it.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

#include "byteOrder.h"
#include "diskLibResult.h"
#include "sparseUtil.h"

namespace {

// The extent record and the header copies it points at.
struct ExtentFile {
  SparseExtent extent{};
  // Only the copy that matches the file's magic is decoded and pointed at. The other header
  // pointer in the extent stays NULL, and SparseUtil_IsLegacyExtent and SparseUtil_MarkUnclean
  // choose the format by that.
  SparseExtentHeader header{};
  LegacySparseHeader legacyHeader{};
};
// SparseUtil_CloseExtentFile casts the extent pointer back to its ExtentFile, so it may be given
// only extents that SparseUtil_OpenExtentFile returned.
static_assert(std::is_standard_layout_v<ExtentFile> && offsetof(ExtentFile, extent) == 0,
              "the extent record is the file record's first member");

void Close(ExtentFile *file) {
  if (file->extent.aioHandle != NULL) {
    AIOMgr_Close(file->extent.aioHandle);
  }
  delete file;
}

using ExtentFileOwner = std::unique_ptr<ExtentFile, decltype(&Close)>;

// Reads `len` bytes at 0 and decodes them with `decode` into *out.
template <typename Header>
DiskLibError ReadHeader(AIOHandle handle, size_t len,
                        DiskLibError (*decode)(const uint8 *, size_t, Header *), Header *out) {
  // A file shorter than `len` fails in the read, so `decode` gets a full header.
  std::vector<uint8> bytes(len);
  DiskLibError err = SparseUtil_RWBlock(handle, bytes.size(), FALSE, bytes.data(), 0);
  return DiskLib_IsSuccess(err) ? decode(bytes.data(), bytes.size(), out) : err;
}

}  // namespace

DiskLibError SparseUtil_OpenExtentFile(const char *fileName, Bool writable, SparseExtent **extent,
                                       SparseUtilOpenFailure *failure) {
  *extent = NULL;
  *failure = SparseUtilOpenFailure{};
  ExtentFileOwner file(new ExtentFile, Close);
  SparseExtent *e = &file->extent;
  // The name is borrowed, so the caller's string must outlive the extent.
  e->backingFile = const_cast<char *>(fileName);
  int access = writable ? FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE : FILEIO_ACCESS_READ;
  AIOMgrError aioErr = AIOMgr_Open(&e->aioHandle, fileName, access, AIO_OPEN,
                                   diskLibMiscOptions.defaultSimpleAioMgr);
  if (AIOMgr_ErrorType(aioErr) != AIOERR_SUCCESS) {
    // Close tests this handle for NULL when the owner unwinds, so a failed open must not leave
    // anything else in it.
    e->aioHandle = NULL;
    failure->step = SPARSEUTIL_OPEN_FILE;
    failure->aioErr = aioErr;
    return Fail(DISKLIBERR_IOMGR);
  }
  // The magic is read alone first because the two formats have headers of different lengths.
  uint8 magic[4];
  DiskLibError err = SparseUtil_RWBlock(e->aioHandle, sizeof magic, FALSE, magic, 0);
  if (!DiskLib_IsSuccess(err)) {
    failure->step = SPARSEUTIL_OPEN_READ_MAGIC;
    return err;
  }
  failure->magic = ByteOrder_GetLE32(magic);
  failure->legacy = failure->magic == LEGACY_MAGICNUMBER;
  // Set ahead of both header reads and not cleared on success, so the step means something only
  // when the call returns an error.
  failure->step = SPARSEUTIL_OPEN_READ_HEADER;
  if (failure->magic == SPARSE_MAGICNUMBER) {
    err = ReadHeader(e->aioHandle, kSparseHeaderSize, SparseHeader_Decode, &file->header);
    e->header = &file->header;
  } else if (failure->legacy) {
    err = ReadHeader(e->aioHandle, kLegacyHeaderSize, LegacyHeader_Decode, &file->legacyHeader);
    e->legacyHeader = &file->legacyHeader;
  } else {
    failure->step = SPARSEUTIL_OPEN_UNKNOWN_MAGIC;
    return Fail(DISKLIBERR_INVALIDDISK);
  }
  // From here the caller owns the record; on the error paths the owner closes the file and frees
  // it.
  if (DiskLib_IsSuccess(err)) {
    *extent = &file.release()->extent;
  }
  return err;
}

void SparseUtil_CloseExtentFile(SparseExtent *extent) {
  if (extent != NULL) {
    Close(reinterpret_cast<ExtentFile *>(extent));
  }
}

AIOHandle SparseUtil_ExtentFileHandle(const SparseExtent *extent) {
  return extent->aioHandle;
}

Bool SparseUtil_IsLegacyExtent(const SparseExtent *extent) {
  return extent->legacyHeader != NULL;
}

DiskLibError SparseUtil_MarkUnclean(SparseExtent *extent, uint64 fileSize) {
  if (extent->header != NULL) {
    extent->header->uncleanShutdown = 1;
  } else {
    extent->legacyHeader->flags |= LEGACY_FLAG_INCONSISTENT;
    extent->legacyHeader->savedGeneration = extent->legacyHeader->generation - 1;
    // SparseUtil_WriteHeader stores lastSector as freeSector, so it has to be set before the
    // write; 8704 bytes give 17.
    extent->lastSector = fileSize / DISKLIB_SECTOR_SIZE;
  }
  return SparseUtil_WriteHeader(extent);
}
