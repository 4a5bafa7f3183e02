// FIPS mode: not available in this build, and never switched on.

#include "crypto.h"

Bool CryptoFips_FipsModeEnabled(void) {
  return FALSE;
}

Bool CryptoFips_EnableFipsMode(void) {
  return FALSE;
}

void CryptoFips_RegisterLibraryCallbacks(const void *callbacks) {
  (void)callbacks;
}
