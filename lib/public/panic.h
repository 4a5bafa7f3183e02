// Fatal stops and the handlers that programs register for them.
//
// Panic never returns. It calls the panic handler registered with
// DiskLib_RegisterBasicFunctions; if there is none, or it returns, it prints
// "Panic called (no handler registered):" and the message on standard output
// and exits with status 255.
#ifndef PANIC_H
#define PANIC_H

#include <cinttypes>
#include <cstdarg>

#include "basicTypes.h"

// A printf-style handler: a format and the argument list of the call.
typedef void (*LogBasicFunc)(const char *fmt, va_list args);

// The disk library's three hooks, in this order. Only panicFunc is ever
// consulted (by Panic).
struct DiskLibBasicFuncs {
  LogBasicFunc panicFunc;
  LogBasicFunc logFunc;
  LogBasicFunc warningFunc;
};

extern DiskLibBasicFuncs diskLibBasicFuncs;

// Stores the three handlers, replacing earlier ones (NULL clears one).
void DiskLib_RegisterBasicFunctions(LogBasicFunc panicFunc, LogBasicFunc logFunc,
                                    LogBasicFunc warningFunc);

[[noreturn]] void Panic(const char *fmt, ...) PRINTF_DECL(1, 2);

// The fixed forms of fatal messages. Each carries the source path and line.
#define PANIC_MEM_FAILURE() \
  Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__)
#define PANIC_MEM_ALLOC() Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__)
#define NOT_IMPLEMENTED() Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__)
#define NOT_IMPLEMENTED_BUG(bug) \
  Panic("NOT_IMPLEMENTED %s:%d bugNr=%d\n", __FILE__, __LINE__, (int)(bug))
#define NOT_REACHED() Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__)
#define NOT_REACHED_BUG(bug) Panic("NOT_REACHED %s:%d bugNr=%d\n", __FILE__, __LINE__, (int)(bug))
// Bounded string overflow; `callerAddr` is the code address of the caller,
// printed in one fixed 64-bit hex form.
#define PANIC_BUFFER_TOO_SMALL(callerAddr)                               \
  Panic("%s:%d Buffer too small 0x%016" PRIx64 "\n", __FILE__, __LINE__, \
        (uint64)(uintptr_t)(callerAddr))
#define PANIC_ASSERT(bug) Panic("ASSERT %s:%d bugNr=%d\n", __FILE__, __LINE__, (int)(bug))

// A pointer returned by a plain allocation whose failure the caller does not
// handle.
#define VERIFY_MEM_ALLOC(p)      \
  do {                           \
    if (UNLIKELY((p) == NULL)) { \
      PANIC_MEM_ALLOC();         \
    }                            \
  } while (0)

// Fatal consistency checks, always on.
#define VERIFY_BUG(bug, cond) \
  do {                        \
    if (UNLIKELY(!(cond))) {  \
      PANIC_ASSERT(bug);      \
    }                         \
  } while (0)
#define VERIFY(cond) VERIFY_BUG(0, cond)

// Debug-build consistency checks.
#ifdef NDEBUG
#define ASSERT(cond) ((void)0)
#define ASSERT_BUG(bug, cond) ((void)0)
#else
#define ASSERT(cond) VERIFY(cond)
#define ASSERT_BUG(bug, cond) VERIFY_BUG(bug, cond)
#endif

#endif
