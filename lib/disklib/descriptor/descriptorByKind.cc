// Opening and storing a descriptor: the switch over its kinds. Each kind's
// file (the normal text in descriptorParse.cc and descriptorWrite.cc, the
// encrypted form, the legacy texts, the legacy sparse set, the synthesised
// kinds) builds on the record functions
// of descriptor.cc; nothing below calls back up into this file.

#include <cerrno>
#include <cstring>
#include <string>

#include "descriptor.h"
#include "extentFile.h"
#include "diskLibResult.h"
#include "log.h"

namespace {

// The text of an embedded area, with what an interrupted rewrite left safe
// in its place.
DiskLibError OpenEmbedded(DescriptorInfo *desc, uint32 diskOpenFlags, KeySafeUserRing *userRing,
                          DiskLibDataKeys *dataKeys, DiskLibObject **newExtentObjList,
                          CryptoSectorCipherCtx **cipherCtx) {
  AIOHandle h = NULL;
  // Read access is added whatever the caller's flags map to. The sync flag is masked out because
  // this handle serves a single read and is then closed.
  int access = DiskLibFlagsToAioFlags(diskOpenFlags & ~DISKLIB_OPEN_SYNC) | FILEIO_ACCESS_READ;
  AIOMgrError aioErr = AIOMgr_Open(&h, desc->fileName, access, AIO_OPEN,
                                   DiskLibIsRemoteName(desc->fileName) ? "Http" : "Simple");
  if (aioErr != AIOERR_SUCCESS) {
    return DiskLib_MakeErrorFromAIOMgr(aioErr);
  }
  std::string area;
  // This also fills desc->rewriteState, which DescriptorOpen tests once the open has succeeded.
  // Any repair of an interrupted rewrite is made to the copy in `area`; the file stays as it was.
  DiskLibError err =
      DescriptorReadEmbeddedArea(h, desc->offset, desc->length, &area, &desc->rewriteState);
  // Closed before the result is looked at, so the failure path releases the handle too. Parsing
  // needs only the bytes in memory.
  AIOMgr_Close(h);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  // The three pointers are the start of the text, its end at the first zero byte, and the end of
  // the area. With 300 bytes of text in a 1024-byte area they are data, data + 300 and data +
  // 1024; with no zero byte the last two are equal. They point into `area`, which must stay alive
  // and unchanged until the parse returns.
  AreaGetLineData data = {area.data(), area.data() + strnlen(area.data(), area.size()),
                          area.data() + area.size()};
  return DescriptorOpenGetLine(AreaGetLine, &data, desc, diskOpenFlags, userRing, dataKeys,
                               newExtentObjList, cipherCtx);
}

// Both forms of the normal text end in DescriptorOpenGetLine and differ only in the line reader
// passed to it: AreaGetLine over memory for an embedded area, FileGetLine over a stdio stream for
// a descriptor file.
DiskLibError OpenNormal(DescriptorInfo *desc, uint32 diskOpenFlags, KeySafeUserRing *userRing,
                        DiskLibDataKeys *dataKeys, DiskLibObject **newExtentObjList,
                        CryptoSectorCipherCtx **cipherCtx) {
  if (DescriptorIsEmbedded(desc)) {
    return OpenEmbedded(desc, diskOpenFlags, userRing, dataKeys, newExtentObjList, cipherCtx);
  }
  FILE *file = DescriptorOpenWithRetry(desc->fileName, "r");
  if (file == NULL) {
    return DiskLib_MakeErrorFromSystem(errno);
  }
  FileGetLineData data = {file, desc, 0, kDescriptorMaxLineLength};
  DiskLibError err = DescriptorOpenGetLine(FileGetLine, &data, desc, diskOpenFlags, userRing,
                                           dataKeys, newExtentObjList, cipherCtx);
  // fclose may change errno, but the read's error is already kept in data.readError, so closing
  // first loses nothing.
  fclose(file);
  // A text that could not be read is not known to be bad: the read's
  // error (a timeout of a remote one too) is the outcome.
  if (!DiskLib_IsSuccess(err) && data.readError != 0) {
    err = DiskLib_MakeErrorFromSystem(data.readError);
  }
  return err;
}

}  // namespace

// *outDescFile and *newExtentObjList are assigned only on success. On failure the descriptor made
// here is freed and both keep the values the caller gave them.
DiskLibError DescriptorOpen(const char *fileName, DescriptorInfo **outDescFile,
                            uint32 diskOpenFlags, KeySafeUserRing *userRing,
                            DiskLibDataKeys *dataKeys, DiskLibObject **newExtentObjList,
                            CryptoSectorCipherCtx **cipherCtx) {
  // Only the normal and encrypted kinds receive cipherCtx. For the others it is still NULL on
  // return.
  VERIFY(*cipherCtx == NULL);
  DescriptorInfo *desc = DescriptorCreate(fileName);
  DiskLibObject *extents = NULL;
  // A failure here skips the switch and reaches the same cleanup as a failed opener. The offset
  // and length found now are what OpenEmbedded reads by.
  DiskLibError err =
      DescriptorDetermineType(fileName, diskOpenFlags, &desc->type, &desc->offset, &desc->length);
  if (DiskLib_IsSuccess(err)) {
    switch (desc->type) {
      case DESCRIPTOR_NORMAL:
        err = OpenNormal(desc, diskOpenFlags, userRing, dataKeys, &extents, cipherCtx);
        break;
      case DESCRIPTOR_LEGACY:
        err = DescriptorOpenLegacy(desc, diskOpenFlags, &extents);
        break;
      case DESCRIPTOR_ENCRYPTED:
        err = DescriptorOpenEncrypted(desc, diskOpenFlags, userRing, dataKeys, &extents, cipherCtx);
        break;
      case DESCRIPTOR_LEGACYSPARSE:
        err = DescriptorOpenLegacyCOW(desc, diskOpenFlags, &extents);
        break;
      case DESCRIPTOR_LEGACYZORB:
      case DESCRIPTOR_LEGACYZORB_SPARSE:
      case DESCRIPTOR_LEGACYZORB_RDM:
        err = DescriptorOpenLegacyZorb(desc, diskOpenFlags, &extents);
        break;
      case DESCRIPTOR_VPCSPARSE:
        err = DescriptorOpenVpcSparse(desc, diskOpenFlags, &extents);
        break;
      case DESCRIPTOR_VPCFLAT:
        err = DescriptorOpenVpcFlat(desc, diskOpenFlags, &extents);
        break;
      case DESCRIPTOR_NBD:
        err = DescriptorOpenNbd(desc, diskOpenFlags, &extents);
        break;
      case DESCRIPTOR_BLKLST:
        err = DescriptorOpenBlklst(desc, diskOpenFlags, &extents);
        break;
      case DESCRIPTOR_INVALID:
        err = Fail(DISKLIBERR_INVALIDDISK);
        break;
      // err still holds the success of the type detection, so without this case an unhandled kind
      // would be reported as opened, with no extents.
      default:
        Log("DISKLIB-DSCPTR: \"%s\": descriptors of kind %d cannot be opened.\n", fileName,
            desc->type);
        err = Fail(DISKLIBERR_NOTSUPPORTED);
        break;
    }
  }
  if (!DiskLib_IsSuccess(err)) {
    DescriptorFree(desc);
    return err;
  }
  if (desc->rewriteState != DESCRIPTOR_REWRITE_NONE) {
    // The next write completes the rewrite, or clears what it left.
    Log("DISKLIB-DSCPTR: \"%s\": a rewrite of the embedded descriptor was cut short; its %s "
        "text is in effect.\n",
        fileName, desc->rewriteState == DESCRIPTOR_REWRITE_NEW ? "new" : "old");
    // DescriptorWrite returns at once when this flag is clear, so without it an otherwise
    // unchanged descriptor would never have its leftovers cleaned up.
    desc->hasChanged = TRUE;
  }
  *outDescFile = desc;
  *newExtentObjList = extents;
  return Success();
}

// extentObjList is used only by the kinds that go to DescriptorWriteLegacyEmbedded; for the rest
// it has no effect.
DiskLibError DescriptorWrite(DescriptorInfo *descFile, DiskLibObject *extentObjList) {
  if (!descFile->hasChanged) {
    return Success();
  }
  DiskLibError err;
  switch (descFile->type) {
    case DESCRIPTOR_NORMAL: {
      DynBuf text;
      DynBuf_Init(&text);
      err = ComposeNormalDescFile(descFile, &text);
      if (DiskLib_IsSuccess(err)) {
        err = DescriptorWriteText(descFile->fileName, descFile->offset, descFile->length,
                                  static_cast<const char *>(DynBuf_Get(&text)),
                                  DynBuf_GetSize(&text));
      }
      // The text may hold the sealed data keys.
      if (DynBuf_Get(&text) != NULL) {
        // Done after a failure as well, since a compose that stops midway may leave part of the
        // text behind. It has to come before DynBuf_Destroy gives up the memory.
        memset(DynBuf_Get(&text), 0, DynBuf_GetSize(&text));
      }
      DynBuf_Destroy(&text);
      break;
    }
    case DESCRIPTOR_LEGACY:
      err = DescriptorWriteLegacy(descFile);
      break;
    case DESCRIPTOR_ENCRYPTED:
      err = DescriptorWriteEncrypted(descFile);
      break;
    case DESCRIPTOR_LEGACYSPARSE:
    case DESCRIPTOR_LEGACYZORB:
    case DESCRIPTOR_LEGACYZORB_SPARSE:
    case DESCRIPTOR_LEGACYZORB_RDM:
      err = DescriptorWriteLegacyEmbedded(descFile, extentObjList);
      break;
    case DESCRIPTOR_INVALID:
      err = Fail(DISKLIBERR_INVALIDDISK);
      break;
    case DESCRIPTOR_VPCSPARSE:
    case DESCRIPTOR_VPCFLAT:
    case DESCRIPTOR_NBD:
    case DESCRIPTOR_BLKLST:
      // Success also clears hasChanged below, so a change to one of these kinds lives in memory
      // only.
      err = Success();  // synthesised: nothing is stored
      break;
    default:
      Log("DISKLIB-DSCPTR: \"%s\": descriptors of kind %d cannot be written.\n", descFile->fileName,
          descFile->type);
      err = Fail(DISKLIBERR_NOTSUPPORTED);
      break;
  }
  // A failed write leaves the flag set, so the next call tries again instead of returning early
  // with success.
  if (DiskLib_IsSuccess(err)) {
    descFile->hasChanged = FALSE;
  }
  return err;
}
