// The map from extent type to the kind's operations table.

#include "linkInt.h"

#include "sparseExtent.h"

static_assert(TYPE_SPARSE == 0, "the map lists the kinds in type order");

const ExtentInterface *diskLibExtentInterfaces[TYPE_THIRDPARTY] = {
    &sparseExtentInterface,  // TYPE_SPARSE
};

const ExtentInterface *DiskLinkExtentInterface(DiskLibExtentType type) {
  if ((unsigned)type > TYPE_THIRDPARTY) {
    NOT_REACHED();
  }
  return type == TYPE_THIRDPARTY ? NULL : diskLibExtentInterfaces[type];
}
