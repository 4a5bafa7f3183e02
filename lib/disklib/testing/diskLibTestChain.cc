// The fake chain kind of the handle and request tests.

#include "diskLibTestChain.h"

#include <cstdlib>

#include "linkInt.h"
#include "util.h"

FakeChainControl fakeChain;

namespace {

struct FakeChainObject {
  DiskLibObject hdr;
};

DiskLibError FakeOpen(const char *fileName, uint32 openFlags, size_t upperSize,
                      KeySafeUserRing *userRing, DiskLibObject **chain) {
  (void)fileName;
  (void)userRing;
  fakeChain.lastOpenFlags = openFlags;
  if (!DiskLib_IsSuccess(fakeChain.openError)) {
    return fakeChain.openError;
  }
  fakeChain.opens++;
  *chain = DiskLibObjectAlloc(DISKLIB_OBJECT_CHAIN, sizeof(FakeChainObject), upperSize,
                              &fakeChainInterface);
  return 0;
}

DiskLibError FakeClose(DiskLibObject *chain) {
  fakeChain.closes++;
  DiskLibObjectFree(chain);
  return fakeChain.closeError;
}

void Complete(CompletionRecord *cr) {
  if (fakeChain.setSplit) {
    cr->split = TRUE;
  }
  if (fakeChain.setMerged) {
    cr->merged = TRUE;
  }
  // Two pieces, so the record is counted down as the lower layers do.
  uint64 half = cr->numBytes / 2;
  uint64 rest = cr->numBytes - half;
  DiskLinkCompletionRecordUpdate(cr, half, 0);
  DiskLinkCompletionRecordUpdate(cr, rest, fakeChain.error);
}

DiskLibError FakeChainRWv(DiskLibObject *chain, VMIOVec *iov, CompletionRecord *cr,
                          Bool readCache) {
  (void)chain;
  fakeChain.rwvs++;
  fakeChain.lastNumEntries = iov->numEntries;
  fakeChain.lastHadAllocEntries = iov->allocEntries != NULL;
  fakeChain.lastReadCache = readCache;
  switch (fakeChain.mode) {
    case FakeRWv::kSyncSuccess:
      return 0;
    case FakeRWv::kSyncFailure:
      return fakeChain.error;
    case FakeRWv::kInline:
      Complete(cr);
      return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
    case FakeRWv::kLater:
    case FakeRWv::kNever:
      fakeChain.pending.push_back(cr);
      return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
    case FakeRWv::kBrokenProtocol:
      Complete(cr);
      return fakeChain.error;
  }
  return 0;
}

DiskLibError FakeAttach(DiskLibObject *parentChain, DiskLibObject *childChain) {
  (void)childChain;
  if (!DiskLib_IsSuccess(fakeChain.attachError)) {
    return fakeChain.attachError;
  }
  return FakeClose(parentChain);
}

void FakeWait(DiskLibObject *chain) {
  (void)chain;
  fakeChain.waits++;
  if (fakeChain.mode == FakeRWv::kNever) {
    return;
  }
  std::vector<CompletionRecord *> pending;
  pending.swap(fakeChain.pending);
  for (CompletionRecord *cr : pending) {
    Complete(cr);
  }
}

void FakePeriodic(DiskLibObject *chain) {
  (void)chain;
  fakeChain.periodics++;
}

// One plain link, or the failure the test asks for: the open-time checks
// see an ordinary disk.
DiskLibError FakeGetInfo(DiskLibObject *, DiskChainInfo **out) {
  if (fakeChain.infoCalls++ >= fakeChain.infoCallsBeforeError &&
      !DiskLib_IsSuccess(fakeChain.infoError)) {
    return fakeChain.infoError;
  }
  DiskChainInfo *info = static_cast<DiskChainInfo *>(Util_SafeCalloc(1, sizeof *info));
  info->numLinks = 1;
  info->complete = TRUE;
  info->linkInfo = static_cast<DiskLinkInfo **>(Util_SafeCalloc(1, sizeof(DiskLinkInfo *)));
  info->linkInfo[0] = static_cast<DiskLinkInfo *>(Util_SafeCalloc(1, sizeof(DiskLinkInfo)));
  info->linkInfo[0]->createType = CREATETYPE_MONOLITHICSPARSE;
  *out = info;
  return 0;
}

void FakeFreeInfo(DiskChainInfo *info) {
  DiskLinkFreeInfo(info->linkInfo[0]);
  free(info->linkInfo);
  free(info);
}

}  // namespace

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
