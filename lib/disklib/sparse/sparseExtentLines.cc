// How a sparse extent is named in descriptors, and the space a new one
// needs.

#include <string>

#include "createTypes.h"
#include "diskLibResult.h"
#include "extentLineName.h"
#include "file.h"
#include "sparseExtent.h"
#include "str.h"
#include "util.h"

DiskLibError SparseExtentCreateSpaceRequired(const DiskLibExtentCreateParam *ecp,
                                             DiskLibSpaceRequestList *list, Bool *fits) {
  // Only the metadata is put on the request list, while fits asks about metadata plus full
  // capacity. With 384 overhead sectors and a length of 2^21, the list gets 384 and the file
  // system is asked about 2097536 * 512 bytes.
  uint64 overhead = SparseExtentOverheadInSectors(ecp);
  DiskLibInternal_AddToSpaceReqList(list, ecp->backingFile, overhead);
  *fits = File_SupportsFileSize(ecp->backingFile, (overhead + ecp->length) * DISKLIB_SECTOR_SIZE);
  return Success();
}

DiskLibError SparseExtentWriteDescriptorLine(const DiskLibExtentCreateParam *ecp,
                                             const char *directory, char **text) {
  // The text ends in a newline and belongs to the caller, who frees it.
  std::string name = DiskLibExtentNameInDescriptor(ecp->backingFile, directory);
  *text = Util_SafeStrdup(Str_Format("SPARSE \"%s\"\n", name.c_str()).c_str());
  return Success();
}

// Unlike the descriptor line, this has no kind word and no newline. The caller owns the copy.
char *SparseExtentGetExtentLine(DiskLibObject *obj) {
  SparseExtent *extent = SparseExtentFromObject(obj);
  std::string name = DiskLibExtentNameInDescriptor(extent->backingFile, extent->basePath);
  return Util_SafeStrdup(Str_Format("\"%s\"", name.c_str()).c_str());
}
