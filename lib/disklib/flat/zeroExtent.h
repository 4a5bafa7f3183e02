// The zero extent: no storage; reads give zeros, writes are dropped.
#ifndef ZERO_EXTENT_H
#define ZERO_EXTENT_H

#include "createTypes.h"
#include "diskLibInt.h"

extern const ExtentInterface zeroExtentInterface;

// Registers the kind with the core (DiskLibRegisterAll calls it).
void ZeroExtentRegister(void);

#endif
