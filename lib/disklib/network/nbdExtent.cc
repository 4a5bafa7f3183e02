// Network block device extents: every transfer is one synchronous client
// call, completed through the request's record before the slot returns.

#include "nbdExtent.h"

#include <cstdlib>
#include <cstring>

#include "diskLibResult.h"
#include "doNothing.h"
#include "extentInfo.h"
#include "legacyInfo.h"
#include "log.h"
#include "networkExtent.h"
#include "util.h"
#include "extentKinds.h"

// Serves a disk extent through a table of four client calls, reached through the nbdExtentClient
// pointer so that the calls can be swapped at run time. Open checks the placement, opens the
// client and keeps its handle, geometry and name in an NbdExtent. DoRWv runs a transfer to its end
// in one client call and reports the outcome through the completion record, not through its return
// value. The information slots answer from what Open stored, without calling the client.
const NbdClientCalls nbdClientEntryPoints = {
    .Open = NBD_ClientOpen,
    .Close = NBD_ClientClose,
    .Read = NBD_ClientRead,
    .Write = NBD_ClientWrite,
};
const NbdClientCalls *nbdExtentClient = &nbdClientEntryPoints;

Bool NbdExtentIsNbdExtent(const char *name) {
  // The colon counts only after the first "@": in "host:902@disk" the search starts at "disk" and
  // finds none. `name` must not be NULL.
  const char *at = strchr(name, '@');
  return at != NULL && strchr(at + 1, ':') != NULL;
}

namespace {

constexpr const char kLogPrefix[] = "DISKLIB-NBD   ";

struct NbdExtent {
  // Must stay the first member: AsNbd casts the generic object pointer straight to NbdExtent.
  DiskLibObject hdr;
  NBD_Handle nbdHandle;
  NBD_Geometry geo;
  char *backingFile;  // the extent line
};

NbdExtent *AsNbd(DiskLibObject *extent) {
  return reinterpret_cast<NbdExtent *>(extent);
}

// The disk library error of a client result: the client's own error for
// NBD_ERR_DISKLIB (never a success: a client that reports a failure must
// not turn into one), else the client code.
DiskLibError ClientError(NbdErr result, DiskLibError diskLibError) {
  if (result == NBD_ERR_DISKLIB && !DiskLib_IsSuccess(diskLibError)) {
    return diskLibError;
  }
  return DiskLib_MakeError(DISKLIBERR_NBD, result);
}

DiskLibError NbdExtentOpen(uint32 openFlags, DiskLibPermission, const char *line, const char *,
                           size_t upperSize, uint64 offset, uint64 length,
                           CryptoSectorCipherCtx *cipherCtx, DiskLibObject **extent) {
  // Checked before the client is called, so a refused placement leaves no handle to close.
  DiskLibError err = NetworkExtentCheckPlacement(kLogPrefix, offset, length, cipherCtx);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  if (line == NULL) {
    return Fail(DISKLIBERR_INVAL);
  }
  NBD_Handle handle = NULL;
  NBD_Geometry geo = {};
  DiskLibError diskLibError = Success();
  NbdErr result = nbdExtentClient->Open(line, NULL, openFlags, &handle, &geo, &diskLibError);
  if (result != NBD_ERR_SUCCESS) {
    err = ClientError(result, diskLibError);
    Log("%s: \"%s\" : failed to open (%d): %s.\n", kLogPrefix, line, (int)err,
        DiskLib_Err2String(err));
    return err;
  }
  NbdExtent *nbd = reinterpret_cast<NbdExtent *>(
      DiskLibObjectAlloc(DISKLIB_OBJECT_EXTENT, sizeof(NbdExtent), upperSize, &nbdExtentInterface));
  // The object holds the client handle from here on, and NbdExtentClose hands it back to the
  // client.
  nbd->nbdHandle = handle;
  nbd->geo = geo;
  // A private copy, since NbdExtentClose and NbdExtentSetInfo free this string.
  nbd->backingFile = Util_SafeStrdup(line);
  *extent = &nbd->hdr;
  return Success();
}

DiskLibError NbdExtentClose(DiskLibObject *extent) {
  NbdExtent *nbd = AsNbd(extent);
  DiskLibError diskLibError = Success();
  // The object is freed whatever the client answers, so the extent must not be used or closed
  // again after a failed close.
  NbdErr result = nbdExtentClient->Close(nbd->nbdHandle, &diskLibError);
  free(nbd->backingFile);
  DiskLibObjectFree(extent);
  return result == NBD_ERR_SUCCESS ? Success() : ClientError(result, diskLibError);
}

DiskLibError NbdExtentDoRWv(DiskLibObject *extent, DiskLibObject *, VMIOVec *iov,
                            CompletionRecord *cr) {
  NbdExtent *nbd = AsNbd(extent);
  DiskLibError diskLibError = Success();
  NbdErr result = iov->read ? nbdExtentClient->Read(nbd->nbdHandle, iov->startSector,
                                                    iov->numEntries, iov->entries, &diskLibError)
                            : nbdExtentClient->Write(nbd->nbdHandle, iov->startSector,
                                                     iov->numEntries, iov->entries, &diskLibError);
  AIOMgrError aioErr = AIOERR_SUCCESS;
  // The low 8 bits of an error are its type and the rest its code, so the shift unpacks the I/O
  // manager error. One that carries AIOERR_SUCCESS would complete the failed request as a success;
  // it falls to the next branch and becomes AIOERR_NBD.
  if (result == NBD_ERR_DISKLIB && DISKLIB_ERROR_TYPE(diskLibError) == DISKLIBERR_IOMGR &&
      AIOMgr_ErrorType(diskLibError >> 8) != AIOERR_SUCCESS) {
    aioErr = diskLibError >> 8;
  } else if (result != NBD_ERR_SUCCESS) {
    aioErr = AIOMgr_MakeError(AIOERR_NBD, result);
  }
  SafeQueueParam *param = DiskLinkAllocSafeQueueParam(cr, iov->numBytes);
  // The byte count is all or nothing: a failed transfer reports 0.
  DiskLinkSafeQueueCB(param, 0, aioErr == AIOERR_SUCCESS ? iov->numBytes : 0, aioErr);
  return Async();
}

DiskLibError NbdExtentGetInfo(DiskLibObject *extent, ExtentInfo **info) {
  NbdExtent *nbd = AsNbd(extent);
  *info =
      DiskLibNewExtentInfo(nbd->backingFile, (uint32)nbd->geo.numSectors, nbd->geo.size, TYPE_NBD);
  return Success();
}

DiskLibError NbdExtentSetInfo(DiskLibObject *extent, const ExtentInfo *info) {
  NbdExtent *nbd = AsNbd(extent);
  free(nbd->backingFile);
  // Only the stored name changes; the open handle goes on serving the same disk.
  nbd->backingFile = Util_SafeStrdup(info->fileName);
  return Success();
}

DiskLibError NbdExtentGetLegacyInfo(DiskLibObject *extent, LegacyInfo *info) {
  const NBD_Geometry &geo = AsNbd(extent)->geo;
  DiskLibSingleMemberLegacyInfo((uint32)geo.numSectors, info);
  // Written after the shared helper has run, so the server's geometry stands whatever the helper
  // left in these fields.
  info->u.root.cylinders = (uint32)geo.cylinders;
  info->u.root.heads = (uint32)geo.heads;
  info->u.root.sectors = (uint32)geo.sectors;
  return Success();
}

Bool NbdExtentWait(DiskLibObject *) {
  // The client call has ended by the time NbdExtentDoRWv returns, so there is no transfer to wait
  // for.
  return FALSE;
}

}  // namespace

constexpr auto NbdExtentRWv = NetworkExtentRWv;

const ExtentInterface nbdExtentInterface = {
    .name = "nbd",
    .Open = NbdExtentOpen,
    .Close = NbdExtentClose,
    .RWv = NbdExtentRWv,
    .DoRWv = NbdExtentDoRWv,
    .GetInfo = NbdExtentGetInfo,
    .SetInfo = NbdExtentSetInfo,
    .GetLegacyInfo = NbdExtentGetLegacyInfo,
    .Wait = NbdExtentWait,
};

void NbdExtentRegister(void) {
  DiskLibRegisterExtentKind({.type = TYPE_NBD, .table = &nbdExtentInterface});
}
