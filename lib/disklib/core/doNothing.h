// Shared slot functions for the operations an extent kind does not have.
// They are declared beside the table type whose defaults they are
// (diskLibInt.h); this header remains for the files that name them.
#ifndef DO_NOTHING_H
#define DO_NOTHING_H

#include "diskLibInt.h"

#endif
