// Free-list object pools.

#include "poolCtx.h"

#include <cstdlib>
#include <cstring>

#include "panic.h"
#include "poolCtxInt.h"
#include "util.h"

static_assert(sizeof(PoolObjHeader) % alignof(std::max_align_t) == 0);

void PoolCtx_Init(PoolCtx *pool, int size) {
  VERIFY(size >= 0);
  pool->size = size;
  pool->free = NULL;
}

// A reused object is not cleared: it keeps the bytes it was released with.
void *PoolCtx_Get(PoolCtx *pool) {
  PoolObjHeader *h = pool->free;
  if (h != NULL) {
    // A mismatch means the header of a free object was overwritten.
    VERIFY(h->pool == pool);
    pool->free = h->next;
  } else {
    h = (PoolObjHeader *)Util_SafeMalloc(sizeof *h + (size_t)pool->size);
    h->pool = pool;
  }
  h->next = NULL;
  return h + 1;
}

// The object must come from PoolCtx_Get, as the header before it names the pool.
void PoolCtx_Release(void *object) {
  if (object == NULL) {
    return;
  }
  PoolObjHeader *h = PoolObjHeaderOf(object);
  h->next = h->pool->free;
  h->pool->free = h;
}

// Frees released objects only; those in use still point to the pool, which must therefore outlive
// them.
void PoolCtx_FreeAll(PoolCtx *pool) {
  while (pool->free != NULL) {
    PoolObjHeader *h = pool->free;
    // Read the link first: free(h) takes the header with it.
    pool->free = h->next;
    memset(h + 1, 0, (size_t)pool->size);
    free(h);
  }
}
