// Sector I/O vectors: a disk request's direction, its run of sectors and the
// scatter/gather list of memory buffers that hold the sectors' bytes.
//
// Entries are the host's struct iovec. On this host `iov_len` is size_t, so
// one entry can describe a buffer of 4 GiB or more without losing bytes.
//
// Fatal forms (see panic.h): allocation failure panics with the memory
// failure form; a NULL flat buffer, an entry with a NULL base and a non-zero
// length that a copy must touch, and a split beyond the request panic with
// the ASSERT form.
#ifndef IOVECTOR_H
#define IOVECTOR_H

#include <sys/uio.h>

#include <cstdint>

#include "basicTypes.h"

// Base of the single entry {IOV_ZERO_BASE, 0} that marks a vector as that
// many sectors of zeros without any buffer; `numBytes` still counts them.
#define IOV_ZERO_BASE ((void *)(uintptr_t)0xF0F0)

struct VMIOVec {
  Bool read;                   // TRUE for a read request, FALSE for a write
  SectorType startSector;      // first sector
  SectorType numSectors;       // number of sectors
  uint64 numBytes;             // bytes moved: numSectors x sector size
  uint32 numEntries;           // entries in use
  struct iovec *entries;       // first entry in use; may be someone else's
  struct iovec *allocEntries;  // separately allocated entries IOV_Free frees
};

// A new vector with room for `numEntries` inline entries, in one allocation.
// Sets `numEntries`, `entries` (inline) and `allocEntries` = NULL; the other
// fields are the caller's to fill. Free with IOV_Free.
[[nodiscard]] VMIOVec *IOV_Allocate(uint32 numEntries);

// Fills the caller's record `v` and entry `entry` to describe the flat
// `buffer` of numSectors x sectorSize bytes. `entries` and `allocEntries`
// both point at `entry`; never pass such a vector to IOV_Free.
void IOV_MakeSingleIOV(VMIOVec *v, struct iovec *entry, SectorType startSector,
                       SectorType numSectors, uint32 sectorSize, uint8 *buffer, Bool read);

// A new vector (one allocation) with `iovIn`'s fields and a copy of its
// entries (not of the data). Free with IOV_Free.
[[nodiscard]] VMIOVec *IOV_Duplicate(const VMIOVec *iovIn);

// Copies `iovIn` into the caller's record `iovOut`. The entries go into
// `staticEntries` when there are at most `numStaticEntries` of them
// (`allocEntries` NULL), else into a new array that becomes both `entries`
// and `allocEntries`, which the caller frees with free().
void IOV_DuplicateStatic(const VMIOVec *iovIn, uint32 numStaticEntries, struct iovec *staticEntries,
                         VMIOVec *iovOut);

// Frees `allocEntries` (when not NULL) and then the record. NULL is allowed.
void IOV_Free(VMIOVec *v);

// Cuts the first `numSectors` sectors off `origV` and returns them as a new
// vector (one allocation; free with IOV_Free). `origV` moves past them and
// keeps pointing into its own entry array, which is changed in place: an
// entry that straddles the cut is shared, the head holding its first part
// and `origV` the rest. A zero-data marker stays a marker in both parts.
// `numSectors` must not exceed `origV->numSectors`.
[[nodiscard]] VMIOVec *IOV_Split(VMIOVec *origV, SectorType numSectors, uint32 sectorSize);

// Writes `numBytes` zero bytes across the entries in order; panics in the
// NOT_IMPLEMENTED form when the entries hold fewer bytes.
void IOV_Zero(VMIOVec *v);

// TRUE when the vector is the zero-data marker: its first entry is
// {IOV_ZERO_BASE, 0}.
[[nodiscard]] Bool IOV_IsZeroMarker(const VMIOVec *v);

// TRUE when every byte of every entry (the whole `iov_len` of each,
// regardless of `numBytes`) is zero; a vector without entries is zero.
[[nodiscard]] Bool IOV_IsZero(const VMIOVec *v);

// Copies the entries' bytes in order into `bufOut` until `bufSize` bytes are
// copied or the entries end.
void IOV_WriteIovToBuf(const struct iovec *entries, uint32 numEntries, uint8 *bufOut,
                       size_t bufSize);

// Copies `bufIn` into the entries in order until `bufSize` bytes are copied
// or the entries end.
void IOV_WriteBufToIov(const uint8 *bufIn, size_t bufSize, const struct iovec *entries,
                       uint32 numEntries);

// As the two above, starting at byte `iovOffset` of the entry list. Return
// the bytes copied: 0 when `bufSize` is 0 or `iovOffset` is not inside the
// entries (which is logged).
size_t IOV_WriteIovToBufPlus(const struct iovec *entries, uint32 numEntries, uint8 *bufOut,
                             size_t bufSize, size_t iovOffset);
size_t IOV_WriteBufToIovPlus(const uint8 *bufIn, size_t bufSize, const struct iovec *entries,
                             uint32 numEntries, size_t iovOffset);

// Copies the bytes of the sectors that both vectors cover (on the disk) from
// `srcIov`'s buffers into `dstIov`'s. Sectors are 1 << `sectorSizeShift`
// bytes. Returns the bytes copied; vectors that do not overlap are logged
// and yield 0.
size_t IOV_WriteIovToIov(const VMIOVec *srcIov, const VMIOVec *dstIov, uint32 sectorSizeShift);

// Writes the vector's fields and entries to the log.
void IOV_Log(const VMIOVec *v);

// Consistency check of a vector; checks nothing.
void IOV_Assert(const VMIOVec *v);

#endif
