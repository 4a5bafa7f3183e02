// The zero extent: no storage; reads give zeros and writes are dropped.

#include "createTypes.h"
#include "diskLibResult.h"
#include "extentInfo.h"
#include "doNothing.h"
#include "zeroExtent.h"
#include "log.h"
#include "util.h"
#include "extentKinds.h"

namespace {

// An extent with no backing store, plugged into the disk library through a table of function
// pointers. ZeroExtentRegister hands that table to the core under TYPE_ZERO, and Open ties each
// new object to it. A request enters at RWv, which passes it to the link's ProcessRWv marked
// CONTENT_HERE; DoRWv is the slot that settles a request, filling the buffers of a read and
// dropping a write.
struct ZeroExtent {
  DiskLibObject hdr;
};

DiskLibError ZeroExtentOpen(uint32, DiskLibPermission, const char *, const char *, size_t upperSize,
                            uint64, uint64, CryptoSectorCipherCtx *, DiskLibObject **extent) {
  *extent = DiskLibObjectAlloc(DISKLIB_OBJECT_EXTENT, sizeof(ZeroExtent), upperSize,
                               &zeroExtentInterface);
  return Success();
}

DiskLibError ZeroExtentClose(DiskLibObject *extent) {
  DiskLibObjectFree(extent);
  return Success();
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
  // A dropped write is also reported as successful for its full byte count, so only the log shows
  // it. The outcome travels in the completion record, which is why Async() is returned.
  DiskLinkCompletionRecordUpdate(cr, iov->numBytes, Success());
  return Async();
}

DiskLibError ZeroExtentWriteDescriptorLine(const DiskLibExtentCreateParam *, const char *,
                                           char **text) {
  *text = Util_SafeStrdup("ZERO\n");
  return Success();
}

DiskLibError ZeroExtentGetInfo(DiskLibObject *, ExtentInfo **info) {
  ExtentInfo *result = static_cast<ExtentInfo *>(Util_SafeCalloc(1, sizeof *result));
  result->extentType = TYPE_ZERO;
  *info = result;
  return Success();
}

// Nothing can be outstanding here, since DoRWv completes its request before it returns.
Bool ZeroExtentWait(DiskLibObject *) {
  return FALSE;
}

}  // namespace

// The header's extern declaration gives this const table external linkage; slots not named here
// are null.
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

void ZeroExtentRegister(void) {
  DiskLibRegisterExtentKind({.type = TYPE_ZERO, .table = &zeroExtentInterface});
}
