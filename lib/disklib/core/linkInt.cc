// The map from extent type to the kind's operations table.

#include "linkInt.h"

#include "flatExtent.h"
#include "sparseExtent.h"
#include "zeroExtent.h"

static_assert(TYPE_SPARSE == 0 && TYPE_FLAT == 1 && TYPE_ZERO == 2,
              "the map lists the kinds in type order");

const ExtentInterface *diskLibExtentInterfaces[TYPE_THIRDPARTY] = {
    &sparseExtentInterface,  // TYPE_SPARSE
    &flatExtentInterface,    // TYPE_FLAT
    &zeroExtentInterface,    // TYPE_ZERO
};

const ExtentInterface *DiskLinkExtentInterface(DiskLibExtentType type) {
  if ((unsigned)type > TYPE_THIRDPARTY) {
    NOT_REACHED();
  }
  return type == TYPE_THIRDPARTY ? NULL : diskLibExtentInterfaces[type];
}
