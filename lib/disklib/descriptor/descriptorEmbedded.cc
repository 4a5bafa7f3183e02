// The embedded descriptor area of a monolithic sparse extent: reading it,
// and rewriting it so that a crash at any point leaves a descriptor that
// opens the disk.
//
// The area holds the descriptor's content (its text, or the packages of an
// encrypted descriptor) from its first byte, and zeros after it. It has
// room for one descriptor, so a rewrite cannot be made elsewhere and then
// take the old one's place; it keeps these rules instead:
//
//  1. Before any byte of the content changes, the bytes that are to change
//     are written, in their new form, to a record at the end of the area:
//     a trailer in the area's last 24 bytes (its magic, the offset and the
//     number of the bytes it replaces, a checksum of them and one of the
//     trailer), written first, and the bytes themselves just before it.
//     Then the file is synced. A record whose trailer or bytes do not
//     match their checksums is no record.
//  2. The record lies past the old content and the zero byte after it, and
//     past the new content and the zero byte after it: writing the record
//     never touches what the old descriptor is read from, and writing the
//     new content never touches the record.
//  3. Only then are the bytes written in their place; the file is synced.
//  4. Then the trailer is zeroed and the file synced (the record no longer
//     counts), and the rest of the area past the new content is zeroed and
//     the file synced.
//  5. A reader that finds a whole record puts its bytes in their place: it
//     reads the new content, however much of it reached its place. A
//     record that is not whole means the rewrite stopped before rule 3
//     changed anything: the old content stands.
//  6. A rewrite that finds a whole record completes it first (rules 3 and
//     4), so that its own record never overwrites the only whole copy of
//     the descriptor in effect.
//
// An area whose content is empty (nothing a reader reads) is written in
// place: there is no descriptor to keep. So is a change that lies within
// one sector of the file, when nothing of an earlier rewrite is left in the
// area: a sector reaches the disk whole or not at all, so the old or the
// new content is read (a content id, the lines added after a create). The
// record is no part of the format: a finished rewrite leaves the area as the
// format has it.

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "byteOrder.h"
#include "descriptor.h"
#include "diskLibResult.h"
#include "log.h"

namespace {

constexpr char kRecordMagic[8] = {'d', 's', 'c', 'R', 'e', 'w', 'r', '1'};
constexpr size_t kFirstOffset = 8;
constexpr size_t kLengthOffset = 12;
constexpr size_t kDataSumOffset = 16;
constexpr size_t kTrailerSumOffset = 20;
constexpr size_t kTrailerSize = 24;
static_assert(kTrailerSumOffset + 4 == kTrailerSize);

uint32 Checksum(const char *bytes, size_t size) {
  uLong sum = crc32(0L, Z_NULL, 0);
  while (size > 0) {
    uInt piece = (uInt)std::min<size_t>(size, 1u << 30);
    sum = crc32(sum, reinterpret_cast<const Bytef *>(bytes), piece);
    bytes += piece;
    size -= piece;
  }
  return (uint32)sum;
}

const uint8 *At(const std::string &area, size_t offset) {
  return reinterpret_cast<const uint8 *>(area.data()) + offset;
}

bool IsZero(const std::string &area, size_t from, size_t to) {
  return from >= to || area.find_first_not_of('\0', from) >= to;
}

// A whole record (rule 1): the bytes [first, first + length) of the area
// are the `length` bytes before its trailer.
struct Record {
  bool whole = false;
  size_t first = 0;
  size_t length = 0;
};

Record FindRecord(const std::string &area) {
  Record r;
  if (area.size() < kTrailerSize) {
    return r;
  }
  size_t trailer = area.size() - kTrailerSize;
  if (memcmp(area.data() + trailer, kRecordMagic, sizeof kRecordMagic) != 0 ||
      ByteOrder_GetLE32(At(area, trailer + kTrailerSumOffset)) !=
          Checksum(area.data() + trailer, kTrailerSumOffset)) {
    return r;
  }
  uint64 first = ByteOrder_GetLE32(At(area, trailer + kFirstOffset));
  uint64 length = ByteOrder_GetLE32(At(area, trailer + kLengthOffset));
  // Rule 2: the bytes it replaces lie before the record.
  if (length == 0 || length > trailer || first + length > trailer - length ||
      ByteOrder_GetLE32(At(area, trailer + kDataSumOffset)) !=
          Checksum(area.data() + trailer - length, length)) {
    return r;
  }
  r.whole = true;
  r.first = (size_t)first;
  r.length = (size_t)length;
  return r;
}

DescriptorRewriteState Resolve(std::string *area, Record *record) {
  *record = FindRecord(*area);
  size_t end = area->size();
  if (record->whole) {
    size_t data = end - kTrailerSize - record->length;
    area->replace(record->first, record->length, *area, data, record->length);
    area->replace(data, end - data, end - data, '\0');
    return DESCRIPTOR_REWRITE_NEW;
  }
  size_t content = DescriptorEmbeddedContentLength(*area);
  if (end < kTrailerSize || content + 1 > end - kTrailerSize) {
    return DESCRIPTOR_REWRITE_NONE;  // no room for a record past the content
  }
  if (!IsZero(*area, end - kTrailerSize, end)) {
    return DESCRIPTOR_REWRITE_OLD;  // a record cut short: nothing else changed
  }
  // Rule 4 was cut short after the record stopped counting.
  return IsZero(*area, content + 1, end) ? DESCRIPTOR_REWRITE_NONE : DESCRIPTOR_REWRITE_NEW;
}

// The area's file open for writing, through the I/O manager of buffered
// files (option defaultSimpleAioMgr), and the area's bytes as they lie in
// it.
class AreaFile {
 public:
  explicit AreaFile(uint64 offset) : offset_(offset) {}
  ~AreaFile() {
    if (h_ != NULL) {
      AIOMgr_Close(h_);
    }
  }
  AreaFile(const AreaFile &) = delete;
  AreaFile &operator=(const AreaFile &) = delete;

  // Opens `fileName` and reads the `length` bytes of the area.
  DiskLibError Open(const char *fileName, uint64 length) {
    AIOMgrError aioErr = AIOMgr_Open(&h_, fileName, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                                     AIO_OPEN, diskLibMiscOptions.defaultSimpleAioMgr);
    if (aioErr != AIOERR_SUCCESS) {
      h_ = NULL;
      Log("DISKLIB-DSCPTR: Couldn't open descriptor file for writing.\n");
      return DiskLib_MakeErrorFromAIOMgr(aioErr);
    }
    bytes_.assign((size_t)length, '\0');
    return Transfer(OP_READ, 0, bytes_.data(), bytes_.size());
  }
  const std::string &bytes() const { return bytes_; }

  // Writes `size` bytes of `from` at `at` bytes into the area.
  DiskLibError Write(size_t at, const char *from, size_t size) {
    std::string copy(from, size);
    DiskLibError err = Transfer(OP_WRITE, at, copy.data(), size);
    if (DiskLib_IsSuccess(err)) {
      bytes_.replace(at, size, copy);
    }
    return err;
  }
  DiskLibError Zero(size_t at, size_t size) {
    std::string zeros(size, '\0');
    return Write(at, zeros.data(), size);
  }
  DiskLibError Sync() {
    AIOMgrError aioErr = AIOMgr_Sync(h_);
    if (aioErr != AIOERR_SUCCESS) {
      Log("DISKLIB-DSCPTR: Couldn't sync descriptor file: %s\n", AIOMgr_Err2String(aioErr));
      return DiskLib_MakeErrorFromAIOMgr(aioErr);
    }
    return Success();
  }

 private:
  DiskLibError Transfer(AIOMgrOpType op, size_t at, char *buf, size_t size) {
    struct iovec v = {buf, size};
    AIOMgrError aioErr = AIOMgr_Queue(h_, &v, 1, op, offset_ + at, size, 0, NULL, NULL);
    if (aioErr != AIOERR_SUCCESS) {
      Log(op == OP_WRITE ? "DISKLIB-DSCPTR: Couldn't write descriptor file: %s\n"
                         : "DISKLIB-DSCPTR: Couldn't read the descriptor area: %s\n",
          AIOMgr_Err2String(aioErr));
      return DiskLib_MakeErrorFromAIOMgr(aioErr);
    }
    return Success();
  }

  AIOHandle h_ = NULL;
  uint64 offset_;
  std::string bytes_;
};

// Rules 4 and 6: the record stops counting.
DiskLibError ClearTrailer(AreaFile *file) {
  DiskLibError err = file->Zero(file->bytes().size() - kTrailerSize, kTrailerSize);
  return DiskLib_IsSuccess(err) ? file->Sync() : err;
}

// Rule 6: what a whole record holds goes to its place.
DiskLibError CompleteRecord(const Record &r, const std::string &inEffect, AreaFile *file) {
  DiskLibError err = file->Write(r.first, inEffect.data() + r.first, r.length);
  if (DiskLib_IsSuccess(err)) {
    err = file->Sync();
  }
  return DiskLib_IsSuccess(err) ? ClearTrailer(file) : err;
}

// Rules 1 and 3: the bytes [first, first + length) of `next` are written
// through a record, then in their place.
DiskLibError WriteThroughRecord(const std::string &next, size_t first, size_t length,
                                AreaFile *file) {
  size_t trailer = next.size() - kTrailerSize;
  uint8 t[kTrailerSize] = {};
  memcpy(t, kRecordMagic, sizeof kRecordMagic);
  ByteOrder_PutLE32(t + kFirstOffset, (uint32)first);
  ByteOrder_PutLE32(t + kLengthOffset, (uint32)length);
  ByteOrder_PutLE32(t + kDataSumOffset, Checksum(next.data() + first, length));
  ByteOrder_PutLE32(t + kTrailerSumOffset,
                    Checksum(reinterpret_cast<const char *>(t), kTrailerSumOffset));
  DiskLibError err = file->Write(trailer, reinterpret_cast<const char *>(t), kTrailerSize);
  if (DiskLib_IsSuccess(err)) {
    err = file->Write(trailer - length, next.data() + first, length);
  }
  if (DiskLib_IsSuccess(err)) {
    err = file->Sync();
  }
  if (DiskLib_IsSuccess(err)) {
    err = file->Write(first, next.data() + first, length);
  }
  if (DiskLib_IsSuccess(err)) {
    err = file->Sync();
  }
  return DiskLib_IsSuccess(err) ? ClearTrailer(file) : err;
}

}  // namespace

size_t DescriptorEmbeddedContentLength(const std::string &area) {
  const uint8 *cursor = At(area, 0);
  size_t remaining = area.size();
  const uint8 *packet = NULL;
  size_t size = 0;
  if (UnpackageBytes(&cursor, &remaining, &packet, &size) && size == DESCRIPTOR_NOIOINFO_SIZE &&
      UnpackageBytes(&cursor, &remaining, &packet, &size) &&
      UnpackageBytes(&cursor, &remaining, &packet, &size)) {
    return area.size() - remaining;
  }
  return strnlen(area.data(), area.size());
}

DescriptorRewriteState DescriptorResolveEmbeddedArea(std::string *area) {
  Record record;
  return Resolve(area, &record);
}

DiskLibError DescriptorReadEmbeddedArea(AIOHandle aioHandle, uint64 offset, uint64 length,
                                        std::string *area, DescriptorRewriteState *state) {
  *state = DESCRIPTOR_REWRITE_NONE;
  area->clear();
  if (length > kDescriptorMaxRegionSize) {
    Log("DISKLIB-DSCPTR: A descriptor area of %llu bytes is larger than a descriptor can be.\n",
        (unsigned long long)length);
    return Fail(DISKLIBERR_INVALIDDISK);
  }
  area->assign((size_t)length, '\0');
  struct iovec v = {area->data(), area->size()};
  AIOMgrError aioErr = AIOMgr_Queue(aioHandle, &v, 1, OP_READ, offset, area->size(), 0, NULL, NULL);
  if (aioErr != AIOERR_SUCCESS) {
    Log("DISKLIB-DSCPTR: Couldn't read the descriptor area: %s\n", AIOMgr_Err2String(aioErr));
    area->clear();
    return DiskLib_MakeErrorFromAIOMgr(aioErr);
  }
  *state = DescriptorResolveEmbeddedArea(area);
  return Success();
}

DiskLibError DescriptorWriteEmbeddedArea(const char *fileName, uint64 offset, uint64 length,
                                         const char *bytes, size_t size) {
  if (size > length) {
    Log("DISKLIB-DSCPTR: Descriptor of %zu bytes does not fit its area of %llu bytes.\n", size,
        (unsigned long long)length);
    return Fail(DISKLIBERR_INVAL);
  }
  if (length > kDescriptorMaxRegionSize) {
    Log("DISKLIB-DSCPTR: A descriptor area of %llu bytes cannot be written.\n",
        (unsigned long long)length);
    return Fail(DISKLIBERR_INVAL);
  }
  AreaFile file(offset);
  DiskLibError err = file.Open(fileName, length);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  std::string inEffect = file.bytes();
  Record record;
  (void)Resolve(&inEffect, &record);
  size_t oldLength = DescriptorEmbeddedContentLength(inEffect);
  std::string next(bytes, size);
  next.resize((size_t)length, '\0');

  if (oldLength == 0 && !record.whole) {
    // No descriptor to keep.
    err = file.Write(0, next.data(), next.size());
    return DiskLib_IsSuccess(err) ? file.Sync() : err;
  }
  // Rule 2: each content and the zero byte after it.
  size_t newEnd = std::min(next.size(), size + 1);
  size_t oldEnd = std::min(next.size(), oldLength + 1);
  size_t first = 0;
  while (first < newEnd && inEffect[first] == next[first]) {
    first++;
  }
  size_t last = newEnd;
  while (last > first && inEffect[last - 1] == next[last - 1]) {
    last--;
  }
  size_t changed = last - first;
  bool inPlace =
      changed > 0 && !record.whole && IsZero(inEffect, oldEnd, inEffect.size()) &&
      (offset + first) / DISKLIB_SECTOR_SIZE == (offset + last - 1) / DISKLIB_SECTOR_SIZE;
  if (!inPlace &&
      std::max(newEnd, oldEnd) + (changed > 0 ? changed + kTrailerSize : 0) > next.size()) {
    Log("DISKLIB-DSCPTR: Descriptor of %zu bytes leaves no room in its area of %llu bytes to be "
        "rewritten safely.\n",
        size, (unsigned long long)length);
    return Fail(DISKLIBERR_INVAL);
  }

  if (record.whole) {
    err = CompleteRecord(record, inEffect, &file);
  }
  if (DiskLib_IsSuccess(err) && inPlace) {
    err = file.Write(first, next.data() + first, changed);
    if (DiskLib_IsSuccess(err)) {
      err = file.Sync();
    }
  } else if (DiskLib_IsSuccess(err) && changed > 0) {
    err = WriteThroughRecord(next, first, changed, &file);
  }
  // Rule 4: past the new content the area is zero.
  if (DiskLib_IsSuccess(err) && !IsZero(file.bytes(), newEnd, file.bytes().size())) {
    err = file.Zero(newEnd, file.bytes().size() - newEnd);
    if (DiskLib_IsSuccess(err)) {
      err = file.Sync();
    }
  }
  return err;
}
