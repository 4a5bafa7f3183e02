// VHD images: decoding, geometry and what the fixed and dynamic kinds share.

#include "vpcUtil.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "byteOrder.h"
#include "diskLibResult.h"
#include "extentFile.h"
#include "extentInfo.h"
#include "file.h"
#include "legacyInfo.h"
#include "log.h"
#include "util.h"

namespace {

// Longest backing file name, with its terminator.
constexpr size_t kNameBufferSize = 1024;

// Logs a failed open as the kinds do and returns `err`: `what` is the full
// name (or the line before there is one), `action` "open" or "parse".
DiskLibError OpenFailed(const char *prefix, const std::string &what, const char *action,
                        DiskLibError err, const char *reason) {
  Log("%s: \"%s\" : failed to %s (%d): %s\n", prefix, what.c_str(), action, (int)err, reason);
  return err;
}

// Takes the name from `line`, makes the full name and opens the file.
DiskLibError OpenFile(const char *prefix, uint32 openFlags, const char *line, const char *directory,
                      std::string *fullName, AIOHandle *handle) {
  const char *raw = line == NULL ? "" : line;
  const char *open = strchr(raw, '"');
  const char *close = strrchr(raw, '"');
  if (open == NULL || close == open) {
    return OpenFailed(prefix, raw, "parse", Fail(DISKLIBERR_INVAL),
                      "Failed to parse backing file name.");
  }
  if ((size_t)(close - open - 1) >= kNameBufferSize) {
    return OpenFailed(prefix, raw, "parse", Fail(DISKLIBERR_INVAL), "Backing file name too long.");
  }
  std::string name(open + 1, close);
  *fullName = DiskLibExtentPath(directory, name);
  if (!DiskLibIsUsableExtentFile(fullName->c_str())) {
    return OpenFailed(prefix, *fullName, "open", Fail(DISKLIBERR_INVALIDDISK),
                      "Neither a regular file nor a block device.");
  }

  Bool remote = DiskLibIsRemoteName(fullName->c_str());
  const char *mgr = DiskLibExtentAioMgr(fullName->c_str(), openFlags);
  int access = DiskLibFlagsToAioFlags(openFlags) | FILEIO_ACCESS_READ;
  for (;;) {
    AIOMgrError err = AIOMgr_Open(handle, fullName->c_str(), access, AIO_OPEN, mgr);
    if (AIOMgr_ErrorType(err) == AIOERR_SUCCESS) {
      return Success();
    }
    // A remote name never goes to a local manager, which would open it as
    // a relative path.
    if (remote || strcasecmp(mgr, diskLibMiscOptions.defaultSimpleAioMgr) == 0) {
      return OpenFailed(prefix, *fullName, "open", DiskLib_MakeError(DISKLIBERR_IOMGR, err),
                        "AIOMgr_Open failed");
    }
    Warning("%s: Opening unbuffered failed; trying Simple\n", prefix);
    mgr = diskLibMiscOptions.defaultSimpleAioMgr;
  }
}

}  // namespace

void VpcUtilDecodeFooter(const uint8 *p, VpcFlatHeader *header) {
  memcpy(header->connectixSig, p + kVpcFooterCookieOffset, sizeof header->connectixSig);
  header->capacityBytes = ByteOrder_GetBE64(p + kVpcFooterOriginalSizeOffset);
  header->capacityBytesAgain = ByteOrder_GetBE64(p + kVpcFooterCurrentSizeOffset);
  header->diskType = ByteOrder_GetBE32(p + kVpcFooterDiskTypeOffset);
  header->checksumHolds = ByteOrder_GetBE32(p + kVpcFooterChecksumOffset) ==
                          VpcUtilChecksum(p, kVpcFooterSize, kVpcFooterChecksumOffset);
}

void VpcUtilDecodeSparseHeader(const uint8 *p, VpcSparseHeader *header) {
  VpcUtilDecodeFooter(p, &header->footer);
  memcpy(header->sparseSig, p + kVpcDynamicCookieOffset, sizeof header->sparseSig);
  header->tableOffset = ByteOrder_GetBE64(p + kVpcTableOffsetOffset);
  header->clumpCount = ByteOrder_GetBE32(p + kVpcClumpCountOffset);
  header->blockSize = ByteOrder_GetBE32(p + kVpcBlockSizeOffset);
}

Bool VpcUtilIsFooterOfType(const VpcFlatHeader &header, uint32 diskType) {
  return header.diskType == diskType &&
         memcmp(header.connectixSig, kVpcFooterCookie, sizeof kVpcFooterCookie) == 0;
}

uint32 VpcUtilChecksum(const uint8 *p, size_t size, size_t checksumOffset) {
  uint32 sum = 0;
  for (size_t i = 0; i < size; i++) {
    if (i < checksumOffset || i >= checksumOffset + 4) {
      sum += p[i];
    }
  }
  return ~sum;
}

Bool VpcUtilIsFooter(const uint8 *p) {
  VpcFlatHeader header;
  VpcUtilDecodeFooter(p, &header);
  return header.checksumHolds &&
         memcmp(header.connectixSig, kVpcFooterCookie, sizeof kVpcFooterCookie) == 0;
}

Bool VpcUtilDynamicHeaderChecksumHolds(const uint8 *p) {
  const size_t field = kVpcDynamicChecksumOffset - kVpcDynamicHeaderOffset;
  return ByteOrder_GetBE32(p + field) == VpcUtilChecksum(p, kVpcDynamicHeaderFullSize, field);
}

uint32 VpcUtilReverseBigEndianUint32(uint32 value) {
  uint8 bytes[4];
  ByteOrder_PutLE32(bytes, value);
  return ByteOrder_GetBE32(bytes);
}

uint64 VpcUtilReverseBigEndianUint64(uint64 value) {
  uint8 bytes[8];
  ByteOrder_PutLE64(bytes, value);
  return ByteOrder_GetBE64(bytes);
}

void VpcUtilCalcGeometry(SectorType capacity, DiskGeometry *geo) {
  struct Band {
    SectorType upTo;  // capacities up to this many sectors
    uint32 heads;
    uint32 sectors;
  };
  static const Band kBands[] = {
      {507904, 16, 31}, {1032192, 16, 63}, {2064384, 32, 63}, {4128768, 64, 63}, {8257536, 128, 63},
  };
  geo->heads = 255;
  geo->sectors = 63;
  for (const Band &b : kBands) {
    if (capacity <= b.upTo) {
      geo->heads = b.heads;
      geo->sectors = b.sectors;
      break;
    }
  }
  geo->cylinders = (uint32)(capacity / ((SectorType)geo->heads * geo->sectors));
}

DiskLibError VpcUtilRWBlock(AIOHandle handle, uint64 offset, void *buf, size_t size, Bool read) {
  struct iovec entry = {buf, size};
  AIOMgrError err =
      AIOMgr_Queue(handle, &entry, 1, read ? OP_READ : OP_WRITE, offset, size, 0, NULL, NULL);
  return AIOMgr_ErrorType(err) == AIOERR_SUCCESS ? Success()
                                                 : DiskLib_MakeError(DISKLIBERR_IOMGR, err);
}

DiskLibError VpcUtilReadHeader(AIOHandle handle, size_t size, Bool atEnd,
                               const std::function<Bool(const uint8 *)> &decode, Bool *found) {
  *found = FALSE;
  uint64 fileSize = 0;
  AIOMgrError aioErr = AIOMgr_GetSize(handle, &fileSize);
  if (AIOMgr_ErrorType(aioErr) != AIOERR_SUCCESS) {
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aioErr);
  }
  if (fileSize < size) {
    return Fail(DISKLIBERR_INVAL);
  }
  std::vector<uint8> bytes(size);
  DiskLibError err = VpcUtilRWBlock(handle, atEnd ? fileSize - size : 0, bytes.data(), size, TRUE);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  *found = decode(bytes.data());
  return Success();
}

Bool VpcUtilIsKind(AIOHandle handle, const VpcProbe &probe, uint32 *numDisks, uint32 *numExtents) {
  Bool found = FALSE;
  if (!DiskLib_IsSuccess(probe(handle, &found)) || !found) {
    return FALSE;
  }
  *numDisks = 1;
  *numExtents = 1;
  return TRUE;
}

DiskLibError VpcUtilRefuseImage(const char *prefix, const std::string &fullName, AIOHandle handle,
                                DiskLibError err, const char *reason) {
  AIOMgr_Close(handle);
  return OpenFailed(prefix, fullName, "open", err, reason);
}

DiskLibError VpcUtilOpenImage(const char *prefix, uint32 openFlags, const char *line,
                              const char *directory, const VpcProbe &probe, std::string *fullName,
                              AIOHandle *handle, uint64 *fileSize) {
  DiskLibError err = OpenFile(prefix, openFlags, line, directory, fullName, handle);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  Bool found = FALSE;
  err = probe(*handle, &found);
  if (!DiskLib_IsSuccess(err)) {
    // The probe's own error, without a reason.
    return VpcUtilRefuseImage(prefix, *fullName, *handle, err, "");
  }
  if (!found) {
    return VpcUtilRefuseImage(prefix, *fullName, *handle, Fail(DISKLIBERR_INVALIDDISK),
                              "Failed to load header.");
  }
  AIOMgrError aioErr = AIOMgr_GetSize(*handle, fileSize);
  if (AIOMgr_ErrorType(aioErr) != AIOERR_SUCCESS) {
    return VpcUtilRefuseImage(prefix, *fullName, *handle,
                              DiskLib_MakeError(DISKLIBERR_IOMGR, aioErr),
                              "Failed to determine file size.");
  }
  return Success();
}

void VpcUtilInitExtent(VpcExtent *e, const std::string &fullName, const char *directory,
                       AIOHandle handle, uint64 offset, uint32 openFlags, SectorType capacity) {
  e->backingFile = Util_SafeStrdup(fullName.c_str());
  e->basePath = Util_SafeStrdup(directory == NULL ? "" : directory);
  e->aioHandle = handle;
  e->offset = offset;
  e->flags = openFlags;
  e->capacity = capacity;
}

void VpcUtilCloseExtent(VpcExtent *e) {
  AIOMgr_Close(e->aioHandle);
  free(e->backingFile);
  free(e->basePath);
}

DiskLibError VpcUtilGetInfo(DiskLibObject *extent, DiskLibExtentType type, ExtentInfo **info) {
  VpcExtent *e = VpcExtentOf(extent);
  uint64 size = 0;
  AIOMgrError err = AIOMgr_GetSize(e->aioHandle, &size);
  if (AIOMgr_ErrorType(err) != AIOERR_SUCCESS) {
    return DiskLib_MakeError(DISKLIBERR_IOMGR, err);
  }
  *info = DiskLibNewExtentInfo(e->backingFile, e->capacity, size, type);
  return Success();
}

DiskLibError VpcUtilSetInfo(DiskLibObject *extent, const ExtentInfo *info) {
  VpcExtent *e = VpcExtentOf(extent);
  free(e->backingFile);
  e->backingFile = Util_SafeStrdup(info->fileName);
  return Success();
}

DiskLibError VpcUtilGetLegacyInfo(DiskLibObject *extent, LegacyInfo *info) {
  SectorType capacity = VpcExtentOf(extent)->capacity;
  DiskLibSingleMemberLegacyInfo(capacity, info);
  DiskGeometry geo;
  VpcUtilCalcGeometry(capacity, &geo);
  info->u.root.cylinders = geo.cylinders;
  info->u.root.heads = geo.heads;
  info->u.root.sectors = geo.sectors;
  return Success();
}

Bool VpcUtilWait(DiskLibObject *extent) {
  return AIOMgr_Wait(VpcExtentOf(extent)->aioHandle, NULL, NULL);
}

DiskLibError VpcUtilGetAllocatedSectorChunks(DiskLibObject *extent, uint64, BitVector *, uint64 *) {
  Log("DISKLIB-VPC   : \"%s\" : a VHD image has no chunks to list.\n",
      VpcExtentOf(extent)->backingFile);
  return Fail(DISKLIBERR_INVAL);
}

DiskLibError VpcUtilRefuseWrite(VMIOVec *iov, CompletionRecord *cr) {
  uint64 bytes = iov->numBytes;
  IOV_Free(iov);
  DiskLinkCompletionRecordUpdate(cr, bytes, Fail(DISKLIBERR_RDONLY));
  return Async();
}
