/*
 * Refuses child disk creation with DISKLIBERR_NOTSUPPORTED, using neither argument.
 */
#include "diskLibFileOps.h"

DiskLibError DiskLib_CreateChild(DiskHandle parent, DiskLibCreateParam *createParam) {
  (void)parent;
  (void)createParam;
  return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}
