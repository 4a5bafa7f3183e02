// What the maintenance operations share inside the library: the callbacks
// that restore the performance hints when an operation ends, and the grain
// that the chunk operations work in.
#ifndef DISKLIB_MAINT_INT_H
#define DISKLIB_MAINT_INT_H

#include <memory>

#include "bitvector.h"
#include "diskLibInt.h"
#include "linkInt.h"
#include "util.h"

// DISKLIBERR_NOINIT before DiskLib_Init, DISKLIBERR_INVAL for a handle that
// is not open, else success.
[[nodiscard]] DiskLibError DiskLibCheckHandle(DiskHandle handle);

// The chain information of an open disk, freed by the destructor with the
// FreeInfo of the chain that made it.
class DiskLibChainInfo {
 public:
  DiskLibChainInfo() = default;
  DiskLibChainInfo(const DiskLibChainInfo &) = delete;
  DiskLibChainInfo &operator=(const DiskLibChainInfo &) = delete;
  ~DiskLibChainInfo();
  // The chain's GetInfo and its result.
  [[nodiscard]] DiskLibError Get(DiskHandle handle);
  const DiskChainInfo *get() const { return info_; }
  uint32 NumLinks() const { return static_cast<uint32>(info_->numLinks); }
  const DiskLinkInfo *Link(uint32 position) const { return info_->linkInfo[position]; }
  SectorType Capacity() const { return info_->linkInfo[0]->capacity; }

 private:
  DiskChainInfo *info_ = NULL;
  void (*free_)(DiskChainInfo *) = NULL;
};

// Checks the link range (`offset`, *numLinks) against the chain: a
// *numLinks of 0 becomes every link from the offset to the base with
// `zeroIsRest`, else the chain's number of links. A range that is empty or
// runs past the base is DISKLIBERR_INVAL.
[[nodiscard]] DiskLibError DiskLibCheckLinkRange(const DiskLibChainInfo &info, uint32 offset,
                                                 uint32 *numLinks, Bool zeroIsRest);

using BitVectorPtr = std::unique_ptr<BitVector, FreeWith<BitVector_Free>>;

// A zeroed vector of one bit per chunk of `chunkSize` sectors (not 0) over
// `capacity` sectors; NULL when the count does not fit a bit vector.
[[nodiscard]] BitVectorPtr DiskLibNewChunkVector(SectorType capacity, uint64 chunkSize);
// The number of bits a vector over `capacity` sectors in chunks of
// `chunkSize` (not 0) sectors has.
[[nodiscard]] inline uint64 DiskLibNumChunks(SectorType capacity, uint64 chunkSize) {
  return capacity / chunkSize + (capacity % chunkSize != 0 ? 1 : 0);
}

// Marks a synchronous operation on an open handle for its lifetime:
// DiskLib_Close of the handle, or the last DiskLib_Exit, from one of the
// operation's callbacks is carried out when the operation ends (a combine
// is cancelled at once).
class DiskLibSyncOp {
 public:
  DiskLibSyncOp(DiskHandle handle, Bool combine);
  DiskLibSyncOp(const DiskLibSyncOp &) = delete;
  DiskLibSyncOp &operator=(const DiskLibSyncOp &) = delete;
  ~DiskLibSyncOp();

 private:
  DiskLibHandleInUse inUse_;
  DiskHandle handle_;
  Bool outerCombine_;  // what the handle said before this operation
};

// Wraps a caller's completion so that the hints set for an operation are
// restored before the caller hears of its end. Made with
// DiskLibWrapCallbackStateCreate; the restoring callback frees it.
struct DiskLibWrapCallbackState {
  DiskLibCompletionCB userCB;  // or NULL
  void *userCBData;
  DiskHandle handle;
};

[[nodiscard]] DiskLibWrapCallbackState *DiskLibWrapCallbackStateCreate(DiskLibCompletionCB userCB,
                                                                       void *userCBData,
                                                                       DiskHandle handle);

// Completions taking a DiskLibWrapCallbackState (NULL does nothing): set
// DISKLIB_NORMAL_USAGE (whose failure replaces a successful `err`), then,
// for the policy form only, DISKLIB_ASYNC; call the caller's completion with
// `err`; free the state.
void DiskLibRestoreDiskPolicyCB(void *cbData, DiskLibError err);
void DiskLibRestoreDiskUsageCB(void *cbData, DiskLibError err);

// Store `err` into the DiskLibError that `cbData` points to: the final
// callbacks of the synchronous forms.
void DiskLibAsyncDone(void *cbData, DiskLibError err);
void DiskLibDefragmentDone(void *cbData, DiskLibError err);

// The smallest grain, in sectors, of the extents of the links at positions
// `first` to `last` of `chainInfo`, visited in that order (an extent
// without grains, grain 0, resets the running value). 0 when first > last.
[[nodiscard]] uint64 DiskLibFindSmallestGrainSize(const DiskChainInfo *chainInfo, uint32 last,
                                                  uint32 first);

#endif
