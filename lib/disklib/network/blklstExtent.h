// Block-list extents.
#ifndef DISKLIB_BLKLST_EXTENT_H
#define DISKLIB_BLKLST_EXTENT_H

#include "basicTypes.h"

// TRUE when `name` begins with "blklst://" (any letter case) and holds an
// "@".
[[nodiscard]] Bool BlklstExtentIsBlklstExtent(const char *name);

#endif
