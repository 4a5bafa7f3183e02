// What the link layer shares with the descriptor reader and the extent
// kinds: the map from extent type to the kind's operations table.
#ifndef DISKLIB_LINK_INT_H
#define DISKLIB_LINK_INT_H

#include "diskLibInt.h"

// The table of each extent type below TYPE_THIRDPARTY; each kind fills its
// own entry. An entry still NULL is a kind this build cannot open. Tests
// put their fake kinds here.
extern const ExtentInterface *diskLibExtentInterfaces[TYPE_THIRDPARTY];

// The table of `type`, or NULL for TYPE_THIRDPARTY and for a kind without
// one. A value above TYPE_THIRDPARTY is a program error (not-reached
// panic).
[[nodiscard]] const ExtentInterface *DiskLinkExtentInterface(DiskLibExtentType type);

#endif
