// Small VHD images for tests, laid out from the published format with
// literal offsets (big-endian numbers), independently of the library's
// decoder. Sectors never written stay holes of the file.
#ifndef VHD_TEST_FILES_H
#define VHD_TEST_FILES_H

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "basicTypes.h"
#include "byteOrder.h"

namespace vhdTest {

constexpr uint64 kSector = 512;
constexpr uint64 kBlockSectors = 4096;
constexpr uint64 kBlockBytes = kBlockSectors * kSector;

// Stores at `field` (4 bytes, big-endian) of `bytes` the checksum of the
// format: the ones' complement of the sum of all bytes, the field taken
// as zero.
inline void PutChecksum(std::vector<uint8> *bytes, size_t field) {
  ByteOrder_PutBE32(&(*bytes)[field], 0);
  uint32 sum = 0;
  for (uint8 b : *bytes) {
    sum += b;
  }
  ByteOrder_PutBE32(&(*bytes)[field], ~sum);
}

// The 512-byte footer: "conectix", original size (40), current size (48),
// disk type (60), checksum (64).
inline std::vector<uint8> Footer(uint32 diskType, uint64 currentSize, uint64 originalSize) {
  std::vector<uint8> f(kSector, 0);
  memcpy(f.data(), "conectix", 8);
  ByteOrder_PutBE32(&f[8], 2);         // features
  ByteOrder_PutBE32(&f[12], 0x10000);  // format version
  ByteOrder_PutBE64(&f[40], originalSize);
  ByteOrder_PutBE64(&f[48], currentSize);
  ByteOrder_PutBE32(&f[60], diskType);
  PutChecksum(&f, 64);
  return f;
}

// Writes `bytes` at `offset` of the open descriptor `fd`.
inline bool PutAt(int fd, uint64 offset, const std::vector<uint8> &bytes) {
  return pwrite(fd, bytes.data(), bytes.size(), (off_t)offset) == (ssize_t)bytes.size();
}

// A fixed image: `data` (padded with zeros to `capacity` bytes) and the
// footer. The footer's sizes and type can be set apart for bad images.
struct FixedSpec {
  uint64 capacity = 64 * kSector;
  std::vector<uint8> data;
  uint32 diskType = 2;
  uint64 footerSize = 0;       // 0: the capacity
  uint64 originalSize = 0;     // 0: the current size
  bool staleChecksum = false;  // the footer's checksum is off by one
};

// Makes the checksum at `field` of `bytes` wrong.
inline void SpoilChecksum(std::vector<uint8> *bytes, size_t field) {
  ByteOrder_PutBE32(&(*bytes)[field], ByteOrder_GetBE32(&(*bytes)[field]) + 1);
}

inline bool WriteFixed(const std::string &path, const FixedSpec &s) {
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) {
    return false;
  }
  uint64 current = s.footerSize != 0 ? s.footerSize : s.capacity;
  std::vector<uint8> footer =
      Footer(s.diskType, current, s.originalSize != 0 ? s.originalSize : current);
  if (s.staleChecksum) {
    SpoilChecksum(&footer, 64);
  }
  bool ok = PutAt(fd, 0, s.data) && PutAt(fd, s.capacity, footer);
  close(fd);
  return ok;
}

// One allocated block: its place in the file (the sector of its bitmap;
// 0: after the table and the blocks before it), its bitmap (one bit per
// sector, bit 7 of byte 0 first; all set when empty) and data written from
// its sector 0.
struct Block {
  uint32 sector = 0;
  std::vector<uint8> bitmap;
  std::vector<uint8> data;
};

// A dynamic image: footer copy, dynamic header at 512 (1024 bytes: table
// at `tableOffset`, `clumpCount` entries of `blockSize` bytes, checksum at
// 36), table, blocks, footer.
struct DynamicSpec {
  uint64 capacity = 2 * kBlockBytes;
  uint32 clumpCount = 2;
  uint64 tableOffset = 1536;
  uint32 blockSize = (uint32)kBlockBytes;
  uint32 diskType = 3;
  uint64 originalSize = 0;  // 0: the capacity
  std::map<uint32, Block> blocks;
  // Table entries to store instead of the blocks' places.
  std::map<uint32, uint32> entryOverrides;
  uint64 fileSectors = 0;            // not 0: the file is cut to this size at the end
  bool staleCopyChecksum = false;    // the footer copy's checksum is off by one
  bool staleHeaderChecksum = false;  // the dynamic header's checksum is off by one
};

// The sector after the table, rounded up to whole sectors.
inline uint64 FirstBlockSector(const DynamicSpec &s) {
  return (s.tableOffset + 4 * (uint64)s.clumpCount + kSector - 1) / kSector;
}

inline bool WriteDynamic(const std::string &path, const DynamicSpec &s) {
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) {
    return false;
  }
  std::vector<uint8> footer =
      Footer(s.diskType, s.capacity, s.originalSize != 0 ? s.originalSize : s.capacity);
  std::vector<uint8> copy = footer;
  if (s.staleCopyChecksum) {
    SpoilChecksum(&copy, 64);
  }
  std::vector<uint8> header(2 * kSector, 0);
  memcpy(header.data(), "cxsparse", 8);
  ByteOrder_PutBE64(&header[8], 0xFFFFFFFFFFFFFFFFull);  // data offset: none
  ByteOrder_PutBE64(&header[16], s.tableOffset);
  ByteOrder_PutBE32(&header[24], 0x10000);  // header version
  ByteOrder_PutBE32(&header[28], s.clumpCount);
  ByteOrder_PutBE32(&header[32], s.blockSize);
  PutChecksum(&header, 36);
  if (s.staleHeaderChecksum) {
    SpoilChecksum(&header, 36);
  }
  std::vector<uint8> table((4 * (uint64)s.clumpCount + kSector - 1) / kSector * kSector, 0xFF);
  uint64 next = FirstBlockSector(s);
  bool ok = PutAt(fd, 0, copy) && PutAt(fd, kSector, header);
  for (const auto &[index, block] : s.blocks) {
    uint64 sector = block.sector != 0 ? block.sector : next;
    ByteOrder_PutBE32(&table[4 * index], (uint32)sector);
    std::vector<uint8> bitmap =
        block.bitmap.empty() ? std::vector<uint8>(kSector, 0xFF) : block.bitmap;
    ok = ok && PutAt(fd, sector * kSector, bitmap) && PutAt(fd, (sector + 1) * kSector, block.data);
    next = std::max(next, sector + 1 + kBlockSectors);
  }
  for (const auto &[index, entry] : s.entryOverrides) {
    ByteOrder_PutBE32(&table[4 * index], entry);
  }
  ok = ok && PutAt(fd, s.tableOffset, table) && PutAt(fd, next * kSector, footer);
  if (s.fileSectors != 0) {
    ok = ok && ftruncate(fd, (off_t)(s.fileSectors * kSector)) == 0;
  }
  close(fd);
  return ok;
}

// `n` bytes of a pattern that differs per `seed` and per position.
inline std::vector<uint8> Pattern(size_t n, uint8 seed) {
  std::vector<uint8> v(n);
  for (size_t i = 0; i < n; i++) {
    v[i] = (uint8)(seed + i * 7 + i / 512);
  }
  return v;
}

}  // namespace vhdTest

#endif
