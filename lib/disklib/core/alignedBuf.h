// Page-aligned buffers: the direct targets of unbuffered I/O.
#ifndef ALIGNED_BUF_H
#define ALIGNED_BUF_H

#include <cstdlib>
#include <cstring>
#include <memory>

#include "panic.h"
#include "util.h"

constexpr size_t kDiskLibPageSize = 4096;

// `size` bytes aligned to a page, not cleared; failure panics (memory
// failure form). Free with free().
inline void *DiskLibAlignedAlloc(size_t size, const char *file, int line) {
  void *p = NULL;
  if (posix_memalign(&p, kDiskLibPageSize, size == 0 ? kDiskLibPageSize : size) != 0) {
    Panic("Unrecoverable memory allocation failure at %s:%d\n", file, line);
  }
  return p;
}
#define DISKLIB_ALIGNED_ALLOC(size) DiskLibAlignedAlloc((size), __FILE__, __LINE__)

// As DiskLibAlignedAlloc, the bytes zero.
inline void *DiskLibAlignedCalloc(size_t size, const char *file, int line) {
  void *p = DiskLibAlignedAlloc(size, file, line);
  memset(p, 0, size);
  return p;
}
#define DISKLIB_ALIGNED_CALLOC(size) DiskLibAlignedCalloc((size), __FILE__, __LINE__)

using DiskLibAlignedPtr = std::unique_ptr<uint8_t[], FreeDeleter>;

// An owned page-aligned zeroed block.
class DiskLibAlignedBlock {
 public:
  explicit DiskLibAlignedBlock(size_t size)
      : p_(static_cast<uint8_t *>(DISKLIB_ALIGNED_CALLOC(size))) {}
  uint8_t *get() const { return p_.get(); }

 private:
  DiskLibAlignedPtr p_;
};

#endif
