// The descriptor text a link would have under new extent file names, for
// renaming a disk's files without rewriting the descriptor it was opened
// from.

#include <cstdlib>
#include <cstring>

#include "diskLibResult.h"
#include "linkInt.h"
#include "log.h"
#include "util.h"

DiskLibError DiskLinkRenamedDescriptor(DiskLibObject *obj, const DiskLinkInfo *info,
                                       const char *genFilePath, std::string *text) {
  Link *link = LinkOf(obj);
  DescriptorInfo *desc = link->descriptor;
  if (desc->type != DESCRIPTOR_NORMAL) {
    Log("DISKLIB-LINK  : \"%s\" : descriptors of this kind cannot be renamed.\n", desc->fileName);
    return Fail(DISKLIBERR_NOTSUPPORTED);
  }
  // Every extent must be able to state its new line before any is changed.
  for (LinkExtent *e = link->linkExtentList; e != NULL; e = e->next) {
    if (static_cast<const ExtentInterface *>(e->hdr->iface)->GetExtentLine == nullptr) {
      return Fail(DISKLIBERR_NOTSUPPORTED);
    }
  }
  int i = 0;
  for (LinkExtent *e = link->linkExtentList; e != NULL && i < info->numExtents; e = e->next, i++) {
    DiskLibError err = DISKLIB_SLOT(ExtentInterface, e->hdr, SetInfo)(e->hdr, info->extentInfo[i]);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
    if (i < desc->numExtents) {
      free(desc->extentDescriptor[i].extentLine);
      desc->extentDescriptor[i].extentLine =
          DISKLIB_SLOT(ExtentInterface, e->hdr, GetExtentLine)(e->hdr);
    }
  }
  if (genFilePath != NULL) {
    free(desc->genFilePath);
    desc->genFilePath = Util_SafeStrdup(genFilePath);
  }
  DynBuf buf;
  DynBuf_Init(&buf);
  DiskLibError err = ComposeNormalDescFile(desc, &buf);
  if (DiskLib_IsSuccess(err)) {
    text->assign(static_cast<const char *>(DynBuf_Get(&buf)), DynBuf_GetSize(&buf));
  }
  // The text may hold the sealed data keys.
  if (DynBuf_Get(&buf) != NULL) {
    memset(DynBuf_Get(&buf), 0, DynBuf_GetSize(&buf));
  }
  DynBuf_Destroy(&buf);
  // The descriptor the link came from keeps its old text.
  desc->hasChanged = FALSE;
  return err;
}
