// A fake chain kind for the handle, request and data cache tests: it opens
// any name, and answers requests as the test asks.
#ifndef DISKLIB_TEST_CHAIN_H
#define DISKLIB_TEST_CHAIN_H

#include <vector>

#include "diskLibCreateType.h"
#include "diskLibInt.h"

enum class FakeRWv {
  kSyncSuccess,     // returns success without handing anything down
  kSyncFailure,     // returns `error` without handing anything down
  kInline,          // completes through the record, then returns ASYNC
  kLater,           // returns ASYNC; the chain's Wait completes the request
  kNever,           // returns ASYNC and never completes
  kBrokenProtocol,  // completes through the record and also returns `error`
};

// What GetInfo reports of one link (its first extent's grain).
struct FakeChainLink {
  SectorType capacity;
  DiskLibCreateType createType;
  uint32 grainSize;
};

// One request the fake chain was given.
struct FakeRequest {
  Bool read;
  SectorType startSector;
  SectorType numSectors;
  const VMIOVec *iov;  // valid until the request completes
  CompletionRecord *cr;
};

struct FakeChainControl {
  FakeRWv mode = FakeRWv::kSyncSuccess;
  DiskLibError error = 0;  // the failure of kSyncFailure, or of a completion
  Bool setSplit = FALSE;   // mark completions as split
  Bool setMerged = FALSE;  // mark completions as merged
  DiskLibError openError = 0;
  DiskLibError closeError = 0;
  DiskLibError attachError = 0;
  // GetInfo reports these links, top first; without any, one link of no
  // size (a handle gets no data cache).
  std::vector<FakeChainLink> links;
  DiskLibError infoError = 0;    // the failure of GetInfo ...
  int infoCallsBeforeError = 0;  // ... after this many calls succeeded
  // When set, a request moves its bytes to or from these sectors when it
  // completes (inside the call for kInline, in Wait for kLater).
  std::vector<uint8> *disk = nullptr;
  DiskLibError writeError = 0;     // completes every write with this error, storing nothing
  DiskLibError readError = 0;      // completes every read with this error
  SectorType readableEnd = ~0ull;  // reads reaching past this sector fail with EIO

  int opens = 0;
  int closes = 0;
  int rwvs = 0;
  int waits = 0;
  int periodics = 0;
  int infoCalls = 0;
  std::vector<CompletionRecord *> pending;  // kLater requests
  std::vector<FakeRequest> requests;        // every request, in order
  std::vector<FakeRequest> inFlight;        // kLater requests, in order (beside `pending`)
  uint32 lastNumEntries = 0;
  Bool lastHadAllocEntries = FALSE;
  Bool lastReadCache = FALSE;
  uint32 lastOpenFlags = 0;
};

extern FakeChainControl fakeChain;
extern const ChainInterface fakeChainInterface;

// Completes the kLater request at `index` of `inFlight` now (out of order).
void FakeChainComplete(size_t index);

#endif
