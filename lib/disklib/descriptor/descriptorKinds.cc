// Telling descriptor kinds apart.

#include <sys/stat.h>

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
#include "sparseExtent.h"
#include "sparseFormat.h"
#include "vpcFlat.h"
#include "vpcSparse.h"
#include "zorbStub.h"

DescriptorZorbProbes descriptorZorbProbes = {
    .isLegacyDisk = ZorbExtentIsLegacyDisk,
    .isSparseLegacyDisk = ZorbSparseIsLegacyDisk,
    .isRDMLegacyMapping = ZorbRDMIsLegacyMapping,
};

namespace {

constexpr size_t kMaxBufLength = 1024;
constexpr int kLegacyTestLines = 22;

// The error of a read of `file` that just failed, or 0 when it did not
// fail (the stream ended, or a line was too long to be a descriptor's).
int ReadError(FILE *file) {
  if (!ferror(file)) {
    return 0;
  }
  return errno != 0 ? errno : EIO;
}

Bool SkippedLine(const char *line) {
  return line[0] == '\0' || line[0] == '#' || line[strspn(line, " \t\r\n")] == '\0';
}

// Whether the first meaningful line of the text is "version=<number>";
// FALSE with *readError when the stream cannot be read.
Bool TextIsNormal(FILE *file, int *readError) {
  for (;;) {
    char *line = NULL;
    if (StdIO_ReadNextLine(file, &line, kMaxBufLength, NULL) != StdIO_Success) {
      *readError = ReadError(file);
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

// Whether the open file is an image whose data a guest writes, known by
// structures that no descriptor text holds: the magic of a sparse extent
// (current or legacy) or a VHD footer's cookie at its start, or a VHD
// footer (cookie and checksum) at its end. Its data may hold lines that
// read as a descriptor naming any host file, so it is never read as text.
// Leaves the stream at its start; FALSE with *readError when it cannot be
// read.
Bool HoldsImageStructures(FILE *file, int *readError) {
  uint8 head[kVpcFooterSize] = {};
  size_t n = fread(head, 1, sizeof head, file);
  if ((*readError = ReadError(file)) != 0) {
    return FALSE;
  }
  Bool found = (n >= 4 && (ByteOrder_GetLE32(head) == SPARSE_MAGICNUMBER ||
                           ByteOrder_GetLE32(head) == LEGACY_MAGICNUMBER)) ||
               (n >= sizeof kVpcFooterCookie &&
                memcmp(head, kVpcFooterCookie, sizeof kVpcFooterCookie) == 0);
  uint8 tail[kVpcFooterSize];
  if (!found && fseeko(file, -(off_t)sizeof tail, SEEK_END) == 0) {
    n = fread(tail, 1, sizeof tail, file);
    if ((*readError = ReadError(file)) != 0) {
      return FALSE;
    }
    found = n == sizeof tail && VpcUtilIsFooter(tail);
  }
  clearerr(file);
  rewind(file);
  return found;
}

// A block device named as a disk is a guest's disk, never a descriptor.
Bool IsBlockDevice(const char *fileName) {
  struct stat st;
  return !DiskLibIsRemoteName(fileName) && stat(fileName, &st) == 0 && S_ISBLK(st.st_mode);
}

struct SparseArea {
  Bool isSparse = FALSE;
  uint64 offset = 0;  // bytes
  uint64 length = 0;  // bytes
};

SparseArea ProbeSparseHeader(AIOHandle h) {
  SparseArea area;
  SparseExtentHeader *hdr = NULL;
  if (!DiskLib_IsSuccess(SparseExtentReadSparseHeader(h, 0, &hdr)) || hdr == NULL) {
    return area;
  }
  area.isSparse = TRUE;
  uint64 offset = hdr->descriptorOffset;
  uint64 size = hdr->descriptorSize;
  free(hdr);
  // Sector counts beyond 2^55 do not give a byte range.
  if (offset != 0 && size != 0 && offset < (UINT64_MAX / DISKLIB_SECTOR_SIZE) &&
      size < (UINT64_MAX / DISKLIB_SECTOR_SIZE) - offset) {
    area.offset = offset * DISKLIB_SECTOR_SIZE;
    area.length = size * DISKLIB_SECTOR_SIZE;
  }
  return area;
}

// The clustered-file-system legacy kinds; the handle is closed before the
// raw mapping test, which goes by the name.
Bool ProbeLegacyZorb(AIOHandle *h, const char *fileName, DescriptorType *diskType) {
  if (!descriptorZorbProbes.isLegacyDisk(*h)) {
    return FALSE;
  }
  *diskType = DESCRIPTOR_LEGACYZORB;
  if (descriptorZorbProbes.isSparseLegacyDisk(*h)) {
    *diskType = DESCRIPTOR_LEGACYZORB_SPARSE;
  }
  AIOMgr_Close(*h);
  *h = NULL;
  if (descriptorZorbProbes.isRDMLegacyMapping(fileName)) {
    *diskType = DESCRIPTOR_LEGACYZORB_RDM;
  }
  return TRUE;
}

// The probes of a file that holds no descriptor text, in their order.
DiskLibError ProbeBinary(const char *fileName, uint32 diskOpenFlags, DescriptorType *diskType,
                         uint64 *descOffset, uint64 *descLength) {
  AIOHandle h = NULL;
  int access = DiskLibFlagsToAioFlags(diskOpenFlags & ~DISKLIB_OPEN_SYNC) | FILEIO_ACCESS_READ;
  AIOMgrError aioErr = AIOMgr_Open(&h, fileName, access, AIO_OPEN,
                                   DiskLibIsRemoteName(fileName) ? "Http" : "Simple");
  if (aioErr != AIOERR_SUCCESS) {
    if (aioErr == AIOMgr_MakeError(AIOERR_FILEIO, FILEIO_FILE_NOT_FOUND) ||
        aioErr == AIOMgr_MakeErrorFromSystem(ENOENT)) {
      return Fail(DISKLIBERR_FILENOTFOUND);
    }
    return DiskLib_MakeErrorFromAIOMgr(aioErr);
  }
  if (ProbeLegacyZorb(&h, fileName, diskType)) {
    return Success();
  }

  uint64 fileSize = 0;
  aioErr = AIOMgr_GetSize(h, &fileSize);
  DiskLibError err = Success();
  SparseArea area;
  uint32 numDisks, numExtents;
  if (aioErr != AIOERR_SUCCESS) {
    err = DiskLib_MakeErrorFromAIOMgr(aioErr);
  } else if (SparseExtentIsLegacyExtent(h, NULL, NULL)) {
    *diskType = DESCRIPTOR_LEGACYSPARSE;
  } else if ((area = ProbeSparseHeader(h)).isSparse) {
    if (area.length == 0) {
      Log("DISKLIB-DSCPTR: \"%s\": a sparse extent without a descriptor is not a disk.\n",
          fileName);
      err = Fail(DISKLIBERR_INVALIDDISK);
    } else if (area.offset > fileSize || area.length > fileSize - area.offset) {
      Log("DISKLIB-DSCPTR: \"%s\": the descriptor area lies beyond the end of the file.\n",
          fileName);
      err = Fail(DISKLIBERR_INVALIDDISK);
    } else if (area.length > kDescriptorMaxRegionSize) {
      Log("DISKLIB-DSCPTR: \"%s\": a descriptor area of %llu bytes is larger than a descriptor "
          "can be.\n",
          fileName, (unsigned long long)area.length);
      err = Fail(DISKLIBERR_INVALIDDISK);
    } else {
      // The area lies inside the file: a read of it that fails is no
      // answer about its kind. What an interrupted rewrite left safe is
      // read in its place.
      std::string bytes;
      DescriptorRewriteState state;
      err = DescriptorReadEmbeddedArea(h, area.offset, area.length, &bytes, &state);
      if (DiskLib_IsSuccess(err)) {
        DiskLibError enc = DecodeEncryptedDescriptor(reinterpret_cast<const uint8 *>(bytes.data()),
                                                     bytes.size(), NULL, NULL, NULL, NULL);
        *diskType = DiskLib_IsSuccess(enc) ? DESCRIPTOR_ENCRYPTED : DESCRIPTOR_NORMAL;
        *descOffset = area.offset;
        *descLength = area.length;
      }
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
    // A probe that could not read its bytes finds nothing either: the
    // handle is asked again before the file is called no disk (a remote
    // one that timed out answers at once).
    aioErr = AIOMgr_GetSize(h, &fileSize);
    err = AIOMgr_ErrorType(aioErr) != AIOERR_SUCCESS ? DiskLib_MakeErrorFromAIOMgr(aioErr)
                                                     : Fail(DISKLIBERR_INVALIDDISK);
  }
  AIOMgr_Close(h);
  return err;
}

}  // namespace

Bool DescriptorIsLegacy(FILE *file, Bool *plain, int *readError) {
  rewind(file);
  Bool device = FALSE;
  Bool driveType = FALSE;
  int error = 0;
  for (int i = 0; i < kLegacyTestLines; i++) {
    char *line = NULL;
    if (StdIO_ReadNextLine(file, &line, kMaxBufLength, NULL) != StdIO_Success) {
      error = ReadError(file);
      break;
    }
    device |= strncmp(line, "DEVICE", 6) == 0;
    driveType |= strncmp(line, "DRIVETYPE", 9) == 0;
    free(line);
  }
  if (readError != NULL) {
    *readError = error;
  }
  *plain = driveType;
  return error == 0 && device != driveType;
}

DiskLibError DescriptorDetermineType(const char *fileName, uint32 diskOpenFlags,
                                     DescriptorType *diskType, uint64 *descOffset,
                                     uint64 *descLength) {
  *descOffset = 0;
  *descLength = 0;
  if (BlklstExtentIsBlklstExtent(fileName)) {
    *diskType = DESCRIPTOR_BLKLST;
    Log("DISKLIB-DSCPTR: The block list protocol is not supported on this platform.");
    return Fail(DISKLIBERR_NOTSUPPORTED);
  }
  if (NbdExtentIsNbdExtent(fileName)) {
    *diskType = DESCRIPTOR_NBD;
    return Success();
  }

  // Opening a FIFO would wait for a writer: what is neither a regular file
  // nor a block device is no disk.
  if (!DiskLibIsUsableExtentFile(fileName)) {
    Log("DISKLIB-DSCPTR: \"%s\": neither a regular file nor a block device.\n", fileName);
    return Fail(DISKLIBERR_INVALIDDISK);
  }
  FILE *file = DescriptorOpenWithRetry(fileName, "r");
  if (file == NULL) {
    return DiskLib_MakeErrorFromSystem(errno);
  }
  Bool plain;
  int readError = 0;
  *diskType = DESCRIPTOR_INVALID;
  if (!IsBlockDevice(fileName) && !HoldsImageStructures(file, &readError) && readError == 0) {
    if (TextIsNormal(file, &readError)) {
      *diskType = DESCRIPTOR_NORMAL;
    } else if (readError == 0 && DescriptorIsLegacy(file, &plain, &readError)) {
      *diskType = DESCRIPTOR_LEGACY;
    }
  }
  fclose(file);
  // A file that cannot be read is not known to be no disk: its error ends
  // the open (a timeout of a remote one too), rather than each probe
  // after it asking again.
  if (readError != 0) {
    Log("DISKLIB-DSCPTR: \"%s\": failed to read: %s\n", fileName, strerror(readError));
    *diskType = DESCRIPTOR_INVALID;
    return DiskLib_MakeErrorFromSystem(readError);
  }
  if (*diskType != DESCRIPTOR_INVALID) {
    return Success();
  }
  return ProbeBinary(fileName, diskOpenFlags, diskType, descOffset, descLength);
}
