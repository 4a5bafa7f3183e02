// Progress records.

#include "diskLibProgress.h"

void DiskLibProgressRecordUpdate(ProgressRecord *record, uint64 numBytes) {
  if (record == NULL || record->cancel) {
    return;
  }
  SectorType n = numBytes / DISKLIB_SECTOR_SIZE;
  // A zero step counts as 1, which keeps the divisions below defined.
  SectorType step = record->step == 0 ? 1 : record->step;
  SectorType lastStep = record->cur / step;
  record->cur += n;
  // With step 128, going from 100 to 130 adds only 30 sectors but lifts the quotient from 0 to 1,
  // so it reports.
  if (n >= step || record->cur / step > lastStep || record->cur == record->max) {
    if (!record->progress(record->progData, record->cur, record->max)) {
      record->cancel = TRUE;
    }
  }
}
