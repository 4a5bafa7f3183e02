// The basic handlers that each program registers with the disk library.
#ifndef PROGRAM_HOOKS_H
#define PROGRAM_HOOKS_H

#include <cstdarg>

#include "basicTypes.h"

// 0: everything; 1 (-q): no log lines; 2 (-Q): no warnings either.
extern int quietLevel;

// Prints the message on standard error and exits with status 1.
[[noreturn]] void _Panic(const char *fmt, va_list args);
// Prints on standard output unless quietLevel is above 0.
void _Log(const char *fmt, va_list args);
// Prints on standard error while quietLevel is below 2.
void _Warning(const char *fmt, va_list args);

// A program's own log line and warning, through the handlers above: the
// library's Log and Warning write nothing in a program that opens no log.
void ProgramLog(const char *fmt, ...) PRINTF_DECL(1, 2);
void ProgramWarning(const char *fmt, ...) PRINTF_DECL(1, 2);

#endif
