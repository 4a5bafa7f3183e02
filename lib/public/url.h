// Help addresses: an address for each help topic, and values appended to
// them as query items.
#ifndef URL_H
#define URL_H

#include "basicTypes.h"

// Kinds of values that help addresses may carry as query items.
typedef enum {
  URLAPPEND_LOGFILE = 1,       // "logFile": the current log file
  URLAPPEND_CORELOCATION = 2,  // "coreLocation"
} UrlAppend;

// Help topics.
typedef uint32 UrlId;
#define URL_ID_NONE 0
#define URL_ID_DISK_FULL 1
#define URL_ID_DISK_LOCKED 2
#define URL_ID_DISK_CORRUPT 3
#define URL_ID_DISK_NEEDS_REPAIR 4
#define URL_ID_ENCRYPTION 5
#define URL_ID_PASSWORD 6
#define URL_ID_DEVICE_ACCESS 7
#define URL_ID_SUPPORT_REQUEST 8  // carries the log file and core location
#define URL_ID_REMOTE_DISK 9
#define URL_ID_PREFERENCES 10

// Replaces the value of `kind` with a copy of `value` (NULL clears it).
void URL_SetAppend(UrlAppend kind, const char *value);
// Clears every value.
void URL_Destroy(void);
// Copies letters and digits of `src`; every other byte becomes "%" and two
// lower-case hexadecimal digits. Stops once the output reaches dstSize - 4
// bytes; NUL-terminated.
void URL_EncodeURL(const char *src, char *dst, size_t dstSize);
// The help address of topic `id` as a new allocation, with "&name=value"
// for each value that the topic carries and that is set when
// `withAppends`; NULL for an unknown topic.
char *URL_Get(UrlId id, Bool withAppends);

#endif
