// Free-space requests of a creation, per file system.

#include <cstdlib>
#include <cstring>

#include "createTypes.h"
#include "file.h"
#include "log.h"
#include "util.h"

void DiskLibInternal_AddToSpaceReqList(DiskLibSpaceRequestList *list, const char *fileName,
                                       SectorType sectors) {
  // The id answers for the nearest existing directory, so files about to be
  // created are counted on the file system they will land on.
  char *fsID = fileName == NULL ? NULL : File_GetUniqueFileSystemID(fileName);
  if (fsID == NULL) {
    Warning("DISKLIB-LIB   : Unable to get file system ID for filename \"%s\"\n",
            fileName == NULL ? "(null)" : fileName);
    return;
  }
  for (SpaceReqNode *node = list->head; node != NULL; node = node->next) {
    if (strcmp(node->fsID, fsID) == 0) {
      node->spaceNeeded += sectors;
      free(fsID);
      return;
    }
  }
  SpaceReqNode *node = static_cast<SpaceReqNode *>(Util_SafeCalloc(1, sizeof *node));
  node->fsID = fsID;
  node->sampleFileName = Util_SafeStrdup(fileName);
  node->spaceNeeded = sectors;
  node->next = list->head;
  list->head = node;
}

void DiskLibInternal_DeleteSpaceReqList(DiskLibSpaceRequestList *list) {
  while (list->head != NULL) {
    SpaceReqNode *node = list->head;
    list->head = node->next;
    free(node->fsID);
    free(node->sampleFileName);
    free(node);
  }
}
