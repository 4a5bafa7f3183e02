// The one map from an extent kind to its operations table.

#include "diskLibInt.h"
#include "sparseExtent.h"

const ExtentInterface *DiskLinkExtentInterface(DiskLibExtentType type) {
  switch (type) {
    case TYPE_SPARSE:
      return &sparseExtentInterface;
    default:
      NOT_REACHED();
  }
}
