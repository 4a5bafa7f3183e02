// Progress records of long operations (clone, create, grow, defragment).
#ifndef DISKLIB_PROGRESS_H
#define DISKLIB_PROGRESS_H

#include "diskLibInt.h"

struct ProgressRecord {
  SectorType max;   // the work, in sectors (at least 1)
  SectorType cur;   // done so far
  SectorType step;  // report at least every `step` sectors
  DiskLibProgressFunc progress;
  void *progData;
  Bool cancel;      // the progress function asked to stop
};

// Advances `record` by the whole sectors of `numBytes` and reports to its
// function when a step was passed or the work is complete. A FALSE answer
// sets `cancel`; NULL or cancelled records are left alone.
void DiskLibProgressRecordUpdate(ProgressRecord *record, uint64 numBytes);

#endif
