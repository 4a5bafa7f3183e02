// Block-list extents: recognising their addresses.

#include "blklstExtent.h"

#include <strings.h>

#include <cstring>

Bool BlklstExtentIsBlklstExtent(const char *name) {
  static const char kScheme[] = "blklst://";
  return strncasecmp(name, kScheme, sizeof kScheme - 1) == 0 && strchr(name, '@') != NULL;
}
