// A growable byte buffer. Capacity doubles as it grows (first step 1024
// bytes); sizes are 32-bit, so a buffer never grows past 4 GiB - 1 bytes.
#ifndef DYNBUF_H
#define DYNBUF_H

#include "basicTypes.h"

struct DynBuf {
  char *data;        // owned
  uint32 size;       // bytes in use
  uint32 allocated;  // bytes reserved
};

// All fields zero: an empty buffer.
void DynBuf_Init(DynBuf *b);
// Frees the data and sets it NULL; the size fields are left as they are.
void DynBuf_Destroy(DynBuf *b);

// Grows the capacity to max(2 x allocated, minSize), or max(1024, minSize)
// when nothing is allocated. FALSE, with the buffer unchanged, when the
// allocation fails or minSize does not fit 32 bits.
[[nodiscard]] Bool DynBuf_Enlarge(DynBuf *b, size_t minSize);
// Appends n bytes, enlarging as needed. n = 0 succeeds without allocating.
// FALSE, with the buffer unchanged, when enlarging fails.
[[nodiscard]] Bool DynBuf_Append(DynBuf *b, const void *bytes, size_t n);
// Reallocates to exactly the size in use. FALSE when that fails.
[[nodiscard]] Bool DynBuf_Trim(DynBuf *b);
// A new allocation, which the caller frees, holding a copy of the bytes in
// use; NULL on failure.
[[nodiscard]] void *DynBuf_AllocGet(const DynBuf *b);
// Frees the old data and adopts `data` (a malloc'd block of `size` bytes)
// with size = allocated = `size`.
void DynBuf_Attach(DynBuf *b, uint32 size, void *data);
// Returns the data, which the caller now owns, and sets the field NULL. The
// size fields keep their values: initialise the buffer before reusing it.
[[nodiscard]] void *DynBuf_Detach(DynBuf *b);
// Gives `destination` the source's size and capacity and a new copy of its
// bytes in use. The destination's former storage is not freed. FALSE when
// the allocation fails.
[[nodiscard]] Bool DynBuf_Copy(const DynBuf *source, DynBuf *destination);

inline void *DynBuf_Get(const DynBuf *b) {
  return b->data;
}
inline uint32 DynBuf_GetSize(const DynBuf *b) {
  return b->size;
}
inline uint32 DynBuf_GetAllocatedSize(const DynBuf *b) {
  return b->allocated;
}
// Sets the size in use without any check: the caller keeps it within the
// capacity.
inline void DynBuf_SetSize(DynBuf *b, uint32 size) {
  b->size = size;
}

#endif
