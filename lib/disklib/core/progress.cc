// Progress records.

#include "progress.h"

#include "util.h"

ProgressRecord *DiskLibProgressRecordCreate(uint64 work, DiskLibProgressFunc func, void *data) {
  if (func == NULL) {
    return NULL;
  }
  ProgressRecord *record = static_cast<ProgressRecord *>(Util_SafeCalloc(1, sizeof *record));
  record->max = work == 0 ? 1 : work;
  // Aims at about a thousand reports: 5000 sectors give a step of 5. Small jobs use 1, which keeps
  // the divisions below from dividing by zero.
  record->step = work > 999 ? record->max / 1000 : 1;
  record->progress = func;
  record->progData = data;
  return record;
}

void DiskLibProgressRecordUpdate(ProgressRecord *record, uint64 numBytes) {
  if (record == NULL || record->cancel) {
    return;
  }
  SectorType n = numBytes / DISKLIB_SECTOR_SIZE;
  // Compares whole steps: with a step of 5, going from 4 to 6 reports, from 6 to 8 does not.
  SectorType lastStep = record->cur / record->step;
  record->cur += n;
  if (n >= record->step || record->cur / record->step > lastStep || record->cur == record->max) {
    if (!record->progress(record->progData, record->cur, record->max)) {
      record->cancel = TRUE;
    }
  }
}
