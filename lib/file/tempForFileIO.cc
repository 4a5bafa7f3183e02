// Stand-ins for services of other modules; see tempForFileIO.h.

#include "tempForFileIO.h"

#include <cstring>

// The key is not looked at: whatever fmt names, callers get back the default they passed.
Bool Config_GetBool(Bool defaultValue, const char *fmt, ...) {
  (void)fmt;
  return defaultValue;
}

int32 Config_GetLong(int32 defaultValue, const char *fmt, ...) {
  (void)fmt;
  return defaultValue;
}

const char *Err_Errno2String(int errorNumber) {
  // The text belongs to the C library, so callers must not free it.
  return strerror(errorNumber);
}

Bool File_OnZORB(const char *pathName) {
  (void)pathName;
  return FALSE;
}
