// Texts of host error numbers.

#include "errText.h"

#include <cerrno>
#include <cstring>

namespace {

thread_local char errText[256];

}  // namespace

const char *Err_Errno2String(int errnum) {
  // The GNU form returns either errText or a static text of the library.
  return strerror_r(errnum, errText, sizeof errText);
}

const char *Err_ErrString(void) {
  int saved = errno;
  const char *text = Err_Errno2String(saved);
  errno = saved;
  return text;
}
