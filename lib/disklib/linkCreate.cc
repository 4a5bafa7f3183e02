// Creating and growing links. The extent kinds' creation and the create
// parameter records are not built yet, so creation and growth are refused.

#include "dataKeys.h"
#include "linkInt.h"

DiskLibError DiskLinkIsCreateParamValid(const DiskLibCreateParam *createParam) {
  (void)createParam;
  return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

DiskLibError DiskLinkCreateSpaceRequired(const DiskLibCreateParam *createParam,
                                         DiskLibSpaceRequestList *list, Bool *fits) {
  (void)createParam;
  (void)list;
  *fits = FALSE;
  return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

DiskLibError DiskLinkCreate(const DiskLibCreateParam *createParam,
                            DiskLibProgressFunc progressFunc, void *progressData) {
  (void)createParam;
  (void)progressFunc;
  (void)progressData;
  return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

DiskLibError DiskLinkGrow(DiskLibObject *obj, DiskLibExtentCreateParam *extents, int numExtents,
                          DiskAdapterType adapterType, Bool growExtent,
                          DiskLibProgressFunc progressFunc, void *progressData) {
  (void)extents;
  (void)numExtents;
  (void)adapterType;
  (void)growExtent;
  (void)progressFunc;
  (void)progressData;
  Link *link = LinkOf(obj);
  // A grown descriptor would have to carry the data keys over; until it
  // can, an encrypted link is not grown.
  if (link->cipherCtx != NULL || link->descriptor->dataKeySafe != NULL) {
    return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
  }
  return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}
