// The map from extent type to the kind's operations table.

#include "linkInt.h"

#include "blklstExtent.h"
#include "diskLibResult.h"
#include "flatExtent.h"
#include "nbdExtent.h"
#include "sparseExtent.h"
#include "vpcFlat.h"
#include "vpcSparse.h"
#include "zeroExtent.h"
#include "zorbStub.h"

// The array below is filled by position, so a renumbered type would silently pick another kind's
// table. The assert turns that into a build error.
static_assert(TYPE_SPARSE == 0 && TYPE_FLAT == 1 && TYPE_ZERO == 2 && TYPE_ZORB == 3 &&
                  TYPE_VPCSPARSE == 4 && TYPE_NBD == 5 && TYPE_VPCFLAT == 6 &&
                  TYPE_LEGACYZORB == 7 && TYPE_ZORBSPARSE == 8 && TYPE_BLKLST == 9 &&
                  TYPE_ZORB_RDM == 10 && TYPE_ZORB_RAW == 11 && TYPE_ZORB_FLATDELTA == 12 &&
                  TYPE_LEGACYZORB_SPARSE == 13 && TYPE_LEGACYZORB_RDM == 14,
              "the map lists the kinds in type order");

const ExtentInterface *diskLibExtentInterfaces[TYPE_THIRDPARTY] = {
    &sparseExtentInterface,            // TYPE_SPARSE
    &flatExtentInterface,              // TYPE_FLAT
    &zeroExtentInterface,              // TYPE_ZERO
    &zorbExtentInterface,              // TYPE_ZORB
    &vpcSparseExtentInterface,         // TYPE_VPCSPARSE
    &nbdExtentInterface,               // TYPE_NBD
    &vpcFlatExtentInterface,           // TYPE_VPCFLAT
    &zorbLegacyExtentInterface,        // TYPE_LEGACYZORB
    &zorbSparseExtentInterface,        // TYPE_ZORBSPARSE
    &blklstExtentInterface,            // TYPE_BLKLST
    &zorbRDMExtentInterface,           // TYPE_ZORB_RDM
    &zorbRawExtentInterface,           // TYPE_ZORB_RAW
    &zorbFlatDeltaExtentInterface,     // TYPE_ZORB_FLATDELTA
    &zorbLegacySparseExtentInterface,  // TYPE_LEGACYZORB_SPARSE
    &zorbLegacyRDMExtentInterface,     // TYPE_LEGACYZORB_RDM
};

const ExtentInterface *DiskLinkExtentInterface(DiskLibExtentType type) {
  // The cast turns a negative value into a huge one, so one comparison refuses both ends.
  // TYPE_THIRDPARTY itself passes, but the array ends just before it, so it is answered with NULL
  // and not looked up.
  if ((unsigned)type > TYPE_THIRDPARTY) {
    NOT_REACHED();
  }
  return type == TYPE_THIRDPARTY ? NULL : diskLibExtentInterfaces[type];
}

// Closes the whole list even when one extent fails, so a failure does not leave the rest open.
// With several failures the last one is returned; an empty list gives success.
DiskLibError LinkExtentListClose(LinkExtent *first) {
  DiskLibError result = Success();
  while (first != NULL) {
    // Read before Close, since the entry is not touched again once its extent is closed.
    LinkExtent *next = first->next;
    DiskLibObject *extent = first->hdr;
    DiskLibError err = DISKLIB_SLOT(ExtentInterface, extent, Close)(extent);
    if (!DiskLib_IsSuccess(err)) {
      result = err;
    }
    first = next;
  }
  return result;
}
