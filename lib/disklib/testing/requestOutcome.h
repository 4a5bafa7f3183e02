// Test support: what a completion callback of a request or an operation
// received.
#ifndef DISKLIB_REQUEST_OUTCOME_H
#define DISKLIB_REQUEST_OUTCOME_H

#include "diskLib.h"

// How often the callback ran and the last result it was given.
struct Outcome {
  int calls = 0;
  DiskLibError err = 0;
};

// The callback: `data` is the Outcome.
inline void Record(void *data, DiskLibError err) {
  Outcome *o = static_cast<Outcome *>(data);
  o->calls++;
  o->err = err;
}

// A completion that records its outcome in `done`, then closes `handle`
// and keeps the close's answer in `closed`.
struct CloseWhenDone {
  DiskHandle handle = NULL;
  Outcome done;
  DiskLibError closed = 1;
};

inline void RecordAndClose(void *data, DiskLibError err) {
  auto *c = static_cast<CloseWhenDone *>(data);
  Record(&c->done, err);
  c->closed = DiskLib_Close(c->handle);
}

#endif
