// Thinning out the log lines of repeated events.

#include "util.h"

Bool Util_Throttle(uint32 count) {
  return count < 100 || (count < 10000 && count % 100 == 0) ||
         (count < 1000000 && count % 10000 == 0) || count % 1000000 == 0;
}
