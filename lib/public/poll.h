// The poll interface: callbacks that run when a descriptor is ready, when a
// delay has passed or on every pass of a main loop, dispatched through one
// installed implementation table.
//
// Only installing and removing the default implementation stands so far: no
// callback can be registered and no loop run yet.
#ifndef POLL_H
#define POLL_H

#include "basicTypes.h"

// Installs the default implementation. A second call without Poll_Exit in
// between changes nothing.
void Poll_InitDefault(void);
// Removes the installed implementation; nothing happens when none is.
void Poll_Exit(void);
// Whether an implementation is installed.
Bool Poll_IsInitialized(void);

#endif
