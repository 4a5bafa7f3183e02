// Sparse three-level bitmap.

#include "bitmap.h"

#include <cstdlib>

#include "bitmapInt.h"
#include "panic.h"
#include "util.h"

namespace {

constexpr uint64 kIndexSpace = (uint64)1 << 32;
constexpr uint64 kRootSpan = (uint64)1 << 23;  // bits under one root entry
constexpr uint64 kL1Span = (uint64)1 << 14;    // bits under one level-1 entry

// A node whose entries all hold the uniform value `fill` (0 or all ones).
template <typename Node, typename Entry>
Node *NewUniformNode(Entry fill) {
  Node *n = (Node *)Util_SafeCalloc(1, sizeof(Node));
  int bit = fill != 0;
  for (Entry &e : n->u) {
    e = fill;
  }
  n->counts[bit] = BITMAP_ENTRIES;
  return n;
}

// Makes the uniform entry *e (0 or all ones) a node of that value and takes
// it off its node's count.
template <typename Node, typename Entry>
Node *Split(BitmapNode *parent, uintptr_t *e, Entry fill) {
  int bit = *e != 0;
  Node *n = NewUniformNode<Node>(fill);
  parent->counts[bit]--;
  *e = (uintptr_t)n;
  return n;
}

}  // namespace

Bitmap *Bitmap_CreateEmpty(void) {
  return NewUniformNode<BitmapNode>((uintptr_t)0);
}

int Bitmap_Get(const Bitmap *bitmap, uint32 i) {
  uintptr_t e0 = bitmap->u[BitmapC0(i)];
  if (!BitmapEntryIsNode(e0)) {
    return e0 != 0;
  }
  uintptr_t e1 = ((const BitmapNode *)e0)->u[BitmapC1(i)];
  if (!BitmapEntryIsNode(e1)) {
    return e1 != 0;
  }
  return static_cast<int>((((const BitmapLeaf *)e1)->u[BitmapC2(i)] >> (i & 31)) & 1);
}

int Bitmap_Set(Bitmap *bitmap, uint32 i, int value) {
  value = value != 0;
  const int old = !value;
  // The entries that already hold `value` everywhere below them, and those
  // that hold the other value everywhere.
  const uintptr_t same = value ? BITMAP_ALL_ONES : 0;
  const uintptr_t other = value ? 0 : BITMAP_ALL_ONES;
  const uint32 otherWord = value ? 0 : BITMAP_WORD_ONES;

  uintptr_t *e0 = &bitmap->u[BitmapC0(i)];
  if (*e0 == same) {
    return value;
  }
  BitmapNode *l1 = *e0 == other ? Split<BitmapNode>(bitmap, e0, other) : (BitmapNode *)*e0;

  uintptr_t *e1 = &l1->u[BitmapC1(i)];
  if (*e1 == same) {
    return value;
  }
  BitmapLeaf *l2 = *e1 == other ? Split<BitmapLeaf>(l1, e1, otherWord) : (BitmapLeaf *)*e1;

  uint32 *w = &l2->u[BitmapC2(i)];
  const uint32 mask = (uint32)1 << (i & 31);
  if (*w == otherWord) {
    *w ^= mask;
    l2->counts[old]--;
    return old;
  }
  if (((*w & mask) != 0) == value) {
    return value;
  }
  *w ^= mask;
  if (*w != 0 && *w != BITMAP_WORD_ONES) {
    return old;
  }

  // The word became uniform: collapse upward while whole nodes are.
  if (++l2->counts[value] < BITMAP_ENTRIES) {
    return old;
  }
  free(l2);
  *e1 = same;
  if (++l1->counts[value] < BITMAP_ENTRIES) {
    return old;
  }
  free(l1);
  *e0 = same;
  // The root had a node here, so its count cannot already be full.
  VERIFY(bitmap->counts[value] < BITMAP_ENTRIES);
  bitmap->counts[value]++;
  return old;
}

uint32 Bitmap_Next(const Bitmap *bitmap, uint32 i, int value) {
  value = value != 0;
  const uintptr_t wanted = value ? BITMAP_ALL_ONES : 0;
  // Uniform regions are skipped whole: a region of the wanted value answers
  // at once, one of the other value holds no candidate.
  uint64 pos = (uint64)i + 1;
  while (pos < kIndexSpace) {
    uint32 p = (uint32)pos;
    uintptr_t e = bitmap->u[BitmapC0(p)];
    uint64 span = kRootSpan;
    if (BitmapEntryIsNode(e)) {
      e = ((const BitmapNode *)e)->u[BitmapC1(p)];
      span = kL1Span;
    }
    if (!BitmapEntryIsNode(e)) {
      if (e == wanted) {
        return p;
      }
      pos = (pos & ~(span - 1)) + span;
      continue;
    }
    uint32 w = ((const BitmapLeaf *)e)->u[BitmapC2(p)];
    if (!value) {
      w = ~w;
    }
    w &= BITMAP_WORD_ONES << (p & 31);  // ignore the bits below the start
    if (w != 0) {
      return (p & ~(uint32)31) + (uint32)__builtin_ctz(w);
    }
    pos = (pos | 31) + 1;
  }
  return i;
}

size_t Bitmap_Size(const Bitmap *bitmap) {
  size_t size = sizeof(BitmapNode);
  for (uintptr_t e0 : bitmap->u) {
    if (BitmapEntryIsNode(e0)) {
      size += sizeof(BitmapNode);
      for (uintptr_t e1 : ((const BitmapNode *)e0)->u) {
        if (BitmapEntryIsNode(e1)) {
          size += sizeof(BitmapLeaf);
        }
      }
    }
  }
  return size;
}

void Bitmap_Free(Bitmap **bitmapp) {
  if (bitmapp == NULL || *bitmapp == NULL) {
    return;
  }
  for (uintptr_t e0 : (*bitmapp)->u) {
    if (BitmapEntryIsNode(e0)) {
      for (uintptr_t e1 : ((BitmapNode *)e0)->u) {
        if (BitmapEntryIsNode(e1)) {
          free((BitmapLeaf *)e1);
        }
      }
      free((BitmapNode *)e0);
    }
  }
  free(*bitmapp);
  *bitmapp = NULL;
}
