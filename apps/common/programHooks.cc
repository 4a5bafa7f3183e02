// The basic handlers that each program registers with the disk library.

#include "programHooks.h"

#include <cstdio>
#include <cstdlib>

// Prints log lines and warnings as far as quietLevel lets them through; the variadic functions
// pack their arguments into a va_list for the handlers.
int quietLevel = 0;

void _Panic(const char *fmt, va_list args) {
  vfprintf(stderr, fmt, args);
  // Flushes buffered standard output, but returns to no caller, so no caller's cleanup runs.
  exit(1);
}

void _Log(const char *fmt, va_list args) {
  if (quietLevel <= 0) {
    vprintf(fmt, args);
  }
}

void _Warning(const char *fmt, va_list args) {
  // At level 1 a warning still prints while _Log is silent.
  if (quietLevel < 2) {
    vfprintf(stderr, fmt, args);
  }
}

void ProgramLog(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  _Log(fmt, args);
  va_end(args);
}

void ProgramWarning(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  _Warning(fmt, args);
  va_end(args);
}
