// Test support: legacy sparse disks made through the library.
#ifndef DISKLIB_LEGACY_DISK_TEST_UTIL_H
#define DISKLIB_LEGACY_DISK_TEST_UTIL_H

#include <gtest/gtest.h>

#include <string>

#include "diskLib.h"
#include "diskLibCreateType.h"

namespace sparseTest {

// Creates the legacy sparse disk `path` of `capacity` sectors (one file
// below 4192256 sectors, else a set of members). The creation rounds the
// capacity down to whole cylinders of the adapter's geometry: *made
// receives what it made, when given.
inline void MakeLegacyDisk(const std::string &path, SectorType capacity,
                           DiskAdapterType adapter = ADAPTER_IDE, SectorType *made = NULL) {
  DiskLibCreateParam p = {};
  p.adapterType = adapter;
  p.type = CREATETYPE_LEGACYSPARSE;
  p.u.legacySparse.fileName = path.c_str();
  p.u.legacySparse.capacity = capacity;
  ASSERT_EQ(DiskLib_Create(&p, NULL, NULL), 0u);
  if (made != NULL) {
    *made = p.u.legacySparse.capacity;
  }
}

}  // namespace sparseTest

#endif
