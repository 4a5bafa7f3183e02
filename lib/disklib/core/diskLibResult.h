// Makers of the disk library's own results, for the library's files: success,
// failure of a kind (no lower-layer code) and the asynchronous answer.

#pragma once

#include "diskLib.h"

[[nodiscard]] inline DiskLibError Success() {
  return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

// The bare kind, also for the kinds that carry a lower layer's code
// (DiskLib_MakeError maps a code of 0 of those to success).
[[nodiscard]] inline DiskLibError Fail(DiskLibErrorType type) {
  return (DiskLibError)type;
}

[[nodiscard]] inline DiskLibError Async() {
  return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

[[nodiscard]] inline Bool IsAsync(DiskLibError err) {
  return DISKLIB_ERROR_TYPE(err) == DISKLIBERR_ASYNC;
}
