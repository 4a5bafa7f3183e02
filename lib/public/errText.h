// Texts of host error numbers.
#ifndef ERR_TEXT_H
#define ERR_TEXT_H

#include "basicTypes.h"

// The host's text for `errnum` ("Unknown error N" for values it does not
// know). The text stays valid until the next call on the same thread.
const char *Err_Errno2String(int errnum);
// Err_Errno2String of the current errno, which it leaves unchanged.
const char *Err_ErrString(void);

#endif
