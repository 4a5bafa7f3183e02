// The map from extent type to the kind's operations table.

#include "linkInt.h"

const ExtentInterface *diskLibExtentInterfaces[TYPE_THIRDPARTY] = {};

const ExtentInterface *DiskLinkExtentInterface(DiskLibExtentType type) {
  if ((unsigned)type > TYPE_THIRDPARTY) {
    NOT_REACHED();
  }
  return type == TYPE_THIRDPARTY ? NULL : diskLibExtentInterfaces[type];
}
