// The BIOS geometry of a disk guessed from the CHS fields of its master
// boot record: the heads and sectors per track under which every
// partition's recorded CHS start and end agree with its LBA start and end.

#include <algorithm>
#include <vector>

#include "partition.h"
#include "partitionFormat.h"

namespace {

constexpr uint32 kMaxHeads = 255;
constexpr uint32 kMaxSectors = 63;

// A CHS position with the LBA sector it stands for.
struct lchs {
  uint32 head;
  uint32 sector;
  uint32 cylinder;
  int64 lba;
};

// A partition's first and last position.
struct ptentry {
  lchs start;
  lchs end;
};

lchs Position(uint8 head, uint8 sect, uint8 cyl, int64 lba) {
  return lchs{head, (uint32)(sect & 63), (uint32)cyl | ((uint32)(sect & 0xC0) << 2), lba};
}

// Whether the recorded position `p` agrees with geometry (h, s). Positions
// past the CHS range are recorded maxed out, or (for starts) as the first
// sector of a late cylinder.
bool GeometryGuessTryGeometryCHS(const lchs &p, int64 h, int64 s, bool isStart) {
  if (h > kMaxHeads) {
    return false;
  }
  int64 c = p.lba / s / h;
  int64 head = (p.lba / s) % h;
  int64 sector = p.lba % s + 1;
  int64 cyl = p.cylinder;
  if (head == p.head && sector == p.sector &&
      (cyl == c || cyl == c % 1024 || cyl == c - 1 || cyl == c - 2)) {
    return true;
  }
  if (p.head == h - 1 && p.sector == s &&
      ((c >= 1024 && cyl == 1023) || (c >= 1023 && cyl == 1022))) {
    return true;
  }
  return isStart && p.head == 0 && p.sector == 1 &&
         ((c >= 1023 && (cyl == 1023 || cyl == 1022)) || (c == 1022 && cyl == 1022));
}

// Every entry fits.
bool GeometryGuessTryGeometry(const std::vector<ptentry> &entries, int64 h, int64 s) {
  for (const ptentry &e : entries) {
    if (!GeometryGuessTryGeometryCHS(e.start, h, s, true) ||
        !GeometryGuessTryGeometryCHS(e.end, h, s, false)) {
      return false;
    }
  }
  return true;
}

// The second try: the first entry's start and end lie at whole tracks
// below their sector numbers, so S divides both distances, and H then
// divides the track counts left after the recorded heads. The smallest S,
// then H, from the first guess up under which every entry fits.
bool Search(const std::vector<ptentry> &entries, int64 heads, int64 sectors, int64 *hOut,
            int64 *sOut) {
  const ptentry &first = entries[0];
  int64 a = first.start.lba - first.start.sector + 1;
  int64 b = first.end.lba - first.end.sector + 1;
  for (int64 s = sectors; s <= kMaxSectors; s++) {
    if (a % s != 0 || b % s != 0) {
      continue;
    }
    int64 ta = a / s - first.start.head;
    int64 tb = b / s - first.end.head;
    for (int64 h = heads; h <= kMaxHeads; h++) {
      if (ta % h == 0 && tb % h == 0 && GeometryGuessTryGeometry(entries, h, s)) {
        *hOut = h;
        *sOut = s;
        return true;
      }
    }
  }
  return false;
}

}  // namespace

int GeometryGuess_Partition(const uint8 *mbr, SectorType capacity, DiskGeometry *geo) {
  PartitionTable table = PartitionDecodeTable(mbr);
  if (table.signature != kPartitionSignature) {
    return -1;
  }
  std::vector<ptentry> entries;
  for (const PartitionRec &r : table.entries) {
    if (r.type == 0 || r.numblocks == 0) {
      continue;
    }
    entries.push_back(ptentry{
        Position(r.head, r.sect, r.cyl, r.startblock),
        Position(r.end_head, r.end_sect, r.end_cyl, (int64)r.startblock + r.numblocks - 1)});
  }
  if (entries.empty()) {
    return -1;
  }

  int64 heads = 0;
  int64 sectors = 1;
  for (const ptentry &e : entries) {
    for (const lchs *p : {&e.start, &e.end}) {
      heads = std::max<int64>(heads, p->head + 1);
      sectors = std::max<int64>(sectors, p->sector);
    }
  }
  int64 h = heads;
  int64 s = sectors;
  if (!GeometryGuessTryGeometry(entries, h, s) && !Search(entries, heads, sectors, &h, &s)) {
    return -1;
  }
  SectorType cylinders = capacity / (SectorType)s / (SectorType)h;
  geo->cylinders = cylinders > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32)cylinders;
  geo->heads = (uint32)h;
  geo->sectors = (uint32)s;
  return 0;
}
