// Network block device extents: recognising their addresses.

#include "nbdExtent.h"

#include <cstring>

Bool NbdExtentIsNbdExtent(const char *name) {
  const char *at = strchr(name, '@');
  return at != NULL && strchr(at + 1, ':') != NULL;
}
