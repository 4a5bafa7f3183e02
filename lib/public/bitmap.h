// A sparse bitmap over the whole 32-bit index space.
//
// The bits live in a three-level tree (root, level 1, level 2) of 512-entry
// nodes. A region whose bits are all 0 or all 1 is held as one entry in its
// parent instead of a node, so an empty or a full bitmap costs only the root.
#ifndef BITMAP_H
#define BITMAP_H

#include <cstddef>

#include "basicTypes.h"

struct BitmapNode;
typedef BitmapNode Bitmap;

// An empty bitmap (every bit 0). Allocation failure panics in the
// "Unrecoverable memory allocation failure" form. Free with Bitmap_Free.
[[nodiscard]] Bitmap *Bitmap_CreateEmpty(void);

// The bit at index `i` (0 or 1).
[[nodiscard]] int Bitmap_Get(const Bitmap *bitmap, uint32 i);

// Sets the bit at index `i` to `value` (any non-zero value means 1) and
// returns its previous value. Nodes are split and collapsed as needed;
// allocation failure panics as in Bitmap_CreateEmpty.
int Bitmap_Set(Bitmap *bitmap, uint32 i, int value);

// The smallest index greater than `i` whose bit equals `value` (non-zero
// means 1); `i` itself when there is none.
[[nodiscard]] uint32 Bitmap_Next(const Bitmap *bitmap, uint32 i, int value);

// The bytes held by the tree: every node, the root included.
[[nodiscard]] size_t Bitmap_Size(const Bitmap *bitmap);

// Frees the bitmap and sets *bitmapp to NULL. NULL or *bitmapp NULL is
// ignored.
void Bitmap_Free(Bitmap **bitmapp);

#endif
