// Network block device extents.
#ifndef DISKLIB_NBD_EXTENT_H
#define DISKLIB_NBD_EXTENT_H

#include "basicTypes.h"

// TRUE when `name` is a network block device address: an "@" followed
// later by a ":" (host and port).
[[nodiscard]] Bool NbdExtentIsNbdExtent(const char *name);

#endif
