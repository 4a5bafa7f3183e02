// Disk objects: allocation together with the upper layer's node, completion
// records, and calls through operations tables.

#include <cerrno>
#include <cstdlib>

#include "diskLibInt.h"
#include "util.h"

namespace {

// The upper node starts at an address fit for any of its fields.
constexpr size_t NodeOffset(size_t ownSize) {
  // Rounds up to the next multiple of the strictest alignment, which must be a power of two for
  // the mask to work. With an alignment of 16, an ownSize of 40 gives 55 and then 48, while 48
  // stays 48.
  return (ownSize + alignof(max_align_t) - 1) & ~(alignof(max_align_t) - 1);
}

}  // namespace

DiskLibObject *DiskLibObjectAlloc(DiskLibObjectType type, size_t ownSize, size_t upperSize,
                                  const void *iface) {
  VERIFY(ownSize >= sizeof(DiskLibObject));
  // The node always has room for the back pointer stored in its first bytes below.
  if (upperSize < sizeof(void *)) {
    upperSize = sizeof(void *);
  }
  size_t offset = NodeOffset(ownSize);
  // One zeroed block holds both parts, so fields not set here start at zero and a single free
  // releases everything.
  auto *block = static_cast<uint8 *>(Util_SafeCalloc(1, offset + upperSize));
  auto *obj = reinterpret_cast<DiskLibObject *>(block);
  obj->type = type;
  obj->size = (int)(offset + upperSize);
  obj->iface = iface;
  obj->clientData = block + offset;
  *static_cast<DiskLibObject **>(obj->clientData) = obj;
  return obj;
}

// Also releases the upper node, so clientData must never be freed on its own.
void DiskLibObjectFree(DiskLibObject *obj) {
  free(obj);
}

void DiskLinkCompletionRecordUpdate(CompletionRecord *cr, uint64 bytes, DiskLibError err) {
  // Only failures are stored, so a later success cannot hide an earlier error; a later failure
  // replaces it.
  if (!DiskLib_IsSuccess(err)) {
    cr->currentError = err;
  }
  // A piece counted twice, or bytes never announced, would complete the
  // request while pieces are still in flight.
  VERIFY(bytes <= cr->numBytes);
  cr->numBytes -= bytes;
  if (cr->numBytes != 0) {
    return;
  }
  // Read before the callback, which may free the memory that holds the record.
  Bool alloced = cr->alloced;
  if (cr->cb != NULL) {
    cr->cb(cr->cbData, cr->currentError);
  }
  if (alloced) {
    free(cr);
  }
}

void DiskLibEmptySlot(const char *file, int line) {
  Panic("NOT_REACHED %s:%d\n", file, line);
}

SafeQueueParam *DiskLinkAllocSafeQueueParam(CompletionRecord *cr, uint64 bytes) {
  SafeQueueParam *param = NULL;
  // The slot inside the record serves one piece at a time without an allocation; pieces queued
  // while it is taken get their own.
  if (!cr->transferPlaceTaken) {
    cr->transferPlaceTaken = TRUE;
    param = &cr->transferPlace;
  } else {
    param = static_cast<SafeQueueParam *>(Util_SafeMalloc(sizeof(SafeQueueParam)));
  }
  param->numBytesRequested = bytes;
  param->cr = cr;
  return param;
}

void DiskLinkSafeQueueCB(void *cbData, AIOMgrRequestId ioRequestId, uint64 bytesProcessed,
                         AIOMgrError err) {
  (void)ioRequestId;
  auto *param = static_cast<SafeQueueParam *>(cbData);
  DiskLibError result = DiskLib_MakeErrorFromAIOMgr(err);
  // A short transfer counts as a failure: 512 of 4096 bytes becomes EIO, yet all 4096 are still
  // subtracted from the record.
  if (DiskLib_IsSuccess(result) && bytesProcessed < param->numBytesRequested) {
    result = DiskLib_MakeErrorFromSystem(EIO);
  }
  DiskLinkSafeQueueDone(param, result);
}

void DiskLinkSafeQueueDone(SafeQueueParam *param, DiskLibError err) {
  CompletionRecord *cr = param->cr;
  uint64 bytes = param->numBytesRequested;
  // Given back before the count: the record may be freed by it.
  if (param == &cr->transferPlace) {
    cr->transferPlaceTaken = FALSE;
  } else {
    free(param);
  }
  DiskLinkCompletionRecordUpdate(cr, bytes, err);
}

void DiskLinkSafeQueue(AIOHandle handle, const VMIOVec *iov, uint64 offset, CompletionRecord *cr) {
  SafeQueueParam *param = DiskLinkAllocSafeQueueParam(cr, iov->numBytes);
  AIOMgrError err =
      AIOMgr_Queue(handle, iov->entries, iov->numEntries, iov->read ? OP_READ : OP_WRITE, offset,
                   iov->numBytes, 0, DiskLinkSafeQueueCB, param);
  // Without AIOERR_ASYNC the callback is run here instead, so the piece is still counted. The
  // record may therefore be complete, and even freed, before this function returns.
  if (AIOMgr_ErrorType(err) != AIOERR_ASYNC) {
    DiskLinkSafeQueueCB(
        param, 0, 0,
        AIOMgr_ErrorType(err) == AIOERR_SUCCESS ? AIOMgr_MakeErrorFromSystem(EIO) : err);
  }
}
