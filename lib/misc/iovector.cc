// Sector I/O vectors: allocation, splitting and copies.

#include "iovector.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "panic.h"

// Records made here carry their entries right behind them.
static_assert(sizeof(VMIOVec) % alignof(struct iovec) == 0);
// A flat buffer's whole length fits in one entry.
static_assert(sizeof(((struct iovec *)NULL)->iov_len) >= sizeof(uint64));

namespace {

// One allocation: the record followed by room for `numEntries` entries.
VMIOVec *AllocateWithEntries(uint32 numEntries) {
  // A single block means a single free() releases record and entries together, and allocEntries
  // stays NULL to say there is no separate array. malloc leaves the direction, the sector span,
  // numBytes and the entries themselves unset for the caller to fill.
  void *p = malloc(sizeof(VMIOVec) + size_t{numEntries} * sizeof(struct iovec));
  if (p == NULL) {
    PANIC_MEM_FAILURE();
  }
  VMIOVec *v = static_cast<VMIOVec *>(p);
  v->numEntries = numEntries;
  v->entries = reinterpret_cast<struct iovec *>(v + 1);
  v->allocEntries = NULL;
  return v;
}

void CopyEntries(struct iovec *to, const struct iovec *from, uint32 count) {
  // memcpy must not be given a null pointer even for zero bytes, and an empty list may have one.
  if (count > 0) {
    memcpy(to, from, count * sizeof(struct iovec));
  }
}

// The product is checked, so a huge sector count panics instead of wrapping to a small byte
// length.
uint64 SectorsToBytes(SectorType numSectors, uint32 sectorSize) {
  uint64 bytes;
  VERIFY(!__builtin_mul_overflow(numSectors, uint64{sectorSize}, &bytes));
  return bytes;
}

// The entry's bytes from `offset` on; an entry with data has a buffer.
uint8 *EntryData(const struct iovec &e, size_t offset) {
  VERIFY(e.iov_base != NULL);
  return static_cast<uint8 *>(e.iov_base) + offset;
}

// The entry that holds byte `iovOffset` of the list, with the offset inside
// it in `entryOffset`; zero-length entries are passed over. An offset at or
// beyond the end of the entries is logged and yields `numEntries`.
uint32 IOVFindFirstEntryOffset(const struct iovec *entries, uint32 numEntries, size_t iovOffset,
                               size_t *entryOffset) {
  // entryStart never exceeds iovOffset: it grows by an entry's length only after the offset proved
  // to lie at or past that entry's end. The unsigned subtraction below therefore cannot wrap. With
  // entries of 4096 and 4096 bytes, offset 5000 fails on the first and gives entry 1, offset 904.
  size_t entryStart = 0;
  uint32 i;
  for (i = 0; i < numEntries; i++) {
    if (iovOffset - entryStart < entries[i].iov_len) {
      *entryOffset = iovOffset - entryStart;
      return i;
    }
    entryStart += entries[i].iov_len;
  }
  Log("IOV: %s:%d i %d (of %d), offsets: entry %zu, iov %zu invalid iov offset\n", __FILE__,
      __LINE__, (int)i, (int)numEntries, entryStart, iovOffset);
  *entryOffset = 0;
  return numEntries;
}

enum class Direction { kIovToBuf, kBufToIov };

// Copies between `buf` and the entries from entry `i`, `entryOffset` bytes
// into it, until `bufSize` bytes are copied or the entries end.
size_t CopyAt(const struct iovec *entries, uint32 numEntries, uint32 i, size_t entryOffset,
              uint8 *buf, size_t bufSize, Direction direction) {
  size_t copied = 0;
  // The offset applies to the starting entry alone and is reset for the following ones. It must
  // not exceed that entry's length, or the subtraction below wraps. A starting index equal to
  // numEntries copies nothing.
  for (; i < numEntries && copied < bufSize; i++, entryOffset = 0) {
    size_t n = std::min(entries[i].iov_len - entryOffset, bufSize - copied);
    // Empty entries are skipped before EntryData, which panics on the NULL base they may carry.
    if (n == 0) {
      continue;
    }
    uint8 *data = EntryData(entries[i], entryOffset);
    if (direction == Direction::kIovToBuf) {
      memcpy(buf + copied, data, n);
    } else {
      memcpy(data, buf + copied, n);
    }
    copied += n;
  }
  return copied;
}

size_t CopyAtOffset(const struct iovec *entries, uint32 numEntries, size_t iovOffset, uint8 *buf,
                    size_t bufSize, Direction direction) {
  // The buffer is checked before the size, so NULL panics even when nothing is to be copied.
  VERIFY(buf != NULL);
  // Returning here keeps an empty copy from logging an offset beyond the entries.
  if (bufSize == 0) {
    return 0;
  }
  size_t entryOffset;
  uint32 i = IOVFindFirstEntryOffset(entries, numEntries, iovOffset, &entryOffset);
  return CopyAt(entries, numEntries, i, entryOffset, buf, bufSize, direction);
}

}  // namespace

// The caller has to fill the entries and the remaining fields before passing the record on.
// IOV_Free releases it.
VMIOVec *IOV_Allocate(uint32 numEntries) {
  return AllocateWithEntries(numEntries);
}

// Nothing is allocated: record, entry and buffer belong to the caller and have to outlive the use
// of `v`. The whole buffer becomes one entry, so 8388609 sectors of 512 bytes give a length of
// 4294967808.
void IOV_MakeSingleIOV(VMIOVec *v, struct iovec *entry, SectorType startSector,
                       SectorType numSectors, uint32 sectorSize, uint8 *buffer, Bool read) {
  v->read = read;
  v->startSector = startSector;
  v->numSectors = numSectors;
  v->numBytes = SectorsToBytes(numSectors, sectorSize);
  v->numEntries = 1;
  v->entries = entry;
  v->allocEntries = entry;
  entry->iov_base = buffer;
  entry->iov_len = v->numBytes;
}

// The entry array is copied but the data buffers are shared, so writes through either vector show
// in the other. The copy's entries sit behind its own record, which lets it outlive the source's
// record but not the buffers.
VMIOVec *IOV_Duplicate(const VMIOVec *iovIn) {
  VMIOVec *v = AllocateWithEntries(iovIn->numEntries);
  v->read = iovIn->read;
  v->startSector = iovIn->startSector;
  v->numSectors = iovIn->numSectors;
  v->numBytes = iovIn->numBytes;
  CopyEntries(v->entries, iovIn->entries, iovIn->numEntries);
  return v;
}

// Fills a record the caller owns and copies the entries to `staticEntries` if they fit, otherwise
// to a heap array. Three entries with room for three use the caller's array; with room for two
// they are allocated. The caller frees iovOut->allocEntries, which is NULL in the first case. Data
// buffers are shared with the source.
void IOV_DuplicateStatic(const VMIOVec *iovIn, uint32 numStaticEntries, struct iovec *staticEntries,
                         VMIOVec *iovOut) {
  *iovOut = *iovIn;
  if (iovIn->numEntries <= numStaticEntries) {
    iovOut->entries = staticEntries;
    iovOut->allocEntries = NULL;
  } else {
    void *p = malloc(iovIn->numEntries * sizeof(struct iovec));
    if (p == NULL) {
      PANIC_MEM_FAILURE();
    }
    iovOut->entries = static_cast<struct iovec *>(p);
    iovOut->allocEntries = iovOut->entries;
  }
  CopyEntries(iovOut->entries, iovIn->entries, iovIn->numEntries);
}

void IOV_Free(VMIOVec *v) {
  if (v == NULL) {
    return;
  }
  // The array is freed through allocEntries, not `entries`, because IOV_Split moves `entries`
  // forward. For inline entries allocEntries is NULL and the record's block covers them.
  if (v->allocEntries != NULL) {
    free(v->allocEntries);
    v->allocEntries = NULL;
  }
  free(v);
}

// Cuts the first `numSectors` sectors off into a new vector and leaves the rest in `origV`, which
// is changed in place. The data is not copied, so both point into the same buffers. The caller
// frees the returned head with IOV_Free. Asking for more sectors than `origV` has panics.
VMIOVec *IOV_Split(VMIOVec *origV, SectorType numSectors, uint32 sectorSize) {
  VERIFY(numSectors <= origV->numSectors);
  // Room for all of origV's entries; the head uses as many as it takes.
  VMIOVec *head = AllocateWithEntries(origV->numEntries);
  // The struct copy below overwrites the head's own entries pointer, so it is saved first and put
  // back. allocEntries is cleared as well; otherwise two records would claim the same separate
  // array.
  struct iovec *headEntries = head->entries;
  *head = *origV;
  head->numSectors = numSectors;
  head->entries = headEntries;
  head->allocEntries = NULL;

  // A zero marker has an entry of length 0 that stands for numBytes bytes, so counting entry
  // lengths would find nothing. Just the sector and byte counts are divided, and both parts keep
  // the marker. This must come before the full-count case, which would leave `origV` without it.
  if (IOV_IsZeroMarker(origV)) {
    uint64 bytes = SectorsToBytes(numSectors, sectorSize);
    VERIFY(bytes <= origV->numBytes);
    head->numEntries = 1;
    head->entries[0] = origV->entries[0];
    head->numBytes = bytes;
    origV->startSector += numSectors;
    origV->numSectors -= numSectors;
    origV->numBytes -= bytes;
    return head;
  }

  // Taking everything hands over the whole list, including empty entries at the end, and the head
  // keeps the numBytes it copied from `origV`.
  if (numSectors == origV->numSectors) {
    CopyEntries(head->entries, origV->entries, origV->numEntries);
    origV->startSector += numSectors;
    origV->numSectors = 0;
    origV->numBytes = 0;
    origV->numEntries = 0;
    return head;
  }

  const uint64 target = SectorsToBytes(numSectors, sectorSize);
  VERIFY(target <= origV->numBytes);
  origV->startSector += numSectors;
  origV->numSectors -= numSectors;

  // Count entries into the head until they reach the target. An entry that
  // goes past it is cut in place to its first part; `overshoot` is the rest.
  uint64 total = 0;
  size_t overshoot = 0;
  uint32 count = 0;
  // For entries of 1000 and 1048 bytes split at 3 sectors of 512, the target is 1536: the second
  // entry brings the total to 2048, overshoot is 512 and the entry shrinks to 536 bytes. If the
  // entries end before the target, the head gets the smaller total as its numBytes.
  while (count < origV->numEntries) {
    struct iovec *e = &origV->entries[count++];
    total += e->iov_len;
    if (total > target) {
      overshoot = total - target;
      e->iov_len -= overshoot;
      total = target;
      break;
    }
    if (total == target) {
      break;
    }
  }
  head->numEntries = count;
  head->numBytes = total;
  // The copy has to happen between the two changes to the cut entry: after it was shortened for
  // the head, and before its base and length are rewritten for the remainder.
  CopyEntries(head->entries, origV->entries, count);

  origV->numEntries -= count;
  if (overshoot > 0) {
    // The cut entry belongs to both vectors, each with its own part.
    origV->entries += count - 1;
    struct iovec *shared = &origV->entries[0];
    // iov_len still holds the head's part here, so it is the distance to the remainder's first
    // byte. Setting the length first would move the base wrongly.
    shared->iov_base = static_cast<uint8 *>(shared->iov_base) + shared->iov_len;
    shared->iov_len = overshoot;
    origV->numEntries++;
  } else {
    origV->entries += count;
  }
  origV->numBytes -= head->numBytes;
  return head;
}

// Clears numBytes bytes from the start of the entries and leaves any bytes beyond that alone. When
// the entries hold less than numBytes, what they do hold is cleared first and then the call
// panics.
void IOV_Zero(VMIOVec *v) {
  uint64 left = v->numBytes;
  for (uint32 i = 0; i < v->numEntries && left > 0; i++) {
    size_t n = std::min<uint64>(left, v->entries[i].iov_len);
    if (n > 0) {
      memset(EntryData(v->entries[i], 0), 0, n);
      left -= n;
    }
  }
  if (left > 0) {
    NOT_IMPLEMENTED();
  }
}

// The marker is recognised by its first entry: the special base together with length 0. Both are
// needed, since ordinary empty entries also have length 0.
Bool IOV_IsZeroMarker(const VMIOVec *v) {
  return v->numEntries > 0 && v->entries[0].iov_base == IOV_ZERO_BASE && v->entries[0].iov_len == 0;
}

// Looks at the full length of the entries and ignores numBytes. A vector with no entries, or with
// empty ones only, counts as zero.
Bool IOV_IsZero(const VMIOVec *v) {
  for (uint32 i = 0; i < v->numEntries; i++) {
    size_t len = v->entries[i].iov_len;
    if (len == 0) {
      continue;
    }
    const uint8 *p = EntryData(v->entries[i], 0);
    // The first byte is zero and every byte equals the one before it.
    if (p[0] != 0 || memcmp(p, p + 1, len - 1) != 0) {
      return FALSE;
    }
  }
  return TRUE;
}

// Copies from the first entry on and stops at the shorter of buffer and entries. Unlike the Plus
// variant it does not report how much was copied.
void IOV_WriteIovToBuf(const struct iovec *entries, uint32 numEntries, uint8 *bufOut,
                       size_t bufSize) {
  VERIFY(bufOut != NULL);
  (void)CopyAt(entries, numEntries, 0, 0, bufOut, bufSize, Direction::kIovToBuf);
}

void IOV_WriteBufToIov(const uint8 *bufIn, size_t bufSize, const struct iovec *entries,
                       uint32 numEntries) {
  VERIFY(bufIn != NULL);
  // The buffer is only read in this direction.
  (void)CopyAt(entries, numEntries, 0, 0, const_cast<uint8 *>(bufIn), bufSize,
               Direction::kBufToIov);
}

size_t IOV_WriteIovToBufPlus(const struct iovec *entries, uint32 numEntries, uint8 *bufOut,
                             size_t bufSize, size_t iovOffset) {
  return CopyAtOffset(entries, numEntries, iovOffset, bufOut, bufSize, Direction::kIovToBuf);
}

size_t IOV_WriteBufToIovPlus(const uint8 *bufIn, size_t bufSize, const struct iovec *entries,
                             uint32 numEntries, size_t iovOffset) {
  // The buffer is only read in this direction.
  return CopyAtOffset(entries, numEntries, iovOffset, const_cast<uint8 *>(bufIn), bufSize,
                      Direction::kBufToIov);
}

// Copies the part of the disk that both vectors cover, at matching disk positions, and returns the
// bytes copied. Both start sectors are shifted into byte offsets. For sources starting at sector 0
// and destinations at sector 4, eight sectors each with shift 9, the overlap is bytes 2048 to
// 4096: the copy starts 2048 bytes into the source and at the destination's first byte.
size_t IOV_WriteIovToIov(const VMIOVec *srcIov, const VMIOVec *dstIov, uint32 sectorSizeShift) {
  // Shifting a 64-bit value by 64 or more is undefined.
  VERIFY(sectorSizeShift < 64);
  const uint64 srcStart = srcIov->startSector << sectorSizeShift;
  const uint64 dstStart = dstIov->startSector << sectorSizeShift;
  const uint64 start = std::max(srcStart, dstStart);
  const uint64 end = std::min(srcStart + srcIov->numBytes, dstStart + dstIov->numBytes);
  // Ranges that merely touch have end equal to start and count as no overlap. Past this check the
  // subtractions below cannot wrap.
  if (end <= start) {
    Log("IOV: %s:%d iov [%llu:%llu] and [%llu:%llu] - no overlap!\n", __FILE__, __LINE__,
        (unsigned long long)srcIov->startSector, (unsigned long long)srcIov->numSectors,
        (unsigned long long)dstIov->startSector, (unsigned long long)dstIov->numSectors);
    return 0;
  }

  const uint64 count = end - start;
  uint64 remaining = count;
  size_t dstOffset = start - dstStart;
  size_t entryOffset;
  for (uint32 i = IOVFindFirstEntryOffset(srcIov->entries, srcIov->numEntries, start - srcStart,
                                          &entryOffset);
       i < srcIov->numEntries && remaining > 0; i++, entryOffset = 0) {
    const struct iovec &e = srcIov->entries[i];
    if (e.iov_len == 0) {
      continue;
    }
    size_t n = std::min<uint64>(e.iov_len - entryOffset, remaining);
    // Each source piece is spread over the destination by looking up dstOffset from the list's
    // beginning again, so the two lists may be cut at quite different places.
    size_t copied = IOV_WriteBufToIovPlus(EntryData(e, entryOffset), n, dstIov->entries,
                                          dstIov->numEntries, dstOffset);
    dstOffset += copied;
    remaining -= copied;
    // A short copy means the destination's entries have ended.
    if (copied < n) {
      break;
    }
  }
  return count - remaining;
}

// Accepts NULL, which gets a line of its own. Entry bases are printed but not followed, so a
// vector with a zero marker can be logged too.
void IOV_Log(const VMIOVec *v) {
  if (v == NULL) {
    Log("###### iov is NULL!! ######\n");
    return;
  }
  Log("###### dumping content of iov ######\n");
  Log("%s\n", v->read ? "READ" : "WRITE");
  Log("startSector = %lld\n", (long long)v->startSector);
  Log("numSectors = %lld\n", (long long)v->numSectors);
  Log("numBytes = %lld\n", (long long)v->numBytes);
  Log("numEntries = %d\n", (int)v->numEntries);
  for (uint32 i = 0; i < v->numEntries; i++) {
    Log("  entries[%d] = %p / %zu\n", (int)i, v->entries[i].iov_base, v->entries[i].iov_len);
  }
}

void IOV_Assert(const VMIOVec *) {}
