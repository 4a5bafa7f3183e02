// Thread identities for a single-threaded process.

#include "vthread.h"

#include <cstdlib>
#include <cstring>

#include "panic.h"

namespace {

constexpr VThreadID kInitialID = 3;

// The row number is the thread id, so "app" sits in row 3 to match kInitialID.
char vthreadNames[VTHREAD_MAX_THREADS][VTHREAD_NAME_SIZE] = {
    {},
    {},
    {},
    {'a', 'p', 'p', '\0'},
};
VThreadID vthreadCurID = kInitialID;

}  // namespace

void VThread_Init(VThreadID id, const char *name) {
  // Must come before the id is stored or used as an index.
  VERIFY(id < VTHREAD_MAX_THREADS);
  vthreadCurID = id;
  // strncpy adds no terminator when the name fills the count, hence the explicit one below.
  strncpy(vthreadNames[id], name != NULL ? name : "", VTHREAD_NAME_SIZE - 1);
  vthreadNames[id][VTHREAD_NAME_SIZE - 1] = '\0';
}

VThreadID VThread_CurID(void) {
  return vthreadCurID;
}

const char *VThread_CurName(void) {
  return vthreadNames[vthreadCurID];
}

void VThread_ExitThread(Bool clean) {
  exit(clean ? 0 : 1);
}
