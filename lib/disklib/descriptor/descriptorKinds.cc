// Telling descriptor kinds apart.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "blklstExtent.h"
#include "byteOrder.h"
#include "descriptor.h"
#include "diskLibResult.h"
#include "extentFile.h"
#include "log.h"
#include "nbdExtent.h"
#include "vpcFlat.h"
#include "vpcSparse.h"

namespace {

constexpr size_t kMaxBufLength = 1024;
constexpr int kLegacyTestLines = 22;

// The encrypted layout: three packages, the first the 24-byte clear header,
// the whole region at most 16 MiB.
constexpr uint64 kMaxEncryptedSize = 0x1000000;
constexpr size_t kNoIOInfoSize = 24;
constexpr size_t kPackageLengthSize = 4;

// The few fields of the sparse extent header that locate its embedded
// descriptor area (little-endian; offsets and sizes in 512-byte sectors).
constexpr size_t kSparseHeaderSize = 512;
constexpr uint32 kSparseMagic = 0x4C554D4F;
constexpr size_t kSparseMagicOffset = 0;
constexpr size_t kSparseDescriptorOffsetOffset = 28;
constexpr size_t kSparseDescriptorSizeOffset = 36;

// The legacy sparse header begins with these bytes and is 2048 long.
constexpr char kLegacySparseMagic[4] = {'C', 'O', 'W', 'D'};
constexpr size_t kLegacySparseHeaderSize = 2048;

Bool SkippedLine(const char *line) {
  return line[0] == '\0' || line[0] == '#' || line[strspn(line, " \t\r\n")] == '\0';
}

// Whether the first meaningful line of the text is "version=<number>".
Bool TextIsNormal(FILE *file) {
  for (;;) {
    char *line = NULL;
    if (StdIO_ReadNextLine(file, &line, kMaxBufLength, NULL) != StdIO_Success) {
      return FALSE;
    }
    if (!SkippedLine(line)) {
      int version;
      Bool normal = sscanf(line, "version=%d", &version) == 1;
      free(line);
      return normal;
    }
    free(line);
  }
}

// Reads `size` bytes at `offset` in one synchronous request.
AIOMgrError ReadAt(AIOHandle h, uint64 offset, void *buf, size_t size) {
  struct iovec v = {buf, size};
  return AIOMgr_Queue(h, &v, 1, OP_READ, offset, size, 0, NULL, NULL);
}

struct SparseArea {
  Bool isSparse = FALSE;
  uint64 offset = 0;  // bytes
  uint64 length = 0;  // bytes
};

SparseArea ProbeSparseHeader(AIOHandle h) {
  SparseArea area;
  uint8 header[kSparseHeaderSize];
  if (ReadAt(h, 0, header, sizeof header) != AIOERR_SUCCESS ||
      ByteOrder_GetLE32(header + kSparseMagicOffset) != kSparseMagic) {
    return area;
  }
  area.isSparse = TRUE;
  uint64 offset = ByteOrder_GetLE64(header + kSparseDescriptorOffsetOffset);
  uint64 size = ByteOrder_GetLE64(header + kSparseDescriptorSizeOffset);
  // Sector counts beyond 2^55 do not give a byte range.
  if (offset != 0 && size != 0 && offset < (UINT64_MAX / DISKLIB_SECTOR_SIZE) &&
      size < (UINT64_MAX / DISKLIB_SECTOR_SIZE) - offset) {
    area.offset = offset * DISKLIB_SECTOR_SIZE;
    area.length = size * DISKLIB_SECTOR_SIZE;
  }
  return area;
}

Bool ProbeLegacySparseHeader(AIOHandle h, uint64 fileSize) {
  uint8 magic[sizeof kLegacySparseMagic];
  return fileSize >= kLegacySparseHeaderSize && ReadAt(h, 0, magic, sizeof magic) == 0 &&
         memcmp(magic, kLegacySparseMagic, sizeof magic) == 0;
}

DiskLibError ProbeBinary(const char *fileName, uint32 diskOpenFlags, DescriptorType *diskType,
                         uint64 *descOffset, uint64 *descLength) {
  AIOHandle h = NULL;
  int access = DiskLibFlagsToAioFlags(diskOpenFlags & ~DISKLIB_OPEN_SYNC) | FILEIO_ACCESS_READ;
  AIOMgrError aioErr =
      AIOMgr_Open(&h, fileName, access, AIO_OPEN, DescriptorIsRemote(fileName) ? "Http" : "Simple");
  if (aioErr != AIOERR_SUCCESS) {
    if (aioErr == AIOMgr_MakeError(AIOERR_FILEIO, FILEIO_FILE_NOT_FOUND) ||
        aioErr == AIOMgr_MakeErrorFromSystem(ENOENT)) {
      return DiskLib_MakeError(DISKLIBERR_FILENOTFOUND, 0);
    }
    return DiskLib_MakeErrorFromAIOMgr(aioErr);
  }

  uint64 fileSize = 0;
  aioErr = AIOMgr_GetSize(h, &fileSize);
  DiskLibError err = Success();
  SparseArea area;
  uint32 numDisks, numExtents;
  if (aioErr != AIOERR_SUCCESS) {
    err = DiskLib_MakeErrorFromAIOMgr(aioErr);
  } else if (ProbeLegacySparseHeader(h, fileSize)) {
    *diskType = DESCRIPTOR_LEGACYSPARSE;
  } else if ((area = ProbeSparseHeader(h)).isSparse) {
    if (area.length == 0) {
      Log("DISKLIB-DSCPTR: \"%s\": a sparse extent without a descriptor is not a disk.\n",
          fileName);
      err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
    } else if (area.offset > fileSize || area.length > fileSize - area.offset) {
      Log("DISKLIB-DSCPTR: \"%s\": the descriptor area lies beyond the end of the file.\n",
          fileName);
      err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
    } else {
      *diskType = DescriptorIsEncrypted(h, area.offset, area.length) ? DESCRIPTOR_ENCRYPTED
                                                                     : DESCRIPTOR_NORMAL;
      *descOffset = area.offset;
      *descLength = area.length;
    }
  } else if (VpcSparseExtentIsSparseExtent(h, &numDisks, &numExtents)) {
    *diskType = DESCRIPTOR_VPCSPARSE;
  } else if (VpcFlatExtentIsFlatExtent(h, &numDisks, &numExtents)) {
    *diskType = DESCRIPTOR_VPCFLAT;
  } else if (fileSize > 0 && DescriptorIsEncrypted(h, 0, fileSize)) {
    *diskType = DESCRIPTOR_ENCRYPTED;
    *descOffset = 0;
    *descLength = fileSize;
  } else {
    err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
  }
  AIOMgr_Close(h);
  return err;
}

}  // namespace

Bool UnpackageBytes(const uint8 **input, size_t *remaining, const uint8 **packet,
                    size_t *packetSize) {
  *packet = NULL;
  *packetSize = 0;
  if (*remaining < kPackageLengthSize) {
    return FALSE;
  }
  uint32 length = ByteOrder_GetLE32(*input);
  if (length > *remaining - kPackageLengthSize) {
    return FALSE;
  }
  *packet = *input + kPackageLengthSize;
  *packetSize = length;
  *input += kPackageLengthSize + length;
  *remaining -= kPackageLengthSize + length;
  return TRUE;
}

void PackageBytes(const void *data, size_t size, DynBuf *output) {
  VERIFY(size <= UINT32_MAX);
  uint8 length[kPackageLengthSize] = {(uint8)size, (uint8)(size >> 8), (uint8)(size >> 16),
                                      (uint8)(size >> 24)};
  if (!DynBuf_Append(output, length, sizeof length) || !DynBuf_Append(output, data, size)) {
    Panic("PackageBytes: out of memory");
  }
}

Bool DescriptorIsEncrypted(AIOHandle aioHandle, uint64 encDescOffset, uint64 encDescLength) {
  if (encDescLength > kMaxEncryptedSize) {
    return FALSE;
  }
  std::vector<uint8> region(encDescLength);
  if (ReadAt(aioHandle, encDescOffset, region.data(), region.size()) != AIOERR_SUCCESS) {
    return FALSE;
  }
  const uint8 *cursor = region.data();
  size_t remaining = region.size();
  const uint8 *packet;
  size_t packetSize;
  return UnpackageBytes(&cursor, &remaining, &packet, &packetSize) && packetSize == kNoIOInfoSize &&
         UnpackageBytes(&cursor, &remaining, &packet, &packetSize);
}

Bool DescriptorIsLegacy(FILE *file, Bool *plain) {
  rewind(file);
  Bool device = FALSE;
  Bool driveType = FALSE;
  for (int i = 0; i < kLegacyTestLines; i++) {
    char *line = NULL;
    if (StdIO_ReadNextLine(file, &line, kMaxBufLength, NULL) != StdIO_Success) {
      break;
    }
    device |= strncmp(line, "DEVICE", 6) == 0;
    driveType |= strncmp(line, "DRIVETYPE", 9) == 0;
    free(line);
  }
  *plain = driveType;
  return device != driveType;
}

DiskLibError DescriptorDetermineType(const char *fileName, uint32 diskOpenFlags,
                                     DescriptorType *diskType, uint64 *descOffset,
                                     uint64 *descLength) {
  *descOffset = 0;
  *descLength = 0;
  if (BlklstExtentIsBlklstExtent(fileName)) {
    *diskType = DESCRIPTOR_BLKLST;
    Log("DISKLIB-DSCPTR: The block list protocol is not supported on this platform.");
    return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
  }
  if (NbdExtentIsNbdExtent(fileName)) {
    *diskType = DESCRIPTOR_NBD;
    return Success();
  }

  // Opening a FIFO would wait for a writer: what is neither a regular file
  // nor a block device is no disk.
  if (!DiskLibIsUsableExtentFile(fileName)) {
    Log("DISKLIB-DSCPTR: \"%s\": neither a regular file nor a block device.\n", fileName);
    return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
  }
  FILE *file = DescriptorOpenWithRetry(fileName, "r");
  if (file == NULL) {
    return DiskLib_MakeErrorFromSystem(errno);
  }
  Bool plain;
  if (TextIsNormal(file)) {
    *diskType = DESCRIPTOR_NORMAL;
  } else if (DescriptorIsLegacy(file, &plain)) {
    *diskType = DESCRIPTOR_LEGACY;
  } else {
    *diskType = DESCRIPTOR_INVALID;
  }
  fclose(file);
  if (*diskType != DESCRIPTOR_INVALID) {
    return Success();
  }
  // Clustered legacy disks are not recognised yet; their files end as
  // invalid disks.
  return ProbeBinary(fileName, diskOpenFlags, diskType, descOffset, descLength);
}
