// Whether the file systems of a creation have the free space it needs.

#include <cstdlib>
#include <cstring>

#include "diskLibCreate.h"
#include "diskLibResult.h"
#include "file.h"
#include "log.h"
#include "util.h"

DiskLibError DiskLibCheckFreeSpace(const DiskLibCreateParam *customParam) {
  DiskLibSpaceRequestList list = {};
  Bool fits = TRUE;
  DiskLibError err =
      DISKLIB_TABLE_SLOT(diskLibChain, CreateSpaceRequired)(customParam, &list, &fits);
  if (DiskLib_IsSuccess(err) && !fits) {
    err = Fail(DISKLIBERR_TOOBIGFORFS);
  }
  for (SpaceReqNode *node = list.head; DiskLib_IsSuccess(err) && node != NULL; node = node->next) {
    SectorType freeSectors = File_GetFreeSpace(node->sampleFileName) / DISKLIB_SECTOR_SIZE;
    SectorType needed = node->spaceNeeded + diskLibMiscOptions.createSpaceSafetyMargin;
    if (freeSectors < needed) {
      Log("DISKLIB-LIB   : Not enough space on \"%s\": %llu sectors free, %llu needed.\n",
          node->sampleFileName, (unsigned long long)freeSectors, (unsigned long long)needed);
      err = Fail(DISKLIBERR_NOSPACE);
    }
  }
  DiskLibInternal_DeleteSpaceReqList(&list);
  return err;
}
