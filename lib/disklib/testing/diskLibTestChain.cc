// The fake chain kind of the handle, request and data cache tests.

#include "diskLibTestChain.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "diskLibResult.h"
#include "extentInfo.h"
#include "linkInt.h"
#include "util.h"

// Answers chain calls out of one global control record: a test sets modes and errors in it, the
// library calls in through the function table, and the functions leave counts and copies of
// requests there. A request enters at FakeChainRWv, which returns a result at once, completes the
// record on the spot, or parks the request. Parked requests finish through FakeChainComplete,
// called by a test or by FakeWait. Completion moves the bytes when a disk is set and then counts
// the record down. Chains share this state without a lock, so settings and counts carry over until
// the record is reset.
FakeChainControl fakeChain;

namespace {

// Holds nothing beyond the header, since the state lives in fakeChain; two open chains therefore
// see the same disk, errors and counters.
struct FakeChainObject {
  DiskLibObject hdr;
};

DiskLibError FakeOpen(const char *fileName, uint32 openFlags, size_t upperSize,
                      KeySafeUserRing *userRing, DiskLibObject **chain) {
  (void)fileName;
  (void)userRing;
  fakeChain.lastOpenFlags = openFlags;
  // A refused open has its flags recorded but is not counted in `opens`, and *chain stays
  // unwritten.
  if (!DiskLib_IsSuccess(fakeChain.openError)) {
    return fakeChain.openError;
  }
  fakeChain.opens++;
  *chain = DiskLibObjectAlloc(DISKLIB_OBJECT_CHAIN, sizeof(FakeChainObject), upperSize,
                              &fakeChainInterface);
  return 0;
}

// The object is freed even when closeError is set, so the caller must not use or close the chain
// again after a failure.
DiskLibError FakeClose(DiskLibObject *chain) {
  fakeChain.closes++;
  DiskLibObjectFree(chain);
  return fakeChain.closeError;
}

// Moves the request's bytes to or from the fake disk; the completion's
// error.
DiskLibError MoveData(const VMIOVec *iov) {
  std::vector<uint8> &disk = *fakeChain.disk;
  size_t offset = iov->startSector * DISKLIB_SECTOR_SIZE;
  VERIFY(offset + iov->numBytes <= disk.size());
  if (iov->read) {
    if (!DiskLib_IsSuccess(fakeChain.readError)) {
      return fakeChain.readError;
    }
    // The end is exclusive: with readableEnd 8, a read of 4 sectors at 4 passes (8 > 8 is false),
    // while 5 sectors at 4 fail before any byte is copied.
    if (iov->startSector + iov->numSectors > fakeChain.readableEnd) {
      return DiskLib_MakeErrorFromSystem(EIO);
    }
    IOV_WriteBufToIov(disk.data() + offset, iov->numBytes, iov->entries, iov->numEntries);
    // The bytes have been copied by now, so a set `error` gives a completion that fails although
    // its data moved.
    return fakeChain.error;
  }
  if (!DiskLib_IsSuccess(fakeChain.writeError)) {
    return fakeChain.writeError;
  }
  // This base marks a write of zeros and is no buffer to copy from; the first entry decides for
  // the whole request.
  if (iov->entries[0].iov_base == IOV_ZERO_BASE) {
    memset(disk.data() + offset, 0, iov->numBytes);
  } else {
    IOV_WriteIovToBuf(iov->entries, iov->numEntries, disk.data() + offset, iov->numBytes);
  }
  return fakeChain.error;
}

void Complete(CompletionRecord *cr, const VMIOVec *iov) {
  // The flags go in before the count-down, because the last update may finish the record.
  if (fakeChain.setSplit) {
    cr->split = TRUE;
  }
  if (fakeChain.setMerged) {
    cr->merged = TRUE;
  }
  DiskLibError err = fakeChain.disk != nullptr ? MoveData(iov) : fakeChain.error;
  // Two pieces, so the record is counted down as the lower layers do.
  uint64 half = cr->numBytes / 2;
  // The remainder takes the odd byte: 513 bytes split into 256 and 257. The error travels with the
  // second piece.
  uint64 rest = cr->numBytes - half;
  DiskLinkCompletionRecordUpdate(cr, half, 0);
  DiskLinkCompletionRecordUpdate(cr, rest, err);
}

DiskLibError FakeChainRWv(DiskLibObject *chain, VMIOVec *iov, CompletionRecord *cr,
                          Bool readCache) {
  (void)chain;
  fakeChain.rwvs++;
  fakeChain.lastNumEntries = iov->numEntries;
  fakeChain.lastHadAllocEntries = iov->allocEntries != NULL;
  fakeChain.lastReadCache = readCache;
  // Recorded before the mode is looked at, so `requests` also lists those that fail or finish
  // synchronously.
  FakeRequest request = {iov->read, iov->startSector, iov->numSectors, iov, cr};
  fakeChain.requests.push_back(request);
  switch (fakeChain.mode) {
    case FakeRWv::kSyncSuccess:
      return 0;
    case FakeRWv::kSyncFailure:
      return fakeChain.error;
    case FakeRWv::kInline:
      Complete(cr, iov);
      return Async();
    case FakeRWv::kLater:
    case FakeRWv::kNever:
      fakeChain.pending.push_back(cr);
      fakeChain.inFlight.push_back(request);
      return Async();
    case FakeRWv::kBrokenProtocol:
      Complete(cr, iov);
      return fakeChain.error;
  }
  return 0;
}

DiskLibError FakeAttach(DiskLibObject *parentChain, DiskLibObject *childChain) {
  (void)childChain;
  if (!DiskLib_IsSuccess(fakeChain.attachError)) {
    return fakeChain.attachError;
  }
  // Success consumes the parent: it is closed and counted in `closes`, and closeError becomes the
  // result. After attachError it stays open and remains the caller's.
  return FakeClose(parentChain);
}

void FakeWait(DiskLibObject *chain) {
  (void)chain;
  fakeChain.waits++;
  // The mode at the time of the wait decides, so requests parked under kNever do complete if the
  // test has switched modes since.
  if (fakeChain.mode == FakeRWv::kNever) {
    return;
  }
  // Requests issued by completions are waited for as well.
  while (!fakeChain.inFlight.empty()) {
    FakeChainComplete(0);
  }
}

void FakePeriodic(DiskLibObject *chain) {
  (void)chain;
  fakeChain.periodics++;
}

// The links the test set, or one plain link of no size, or the failure the
// test asks for: the open-time checks see an ordinary disk, and a data
// cache refuses a disk of no size.
DiskLibError FakeGetInfo(DiskLibObject *chain, DiskChainInfo **out) {
  (void)chain;
  // The counter advances on each call, error or not. With infoCallsBeforeError 2, the calls seeing
  // 0 and 1 succeed and the third fails, as do later ones while infoError is set.
  if (fakeChain.infoCalls++ >= fakeChain.infoCallsBeforeError &&
      !DiskLib_IsSuccess(fakeChain.infoError)) {
    return fakeChain.infoError;
  }
  // Works on a copy, so the default link is not left behind in the test's settings.
  std::vector<FakeChainLink> links = fakeChain.links;
  if (links.empty()) {
    links.push_back({0, CREATETYPE_MONOLITHICSPARSE, 0});
  }
  auto *info = static_cast<DiskChainInfo *>(Util_SafeCalloc(1, sizeof(DiskChainInfo)));
  info->numLinks = (int)links.size();
  info->complete = TRUE;
  info->linkInfo =
      // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of record pointers
      static_cast<DiskLinkInfo **>(Util_SafeCalloc(info->numLinks, sizeof(DiskLinkInfo *)));
  for (int i = 0; i < info->numLinks; i++) {
    const FakeChainLink &l = links[i];
    auto *link = static_cast<DiskLinkInfo *>(Util_SafeCalloc(1, sizeof(DiskLinkInfo)));
    link->descriptorFileName = Util_SafeStrdup(i == 0 ? "/fake/top.dsk" : "/fake/parent.dsk");
    link->capacity = l.capacity;
    link->createType = l.createType;
    link->numExtents = 1;
    // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of record pointers
    link->extentInfo = static_cast<ExtentInfo **>(Util_SafeCalloc(1, sizeof(ExtentInfo *)));
    link->extentInfo[0] = static_cast<ExtentInfo *>(Util_SafeCalloc(1, sizeof(ExtentInfo)));
    link->extentInfo[0]->length = l.capacity;
    link->extentInfo[0]->grainSize = l.grainSize;
    info->linkInfo[i] = link;
  }
  *out = info;
  return 0;
}

void FakeFreeInfo(DiskChainInfo *info) {
  if (info == NULL) {
    return;
  }
  for (int i = 0; i < info->numLinks; i++) {
    DiskLinkFreeInfo(info->linkInfo[i]);
  }
  free(info->linkInfo);
  free(info);
}

}  // namespace

void FakeChainComplete(size_t index) {
  VERIFY(index < fakeChain.inFlight.size());
  // Copied out and erased from both lists before completing: the completion may issue new requests
  // that append to these vectors, and equal indexes must keep meaning the same request.
  FakeRequest request = fakeChain.inFlight[index];
  fakeChain.inFlight.erase(fakeChain.inFlight.begin() + (long)index);
  fakeChain.pending.erase(fakeChain.pending.begin() + (long)index);
  Complete(request.cr, request.iov);
}

// The extern declaration in the header gives this const table external linkage; const alone would
// keep it local to its source file.
const ChainInterface fakeChainInterface = {
    .name = "fake",
    .Open = FakeOpen,
    .Close = FakeClose,
    .RWv = FakeChainRWv,
    .Attach = FakeAttach,
    .GetInfo = FakeGetInfo,
    .FreeInfo = FakeFreeInfo,
    .Wait = FakeWait,
    .Periodic = FakePeriodic,
};
