// The poll front end. The default implementation has no queues yet, so
// installing it only records that the front end may be used.

#include "poll.h"

namespace {

Bool installed = FALSE;

}  // namespace

void Poll_InitDefault(void) {
  installed = TRUE;
}

void Poll_Exit(void) {
  installed = FALSE;
}

Bool Poll_IsInitialized(void) {
  return installed;
}
