// Allocation wrappers that never return failure, and host utilities.
#ifndef UTIL_H
#define UTIL_H

#include "basicTypes.h"

// Allocation failure panics with "Unrecoverable memory allocation failure".
void *Util_SafeMalloc(size_t size);
void *Util_SafeCalloc(size_t count, size_t size);
void *Util_SafeRealloc(void *ptr, size_t size);
char *Util_SafeStrdup(const char *s);  // NULL gives NULL

#endif
