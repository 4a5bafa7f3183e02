// A fake chain kind for the handle and request tests: it opens any name,
// and answers requests as the test asks.
#ifndef DISKLIB_TEST_CHAIN_H
#define DISKLIB_TEST_CHAIN_H

#include <vector>

#include "diskLibInt.h"

enum class FakeRWv {
  kSyncSuccess,     // returns success without handing anything down
  kSyncFailure,     // returns `error` without handing anything down
  kInline,          // completes through the record, then returns ASYNC
  kLater,           // returns ASYNC; the chain's Wait completes the request
  kNever,           // returns ASYNC and never completes
  kBrokenProtocol,  // completes through the record and also returns `error`
};

struct FakeChainControl {
  FakeRWv mode = FakeRWv::kSyncSuccess;
  DiskLibError error = 0;  // the failure of kSyncFailure, or of a completion
  Bool setSplit = FALSE;   // mark completions as split
  Bool setMerged = FALSE;  // mark completions as merged
  DiskLibError openError = 0;
  DiskLibError closeError = 0;
  DiskLibError attachError = 0;
  DiskLibError infoError = 0;    // the failure of GetInfo ...
  int infoCallsBeforeError = 0;  // ... after this many calls succeeded

  int opens = 0;
  int closes = 0;
  int rwvs = 0;
  int waits = 0;
  int periodics = 0;
  int infoCalls = 0;
  std::vector<CompletionRecord *> pending;  // kLater requests
  uint32 lastNumEntries = 0;
  Bool lastHadAllocEntries = FALSE;
  Bool lastReadCache = FALSE;
  uint32 lastOpenFlags = 0;
};

extern FakeChainControl fakeChain;
extern const ChainInterface fakeChainInterface;

#endif
