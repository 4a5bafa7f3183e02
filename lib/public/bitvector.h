// A flat vector of bits, held in one allocation with its counts.
#ifndef BITVECTOR_H
#define BITVECTOR_H

#include "basicTypes.h"

struct BitVector {
  int n;            // number of bits, a multiple of 32
  uint32 nwords;    // n / 32
  uint32 vector[];  // bit i is bit (i % 32) of vector[i / 32]
};

// A zeroed vector of `n` bits, rounded up to a multiple of 32. Allocation
// failure panics in the "Unrecoverable memory allocation failure" form. A
// negative `n`, or one that cannot be rounded up within an int, gives NULL.
// Free with BitVector_Free.
[[nodiscard]] BitVector *BitVector_Alloc(int n);

// Resizes *bvp to `n` bits (rounded as by BitVector_Alloc); added bits are
// zero and *bvp may move. TRUE on success (at once when the rounded size is
// unchanged). FALSE, with *bvp untouched, when reallocation fails or `n` is
// out of range.
[[nodiscard]] Bool BitVector_Resize(BitVector **bvp, int n);

// Frees the vector. NULL is ignored.
void BitVector_Free(BitVector *bv);

// Single-bit access; `i` must be below bv->n.
static inline Bool BitVector_Test(const BitVector *bv, uint32 i) {
  return (bv->vector[i / 32] >> (i % 32)) & 1;
}
static inline void BitVector_Set(BitVector *bv, uint32 i) {
  bv->vector[i / 32] |= (uint32)1 << (i % 32);
}
static inline void BitVector_Clear(BitVector *bv, uint32 i) {
  bv->vector[i / 32] &= ~((uint32)1 << (i % 32));
}

#endif
