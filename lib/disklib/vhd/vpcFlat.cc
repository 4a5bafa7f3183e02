// Fixed VHD images: reads go straight to the file; writes are refused.

#include "vpcFlat.h"

#include <cstdlib>

#include "diskLibResult.h"
#include "doNothing.h"
#include "util.h"
#include "extentKinds.h"

namespace {

// Serves a fixed VHD image as a read-only extent through the vpcFlatExtentInterface table. Open
// probes the footer, holds it against its checksum and the file size, and only then builds the
// extent that the other slots work on. RWv passes a read on to the link, while DoRWv queues it on
// the extent's file handle. Both turn writes away, each in its own way.
struct VpcFlatExtent {
  // Must stay the first member: the slots cast between DiskLibObject, VpcExtent and this struct.
  VpcExtent common;
  VpcFlatHeader header;  // the footer
};

DiskLibError VpcFlatExtentOpen(uint32 openFlags, DiskLibPermission, const char *line,
                               const char *directory, size_t upperSize, uint64 offset, uint64,
                               CryptoSectorCipherCtx *, DiskLibObject **extent) {
  std::string fullName;
  AIOHandle handle = NULL;
  uint64 fileSize = 0;
  VpcFlatHeader header;
  DiskLibError err = VpcUtilOpenImage(
      kVpcFlatLogPrefix, openFlags, line, directory,
      [&](AIOHandle h, Bool *found) {
        return VpcFlatExtentHeaderReadFromHandle(h, &header, found);
      },
      &fullName, &handle, &fileSize);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  // The probe lets a fixed footer with a wrong checksum through, so it is refused here, before its
  // capacity is used.
  if (!header.checksumHolds) {
    return VpcUtilRefuseImage(kVpcFlatLogPrefix, fullName, handle, Fail(DISKLIBERR_INVALIDDISK),
                              "Footer checksum mismatch: the footer is damaged.");
  }
  // The first test keeps the unsigned subtraction from wrapping. With 64 sectors of data the file
  // has 33280 bytes, so a capacity of 32768 passes and 33280 is refused.
  if (fileSize < kVpcFooterSize || header.capacityBytesAgain > fileSize - kVpcFooterSize) {
    // The disk's sectors would run into the footer or past the file.
    return VpcUtilRefuseImage(kVpcFlatLogPrefix, fullName, handle, Fail(DISKLIBERR_INVALIDDISK),
                              "Capacity beyond the end of the file.");
  }

  VpcFlatExtent *flat = reinterpret_cast<VpcFlatExtent *>(DiskLibObjectAlloc(
      DISKLIB_OBJECT_EXTENT, sizeof(VpcFlatExtent), upperSize, &vpcFlatExtentInterface));
  VpcUtilInitExtent(&flat->common, fullName, directory, handle, offset, openFlags,
                    header.capacityBytesAgain / DISKLIB_SECTOR_SIZE);
  flat->header = header;
  *extent = &flat->common.hdr;
  return Success();
}

DiskLibError VpcFlatExtentClose(DiskLibObject *extent) {
  VpcUtilCloseExtent(VpcExtentOf(extent));
  // Comes last, since the shared close still works on the extent's fields.
  DiskLibObjectFree(extent);
  return Success();
}

DiskLibError VpcFlatExtentRWv(DiskLibObject *extent, DiskLibObject *link, DiskLibObject *chain,
                              VMIOVec *iov, CompletionRecord *cr, Token *token, Bool readCache) {
  // The refusal reaches the caller through the record, and the slot still returns the async code.
  if (!iov->read) {
    return VpcUtilRefuseWrite(iov, cr);
  }
  // A fixed image stores every sector, so the whole request goes down as one piece, with no split
  // by block as in the dynamic kind.
  return DISKLIB_SLOT(LinkInterface, link, ProcessRWv)(link, chain, extent, iov, cr, CONTENT_HERE,
                                                       token, readCache);
}

DiskLibError VpcFlatExtentDoRWv(DiskLibObject *extent, DiskLibObject *, VMIOVec *iov,
                                CompletionRecord *cr) {
  if (!iov->read) {
    // Returned directly: the record is not touched and may be NULL.
    return Fail(DISKLIBERR_RDONLY);
  }
  // Data starts at byte 0, so sector 3 is read from byte 1536 with no header to skip.
  DiskLinkSafeQueue(VpcExtentOf(extent)->aioHandle, iov, iov->startSector * DISKLIB_SECTOR_SIZE,
                    cr);
  return Async();
}

DiskLibError VpcFlatExtentGetInfo(DiskLibObject *extent, ExtentInfo **info) {
  return VpcUtilGetInfo(extent, TYPE_VPCFLAT, info);
}

constexpr auto VpcFlatExtentSetInfo = VpcUtilSetInfo;
constexpr auto VpcFlatExtentGetLegacyInfo = VpcUtilGetLegacyInfo;
constexpr auto VpcFlatExtentWait = VpcUtilWait;
constexpr auto VpcFlatExtentGetAllocatedSectorChunks = VpcUtilGetAllocatedSectorChunks;

}  // namespace

DiskLibError VpcFlatExtentHeaderReadFromHandle(AIOHandle handle, VpcFlatHeader *header,
                                               Bool *isFlat) {
  // TRUE selects the end of the file; the dynamic kind passes FALSE for the copy at the start.
  return VpcUtilReadHeader(
      handle, kVpcFooterSize, TRUE,
      [header](const uint8 *bytes) {
        // Decoded into a local, so *header stays unchanged unless the footer is of the fixed type.
        VpcFlatHeader decoded;
        VpcUtilDecodeFooter(bytes, &decoded);
        if (!VpcUtilIsFooterOfType(decoded, kVpcDiskTypeFixed)) {
          return FALSE;
        }
        *header = decoded;
        return TRUE;
      },
      isFlat);
}

Bool VpcFlatExtentIsFlatExtent(AIOHandle handle, uint32 *numDisks, uint32 *numExtents) {
  VpcFlatHeader header;
  return VpcUtilIsKind(
      handle,
      [&](AIOHandle h, Bool *found) {
        return VpcFlatExtentHeaderReadFromHandle(h, &header, found);
      },
      numDisks, numExtents);
}

const ExtentInterface vpcFlatExtentInterface = {
    .name = "vpcFlat",
    .Open = VpcFlatExtentOpen,
    .Close = VpcFlatExtentClose,
    .RWv = VpcFlatExtentRWv,
    .DoRWv = VpcFlatExtentDoRWv,
    .GetInfo = VpcFlatExtentGetInfo,
    .SetInfo = VpcFlatExtentSetInfo,
    .GetLegacyInfo = VpcFlatExtentGetLegacyInfo,
    .Wait = VpcFlatExtentWait,
    .GetAllocatedSectorChunks = VpcFlatExtentGetAllocatedSectorChunks,
};

void VpcFlatExtentRegister(void) {
  DiskLibRegisterExtentKind({.type = TYPE_VPCFLAT, .table = &vpcFlatExtentInterface});
}
