// Panic and the registration of the programs' basic handlers.

#include "panic.h"

#include <cstdio>
#include <cstdlib>

DiskLibBasicFuncs diskLibBasicFuncs;

void DiskLib_RegisterBasicFunctions(LogBasicFunc panicFunc, LogBasicFunc logFunc,
                                    LogBasicFunc warningFunc) {
  diskLibBasicFuncs.panicFunc = panicFunc;
  diskLibBasicFuncs.logFunc = logFunc;
  diskLibBasicFuncs.warningFunc = warningFunc;
}

void Panic(const char *fmt, ...) {
  va_list args;
  // A handler that returns does not end the call: control falls through to the stdout message and
  // the exit.
  if (diskLibBasicFuncs.panicFunc != NULL) {
    va_start(args, fmt);
    diskLibBasicFuncs.panicFunc(fmt, args);
    va_end(args);
  }
  fputs("Panic called (no handler registered):\n", stdout);
  // The list is started afresh because a handler may already have consumed the first one.
  va_start(args, fmt);
  vfprintf(stdout, fmt, args);
  va_end(args);
  fflush(stdout);
  // The parent sees only the low eight bits, so -1 arrives as status 255.
  exit(-1);
}
