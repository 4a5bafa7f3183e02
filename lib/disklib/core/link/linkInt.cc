// The link's extent list.

#include "linkInt.h"

#include "diskLibResult.h"

DiskLibError LinkExtentListClose(LinkExtent *first) {
  DiskLibError result = Success();
  while (first != NULL) {
    // Read before Close, so the loop never touches the node once its extent has been closed.
    LinkExtent *next = first->next;
    DiskLibObject *extent = first->hdr;
    DiskLibError err = DISKLIB_SLOT(ExtentInterface, extent, Close)(extent);
    if (!DiskLib_IsSuccess(err)) {
      // A failure does not end the walk.
      result = err;
    }
    first = next;
  }
  return result;
}
