// The fake I/O manager of aioMgrFake.h.

#include "aioMgrFake.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "fileIO.h"
#include "iovector.h"
#include "panic.h"

// Starts out all zero, which asks for no fault. All handles share it, so request numbers run
// across handles, and there is no lock around it.
FakeAIOMgrControl fakeAIOMgrControl;

namespace {

// A copy of what the callback needs, kept until it runs. `cbData` is only a pointer, so what it
// points to must live that long.
struct Completion {
  AIOMgrCompletionFn cb;
  void *cbData;
  AIOMgrRequestId id;
  uint64 bytes;
  AIOMgrError err;
};

// Lives in the handle's client data, with the size FakeGetParameters reports. FakeOpen fills it in
// without running a constructor, so the vector is a separate object that FakeClose deletes.
struct FakeHandle {
  FileIODescriptor fd;
  std::vector<Completion> *pending;  // completions held for AIOMgr_Wait
};

FakeHandle *Data(AIOHandle h) {
  return static_cast<FakeHandle *>(h->hdr.clientData);
}

void Run(const Completion &c) {
  // Counted before the call, so the callback already finds itself included.
  fakeAIOMgrControl.numCompletions++;
  c.cb(c.cbData, c.id, c.bytes, c.err);
}

// Runs what is held; callbacks may queue more, which a later Wait runs.
Bool RunPending(FakeHandle *fh) {
  if (fh->pending->empty()) {
    return FALSE;
  }
  std::vector<Completion> now;
  // Emptying the list first keeps the loop valid while callbacks push new entries onto it.
  now.swap(*fh->pending);
  for (const Completion &c : now) {
    Run(c);
  }
  return TRUE;
}

// Delivers an outcome. Without a callback it is the return value, whatever completeLater says.
// With one, the outcome goes to the callback, now or from the pending list, and the caller gets
// AIOERR_ASYNC even if the request failed or the callback has already run. The byte count is
// passed on only through the callback.
AIOMgrError Finish(FakeHandle *fh, AIOMgrError err, uint64 bytes, AIOMgrRequestId id,
                   AIOMgrCompletionFn cb, void *cbData) {
  if (cb == NULL) {
    return err;
  }
  Completion c = {cb, cbData, id, bytes, err};
  if (fakeAIOMgrControl.completeLater) {
    fh->pending->push_back(c);
  } else {
    Run(c);
  }
  return AIOERR_ASYNC;
}

// Whether request `count` of a kind whose failing one is `number` fails.
Bool Fails(uint32 count, uint32 number) {
  // `count` already includes the current request. With `number` 3, request 3 fails, and under
  // failPersistent so do 4, 5 and later ones.
  return number != 0 && (count == number || (fakeAIOMgrControl.failPersistent && count > number));
}

// The error of a failure made on purpose.
AIOMgrError Injected() {
  fakeAIOMgrControl.numFaults++;
  int error = fakeAIOMgrControl.failErrno != 0 ? fakeAIOMgrControl.failErrno : EIO;
  return AIOMgr_MakeErrorFromSystem(error);
}

// Lets the first `bytes` bytes of a write that fails reach the file.
void WriteHead(FakeHandle *fh, struct iovec *entries, uint32 numEntries, uint64 offset,
               uint64 bytes) {
  if (bytes > 0) {
    // Gathered into one buffer because the cut may fall inside an iovec entry.
    std::vector<uint8> head(bytes);
    IOV_WriteIovToBuf(entries, numEntries, head.data(), head.size());
    (void)FileIO_Pwrite(&fh->fd, head.data(), head.size(), offset);
  }
}

// A failing write: the first one's first tearBytes bytes reach the file.
AIOMgrError FailWrite(FakeHandle *fh, struct iovec *entries, uint32 numEntries, uint64 offset,
                      uint64 numBytes, uint64 *bytes) {
  // Under failPersistent later writes come here as well; for them this is FALSE, so they write
  // nothing.
  Bool first = fakeAIOMgrControl.numWrites == fakeAIOMgrControl.failWriteNumber;
  *bytes = first ? std::min(fakeAIOMgrControl.tearBytes, numBytes) : 0;
  WriteHead(fh, entries, numEntries, offset, *bytes);
  // Counts as a success, so numFaults stays as it is and the callback learns of the shortfall from
  // `bytes`.
  if (first && fakeAIOMgrControl.shortWriteSucceeds) {
    return AIOERR_SUCCESS;
  }
  return Injected();
}

// Whether the writer counts as crashed: everything that would change the
// file fails and changes nothing.
Bool Crashed() {
  return fakeAIOMgrControl.crashed;
}

void FakeGetParameters(uint32 *mgrDataSize, uint32 *handleDataSize) {
  *mgrDataSize = 0;
  *handleDataSize = sizeof(FakeHandle);
}

Bool FakeInit(AIOMgr *mgr) {
  (void)mgr;
  // Counted even when the start is then refused.
  fakeAIOMgrControl.numInits++;
  return !fakeAIOMgrControl.refuseInit;
}

void FakeCleanup(AIOMgr *mgr) {
  (void)mgr;
  fakeAIOMgrControl.numCleanups++;
}

AIOMgrError FakeOpen(AIOMgr *mgr, AIOHandle h, const char *path, AIOMgrOpenFlags flags,
                     AIOOpenAction action) {
  (void)mgr;
  FakeHandle *fh = Data(h);
  fakeAIOMgrControl.numOpens++;
  FileIOResult res = FileIO_Open(&fh->fd, path, flags, (FileIOOpenAction)action);
  if (res != FILEIO_SUCCESS) {
    return AIOMgr_MakeErrorFromFileIO(res);
  }
  // Allocated after the open has succeeded, so a failed open leaves no list to free.
  fh->pending = new std::vector<Completion>;
  return AIOERR_SUCCESS;
}

int FakeClose(AIOHandle h) {
  FakeHandle *fh = Data(h);
  fakeAIOMgrControl.numCloses++;
  // Every request completes exactly once, including those that callbacks
  // run here queue on this handle.
  while (RunPending(fh)) {
  }
  delete fh->pending;
  return FileIO_Close(&fh->fd);
}

AIOMgrError FakeQueue(AIOHandle h, struct iovec *entries, uint32 numEntries, AIOMgrOpType op,
                      uint64 offset, uint64 numBytes, AIOMgrRequestId ioRequestId,
                      AIOMgrCompletionFn cb, void *cbData) {
  FakeHandle *fh = Data(h);
  uint64 bytes = numBytes;
  // Runs before any fault is decided, so the observer also sees requests that will fail, and
  // numReads and numWrites do not include this one yet.
  if (fakeAIOMgrControl.observe != NULL) {
    fakeAIOMgrControl.observe(op, offset, numBytes);
  }
  AIOMgrError err;
  // The one place where writes are counted; the checks below compare against this count. It is at
  // least 1 by now, so a crashAtWrite of 0 does not match.
  if (op == OP_WRITE && ++fakeAIOMgrControl.numWrites == fakeAIOMgrControl.crashAtWrite) {
    fakeAIOMgrControl.crashed = TRUE;
  }
  // A crash takes precedence over failWriteNumber. With crashAtWrite 3, the crash leaves writes 1
  // and 2 alone, may tear 3 and stops all later ones. Reads pass on to the branches below.
  if (op == OP_WRITE && Crashed()) {
    // The callback is told 0 bytes even when the torn head does reach the file.
    bytes = 0;
    if (fakeAIOMgrControl.numWrites == fakeAIOMgrControl.crashAtWrite) {
      // The write the crash tears: its first bytes reach the file.
      WriteHead(fh, entries, numEntries, offset,
                std::min(fakeAIOMgrControl.crashTearBytes, numBytes));
    }
    fakeAIOMgrControl.numFaults++;
    err = AIOMgr_MakeErrorFromSystem(EIO);
  } else if (op == OP_WRITE &&
             Fails(fakeAIOMgrControl.numWrites, fakeAIOMgrControl.failWriteNumber)) {
    err = FailWrite(fh, entries, numEntries, offset, numBytes, &bytes);
  } else if (op == OP_READ &&
             Fails(++fakeAIOMgrControl.numReads, fakeAIOMgrControl.failReadNumber)) {
    bytes = 0;
    err = Injected();
  } else {
    FileIOResult res = op == OP_WRITE
                           ? FileIO_Pwritev(&fh->fd, entries, (int)numEntries, offset, numBytes)
                           : FileIO_Preadv(&fh->fd, entries, (int)numEntries, offset, numBytes);
    err = AIOMgr_MakeErrorFromFileIO(res);
    if (op == OP_WRITE && res == FILEIO_SUCCESS) {
      fakeAIOMgrControl.numBytesWritten += numBytes;
    }
  }
  return Finish(fh, err, bytes, ioRequestId, cb, cbData);
}

AIOMgrError FakeWin32Ioctl(AIOHandle, uint32, void *, AIOMgrRequestId, AIOMgrCompletionFn, void *) {
  NOT_IMPLEMENTED();
}

// Fails each request with ENOTTY, but through Finish, so a callback hears of it like any other
// completion.
AIOMgrError FakePosixIoctl(AIOHandle h, unsigned long, void *, AIOMgrRequestId ioRequestId,
                           AIOMgrCompletionFn cb, void *cbData) {
  return Finish(Data(h), AIOMgr_MakeErrorFromSystem(ENOTTY), 0, ioRequestId, cb, cbData);
}

// Does not block and ignores the wait function: it runs one batch, or returns FALSE at once when
// nothing is held.
Bool FakeWait(AIOHandle h, AIOMgrWaitFn, void *) {
  return RunPending(Data(h));
}

// The outcome of a host call: success, or errno (EIO when errno is 0).
AIOMgrError Outcome(Bool ok) {
  return ok ? (AIOMgrError)AIOERR_SUCCESS : AIOMgr_MakeErrorFromSystem(errno != 0 ? errno : EIO);
}

AIOMgrError FakeGetSize(AIOHandle h, uint64 *size) {
  int64 s = FileIO_GetSize(&Data(h)->fd);
  *size = (uint64)s;
  return Outcome(s >= 0);
}

AIOMgrError FakeTruncate(AIOHandle h, uint64 size) {
  // Counted before the crash check, so refused truncations use up a number too.
  fakeAIOMgrControl.numTruncates++;
  if (Crashed()) {
    fakeAIOMgrControl.numFaults++;
    return AIOMgr_MakeErrorFromSystem(EIO);
  }
  if (Fails(fakeAIOMgrControl.numTruncates, fakeAIOMgrControl.failTruncateNumber)) {
    return Injected();
  }
  return Outcome(FileIO_Truncate(&Data(h)->fd, size));
}

AIOMgrError FakeAllocate(AIOHandle h, uint64 offset, uint64 numBytes) {
  fakeAIOMgrControl.numAllocates++;
  if (Crashed()) {
    return AIOMgr_MakeErrorFromSystem(EIO);
  }
  if (fakeAIOMgrControl.allocateErrno != 0) {
    return AIOMgr_MakeErrorFromSystem(fakeAIOMgrControl.allocateErrno);
  }
  uint64 roomEnd = fakeAIOMgrControl.allocateRoomEnd;
  // With allocateRoomEnd 4096, reserving 4096 bytes at offset 2048 allocates up to 4096 and then
  // fails, while the same request at 8192 fails without touching the file.
  if (roomEnd != 0 && offset + numBytes > roomEnd) {
    if (offset < roomEnd) {
      (void)FileIO_Allocate(&Data(h)->fd, offset, roomEnd - offset);
    }
    return AIOMgr_MakeErrorFromSystem(ENOSPC);
  }
  return Outcome(FileIO_Allocate(&Data(h)->fd, offset, numBytes));
}

AIOMgrError FakeSync(AIOHandle h) {
  fakeAIOMgrControl.numSyncs++;
  // These failures are EIO whatever failErrno says; the numbered fault below uses failErrno.
  if (Crashed() || fakeAIOMgrControl.failSyncs) {
    fakeAIOMgrControl.numFaults++;
    return AIOMgr_MakeErrorFromSystem(EIO);
  }
  if (Fails(fakeAIOMgrControl.numSyncs, fakeAIOMgrControl.failSyncNumber)) {
    return Injected();
  }
  // Checked after the faults, so skipping the host's sync does not hide a failure that was asked
  // for.
  if (fakeAIOMgrControl.skipHostSync) {
    return AIOERR_SUCCESS;
  }
  return Outcome(FileIO_Sync(&Data(h)->fd) == 0);
}

Bool FakeIsAsync(AIOHandle) {
  return fakeAIOMgrControl.completeLater;
}

void FakeForceSyncMode(AIOHandle, Bool) {}

Bool FakeSupportsFileSize(AIOHandle, uint64) {
  return TRUE;
}

}  // namespace

void FakeAIOMgr_Reset(void) {
  // Also drops the observer. Completions still pending belong to their handles and survive this.
  fakeAIOMgrControl = FakeAIOMgrControl{};
}

void FakeAIOMgr_FailNth(FakeAIOMgrOp op, uint32 n, int error, Bool persistent) {
  FakeAIOMgrControl &c = fakeAIOMgrControl;
  // The rows must keep the order of FakeAIOMgrOp, because `op` is the index. Adding `done` makes n
  // relative: after 5 writes, n 2 picks write 7.
  struct {
    uint32 *number;
    uint32 done;
  } kinds[] = {
      {&c.failWriteNumber, c.numWrites},
      {&c.failReadNumber, c.numReads},
      {&c.failSyncNumber, c.numSyncs},
      {&c.failTruncateNumber, c.numTruncates},
  };
  *kinds[op].number = n == 0 ? 0 : kinds[op].done + n;
  // The errno and the persistent flag are shared by all kinds, so arming a second kind changes
  // them for the first as well.
  c.failErrno = error;
  c.failPersistent = persistent;
}

Bool aioCompletionInQueue;

void AIOCompletion_Record(void *record, AIOMgrRequestId ioRequestId, uint64 bytesProcessed,
                          AIOMgrError err) {
  AIOCompletionRecord *c = static_cast<AIOCompletionRecord *>(record);
  c->calls++;
  c->callsInsideQueue += aioCompletionInQueue ? 1 : 0;
  // These keep the last call's values while the counters add up, so `calls` shows whether a
  // request completed twice.
  c->id = ioRequestId;
  c->bytes = bytesProcessed;
  c->err = err;
}

// Entries must follow the order in which AIOMgrInterface declares its fields, as C++ demands of
// designated initializers.
const AIOMgrInterface gFakeAIOMgr = {
    .name = "Fake",
    .GetParameters = FakeGetParameters,
    .Init = FakeInit,
    .Cleanup = FakeCleanup,
    .Open = FakeOpen,
    .Close = FakeClose,
    .Queue = FakeQueue,
    .Win32Ioctl = FakeWin32Ioctl,
    .PosixIoctl = FakePosixIoctl,
    .Wait = FakeWait,
    .GetSize = FakeGetSize,
    .Truncate = FakeTruncate,
    .Sync = FakeSync,
    .IsAsync = FakeIsAsync,
    .ForceSyncMode = FakeForceSyncMode,
    .LogStats = NULL,
    .SupportsFileSize = FakeSupportsFileSize,
    .Allocate = FakeAllocate,
};
