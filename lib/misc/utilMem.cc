// Allocation wrappers that guarantee success.

#include <cstdlib>
#include <cstring>

#include "panic.h"
#include "util.h"

void *Util_SafeMalloc(size_t size) {
  // malloc(0) may return NULL without having failed, so a zero size asks for one byte.
  void *p = malloc(size == 0 ? 1 : size);
  if (p == NULL) {
    PANIC_MEM_FAILURE();
  }
  return p;
}

void *Util_SafeCalloc(size_t count, size_t size) {
  void *p = calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
  if (p == NULL) {
    PANIC_MEM_FAILURE();
  }
  return p;
}

void *Util_SafeRealloc(void *ptr, size_t size) {
  // A zero size becomes 1 because realloc with 0 may free ptr and return NULL, which would look
  // like a failure.
  void *p = realloc(ptr, size == 0 ? 1 : size);
  if (p == NULL) {
    PANIC_MEM_FAILURE();
  }
  return p;
}

char *Util_SafeStrdup(const char *s) {
  if (s == NULL) {
    return NULL;
  }
  char *p = strdup(s);
  if (p == NULL) {
    PANIC_MEM_FAILURE();
  }
  return p;
}
