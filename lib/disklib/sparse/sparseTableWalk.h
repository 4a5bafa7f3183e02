// The walk over every grain table entry of a sparse extent.
#ifndef SPARSE_TABLE_WALK_H
#define SPARSE_TABLE_WALK_H

#include "sparseUtil.h"

// Called for every entry of every table; `gt` is the whole table.
typedef void (*SparseUtilGTECallback)(SparseExtent *extent, uint32 gdIndex, uint32 gtIndex,
                                      const uint32 *gt, void *callbackData);
// Visits every entry of every table in directory order, reading runs of up
// to 32 tables that lie back to back with one request. A directory entry of
// 0 gives a table of zeros. With `useCache` (current format) the tables read
// are also kept in the table cache; tables already loaded in the cache are
// taken from it. Needs the extent's metadata and directory cache. The first failed read
// ends the walk with its error.
[[nodiscard]] DiskLibError SparseUtil_IterateAllGTEs(SparseExtent *extent, Bool useCache,
                                                     SparseUtilGTECallback callback,
                                                     void *callbackData);

#endif
