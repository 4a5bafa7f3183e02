// Progress of long operations (combine, clone, defragment, shrink).
#ifndef DISKLIB_PROGRESS_H
#define DISKLIB_PROGRESS_H

#include "diskLibInt.h"

struct ProgressRecord {
  SectorType max;  // the work, in sectors (at least 1)
  SectorType cur;
  SectorType step;  // report at least every `step` sectors
  DiskLibProgressFunc progress;
  void *progData;
  Bool cancel;  // the progress function asked to stop
};

// A new record over `work` sectors, or NULL without a progress function.
[[nodiscard]] ProgressRecord *DiskLibProgressRecordCreate(uint64 work, DiskLibProgressFunc func,
                                                          void *data);
// Advances the record by numBytes / 512 sectors and reports when a step is
// passed or the end reached; a FALSE answer sets `cancel`. NULL and
// cancelled records are left alone.
void DiskLibProgressRecordUpdate(ProgressRecord *record, uint64 numBytes);

#endif
