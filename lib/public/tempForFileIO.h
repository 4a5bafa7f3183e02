// Stand-ins for services of other modules that are not in this tree yet
// (configuration getters, errno texts, the clustered file system query).
// They go when those modules arrive; include their headers instead then.
#ifndef TEMP_FOR_FILEIO_H
#define TEMP_FOR_FILEIO_H

#include "basicTypes.h"

// The configured value of the key; these stand-ins always give the default.
Bool Config_GetBool(Bool defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);
int32 Config_GetLong(int32 defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);

// The host's text for an errno value.
const char *Err_Errno2String(int errorNumber);

// TRUE when the path is on the clustered file system: never on this host.
Bool File_OnZORB(const char *pathName);

#endif
