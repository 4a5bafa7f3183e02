// The flat extent: sectors one to one on a host file or block device.
#ifndef FLAT_EXTENT_H
#define FLAT_EXTENT_H

#include "diskLibInt.h"

extern const ExtentInterface flatExtentInterface;

// Registers the kind with the core (DiskLibRegisterAll calls it).
void FlatExtentRegister(void);

#endif
