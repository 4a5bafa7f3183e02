// The back map of the legacy checker.

#include "backMap.h"

#include <algorithm>

namespace {

// Keeps block references in a vector that grows in fixed steps and can be sorted by sector.
constexpr size_t kGrowth = 32768;

}  // namespace

void BackMap_Init(backMap *bm) {
  bm->map.clear();
}

uint32 BackMap_Append(backMap *bm, const backMapEntry &entry) {
  if (bm->map.size() == bm->map.capacity()) {
    // Growing moves the entries, so pointers from BackMap_Get do not survive an append.
    bm->map.reserve(bm->map.capacity() + kGrowth);
  }
  bm->map.push_back(entry);
  return (uint32)bm->map.size();
}

bool BackMapOrderFunction(const backMapEntry &a, const backMapEntry &b) {
  return a.off < b.off;
}

void BackMap_Sort(backMap *bm) {
  std::stable_sort(bm->map.begin(), bm->map.end(), BackMapOrderFunction);
}

uint32 BackMap_Size(const backMap *bm) {
  return (uint32)bm->map.size();
}

backMapEntry *BackMap_Get(backMap *bm, uint32 i) {
  return i < bm->map.size() ? &bm->map[i] : NULL;
}

void BackMap_Terminate(backMap *bm) {
  // Swapping with an empty vector releases the memory, which clear() would keep.
  std::vector<backMapEntry>().swap(bm->map);
}
