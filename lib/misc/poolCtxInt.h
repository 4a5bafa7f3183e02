// The header that precedes every pool object, shared with the pool's tests.
#ifndef POOL_CTX_INT_H
#define POOL_CTX_INT_H

#include <cstddef>

#include "poolCtx.h"

// Sized and aligned so that the object after it keeps malloc's alignment.
struct alignas(std::max_align_t) PoolObjHeader {
  PoolObjHeader *next;  // next released object
  PoolCtx *pool;        // the pool the object belongs to
};

static inline PoolObjHeader *PoolObjHeaderOf(void *object) {
  return (PoolObjHeader *)object - 1;
}

#endif
