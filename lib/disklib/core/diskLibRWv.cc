// The sector request path of disk handles: submission, completion, request
// reports and traces.

#include <cstdlib>
#include <string>

#include "dataCache.h"
#include "diskLibInt.h"
#include "diskLibResult.h"
#include "log.h"
#include "statsUser.h"
#include "util.h"

// Raised on entry to DiskLib_RWv, also for requests it refuses, and used as the id in failure
// logs. ioReported grows in DiskLibRWvCompleted, which early answers skip, so the difference of
// the two is not the number of requests in flight.
uint32 ioCount;
uint32 ioReported;

namespace {

constexpr uint32 kLogEveryNumIOs = 50000;

// One line of the sector dump: 16 bytes in hex, then as characters.
void LogDumpLine(const uint8 *bytes) {
  static const char kHex[] = "0123456789abcdef";
  // Three characters a byte plus the terminator, 49 in all. The space after the last byte stays
  // and separates the hex from the characters.
  char hex[16 * 3 + 1];
  char chars[16 + 1];
  for (size_t i = 0; i < 16; i++) {
    hex[i * 3] = kHex[bytes[i] >> 4];
    hex[i * 3 + 1] = kHex[bytes[i] & 0xF];
    hex[i * 3 + 2] = ' ';
    // 0x41 gives "41 " and 'A'; 0x00 lies outside the printable range and gives "00 " and '.'.
    chars[i] = bytes[i] >= 0x20 && bytes[i] <= 0x7E ? (char)bytes[i] : '.';
  }
  hex[sizeof hex - 1] = '\0';
  chars[sizeof chars - 1] = '\0';
  Log("DISKLIB-LIB   : %s%s\n", hex, chars);
}

// Flattens the vector into one buffer first, so checksums and dump do not depend on how the data
// is cut into entries. Levels add up: 2 lists the entries, 3 adds the checksum of the whole, 4 one
// for each sector, 5 the dump.
void Trace(int level, const VMIOVec *iov) {
  size_t size = (size_t)iov->numSectors * DISKLIB_SECTOR_SIZE;
  // malloc(0) may return NULL, which would look like a failed allocation.
  auto *buf = static_cast<uint8 *>(malloc(size > 0 ? size : 1));
  VERIFY_MEM_ALLOC(buf);
  size_t filled = 0;
  if (iov->numEntries > 0 && iov->entries[0].iov_base != IOV_ZERO_BASE) {
    IOV_WriteIovToBuf(iov->entries, iov->numEntries, buf, size);
    // With 700 bytes in 2 sectors, size is 1024 and filled is 700; the loop below clears the other
    // 324.
    filled = size < iov->numBytes ? size : (size_t)iov->numBytes;
  }
  // Bytes no entry covers (a zero-data marker, a short vector) trace as 0.
  for (size_t i = filled; i < size; i++) {
    buf[i] = 0;
  }
  const char *dir = iov->read ? "read " : "write";
  Log("DISKLIB-LIB   : TRACE: %s s: %lld    n: %lld : %d\n", dir, (long long)iov->startSector,
      (long long)iov->numSectors, (int)iov->numEntries);
  if (level >= 2) {
    for (uint32 i = 0; i < iov->numEntries; i++) {
      Log("DISKLIB-LIB   : TRACE: [%d]: %p:%zu\n", (int)i, iov->entries[i].iov_base,
          iov->entries[i].iov_len);
    }
  }
  if (level >= 3) {
    Log("DISKLIB-LIB   : CHECKSUM: %s s: %lld    n: %lld : %#08x\n", dir,
        (long long)iov->startSector, (long long)iov->numSectors, Util_Checksum(buf, size));
  }
  if (level >= 4) {
    for (SectorType s = 0; s < iov->numSectors; s++) {
      Log("DISKLIB-LIB   : CHECKSUM:  sector: %lld     :     %#08x\n",
          (long long)iov->startSector + (long long)s,
          Util_Checksum(buf + s * DISKLIB_SECTOR_SIZE, DISKLIB_SECTOR_SIZE));
    }
  }
  if (level >= 5) {
    for (size_t off = 0; off + 16 <= size; off += 16) {
      LogDumpLine(buf + off);
    }
  }
  free(buf);
}

// The completion record's callback for requests that went down.
void DiskLibRWvCompletionHandler(void *data, DiskLibError err) {
  // The order matters: the report reads the vector inside the block, the answer reads the callback
  // from it, and only then may the block go back to the handle's pool.
  auto *block = static_cast<DiskLibRWvCompletionParams *>(data);
  DiskLibHandleInt *handle = block->handle;
  DiskLibRWvCompleted(err, &block->iov, block->ioId, NULL);
  handle->numIOs++;
  // A record marked both split and merged counts as split.
  if (block->cr.split) {
    handle->numSplitIOs++;
  } else if (block->cr.merged) {
    handle->numMergedIOs++;
  }
  if (handle->numIOs % kLogEveryNumIOs == 0) {
    Log("DISKLIB-LIB   :numIOs = %d numMergedIOs = %d numSplitIOs = %d\n", (int)handle->numIOs,
        (int)handle->numMergedIOs, (int)handle->numSplitIOs);
  }
  // err points at a local of DiskLib_RWv. It may be written only without a callback, because then
  // that call is still waiting and its frame still stands.
  if (block->cb == NULL) {
    *block->err = err;
  } else {
    block->cb(block->cbData, err);
  }
  PoolCtx_Release(block);
}

// Gives a result that is known at once in the form the caller chose. With a callback, the callback
// has run before this returns and the return value is the asynchronous answer even for a failure;
// without one, the result itself is returned.
DiskLibError Deliver(DiskLibCompletionCB cb, void *cbData, DiskLibError result) {
  if (cb == NULL) {
    return result;
  }
  cb(cbData, result);
  return Async();
}

}  // namespace

// The common end of requests that got a block, reached from the completion handler or straight
// from DiskLib_RWv. Tracing must come before the free, as the entries may lie in the separate
// copy.
void DiskLibRWvCompleted(DiskLibError err, VMIOVec *iov, uint32 ioId, const char *detail) {
  int level = diskLibMiscOptions.traceLevel;
  if (level >= 1 && level <= 5) {
    Trace(level, iov);
  }
  ioReported++;
  if (iov->allocEntries != NULL) {
    free(iov->allocEntries);
    // Cleared so that a second report on the same vector could not free the copy twice.
    iov->allocEntries = NULL;
  }
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-LIB   : RWv failed ioId: #%d (%d) (%d) %s.\n", (int)ioId, (int)err,
        (int)DISKLIB_ERROR_TYPE(err), detail != NULL ? detail : "");
  }
}

Bool DiskLibIOVIsValid(const VMIOVec *iov) {
  Bool valid = iov != NULL && iov->numEntries > 0 && iov->entries != NULL;
  // A leading zero marker of length 0 stands for data that no entry holds, so its byte count
  // cannot be checked against the entries.
  if (valid && !(iov->entries[0].iov_base == IOV_ZERO_BASE && iov->entries[0].iov_len == 0)) {
    uint64 sum = 0;
    for (uint32 i = 0; i < iov->numEntries && valid; i++) {
      valid = iov->entries[i].iov_base != NULL;
      sum += iov->entries[i].iov_len;
    }
    // The last sector may be partly filled: 700 bytes give (700 + 511) / 512 = 2 sectors.
    valid = valid && sum == iov->numBytes &&
            (sum + DISKLIB_SECTOR_SIZE - 1) / DISKLIB_SECTOR_SIZE == iov->numSectors;
  }
  if (!valid) {
    Log("DISKLIB-LIB   : iov not valid:\n");
    IOV_Log(iov);
  }
  return valid;
}

// Copies the request into a block from the handle's pool and hands it down. If the lower layer
// answers asynchronously, the handler finishes the request and releases the block; otherwise this
// function does both. Without a callback, it waits for the result.
DiskLibError DiskLib_RWv(DiskHandle handle, VMIOVec *iov, DiskLibCompletionCB cb, void *cbData) {
  DiskLibError result = Async();
  ioCount++;
  // Tested before the arguments, so an uninitialized library answers NOINIT even for a NULL
  // handle.
  if (diskLib.initCount == 0) {
    return Deliver(cb, cbData, Fail(DISKLIBERR_NOINIT));
  }
  if (handle == NULL || iov == NULL) {
    return Deliver(cb, cbData, Fail(DISKLIBERR_INVAL));
  }
  if (iov->numSectors == 0) {
    return Deliver(cb, cbData, Success());
  }
  // Completions may run inside this call (managers that complete inside
  // theirs) while the layers below still use the chain: a close they ask
  // for is carried out when the call returns.
  DiskLibHandleInUse inUse(handle);

  auto *block =
      static_cast<DiskLibRWvCompletionParams *>(PoolCtx_Get(&handle->freeRWvCompletionParams));
  block->cb = cb;
  block->cbData = cbData;
  block->err = &result;
  block->ioId = ioCount;
  block->handle = handle;
  // The caller's vector may be a local, as RWFlat's is, and be gone before a late completion.
  // Vectors too long for the block's own entries go to allocEntries, which DiskLibRWvCompleted
  // frees.
  IOV_DuplicateStatic(iov, DISKLIB_RWV_STATIC_ENTRIES, block->entries, &block->iov);
  CompletionRecord *cr = &block->cr;
  *cr = {};
  // The record must be complete before the submission, since its callback may run inside that
  // call.
  cr->numBytes = block->iov.numBytes;
  cr->currentError = Success();
  cr->cb = DiskLibRWvCompletionHandler;
  cr->cbData = block;

  // Kept aside for the assertion below because numBytes counts down as transfers complete.
  [[maybe_unused]] uint64 total = cr->numBytes;
  DiskLibError submitted = handle->dataCache != NULL
                               ? DataCache_RWv(handle, &block->iov, cr)
                               : DISKLIB_SLOT(ChainInterface, handle->hdr, RWv)(
                                     handle->hdr, &block->iov, cr, block->iov.read ? TRUE : FALSE);
  // From here on the block must not be touched: the handler may have run already and released it.
  if (DISKLIB_ERROR_TYPE(submitted) == DISKLIBERR_ASYNC) {
    if (cb != NULL) {
      return submitted;
    }
    (void)DiskLib_Wait(handle);
    // result began as the asynchronous answer, so finding it unchanged after the wait means the
    // handler never stored one.
    if (DISKLIB_ERROR_TYPE(result) == DISKLIBERR_ASYNC) {
      Log("DISKLIB-LIB   : no answer. numBytes didn't reach 0. Dumping iov.\n");
      IOV_Log(iov);
      NOT_REACHED_BUG(0);
    }
    return result;
  }

  // Finished at once: nothing may have been handed down, so the record's
  // callback has not run and will not run.
  DISKLIB_ASSERT_NOTHING_HANDED_DOWN(submitted, cr, total);
  // The report needs the vector in the block, so it precedes the release. The answer uses the
  // parameters cb and cbData, not the block, and can come last. numIOs is not raised on this path.
  DiskLibRWvCompleted(submitted, &block->iov, ioCount, NULL);
  PoolCtx_Release(block);
  return Deliver(cb, cbData, submitted);
}

namespace {

// A request on one flat buffer; a NULL buffer is delivered as an error.
DiskLibError RWFlat(DiskHandle handle, SectorType startSector, SectorType numSectors, uint8 *buffer,
                    Bool read, DiskLibCompletionCB cb, void *cbData) {
  // Refused before DiskLib_RWv is entered, so a NULL buffer is an error even for zero sectors, and
  // ioCount does not move.
  if (buffer == NULL) {
    return Deliver(cb, cbData, Fail(DISKLIBERR_INVAL));
  }
  VMIOVec v;
  struct iovec entry;
  IOV_MakeSingleIOV(&v, &entry, startSector, numSectors, DISKLIB_SECTOR_SIZE, buffer, read);
  return DiskLib_RWv(handle, &v, cb, cbData);
}

}  // namespace

DiskLibError DiskLib_Read(DiskHandle handle, SectorType startSector, SectorType numSectors,
                          uint8 *buffer, DiskLibCompletionCB cb, void *cbData) {
  return RWFlat(handle, startSector, numSectors, buffer, TRUE, cb, cbData);
}

DiskLibError DiskLib_Write(DiskHandle handle, SectorType startSector, SectorType numSectors,
                           uint8 *buffer, DiskLibCompletionCB cb, void *cbData) {
  return RWFlat(handle, startSector, numSectors, buffer, FALSE, cb, cbData);
}

// The handle statistics: the block declares no counters, only its end
// marker.
namespace {

const char *const kDiskHandleStatNames[] = {"diskHandle_Last"};
const StatsUserBlock diskHandleStats = {"diskHandle", 0, NULL, NULL};

}  // namespace

void diskHandle_StatsLog(uint32 epoch, DiskLibStatsLogFunc logFunc) {
  StatsUser_Log(&diskHandleStats, kDiskHandleStatNames, epoch, logFunc);
}
