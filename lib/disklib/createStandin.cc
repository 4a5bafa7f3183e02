// Stand-in for disk creation while it is being written elsewhere: custom
// disks of flat extents and monolithic flat disks only.

#include <cinttypes>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

#include "diskLibCreate.h"
#include "diskLibFileOps.h"
#include "linkInt.h"
#include "str.h"
#include "util.h"

namespace {

// Extent files are made first and the descriptor is written last, so an error return from the loop
// leaves descName untouched, while extent files made before the failing one stay on disk.
DiskLibError WriteFlat(const char *descName, DiskLibCreateType type,
                       const DiskLibExtentCreateParam *extents, int n) {
  std::string text = Str_Format(
      "# Disk DescriptorFile\nversion=1\nCID=%08x\nparentCID=ffffffff\ncreateType=\"%s\"\n\n"
      "# Extent description\n",
      DiskLibNewContentID(), createTypeProperties[type].name);
  for (int i = 0; i < n; i++) {
    const DiskLibExtentCreateParam &e = extents[i];
    // The type is tested before the file is touched: if extents[2] is not flat, files 0 and 1
    // already exist but file 2 is neither created nor emptied.
    if (e.type != TYPE_FLAT) {
      return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
    }
    // truncate needs an existing file, so this creates it, or empties an old one. Growing from
    // zero bytes makes the whole extent read as zeros: a length of 2048 sectors gives 1048576
    // bytes.
    std::ofstream(e.backingFile, std::ios::binary | std::ios::trunc).close();
    if (truncate(e.backingFile, (off_t)e.length * 512) != 0) {
      return DiskLib_MakeErrorFromSystem(errno);
    }
    // The line holds the length in sectors, unlike the byte size given to truncate.
    text += Str_Format("RW %" PRIu64 " FLAT \"%s\" 0\n", (uint64)e.length,
                       DiskLibBaseName(e.backingFile).c_str());
  }
  text += "\n#DDB\n\nddb.adapterType = \"ide\"\n";
  std::ofstream(descName, std::ios::binary | std::ios::trunc) << text;
  return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

}  // namespace

DiskLibError DiskLibCreateInt(DiskLibCreateParam *param, Bool createZeroSize,
                              DiskLibProgressFunc progressFunc, void *progressData) {
  (void)createZeroSize;
  // A custom disk without a descriptor file fails both type tests and ends at the not-supported
  // result.
  if (param->type == CREATETYPE_CUSTOM && param->u.custom.descriptorFile != NULL) {
    DiskLibError err = WriteFlat(param->u.custom.descriptorFile, param->type,
                                 param->u.custom.extent, param->u.custom.numExtents);
    // The work is reported as one finished step, and only after success; the callback's result is
    // ignored, so it cannot cancel.
    if (DiskLib_IsSuccess(err) && progressFunc != NULL) {
      (void)progressFunc(progressData, 1, 1);
    }
    return err;
  }
  if (param->type == CREATETYPE_MONOLITHICFLAT) {
    // e.backingFile borrows this string, so flat has to stay in scope until WriteFlat returns.
    CString flat(DiskLibGenerateName(param->u.monoFlat.descriptorFile, DISKLIB_NAME_SINGLE, "flat"));
    DiskLibExtentCreateParam e = {};
    e.backingFile = flat.get();
    e.length = param->u.monoFlat.capacity;
    e.type = TYPE_FLAT;
    return WriteFlat(param->u.monoFlat.descriptorFile, param->type, &e, 1);
  }
  return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}
