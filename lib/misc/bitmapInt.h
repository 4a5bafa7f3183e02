// The nodes of the sparse bitmap, shared with its tests.
//
// An index splits into three 9-bit entry numbers and a bit number:
// c0 = bits 31..23 (root), c1 = bits 22..14 (level 1), c2 = bits 13..5
// (level 2), bit = bits 4..0. Root and level-1 entries are 0 (every bit
// below is 0), BITMAP_ALL_ONES (every bit below is 1), or a pointer to the
// node of the next level; a level-2 entry is a word of 32 bits.
//
// A node's counts say exactly how many of its entries are uniformly 0
// (counts[0]) and uniformly 1 (counts[1]). No node but the root is entirely
// one uniform value: such a node is collapsed into its parent's entry.
#ifndef BITMAP_INT_H
#define BITMAP_INT_H

#include <cstdint>

#include "bitmap.h"

#define BITMAP_ENTRIES 512
#define BITMAP_ALL_ONES (~(uintptr_t)0)
#define BITMAP_WORD_ONES 0xFFFFFFFFu

// Root and level-1 nodes: their entries hold pointers.
struct BitmapNode {
  uint16 counts[2];
  uintptr_t u[BITMAP_ENTRIES];
};

// Level-2 nodes: their entries are bit words.
struct BitmapLeaf {
  uint16 counts[2];
  uint32 u[BITMAP_ENTRIES];
};

static inline uint32 BitmapC0(uint32 i) {
  return i >> 23;
}
static inline uint32 BitmapC1(uint32 i) {
  return (i >> 14) & (BITMAP_ENTRIES - 1);
}
static inline uint32 BitmapC2(uint32 i) {
  return (i >> 5) & (BITMAP_ENTRIES - 1);
}

static inline bool BitmapEntryIsNode(uintptr_t e) {
  return e != 0 && e != BITMAP_ALL_ONES;
}

#endif
