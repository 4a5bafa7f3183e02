// A growable array of fixed-width elements, stored in a DynBuf.
#ifndef DYNARRAY_H
#define DYNARRAY_H

#include "basicTypes.h"
#include "dynbuf.h"

struct DynArray {
  DynBuf buf;
  uint32 width;  // bytes per element
};

typedef int (*DynArrayCmp)(const void *, const void *);

// An empty array of `width`-byte elements, then DynArray_SetCount(a, count).
[[nodiscard]] Bool DynArray_Init(DynArray *a, uint32 count, uint32 width);
void DynArray_Destroy(DynArray *a);
// Sets the element count, enlarging the storage when needed; new elements are
// not cleared. FALSE, with the array unchanged, when enlarging fails or the
// byte count does not fit 32 bits.
[[nodiscard]] Bool DynArray_SetCount(DynArray *a, uint32 count);
// Elements in use and elements reserved (0 for a zero width).
uint32 DynArray_Count(const DynArray *a);
uint32 DynArray_AllocCount(const DynArray *a);
// Address of element i, or NULL when i >= DynArray_Count(a).
void *DynArray_AddressOf(const DynArray *a, uint32 i);
[[nodiscard]] Bool DynArray_Trim(DynArray *a);
// Sorts the elements in use in place with qsort.
void DynArray_QSort(DynArray *a, DynArrayCmp compare);
// DynBuf_Copy of the storage. The destination keeps its own width, so
// callers initialise it with the source's width first.
[[nodiscard]] Bool DynArray_Copy(const DynArray *source, DynArray *destination);

#endif
