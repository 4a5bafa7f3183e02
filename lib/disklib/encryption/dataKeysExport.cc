// Sealing data keys into a key safe. The key safe library is not built yet:
// every export is refused.

#include "dataKeys.h"

DiskLibError DiskLibExportEncryptionKeys(DiskLibDataKeys *dataKeys, KeySafeUserRing *userRing,
                                         KeySafe **keySafe) {
  (void)dataKeys;
  (void)userRing;
  (void)keySafe;
  return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}
