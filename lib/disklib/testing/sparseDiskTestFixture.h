// Test support: monolithic sparse disks on real files (an extent made by
// SparseExtentCreate with its descriptor in the embedded area), opened
// through the whole stack; and a view of the grain metadata of such a file
// read straight from its bytes.
#ifndef SPARSE_DISK_TEST_FIXTURE_H
#define SPARSE_DISK_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "descriptor.h"
#include "diskLibInt.h"
#include "sparseExtent.h"
#include "sparseTestUtil.h"

namespace sparseTest {

constexpr uint64 kDiskDescSectors = 20;

struct SparseDiskSpec {
  uint64 capacity = 2048;
  uint64 grainSize = 128;
  DiskLibCompressAlgorithm compress = DISKLIB_COMP_NONE;
  std::string parentHint;  // empty: a base disk
  uint32 cid = 0x2a;
  uint32 parentCID = 0xffffffff;
};

inline SparseDiskSpec Spec(uint64 capacity, uint64 grainSize = 128) {
  SparseDiskSpec s;
  s.capacity = capacity;
  s.grainSize = grainSize;
  return s;
}

inline SparseDiskSpec ChildSpec(uint64 capacity, const std::string &parent, uint32 cid,
                                uint32 parentCID) {
  SparseDiskSpec s = Spec(capacity);
  s.parentHint = parent;
  s.cid = cid;
  s.parentCID = parentCID;
  return s;
}

inline std::string SparseDiskDescriptor(const SparseDiskSpec &s, const std::string &fileName) {
  char ids[64];
  snprintf(ids, sizeof ids, "CID=%08x\nparentCID=%08x\n", s.cid, s.parentCID);
  std::string text =
      "# Disk DescriptorFile\nversion=1\n" + std::string(ids) + "createType=\"monolithicSparse\"\n";
  if (!s.parentHint.empty()) {
    text += "parentFileNameHint=\"" + s.parentHint + "\"\n";
  }
  return text + "\n# Extent description\nRW " + std::to_string(s.capacity) + " SPARSE \"" +
         fileName + "\"\n\n#DDB\n\nddb.adapterType = \"ide\"\n";
}

// Creates the disk `path` (whose base name is `fileName`).
inline void MakeSparseDisk(const std::string &path, const std::string &fileName,
                           const SparseDiskSpec &s) {
  DiskLibExtentCreateParam ecp = {};
  ecp.backingFile = path.c_str();
  ecp.perm = PERM_RW;
  ecp.length = s.capacity;
  ecp.type = TYPE_SPARSE;
  ecp.u.sparse.grainSize = s.grainSize;
  ecp.u.sparse.embeddedDescSize = kDiskDescSectors;
  ecp.u.sparse.slt = SLTYPE_NOLEGACY;
  ecp.u.sparse.compressAlgorithm = s.compress;
  ASSERT_EQ(SparseExtentCreate(&ecp, NULL, 0, NULL), 0u);
  std::string text = SparseDiskDescriptor(s, fileName);
  ASSERT_EQ(DescriptorWriteFromBuffer(path.c_str(), 512, kDiskDescSectors * 512, text.data(),
                                      text.size()),
            0u);
}

// Bytes of `n` sectors from disk sector `start` as a test writes them with
// `seed`: different in every sector and for every seed (seed 0: zeros).
inline std::vector<uint8> Pattern(uint64 start, uint64 n, uint32 seed) {
  std::vector<uint8> b(n * 512, 0);
  for (uint64 s = 0; s < n && seed != 0; s++) {
    for (size_t i = 0; i < 512; i++) {
      b[s * 512 + i] = (uint8)((start + s) * 131 + seed * 17 + i * 7 + 1);
    }
  }
  return b;
}

// The grain metadata of a current-format file, from its bytes.
struct SparseFileView {
  std::vector<uint8> b;
  explicit SparseFileView(const std::string &path) : b(ReadFileBytes(path)) {}
  uint32 Flags() const { return GetLE32(b, 8); }
  uint64 GrainSize() const { return GetLE64(b, 20); }
  uint32 GTEsPerGT() const { return GetLE32(b, 44); }
  uint64 RGDOffset() const { return GetLE64(b, 48); }
  uint64 GDOffset() const { return GetLE64(b, 56); }
  uint64 OverHead() const { return GetLE64(b, 64); }
  uint8 Unclean() const { return b[72]; }
  uint64 Sectors() const { return b.size() / 512; }
  uint32 GDE(uint32 d, bool redundant = false) const {
    return GetLE32(b, (redundant ? RGDOffset() : GDOffset()) * 512 + d * 4);
  }
  uint32 GTE(uint32 d, uint32 t, bool redundant = false) const {
    return GetLE32(b, (uint64)GDE(d, redundant) * 512 + t * 4);
  }
  // Entry of the grain holding extent sector s.
  uint32 GTEOfSector(uint64 s, bool redundant = false) const {
    uint64 g = GrainSize();
    return GTE((uint32)(s / (g * GTEsPerGT())), (uint32)((s / g) % GTEsPerGT()), redundant);
  }
  const uint8 *Sector(uint64 fileSector) const { return &b[fileSector * 512]; }
};

// A write of `n` sectors from `start` holding Pattern(start, n, seed).
struct Req {
  uint64 start, n;
  uint32 seed;
};

// Which seeds each sector may hold (a sector not listed holds zeros): a
// request that completed leaves its own, one cut short may have left its
// data or not.
using Model = std::map<uint64, std::set<uint32>>;

// The sectors of `r`, which completed, hold its seed.
inline void Add(Model *m, const Req &r) {
  for (uint64 s = r.start; s < r.start + r.n; s++) {
    (*m)[s] = {r.seed};
  }
}

// The sectors of `r`, which failed, hold what they held or its seed.
inline void AddMaybe(Model *m, const Req &r) {
  for (uint64 s = r.start; s < r.start + r.n; s++) {
    std::set<uint32> &allowed = (*m)[s];
    if (allowed.empty()) {
      allowed.insert(0);
    }
    allowed.insert(r.seed);
  }
}

// Every sector in [0, capacity) of the open disk `h` holds one of the seeds
// the model allows.
inline void ExpectModel(DiskHandle h, uint64 capacity, const Model &model) {
  std::vector<uint8> all(capacity * 512, 0xEE);
  ASSERT_EQ(DiskLib_Read(h, 0, capacity, all.data(), NULL, NULL), 0u);
  for (uint64 s = 0; s < capacity; s++) {
    auto it = model.find(s);
    std::set<uint32> allowed = it == model.end() ? std::set<uint32>{0} : it->second;
    bool found = false;
    for (uint32 seed : allowed) {
      found = found || memcmp(&all[s * 512], Pattern(s, 1, seed).data(), 512) == 0;
    }
    ASSERT_TRUE(found) << "sector " << s;
  }
}

// Every grain entry of both copies in the current-format file `path` points
// past the metadata at a grain that lies inside the file, and no two grains
// of the primary tables overlap.
inline void ExpectSoundEntries(const std::string &path, bool compressed) {
  SparseFileView v(path);
  uint64 capacity = GetLE64(v.b, 12);
  uint64 g = v.GrainSize();
  uint64 perTable = g * v.GTEsPerGT();
  uint64 length = compressed ? 1 : g;
  std::vector<uint64> places;
  for (uint32 d = 0; d < (capacity + perTable - 1) / perTable; d++) {
    for (bool redundant : {false, true}) {
      for (uint32 t = 0; t < v.GTEsPerGT(); t++) {
        uint32 e = v.GTE(d, t, redundant);
        if (e < 2) {
          continue;
        }
        ASSERT_GE(e, v.OverHead()) << d << "/" << t;
        ASSERT_LE(e + length, v.Sectors()) << d << "/" << t;
        if (!redundant) {
          places.push_back(e);
        }
      }
    }
  }
  std::sort(places.begin(), places.end());
  for (size_t i = 1; i < places.size(); i++) {
    ASSERT_GE(places[i], places[i - 1] + length) << "two entries share a grain";
  }
}

}  // namespace sparseTest

#endif
