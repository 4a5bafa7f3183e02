// The back map of the legacy checker: every directory and table reference
// of a legacy sparse file, sortable by the sector it points at.
#ifndef BACK_MAP_H
#define BACK_MAP_H

#include <vector>

#include "basicTypes.h"

// leafIndex of a directory entry (a reference to a grain table).
constexpr uint16 kBackMapDirectoryEntry = 65535;

struct backMapEntry {
  uint32 off;  // sector of the referenced block
  struct {
    // Directory index: 32 bits, so that directories of more than 65535
    // entries are told apart.
    uint32 rootIndex;
    uint16 leafIndex;  // entry inside table rootIndex, or kBackMapDirectoryEntry
  } ptr;
  Bool deleted;
  Bool processed;
  Bool stray;
};

struct backMap {
  std::vector<backMapEntry> map;  // reserved 32768 entries at a time
};

void BackMap_Init(backMap *bm);
// Copies `entry` in; returns the new count.
uint32 BackMap_Append(backMap *bm, const backMapEntry &entry);
// Sorts by `off`, ascending; entries of equal offsets keep the order in
// which they were appended, so that reports are the same on every run.
void BackMap_Sort(backMap *bm);
bool BackMapOrderFunction(const backMapEntry &a, const backMapEntry &b);
uint32 BackMap_Size(const backMap *bm);
// Entry `i`, or NULL past the end.
backMapEntry *BackMap_Get(backMap *bm, uint32 i);
void BackMap_Terminate(backMap *bm);

#endif
