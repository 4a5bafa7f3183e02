// Small sparse extent files for tests, laid out byte by byte from the
// format's rules with literal offsets, independently of the library's
// encoders.
#ifndef SPARSE_TEST_FILES_H
#define SPARSE_TEST_FILES_H

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "basicTypes.h"
#include "byteFields.h"

namespace sparseTest {

using testSupport::GetLE32;
using testSupport::PutLE;

// Table entry values the builders store: distinct per copy, table and slot.
inline uint32 GTValue(uint32 gd, uint32 gt) {
  return 1000 * gd + gt + 2;
}
inline uint32 RGTValue(uint32 gd, uint32 gt) {
  return 1000 * gd + gt + 502;
}

constexpr uint32 kNoTable = 0xFFFFFFFF;  // entry 0
constexpr uint32 kOutside = 0xFFFFFFFE;  // a sector beyond the end of the file

struct CurrentSpec {
  uint64 numGDEs = 10;
  uint32 numGTEsPerGT = 16;
  uint64 grainSize = 8;
  uint64 descriptorSize = 2;
  uint32 flags = 0x3;
  // Directory entries that point elsewhere, in both copies: index -> the
  // index of the table whose place to store, or kNoTable / kOutside.
  std::vector<std::pair<uint32, uint32>> pointAt;
};

struct CurrentLayout {
  uint64 capacity, gdSectors, gtSectors, rgdOffset, gdOffset, overHead;
};

inline CurrentLayout LayoutOf(const CurrentSpec &s) {
  CurrentLayout l;
  l.capacity = s.numGDEs * s.numGTEsPerGT * s.grainSize;
  l.gdSectors = (s.numGDEs * 4 + 511) / 512;
  l.gtSectors = (s.numGTEsPerGT * 4 + 511) / 512;
  uint64 meta = l.gdSectors + s.numGDEs * l.gtSectors;
  l.rgdOffset = 1 + s.descriptorSize;
  l.gdOffset = l.rgdOffset + meta;
  uint64 before = 1 + s.descriptorSize + 2 * meta;
  l.overHead = (before + s.grainSize - 1) / s.grainSize * s.grainSize;
  return l;
}

// A current-format file: header, descriptor text, RGD with RGTs, GD with
// GTs, zero fill to overHead.
inline std::vector<uint8> CurrentExtent(const CurrentSpec &s) {
  CurrentLayout l = LayoutOf(s);
  std::vector<uint8> b(l.overHead * 512, 0);
  memcpy(b.data(), "OMUL", 4);
  PutLE(b, 4, (s.flags & 0xFFFF0000u) ? 3 : (s.flags & 4) ? 2 : 1, 4);
  PutLE(b, 8, s.flags, 4);
  PutLE(b, 12, l.capacity, 8);
  PutLE(b, 20, s.grainSize, 8);
  PutLE(b, 28, s.descriptorSize ? 1 : 0, 8);
  PutLE(b, 36, s.descriptorSize, 8);
  PutLE(b, 44, s.numGTEsPerGT, 4);
  PutLE(b, 48, l.rgdOffset, 8);
  PutLE(b, 56, l.gdOffset, 8);
  PutLE(b, 64, l.overHead, 8);
  b[73] = '\n';
  b[74] = ' ';
  b[75] = '\r';
  b[76] = '\n';
  if (s.descriptorSize > 0) {
    const char text[] = "# Disk DescriptorFile\nversion=1\n";
    memcpy(&b[512], text, sizeof text - 1);
  }
  for (int copy = 0; copy < 2; copy++) {
    uint64 dirOffset = copy == 0 ? l.rgdOffset : l.gdOffset;
    for (uint32 d = 0; d < s.numGDEs; d++) {
      uint32 gde = (uint32)(dirOffset + l.gdSectors + d * l.gtSectors);
      PutLE(b, dirOffset * 512 + d * 4, gde, 4);
      for (uint32 t = 0; t < s.numGTEsPerGT; t++) {
        PutLE(b, (uint64)gde * 512 + t * 4, copy == 0 ? RGTValue(d, t) : GTValue(d, t), 4);
      }
    }
    for (auto [d, target] : s.pointAt) {
      uint32 e = target == kNoTable   ? 0
                 : target == kOutside ? (uint32)(l.overHead + 100)
                                      : (uint32)(dirOffset + l.gdSectors + target * l.gtSectors);
      PutLE(b, dirOffset * 512 + d * 4, e, 4);
    }
  }
  return b;
}

// Sector of table d of one copy as CurrentExtent lays it out.
inline uint64 TableSector(const CurrentSpec &s, uint32 d, bool redundant) {
  CurrentLayout l = LayoutOf(s);
  return (redundant ? l.rgdOffset : l.gdOffset) + l.gdSectors + d * l.gtSectors;
}

// Stores `value` as entry (d, t) of both copies of the tables.
inline void SetGTE(std::vector<uint8> &b, const CurrentSpec &s, uint32 d, uint32 t, uint32 value) {
  for (bool redundant : {false, true}) {
    PutLE(b, TableSector(s, d, redundant) * 512 + t * 4, value, 4);
  }
}

// Every entry of both copies of the tables 0: no grain allocated.
inline void ClearTables(std::vector<uint8> &b, const CurrentSpec &s) {
  for (uint32 d = 0; d < s.numGDEs; d++) {
    for (uint32 t = 0; t < s.numGTEsPerGT; t++) {
      SetGTE(b, s, d, t, 0);
    }
  }
}

// Appends `data` (a whole number of sectors) at the end of the file and
// points entry (d, t) of both copies at it; its first sector.
inline uint32 AppendGrain(std::vector<uint8> &b, const CurrentSpec &s, uint32 d, uint32 t,
                          const std::vector<uint8> &data) {
  uint32 sector = (uint32)(b.size() / 512);
  b.insert(b.end(), data.begin(), data.end());
  SetGTE(b, s, d, t, sector);
  return sector;
}

// A legacy base file: 2048-byte header, root directory at sector 4 with
// `numRootEntries` entries, then its tables of 512 entries.
inline std::vector<uint8> LegacyExtent(uint32 numRootEntries = 3, uint32 flags = 0x1B) {
  uint32 gdSectors = (numRootEntries * 4 + 511) / 512;
  uint32 end = 4 + gdSectors + numRootEntries * 4;
  std::vector<uint8> b((size_t)end * 512, 0);
  memcpy(b.data(), "COWD", 4);
  PutLE(b, 4, 3, 4);
  PutLE(b, 8, flags, 4);
  PutLE(b, 12, numRootEntries * 512 * 16, 4);
  PutLE(b, 16, 16, 4);
  PutLE(b, 20, 4, 4);
  PutLE(b, 24, numRootEntries, 4);
  PutLE(b, 28, end, 4);
  PutLE(b, 32, numRootEntries * 512 * 16, 4);
  PutLE(b, 36, 1, 4);
  PutLE(b, 40, 1, 4);
  PutLE(b, 1060, 5, 4);
  PutLE(b, 1636, 5, 4);
  memcpy(&b[1640], "ide", 3);
  PutLE(b, 1652, 1, 4);
  PutLE(b, 1676, 0x3FF800, 4);
  PutLE(b, 1680, 2, 4);
  for (uint32 d = 0; d < numRootEntries; d++) {
    uint32 gde = 4 + gdSectors + d * 4;
    PutLE(b, 4 * 512 + d * 4, gde, 4);
    for (uint32 t = 0; t < 512; t++) {
      PutLE(b, (uint64)gde * 512 + t * 4, GTValue(d, t), 4);
    }
  }
  return b;
}

inline void WriteFile(const std::string &path, const std::vector<uint8> &b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(b.data()), (std::streamsize)b.size());
}

inline std::vector<uint8> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace sparseTest

#endif
