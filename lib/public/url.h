// Help addresses and the values appended to them.
#ifndef URL_H
#define URL_H

#include "basicTypes.h"

// Kinds of values that help addresses may carry as query items.
typedef enum {
  URLAPPEND_LOGFILE = 1,       // "logFile": the current log file
  URLAPPEND_CORELOCATION = 2,  // "coreLocation"
} UrlAppend;

// Replaces the value of `kind` with a copy of `value` (NULL clears it).
void URL_SetAppend(UrlAppend kind, const char *value);
// Clears every value.
void URL_Destroy(void);

#endif
