// Block-list extents: the server maps the disk onto LUNs and drives them
// through the LUN callbacks below; requests are handed to the server whole.

#include "blklstExtent.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "createTypes.h"
#include "diskLibResult.h"
#include "doNothing.h"
#include "extentInfo.h"
#include "legacyInfo.h"
#include "log.h"
#include "networkExtent.h"
#include "util.h"
#include "extentKinds.h"

namespace {

// Opens a virtual disk on a block-list server and serves it as one extent kind. Opening parses the
// name into path, host, user and password, then connects, maps the disk and starts I/O. Requests
// go whole to the server, which completes them itself or calls back into the LUN functions here,
// using the open flags kept as callback data. Closing runs the same steps backwards. The
// connection, the mapping and the callback data belong to the extent from a successful open until
// its close.
constexpr const char kLogPrefix[] = "DISKLIB-BLKLST";
constexpr const char kScheme[] = "blklst://";
constexpr size_t kSchemeLength = sizeof kScheme - 1;
static_assert(kSchemeLength == 9);

// The I/O manager that opens LUNs; this library registers none of that
// name, so LUN opens fail with AIOERR_INVALIDMGRTYPE.
constexpr const char kLunManager[] = "SanMp";

// The transfer path looks at leaseError first: any value but BlkList_ERR_OK fails the request
// without asking the server.
struct LeaseContext {
  BlkListServerHandle serverHandle;
  BlkList_Handle blklstHandle;
  BlkList_Error leaseError;  // BlkList_ERR_OK while the lease holds
};

// hdr has to stay the first member, because AsBlklst turns a DiskLibObject pointer into this type
// by a plain cast.
struct BlklstExtent {
  DiskLibObject hdr;
  BlkListServerHandle serverHandle;
  BlkList_Handle blklstHandle;
  char *backingFile;   // the extent name (may hold a password)
  uint32 iSectorSize;  // bytes per server block
  uint64 iSize;        // server blocks
  LeaseContext leaseContext;
  uint32 numberOfHandles;  // LUN handles recorded (none in this library)
  AIOHandle *aioHandles;
};

BlklstExtent *AsBlklst(DiskLibObject *extent) {
  return reinterpret_cast<BlklstExtent *>(extent);
}

// The server's code is kept inside the error next to DISKLIBERR_BLKLST, so a caller can still tell
// a timeout from a refused connection.
DiskLibError ServerError(BlkList_Error code) {
  return DiskLib_MakeError(DISKLIBERR_BLKLST, code);
}

// Takes a NUL-terminated heap string; NULL does nothing.
void FreeSecret(char *text) {
  if (text != NULL) {
    memset(text, 0, strlen(text));
    free(text);
  }
}

// Undoes a partial set-up in reverse order: the map (after EndIO when I/O
// was started), the connection, the callback data.
void TearDown(BlkListServerHandle server, BlkList_Handle handle, Bool started, uint32 *cbData) {
  if (started) {
    (void)BlkList_EndIO(handle);
  }
  // A NULL handle means the mapping step failed, so only the connection and the callback data are
  // left to undo.
  if (handle != NULL) {
    (void)BlkList_Done(server, handle);
  }
  (void)BlkList_Disconnect(server);
  // Freed after the I/O has ended, because BlklstExtentDiskOpen reads these flags through the
  // handle.
  free(cbData);
}

// Each failure undoes just the steps that had succeeded, and *extent is written only on success,
// so a caller has nothing to close after an error.
DiskLibError BlklstExtentOpen(uint32 openFlags, DiskLibPermission, const char *line, const char *,
                              size_t upperSize, uint64 offset, uint64 length,
                              CryptoSectorCipherCtx *cipherCtx, DiskLibObject **extent) {
  // Placement is checked before the server is contacted. The extent stands for the whole disk: an
  // offset of 1 or a length of 10 is refused as not supported.
  DiskLibError err = NetworkExtentCheckPlacement(kLogPrefix, offset, length, cipherCtx);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  BlklstName name;
  if (line == NULL || !BlklstExtentParseName(line, &name)) {
    Log("%s: \"%s\" : failed to parse: not a block list name.\n", kLogPrefix,
        line == NULL ? "" : BlklstExtentNameForLog(line).c_str());
    return Fail(DISKLIBERR_INVAL);
  }

  BlkListServerHandle server = NULL;
  BlkList_Error code = BlkList_ConnectToServer(BlkList_RPC_Default, name.host.c_str(),
                                               name.user.c_str(), name.password.c_str(), &server);
  if (code != BlkList_ERR_OK) {
    return ServerError(code);
  }
  // The flags live on the heap because LUN opens may read them after this function has returned;
  // Close frees them. The lock flag is dropped: read-only plus lock is stored as read-only alone.
  uint32 *cbData = static_cast<uint32 *>(Util_SafeMalloc(sizeof(uint32)));
  *cbData = openFlags & ~DISKLIB_OPEN_LOCK;
  BlkList_Callbacks callbacks = {cbData, BlklstExtentDiskOpen, BlklstExtentDiskClose,
                                 BlklstExtentIOFunc};
  BlkList_Handle handle = NULL;
  code = BlkList_Init(server, name.path.c_str(), (openFlags & DISKLIB_OPEN_READ_ONLY) != 0,
                      BlkList_Map_VirtDisk, &callbacks, &handle);
  if (code != BlkList_ERR_OK) {
    // NULL is passed even if the failed call stored a handle, so a mapping that was never
    // completed is not released.
    TearDown(server, NULL, FALSE, cbData);
    return ServerError(code);
  }
  code = BlkList_StartIO(handle);
  if (code != BlkList_ERR_OK) {
    TearDown(server, handle, FALSE, cbData);
    return ServerError(code);
  }
  uint32 blockSize = BlkList_GetMinBlockSize(handle);
  if (blockSize == 0) {
    // No block size: no size in blocks either.
    Log("%s: \"%s\" : the server reports a block size of 0.\n", kLogPrefix,
        BlklstExtentNameForLog(line).c_str());
    TearDown(server, handle, TRUE, cbData);
    return ServerError(BlkList_ERR_INVALID_REPLY);
  }

  BlklstExtent *b = reinterpret_cast<BlklstExtent *>(DiskLibObjectAlloc(
      DISKLIB_OBJECT_EXTENT, sizeof(BlklstExtent), upperSize, &blklstExtentInterface));
  b->serverHandle = server;
  b->blklstHandle = handle;
  // The full name, password included, is copied here, so anything that logs it has to go through
  // BlklstExtentNameForLog.
  b->backingFile = Util_SafeStrdup(line);
  b->iSectorSize = blockSize;
  // The server gives bytes: 32768 bytes in blocks of 512 make 64. The division rounds down, so a
  // tail shorter than a block is not counted.
  b->iSize = BlkList_GetSize(handle) / blockSize;
  b->leaseContext = {server, handle, BlkList_ERR_OK};
  *extent = &b->hdr;
  return Success();
}

// Frees the extent whatever the server answers, so it must not be used again even when an error
// comes back. Only the result of ending I/O is reported; those of the release and the disconnect
// are dropped.
DiskLibError BlklstExtentClose(DiskLibObject *extent) {
  BlklstExtent *b = AsBlklst(extent);
  // Fetched while the handle is still valid; after the release it could no longer be asked for.
  void *cbData = BlkList_GetCBData(b->blklstHandle);
  BlkList_Error code = BlkList_EndIO(b->blklstHandle);
  (void)BlkList_Done(b->serverHandle, b->blklstHandle);
  (void)BlkList_Disconnect(b->serverHandle);
  free(cbData);
  free(b->aioHandles);
  FreeSecret(b->backingFile);
  DiskLibObjectFree(extent);
  return code == BlkList_ERR_OK ? Success() : ServerError(code);
}

// The outcome is reported through `cr`, never through the return value, which is the asynchronous
// code even when the server refuses the request.
DiskLibError BlklstExtentDoRWv(DiskLibObject *extent, DiskLibObject *, VMIOVec *iov,
                               CompletionRecord *cr) {
  BlklstExtent *b = AsBlklst(extent);
  uint64 bytes = iov->numBytes;
  BlkList_Error code = b->leaseContext.leaseError;
  uint64 bytesDone = 0;
  if (code == BlkList_ERR_OK) {
    code = BlkList_PerformIO(b->blklstHandle, cr, iov, &bytesDone);
  }
  if (code == BlkList_ERR_OK && bytesDone > bytes) {
    // More than was asked cannot have been done.
    code = BlkList_ERR_INVALID_REPLY;
  }
  if (code != BlkList_ERR_OK) {
    // A failure accounts for the whole request at once, so the record does not wait for bytes that
    // will not come.
    DiskLinkCompletionRecordUpdate(cr, bytes, ServerError(code));
  } else if (bytesDone != 0) {
    // Only the server's own share is counted here. If it did 512 of 1536 bytes, the LUN callback
    // accounts for the other 1024 through the same record; with 0 done, it accounts for them all.
    DiskLinkCompletionRecordUpdate(cr, bytesDone, Success());
  }
  return Async();
}

// The space used is the full mapped size, for example 64 blocks of 512 give 32768. The caller
// frees the result and its file name.
DiskLibError BlklstExtentGetInfo(DiskLibObject *extent, ExtentInfo **info) {
  BlklstExtent *b = AsBlklst(extent);
  *info = DiskLibNewExtentInfo(b->backingFile, b->iSize, b->iSize * b->iSectorSize, TYPE_BLKLST);
  return Success();
}

// Only the stored name changes; the connection, the mapping and the size stay as they were opened.
DiskLibError BlklstExtentSetInfo(DiskLibObject *extent, const ExtentInfo *info) {
  BlklstExtent *b = AsBlklst(extent);
  FreeSecret(b->backingFile);
  b->backingFile = Util_SafeStrdup(info->fileName);
  return Success();
}

// The server property `name` read as a number in `base`; FALSE when it is
// absent or not a number.
Bool PropertyNumber(BlkList_Handle handle, const char *name, int base, uint32 *value) {
  char *text = BlkList_GetProperty(handle, name);
  if (text == NULL) {
    return FALSE;
  }
  char *end = NULL;
  errno = 0;
  unsigned long n = strtoul(text, &end, base);
  // An empty text leaves end at text, "7a" in base 10 stops at the "a", and errno catches overflow
  // of unsigned long. The last test matters where that type is wider than 32 bits. On FALSE,
  // *value is left alone and the caller sets its default.
  Bool ok = end != text && *end == '\0' && errno == 0 && n <= UINT32_MAX;
  free(text);
  if (ok) {
    *value = (uint32)n;
  }
  return ok;
}

DiskLibError BlklstExtentGetLegacyInfo(DiskLibObject *extent, LegacyInfo *info) {
  BlklstExtent *b = AsBlklst(extent);
  BlkList_Handle h = b->blklstHandle;
  DiskLibSingleMemberLegacyInfo(b->iSize, info);
  if (!PropertyNumber(h, "CID", 16, &info->generation)) {
    info->generation = 1;
  }
  if (!PropertyNumber(h, "ddb.toolsVersion", 10, &info->toolsVersion)) {
    info->toolsVersion = 0;
  }
  if (!PropertyNumber(h, "ddb.virtualHWVersion", 10, &info->virtualHWVersion)) {
    info->virtualHWVersion = 0;
  }
  info->adapterType = ADAPTER_BUSLOGIC;
  char *adapter = BlkList_GetProperty(h, "ddb.adapterType");
  if (adapter != NULL) {
    DiskAdapterType type = DiskLibStr2AdapterType(adapter);
    // ADAPTER_LAST is the answer for an unknown adapter name such as "floppy"; the BusLogic
    // default then stands.
    if (type != ADAPTER_LAST) {
      info->adapterType = type;
    }
    free(adapter);
  }
  auto &geo = info->u.root;
  // The geometry is taken whole or not at all. A missing or zero value may leave some fields
  // already filled, so the fallback sets all three.
  if (!PropertyNumber(h, "ddb.geometry.cylinders", 10, &geo.cylinders) ||
      !PropertyNumber(h, "ddb.geometry.heads", 10, &geo.heads) ||
      !PropertyNumber(h, "ddb.geometry.sectors", 10, &geo.sectors) || geo.cylinders == 0 ||
      geo.heads == 0 || geo.sectors == 0) {
    geo.heads = 8;
    geo.sectors = 64;
    // 64 blocks give 64 / (8 x 64) = 0 cylinders, and 1048576 blocks give 2048. The cast makes the
    // product 64 bits wide.
    geo.cylinders = (uint32)(b->iSize / ((uint64)geo.heads * geo.sectors));
  }
  return Success();
}

// Goes on after the first TRUE so that each recorded handle gets its wait; with none recorded the
// answer is FALSE.
Bool BlklstExtentWait(DiskLibObject *extent) {
  BlklstExtent *b = AsBlklst(extent);
  Bool any = FALSE;
  for (uint32 i = 0; i < b->numberOfHandles; i++) {
    if (AIOMgr_Wait(b->aioHandles[i], NULL, NULL)) {
      any = TRUE;
    }
  }
  return any;
}

}  // namespace

Bool BlklstExtentIsBlklstExtent(const char *name) {
  return strncasecmp(name, kScheme, kSchemeLength) == 0 && strchr(name, '@') != NULL;
}

BlklstName::~BlklstName() {
  std::fill(password.begin(), password.end(), '\0');
}

// Cuts at the first "@", then at the first "?" after it, then at the first "/" after that. So
// "d@a@b?u/p/x" has host "a@b" and password "p/x", and a "/" in the path does no harm. `parts` is
// untouched on FALSE.
Bool BlklstExtentParseName(const char *name, BlklstName *parts) {
  if (!BlklstExtentIsBlklstExtent(name)) {
    return FALSE;
  }
  // The scheme holds no "@", so the one found lies after it.
  const char *rest = name + kSchemeLength;
  const char *at = strchr(rest, '@');
  parts->path.assign(rest, at);
  const char *host = at + 1;
  const char *query = strchr(host, '?');
  if (query == NULL) {
    parts->host = host;
    parts->user.clear();
    parts->password.clear();
    return TRUE;
  }
  parts->host.assign(host, query);
  const char *user = query + 1;
  const char *slash = strchr(user, '/');
  if (slash == NULL) {
    parts->user = user;
    parts->password.clear();
  } else {
    parts->user.assign(user, slash);
    parts->password = slash + 1;
  }
  return TRUE;
}

std::string BlklstExtentNameForLog(const char *name) {
  BlklstName parts;
  if (!BlklstExtentParseName(name, &parts) || parts.password.empty()) {
    return name;
  }
  std::string shown(name);
  // The password is the text after the first "/" that follows the "?".
  size_t query = shown.find('?', shown.find('@', kSchemeLength));
  size_t slash = shown.find('/', query);
  return shown.substr(0, slash + 1) + "****";
}

BlkList_Handle BlklstExtentGetHandle(DiskLibObject *extent) {
  return AsBlklst(extent)->blklstHandle;
}

AIOMgrError BlklstExtentDiskOpen(BlkList_Handle handle, const char *lunPath, AIOHandle *aioHandle) {
  const uint32 *flags = static_cast<const uint32 *>(BlkList_GetCBData(handle));
  // Read access is added whatever the flags say, and missing callback data counts as flags of 0.
  int access = DiskLibFlagsToAioFlags(flags != NULL ? *flags : 0) | FILEIO_ACCESS_READ;
  return AIOMgr_Open(aioHandle, lunPath, access, AIO_OPEN, kLunManager);
}

int BlklstExtentDiskClose(BlkList_Handle, AIOHandle aioHandle) {
  AIOMgr_Close(aioHandle);
  return 0;
}

// With a record, 0 means only that the transfer was handed on; a failed one shows up in `cr`.
int BlklstExtentIOFunc(AIOHandle aioHandle, VMIOVec *iov, CompletionRecord *cr) {
  uint64 offset = iov->startSector * DISKLIB_SECTOR_SIZE;
  if (cr == NULL) {
    AIOMgrError err =
        AIOMgr_Queue(aioHandle, iov->entries, iov->numEntries, iov->read ? OP_READ : OP_WRITE,
                     offset, iov->numBytes, 0, NULL, NULL);
    return AIOMgr_ErrorType(err) == AIOERR_SUCCESS ? 0 : -1;
  }
  DiskLinkSafeQueue(aioHandle, iov, offset, cr);
  return 0;
}

constexpr auto BlklstExtentRWv = NetworkExtentRWv;

const ExtentInterface blklstExtentInterface = {
    .name = "blklst",
    .Open = BlklstExtentOpen,
    .Close = BlklstExtentClose,
    .RWv = BlklstExtentRWv,
    .DoRWv = BlklstExtentDoRWv,
    .GetInfo = BlklstExtentGetInfo,
    .SetInfo = BlklstExtentSetInfo,
    .GetLegacyInfo = BlklstExtentGetLegacyInfo,
    .Wait = BlklstExtentWait,
};

void BlklstExtentRegister(void) {
  DiskLibRegisterExtentKind(
      {.type = TYPE_BLKLST,
       .table = &blklstExtentInterface,
       .NameForLog = [](const char *name) { return BlklstExtentNameForLog(name); },
       .BlockListHandle = BlklstExtentGetHandle});
}
