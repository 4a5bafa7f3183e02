// The growable byte buffer.

#include "dynbuf.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kFirstCapacity = 1024;

}  // namespace

void DynBuf_Init(DynBuf *b) {
  b->data = NULL;
  b->size = 0;
  b->allocated = 0;
}

void DynBuf_Destroy(DynBuf *b) {
  free(b->data);
  b->data = NULL;
}

Bool DynBuf_Enlarge(DynBuf *b, size_t minSize) {
  if (minSize > UINT32_MAX) {
    return FALSE;
  }
  // Doubling stops at the largest 32-bit size rather than wrapping.
  size_t grown =
      b->allocated == 0 ? kFirstCapacity : std::min<size_t>(2 * (size_t)b->allocated, UINT32_MAX);
  // Doubling keeps repeated small appends cheap, and minSize wins when it is larger: from 1024, a
  // request for 1500 gives 2048 and one for 5000 gives 5000.
  size_t capacity = std::max(grown, minSize);
  char *data = static_cast<char *>(realloc(b->data, capacity));
  // realloc leaves the old block alone when it fails, so the buffer is unchanged.
  if (data == NULL) {
    return FALSE;
  }
  b->data = data;
  b->allocated = (uint32)capacity;
  return TRUE;
}

Bool DynBuf_Append(DynBuf *b, const void *bytes, size_t n) {
  if (n == 0) {
    return TRUE;
  }
  size_t newSize = (size_t)b->size + n;
  if (newSize > b->allocated) {
    // The bytes may lie in this very buffer, which enlarging can move.
    const char *src = static_cast<const char *>(bytes);
    // Compared as integers because the order of pointers to unrelated objects is unspecified.
    bool inside = b->data != NULL && (uintptr_t)src >= (uintptr_t)b->data &&
                  (uintptr_t)src < (uintptr_t)b->data + b->allocated;
    size_t offset = inside ? (size_t)(src - b->data) : 0;
    if (!DynBuf_Enlarge(b, newSize)) {
      return FALSE;
    }
    if (inside) {
      bytes = b->data + offset;
    }
  }
  // The source may overlap the destination when it lies in this buffer, hence memmove.
  memmove(b->data + b->size, bytes, n);
  b->size = (uint32)newSize;
  return TRUE;
}

Bool DynBuf_Trim(DynBuf *b) {
  if (b->size == 0) {
    // realloc to zero bytes may free and return NULL; say so plainly.
    free(b->data);
    b->data = NULL;
    b->allocated = 0;
    return TRUE;
  }
  char *data = static_cast<char *>(realloc(b->data, b->size));
  if (data == NULL) {
    return FALSE;
  }
  b->data = data;
  b->allocated = b->size;
  return TRUE;
}

void *DynBuf_AllocGet(const DynBuf *b) {
  // Asking for at least one byte makes NULL mean failure, even when the buffer is empty.
  void *copy = malloc(std::max<size_t>(b->size, 1));
  if (copy != NULL && b->size != 0) {
    memcpy(copy, b->data, b->size);
  }
  return copy;
}

// Takes ownership of data, which must come from malloc or its kin because later calls pass it to
// realloc or free. It must not be the buffer's current storage, which is freed first.
void DynBuf_Attach(DynBuf *b, uint32 size, void *data) {
  free(b->data);
  b->data = static_cast<char *>(data);
  b->size = size;
  b->allocated = size;
}

// The caller now owns the storage and frees it. size and allocated keep their values, so
// DynBuf_Init must come before any reuse.
void *DynBuf_Detach(DynBuf *b) {
  void *data = b->data;
  b->data = NULL;
  return data;
}

// Gives the copy the source's full capacity but fills only the bytes in use. The destination must
// own no storage on entry, as its pointer is replaced without a free; on failure it is left
// untouched.
Bool DynBuf_Copy(const DynBuf *source, DynBuf *destination) {
  char *data = NULL;
  if (source->allocated != 0) {
    data = static_cast<char *>(malloc(source->allocated));
    if (data == NULL) {
      return FALSE;
    }
    if (source->size != 0) {
      memcpy(data, source->data, source->size);
    }
  }
  destination->data = data;
  destination->size = source->size;
  destination->allocated = source->allocated;
  return TRUE;
}
