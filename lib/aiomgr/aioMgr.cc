// The I/O manager registry and the front end that forwards to the tables.

#include "aioMgr.h"

#include <strings.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "log.h"
#include "panic.h"
#include "util.h"

// Head of the singly linked list of registered managers, newest first. The list owns its records,
// and AIOMgr_Cleanup frees them.
AIOMgrMgr aioMgrMgr;

namespace {

// Private data starts here behind a manager or handle record, aligned for
// any type.
template <typename T>
constexpr size_t kDataOffset = (sizeof(T) + alignof(std::max_align_t) - 1) /
                               alignof(std::max_align_t) * alignof(std::max_align_t);

// Allocates a zeroed object of type T with `dataSize` bytes of private data
// behind it and fills its header; NULL when the size does not fit the
// header's size field.
template <typename T>
T *AllocateObject(AIOObjectType type, const AIOMgrInterface *iface, uint32 dataSize) {
  // With an alignment of 16 and a 40-byte T, the data starts at byte 48, and 100 bytes of it make
  // an object of 148.
  size_t size = kDataOffset<T> + dataSize;
  if (size > (size_t)INT32_MAX) {
    return NULL;
  }
  T *obj = static_cast<T *>(Util_SafeCalloc(1, size));
  obj->hdr.size = (int32)size;
  obj->hdr.type = type;
  obj->hdr.iface = iface;
  // With a dataSize of 0 this points just past the object and must not be dereferenced.
  obj->hdr.clientData = reinterpret_cast<char *>(obj) + kDataOffset<T>;
  return obj;
}

// A required slot of the handle's table; an empty one is a broken table.
template <typename Slot>
Slot Required(Slot slot) {
  if (slot == NULL) {
    NOT_REACHED();
  }
  return slot;
}

// Catches a NULL handle only. A handle that was closed must not come here, since AIOMgr_Close has
// freed its record.
const AIOMgrInterface *Iface(AIOHandle h) {
  VERIFY(h != NULL);
  return h->hdr.iface;
}

// Searches from the newest manager, so of two enabled ones with equal names the later registration
// wins. Disabled ones are passed over, which can bring an older manager of the same name back into
// view.
AIOMgr *FindEnabled(const char *name) {
  for (AIOMgr *mgr = aioMgrMgr.list; mgr != NULL; mgr = mgr->next) {
    if (mgr->enabled && strcasecmp(mgr->hdr.iface->name, name) == 0) {
      return mgr;
    }
  }
  return NULL;
}

}  // namespace

// The cleanup first makes repeated calls start from the built-in managers instead of listing them
// twice. A manager that refuses registration is left out without failing the call.
Bool AIOMgr_Init(void) {
  AIOMgr_Cleanup();
  for (const AIOMgrInterface *const *iface = gAIOMgrs; *iface != NULL; iface++) {
    (void)AIOMgr_AddMgr(*iface);
  }
  return TRUE;
}

// The table is kept by address, not copied, so it must outlive the registration. Adding the same
// table twice lists it twice.
Bool AIOMgr_AddMgr(const AIOMgrInterface *iface) {
  VERIFY(iface != NULL && iface->name != NULL);
  uint32 mgrDataSize = 0;
  uint32 handleDataSize = 0;
  Required(iface->GetParameters)(&mgrDataSize, &handleDataSize);
  // Checked here so that AIOMgr_Open can rely on the size. The sum is made in 64 bits because
  // 0xFFFFFFF0 plus the record would wrap to a small number in 32.
  if ((uint64)kDataOffset<AIOMgrHandle> + handleDataSize > (uint64)INT32_MAX) {
    Log("AIOMGR: \"%s\": handle data of %u bytes refused.\n", iface->name, handleDataSize);
    return FALSE;
  }
  AIOMgr *mgr = AllocateObject<AIOMgr>(AIO_OBJECT_MGR, iface, mgrDataSize);
  if (mgr == NULL) {
    Log("AIOMGR: \"%s\": manager data of %u bytes refused.\n", iface->name, mgrDataSize);
    return FALSE;
  }
  mgr->handleSize = handleDataSize;
  mgr->enabled = TRUE;
  // A refusing Init gets no Cleanup call, so it must release whatever it took before returning
  // FALSE.
  if (!Required(iface->Init)(mgr)) {
    free(mgr);
    return FALSE;
  }
  mgr->next = aioMgrMgr.list;
  aioMgrMgr.list = mgr;
  return TRUE;
}

// Matches the table's address, not its name. Only later opens are affected: an open handle reaches
// its table through its own header. NULL means that the table is not registered.
AIOMgr *AIOMgr_EnableMgr(Bool enable, const AIOMgrInterface *iface) {
  for (AIOMgr *mgr = aioMgrMgr.list; mgr != NULL; mgr = mgr->next) {
    if (mgr->hdr.iface == iface) {
      mgr->enabled = enable;
      return mgr;
    }
  }
  return NULL;
}

// Open handles are not closed here. They can point into the manager's private data, so close them
// first. An empty list makes this a no-op.
void AIOMgr_Cleanup(void) {
  while (AIOMgr *mgr = aioMgrMgr.list) {
    Required(mgr->hdr.iface->Cleanup)(mgr);
    // The link is read before the record that holds it is freed.
    aioMgrMgr.list = mgr->next;
    free(mgr);
  }
}

void AIOMgr_LogStats(void) {
  for (AIOMgr *mgr = aioMgrMgr.list; mgr != NULL; mgr = mgr->next) {
    if (mgr->hdr.iface->LogStats != NULL) {
      mgr->hdr.iface->LogStats(mgr);
    }
  }
}

AIOMgrError AIOMgr_Open(AIOHandle *h, const char *path, AIOMgrOpenFlags flags, AIOOpenAction action,
                        const char *mgrName) {
  VERIFY(h != NULL && path != NULL);
  if (mgrName == NULL) {
    mgrName = "Simple";
  }
  AIOMgr *mgr = FindEnabled(mgrName);
  if (mgr == NULL) {
    Log("AIOMGR: Failed to open \"%s\": aiomgr \"%s\" not found.\n", path, mgrName);
    return AIOERR_INVALIDMGRTYPE;
  }
  const AIOMgrInterface *iface = mgr->hdr.iface;
  AIOHandle handle = AllocateObject<AIOMgrHandle>(AIO_OBJECT_HANDLE, iface, mgr->handleSize);
  VERIFY(handle != NULL);  // sizes were checked at registration
  AIOMgrError err = Required(iface->Open)(mgr, handle, path, flags, action);
  // Compares the type and not the whole word, so detail bits beside a success type do not turn it
  // into a failure.
  if (AIOMgr_ErrorType(err) != AIOERR_SUCCESS) {
    // The Close slot is not called for a failed open, so the manager's Open must undo its own
    // work. The caller's *h stays as it was.
    free(handle);
    return err;
  }
  *h = handle;
  return err;
}

// The slot runs while the record still exists, since callbacks it completes may use the handle.
// Its result is dropped, and the handle is gone either way.
void AIOMgr_Close(AIOHandle h) {
  (void)Required(Iface(h)->Close)(h);
  free(h);
}

AIOMgrError AIOMgr_Queue(AIOHandle h, struct iovec *entries, uint32 numEntries, AIOMgrOpType op,
                         uint64 offset, uint64 numBytes, AIOMgrRequestId ioRequestId,
                         AIOMgrCompletionFn cb, void *cbData) {
  return Required(Iface(h)->Queue)(h, entries, numEntries, op, offset, numBytes, ioRequestId, cb,
                                   cbData);
}

AIOMgrError AIOMgr_PosixIoctl(AIOHandle h, unsigned long request, void *arg,
                              AIOMgrRequestId ioRequestId, AIOMgrCompletionFn cb, void *cbData) {
  return Required(Iface(h)->PosixIoctl)(h, request, arg, ioRequestId, cb, cbData);
}

// No callback means the caller wants the outcome as the return value, so the request id is unused
// and passed as 0.
AIOMgrError AIOMgr_SyncPosixIoctl(AIOHandle h, unsigned long request, void *arg) {
  return AIOMgr_PosixIoctl(h, request, arg, 0, NULL, NULL);
}

AIOMgrError AIOMgr_Win32Ioctl(AIOHandle h, uint32 code, void *arg, AIOMgrRequestId ioRequestId,
                              AIOMgrCompletionFn cb, void *cbData) {
  (void)h, (void)code, (void)arg, (void)ioRequestId, (void)cb, (void)cbData;
  // Stops before looking at the handle or at the table's Win32Ioctl slot.
  NOT_IMPLEMENTED();
}

AIOMgrError AIOMgr_SyncWin32Ioctl(AIOHandle h, uint32 code, void *arg) {
  (void)h, (void)code, (void)arg;
  NOT_IMPLEMENTED();
}

Bool AIOMgr_Wait(AIOHandle h, AIOMgrWaitFn fn, void *data) {
  return Required(Iface(h)->Wait)(h, fn, data);
}

AIOMgrError AIOMgr_GetSize(AIOHandle h, uint64 *size) {
  return Required(Iface(h)->GetSize)(h, size);
}

AIOMgrError AIOMgr_Truncate(AIOHandle h, uint64 size) {
  return Required(Iface(h)->Truncate)(h, size);
}

// Unlike the other slots reached through a handle, this one may be empty. On Linux, EOPNOTSUPP is
// 95, which gives the error word 0x5F02.
AIOMgrError AIOMgr_Allocate(AIOHandle h, uint64 offset, uint64 numBytes) {
  if (Iface(h)->Allocate == NULL) {
    return AIOMgr_MakeErrorFromSystem(EOPNOTSUPP);
  }
  return Iface(h)->Allocate(h, offset, numBytes);
}

Bool AIOMgr_SupportsFileSize(AIOHandle h, uint64 size) {
  return Required(Iface(h)->SupportsFileSize)(h, size);
}

void AIOMgr_ForceSyncMode(AIOHandle h, Bool force) {
  Required(Iface(h)->ForceSyncMode)(h, force);
}

AIOMgrError AIOMgr_Sync(AIOHandle h) {
  return Required(Iface(h)->Sync)(h);
}

Bool AIOMgr_IsHandleAsync(AIOHandle h) {
  return Required(Iface(h)->IsAsync)(h);
}
