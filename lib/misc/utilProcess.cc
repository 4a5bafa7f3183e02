// Backtraces and process utilities.

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "log.h"
#include "util.h"

namespace {

constexpr int kMaxFrames = 256;
// Measured in bytes from the first frame, not from the previous one.
constexpr uintptr_t kMaxFrameStep = 32768;

// The bounds of the calling thread's stack; FALSE when unknown.
bool StackBounds(uintptr_t *low, uintptr_t *high) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) {
    return false;
  }
  void *addr = NULL;
  size_t size = 0;
  bool ok = pthread_attr_getstack(&attr, &addr, &size) == 0;
  pthread_attr_destroy(&attr);
  *low = (uintptr_t)addr;
  *high = *low + size;
  return ok;
}

}  // namespace

// Adapts Log to the output callback type; the first parameter is unused, and text beyond 253
// characters is cut.
void Util_LogWrapper(void *, const char *fmt, ...) {
  char text[254];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  // The finished text goes through "%s" so that a percent sign in it is not formatted again.
  Log("%s", text);
}

// Walks the chain of saved frame pointers and reports each frame through outFunc. It relies on
// code built with frame pointers and prints nothing when the stack bounds are unknown.
void Util_BacktraceFromPointerWithFunc(uintptr_t *basePtr, Util_OutputFunc outFunc,
                                       void *outFuncData) {
  uintptr_t low;
  uintptr_t high;
  if (!StackBounds(&low, &high)) {
    return;
  }
  // Each frame holds the caller's frame pointer and the return address. A
  // frame is followed only while it lies on this stack above the first one
  // and not too far from it.
  uintptr_t *first = basePtr;
  uintptr_t *frame = basePtr;
  for (int i = 0; i < kMaxFrames; i++) {
    uintptr_t at = (uintptr_t)frame;
    // Checked before the frame is read: both of its words must lie inside the stack and be
    // aligned, or the reads below could fault.
    if (at < (uintptr_t)first || at - (uintptr_t)first > kMaxFrameStep || at < low ||
        at + 2 * sizeof(uintptr_t) > high || at % sizeof(uintptr_t) != 0) {
      break;
    }
    outFunc(outFuncData, "Backtrace[%d] %#08" PRIxPTR " eip %#08" PRIxPTR " \n", i, frame[0],
            frame[1]);
    frame = reinterpret_cast<uintptr_t *>(frame[0]);
  }
}

void Util_BacktraceFromPointer(uintptr_t *basePtr) {
  Util_BacktraceFromPointerWithFunc(basePtr, Util_LogWrapper, NULL);
}

void Util_BacktraceWithFunc(int bugNr, Util_OutputFunc outFunc, void *outFuncData) {
  if (bugNr == 0) {
    outFunc(outFuncData, "Backtrace:\n");
  } else {
    outFunc(outFuncData, "Backtrace for bugNr=%d\n", bugNr);
  }
  // Starts at this function's own frame, so the first return address printed leads into its
  // caller.
  Util_BacktraceFromPointerWithFunc(static_cast<uintptr_t *>(__builtin_frame_address(0)), outFunc,
                                    outFuncData);
}

void Util_Backtrace(int bugNr) {
  Util_BacktraceWithFunc(bugNr, Util_LogWrapper, NULL);
}

uint64 Util_GetCurrentThreadId(void) {
  // Asks the kernel for the thread's id, which differs from the pthread_t handle.
  return (uint64)syscall(SYS_gettid);
}

void Util_ExitProcessAbruptly(int status) {
  // _exit skips atexit handlers and does not flush stdio buffers.
  _exit(status);
}

void Util_ExitThread(int status) {
  exit(status);
}

Bool Util_Init(void) {
  return TRUE;
}

Bool Util_HasAdminPriv(void) {
  // The effective user id counts, so a set-user-ID root program passes too.
  return geteuid() == 0;
}

int Util_Ioctl3264(int, unsigned long, void *) {
  NOT_IMPLEMENTED();
}
