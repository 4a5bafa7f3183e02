// Thread identities of a process that runs on one thread.
#ifndef VTHREAD_H
#define VTHREAD_H

#include "basicTypes.h"

typedef uint32 VThreadID;

#define VTHREAD_MAX_THREADS 64
#define VTHREAD_NAME_SIZE 32

// Makes `id` current and names it (at most 31 bytes of `name`; NULL gives an
// empty name). An id of VTHREAD_MAX_THREADS or more panics.
void VThread_Init(VThreadID id, const char *name);
VThreadID VThread_CurID(void);
const char *VThread_CurName(void);
// Ends the process: status 0 when `clean`, 1 otherwise.
[[noreturn]] void VThread_ExitThread(Bool clean);

#endif
