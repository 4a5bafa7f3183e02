// Arrays of fixed-width elements.

#include "dynarray.h"

#include <cstdlib>

Bool DynArray_Init(DynArray *a, uint32 count, uint32 width) {
  DynBuf_Init(&a->buf);
  a->width = width;
  // The width must be set first, because DynArray_SetCount multiplies by it.
  return DynArray_SetCount(a, count);
}

void DynArray_Destroy(DynArray *a) {
  DynBuf_Destroy(&a->buf);
}

Bool DynArray_SetCount(DynArray *a, uint32 count) {
  // Widening before the multiplication keeps the product from wrapping at 32 bits: 0x10000000
  // elements of 16 bytes make 0x100000000, which the next check refuses.
  size_t bytes = (size_t)count * a->width;
  if (bytes > UINT32_MAX) {
    return FALSE;
  }
  // A smaller count keeps the storage for later growth until DynArray_Trim releases it.
  if (bytes > DynBuf_GetAllocatedSize(&a->buf) && !DynBuf_Enlarge(&a->buf, bytes)) {
    return FALSE;
  }
  DynBuf_SetSize(&a->buf, (uint32)bytes);
  return TRUE;
}

uint32 DynArray_Count(const DynArray *a) {
  // A zero width cannot be divided by, so such an array counts as empty.
  return a->width == 0 ? 0 : DynBuf_GetSize(&a->buf) / a->width;
}

uint32 DynArray_AllocCount(const DynArray *a) {
  return a->width == 0 ? 0 : DynBuf_GetAllocatedSize(&a->buf) / a->width;
}

void *DynArray_AddressOf(const DynArray *a, uint32 i) {
  if (i >= DynArray_Count(a)) {
    return NULL;
  }
  return static_cast<char *>(DynBuf_Get(&a->buf)) + (size_t)i * a->width;
}

Bool DynArray_Trim(DynArray *a) {
  return DynBuf_Trim(&a->buf);
}

void DynArray_QSort(DynArray *a, DynArrayCmp compare) {
  uint32 count = DynArray_Count(a);
  if (count > 1) {
    qsort(DynBuf_Get(&a->buf), count, a->width, compare);
  }
}

Bool DynArray_Copy(const DynArray *source, DynArray *destination) {
  // The width is not copied, so the destination must already have the source's width.
  return DynBuf_Copy(&source->buf, &destination->buf);
}
