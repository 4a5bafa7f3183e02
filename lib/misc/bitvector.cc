// Flat bit vectors.

#include "bitvector.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "panic.h"

static_assert(sizeof(BitVector) == 8, "the counts precede the words with no padding");

namespace {

// The word count for `n` bits, or -1 when `n` is out of range.
int64 WordsFor(int n) {
  // INT_MAX - 31 is itself a multiple of 32, the largest that fits in an int, so the rounded count
  // stored in n cannot overflow.
  if (n < 0 || n > INT_MAX - 31) {
    return -1;
  }
  return ((int64)n + 31) / 32;
}

size_t BytesFor(int64 nwords) {
  return sizeof(BitVector) + (size_t)nwords * sizeof(uint32);
}

}  // namespace

BitVector *BitVector_Alloc(int n) {
  int64 nwords = WordsFor(n);
  if (nwords < 0) {
    return NULL;
  }
  BitVector *bv = (BitVector *)calloc(1, BytesFor(nwords));
  if (bv == NULL) {
    PANIC_MEM_FAILURE();
  }
  bv->n = (int)(nwords * 32);
  bv->nwords = (uint32)nwords;
  return bv;
}

Bool BitVector_Resize(BitVector **bvp, int n) {
  int64 nwords = WordsFor(n);
  if (nwords < 0) {
    return FALSE;
  }
  BitVector *bv = *bvp;
  if (nwords == bv->nwords) {
    return TRUE;
  }
  // If realloc fails, the old block stays valid and *bvp is untouched, so the caller still owns a
  // usable vector.
  bv = (BitVector *)realloc(bv, BytesFor(nwords));
  if (bv == NULL) {
    return FALSE;
  }
  // The header moved with the block, so bv->nwords is still the old count here; it must be updated
  // only after the added words are zeroed.
  if (nwords > bv->nwords) {
    memset(&bv->vector[bv->nwords], 0, (size_t)(nwords - bv->nwords) * sizeof(uint32));
  }
  bv->n = (int)(nwords * 32);
  bv->nwords = (uint32)nwords;
  *bvp = bv;
  return TRUE;
}

void BitVector_Free(BitVector *bv) {
  free(bv);
}
