// A free-list pool of fixed-size objects.
//
// Objects come from PoolCtx_Get and go back with PoolCtx_Release; released
// objects are kept for reuse until PoolCtx_FreeAll. Each object carries a
// hidden header naming its pool, so releasing needs only the object.
#ifndef POOL_CTX_H
#define POOL_CTX_H

#include "basicTypes.h"

struct PoolObjHeader;

struct PoolCtx {
  int size;             // bytes per object
  PoolObjHeader *free;  // released objects, most recent first
};

// An empty pool of `size`-byte objects (`size` must not be negative).
void PoolCtx_Init(PoolCtx *pool, int size);

// A released object of the pool, or a new one (allocation failure panics in
// the "Unrecoverable memory allocation failure" form). The contents are not
// cleared. Objects are aligned for any fundamental type.
[[nodiscard]] void *PoolCtx_Get(PoolCtx *pool);

// Returns `object` to the pool it came from. NULL is ignored.
void PoolCtx_Release(void *object);

// Clears and frees every released object; the free list ends empty. Objects
// still in use are not tracked and stay valid.
void PoolCtx_FreeAll(PoolCtx *pool);

#endif
