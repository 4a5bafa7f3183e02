// The zero extent: no storage; reads give zeros and writes are dropped.

#include "diskLibCreate.h"
#include "extentInfo.h"
#include "doNothing.h"
#include "zeroExtent.h"
#include "log.h"
#include "util.h"

namespace {

struct ZeroExtent {
  DiskLibObject hdr;
};

DiskLibError ZeroExtentOpen(uint32, DiskLibPermission, const char *, const char *, size_t upperSize,
                            uint64, uint64, CryptoSectorCipherCtx *, DiskLibObject **extent) {
  *extent = DiskLibObjectAlloc(DISKLIB_OBJECT_EXTENT, sizeof(ZeroExtent), upperSize,
                               &zeroExtentInterface);
  return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError ZeroExtentClose(DiskLibObject *extent) {
  DiskLibObjectFree(extent);
  return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError ZeroExtentRWv(DiskLibObject *extent, DiskLibObject *link, DiskLibObject *chain,
                           VMIOVec *iov, CompletionRecord *cr, Token *token, Bool readCache) {
  return DISKLIB_SLOT(LinkInterface, link, ProcessRWv)(link, chain, extent, iov, cr, CONTENT_HERE,
                                                       token, readCache);
}

DiskLibError ZeroExtentDoRWv(DiskLibObject *, DiskLibObject *, VMIOVec *iov, CompletionRecord *cr) {
  if (iov->read) {
    IOV_Zero(iov);
  } else {
    Log("DISKLIB-ZERO  : Writing to Zero extent!\n");
  }
  DiskLinkCompletionRecordUpdate(cr, iov->numBytes, DiskLib_MakeError(DISKLIBERR_SUCCESS, 0));
  return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

DiskLibError ZeroExtentWriteDescriptorLine(const DiskLibExtentCreateParam *, const char *,
                                           char **text) {
  *text = Util_SafeStrdup("ZERO\n");
  return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError ZeroExtentGetInfo(DiskLibObject *, ExtentInfo **info) {
  ExtentInfo *result = static_cast<ExtentInfo *>(Util_SafeCalloc(1, sizeof *result));
  result->extentType = TYPE_ZERO;
  *info = result;
  return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

Bool ZeroExtentWait(DiskLibObject *) {
  return FALSE;
}

}  // namespace

const ExtentInterface zeroExtentInterface = {
    .name = "Zero",
    .Open = ZeroExtentOpen,
    .Close = ZeroExtentClose,
    .RWv = ZeroExtentRWv,
    .DoRWv = ZeroExtentDoRWv,
    .WriteDescriptorLine = ZeroExtentWriteDescriptorLine,
    .GetInfo = ZeroExtentGetInfo,
    .SetInfo = DoNothingExtentSetInfo,
    .Wait = ZeroExtentWait,
};
