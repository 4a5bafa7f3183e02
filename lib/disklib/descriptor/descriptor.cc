// The descriptor record: making and releasing it, locking, opening its
// extents and changing its values. The kinds' files build on these; the
// switch over the kinds (descriptorByKind.cc) sits above them all.

#include "descriptor.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cryptoSector.h"
#include "diskLibResult.h"
#include "extentFile.h"
#include "file.h"
#include "keySafe.h"
#include "linkInt.h"
#include "log.h"
#include "util.h"

const char *const permNames[5] = {"XXX", "RDONLY", "RW", "NOACCESS", "XXX"};

const char *const typeNames[16] = {
    "SPARSE",        "FLAT",
    "ZERO",          "ZORB",
    "VPCSPARSE",     "NBD",
    "VPCFLAT",       "LEGACYZORB",
    "ZORBSPARSE",    "EMPTY",
    "ZORBRDM",       "ZORBRAW",
    "ZORBFLATDELTA", "LEGACYZORBSPARSE",
    "LEGACYZORBRDM", "XXX",
};

namespace {

constexpr unsigned kOpenTries = 5;

}  // namespace

DescriptorInfo *DescriptorCreate(const char *fileName) {
  auto *desc = static_cast<DescriptorInfo *>(Util_SafeCalloc(1, sizeof(DescriptorInfo)));
  desc->fileName = Util_SafeStrdup(fileName);
  desc->ddb = DDBCreate();
  FileIO_Invalidate(&desc->lockfd);
  return desc;
}

void DescriptorFree(DescriptorInfo *descFile) {
  if (descFile == NULL) {
    return;
  }
  (void)FileIO_Unlock(&descFile->lockfd);
  FileIO_Cleanup(&descFile->lockfd);
  free(descFile->parentFileNameHint);
  for (int i = 0; i < descFile->numExtents; i++) {
    char *line = descFile->extentDescriptor[i].extentLine;
    if (line != NULL) {
      // A third-party line may hold a passphrase.
      memset(line, 0, strlen(line));
      free(line);
    }
  }
  free(descFile->extentDescriptor);
  free(descFile->fileName);
  free(descFile->genFilePath);
  DDBDestroy(descFile->ddb);
  KeySafe_Destroy(descFile->dataKeySafe);
  KeySafe_Destroy(descFile->encDescKeySafe);
  free(descFile);
}

DiskLibError DescriptorLock(DescriptorInfo *descFile, uint32 diskOpenFlags) {
  if (DiskLibIsRemoteName(descFile->fileName)) {
    return Success();
  }
  FileIO_Init(&descFile->lockfd, descFile->fileName);
  int access = DiskLibFlagsToAioFlags(diskOpenFlags) | FILEIO_ACCESS_READ;
  FileIOResult res = FileIO_Lock(&descFile->lockfd, access);
  if (res != FILEIO_SUCCESS) {
    DiskLibError err = DiskLib_MakeErrorFromFileIO(res);
    FileIO_Cleanup(&descFile->lockfd);
    Log("DISKLIB-DSCPTR: Couldn't lock descriptor file %s: %d.\n", descFile->fileName, res);
    return err;
  }
  return Success();
}

FILE *DescriptorOpenWithRetry(const char *fileName, const char *mode) {
  if (DiskLibIsRemoteName(fileName)) {
    return DescriptorOpenRemote(fileName, mode);
  }
  for (unsigned i = 0;; i++) {
    FILE *f = fopen(fileName, mode);
    if (f != NULL || errno != EBUSY || i + 1 == kOpenTries) {
      return f;
    }
    Log("DISKLIB-DSCPTR: Descriptor file %s locked by other host (try %u)\n", fileName, i);
    sleep(1);
  }
}

namespace {

std::string BasePath(const char *fileName) {
  char *dir = NULL;
  File_GetPathName(fileName, &dir, NULL);
  std::string base = dir != NULL ? dir : "";
  free(dir);
  if (base.empty()) {
    base.push_back(fileName[0] == '/' ? '/' : '.');
  }
  return base;
}

DiskLibError OpenOneExtent(const ExtentDescriptor *ed, uint32 flags, const char *directory,
                           uint64 start, CryptoSectorCipherCtx *cipherCtx, DiskLibObject **extent) {
  if (ed->type == TYPE_THIRDPARTY) {
    // No third-party image layer in this library.
    return DiskLib_MakeError(DISKLIBERR_THIRDPARTY, V2IERR_NOT_IMPLEMENTED);
  }
  const ExtentInterface *iface = DiskLinkExtentInterface(ed->type);
  if (iface == NULL) {
    Log("DISKLIB-DSCPTR: Extents of kind %s cannot be opened.\n", typeNames[ed->type]);
    return Fail(DISKLIBERR_NOTSUPPORTED);
  }
  return DISKLIB_TABLE_SLOT(iface, Open)(flags, ed->perm, ed->extentLine, directory,
                                         sizeof(LinkExtent), start, ed->size, cipherCtx, extent);
}

}  // namespace

DiskLibError DescriptorCheckSharedFiles(const DescriptorInfo *descFile,
                                        DiskLibObject *extentObjList, Bool ownFile) {
  // Only writers can clash; readers of bytes that an extent writes are no
  // second writer. Each extent is an owner of its own.
  std::vector<DiskLibFileSpan> writers;
  int index = 0;
  for (LinkExtent *e = LinkExtentListOf(extentObjList); e != NULL; e = e->next, index++) {
    DiskLibFileSpan span;
    if (DiskLibExtentFileSpan(e, index, index, true, &span) && span.writes) {
      writers.push_back(std::move(span));
    }
  }
  if (ownFile) {
    DiskLibFileId self = DiskLibFileIdOf(descFile->fileName);
    for (const DiskLibFileSpan &w : writers) {
      if (w.id == self) {
        Log("DISKLIB-DSCPTR: \"%s\": extent %d would write the descriptor file itself.\n",
            descFile->fileName, w.index);
        return Fail(DISKLIBERR_INVALIDDISK);
      }
    }
  }
  const DiskLibFileSpan *a = NULL;
  const DiskLibFileSpan *b = NULL;
  if (DiskLibFindSpanClash(&writers, &a, &b)) {
    Log("DISKLIB-DSCPTR: \"%s\": extents %d and %d would both write the same bytes of "
        "\"%s\".\n",
        descFile->fileName, std::min(a->index, b->index), std::max(a->index, b->index), b->name);
    return Fail(DISKLIBERR_INVALIDDISK);
  }
  return Success();
}

std::string DescriptorGenFilePath(const DescriptorInfo *descFile) {
  const char *stored = descFile->genFilePath;
  if (stored == NULL) {
    return "";
  }
  if (File_IsFullPath(stored)) {
    return stored;
  }
  std::string directory = BasePath(descFile->fileName);
  std::string path = directory + "/" + stored;
  if (!File_Exists(path.c_str()) && strchr(stored, '/') != NULL) {
    // Creations once stored the name as their caller gave it, relative to
    // the caller's working directory; the file lies beside the descriptor.
    char *base = NULL;
    File_GetPathName(stored, NULL, &base);
    std::string beside = directory + "/" + (base != NULL ? base : "");
    free(base);
    if (File_Exists(beside.c_str())) {
      return beside;
    }
  }
  return path;
}

DiskLibError DescriptorOpenExtents(DescriptorInfo *descFile, uint32 diskOpenFlags,
                                   CryptoSectorCipherCtx *cipherCtx,
                                   DiskLibObject **newExtentObjList) {
  // A generation file is a file of this host, which the link opens for
  // writing: what a server sends never names one.
  if (DiskLibIsRemoteName(descFile->fileName) && descFile->genFilePath != NULL) {
    Log("DISKLIB-DSCPTR: \"%s\": a remote descriptor names a generation file of this host.\n",
        descFile->fileName);
    return Fail(DISKLIBERR_FILENOPERMISSION);
  }
  DiskLibError err = DescriptorLock(descFile, diskOpenFlags);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  std::string directory = BasePath(descFile->fileName);
  uint32 extentFlags = diskOpenFlags & ~DISKLIB_OPEN_LOCK;
  if (descFile->dataKeySafe != NULL && cipherCtx == NULL) {
    extentFlags |= DISKLIB_OPEN_DATA_KEY_MISSING;
  }
  LinkExtent *first = NULL;
  LinkExtent *last = NULL;
  uint64 start = 0;

  for (int i = 0; i < descFile->numExtents; i++) {
    const ExtentDescriptor *ed = &descFile->extentDescriptor[i];
    DiskLibObject *extent = NULL;
    // Every sector of the disk must have a byte offset that fits in 64 bits.
    uint64 end;
    err = Success();
    if (__builtin_add_overflow(start, ed->size, &end) || end > UINT64_MAX / DISKLIB_SECTOR_SIZE) {
      Log("DISKLIB-DSCPTR: Extent %d of \"%s\" ends beyond the largest disk.\n", i,
          descFile->fileName);
      err = Fail(DISKLIBERR_INVALIDDISK);
    } else if (DiskLibIsRemoteName(descFile->fileName)) {
      err = DescriptorCheckRemoteExtent(descFile->fileName, i, ed->extentLine);
    }
    if (DiskLib_IsSuccess(err)) {
      err = OpenOneExtent(ed, extentFlags, directory.c_str(), start, cipherCtx, &extent);
    }
    if (!DiskLib_IsSuccess(err)) {
      Log("DISKLIB-DSCPTR: Failed to open extents for %sdescriptor file in normal mode\n",
          DescriptorIsEmbedded(descFile) && descFile->length != 0 ? "embedded " : "");
      (void)LinkExtentListClose(first);
      return err;
    }
    VERIFY(extent != NULL);  // an open that succeeds gives its extent
    auto *node = static_cast<LinkExtent *>(extent->clientData);
    node->perm = ed->perm;
    node->length = ed->size;
    node->next = NULL;
    if (last == NULL) {
      first = node;
    } else {
      last->next = node;
    }
    last = node;
    if (!(diskOpenFlags & DISKLIB_OPEN_NO_IO)) {
      Log("DISKLIB-DSCPTR: Opened [%d]: %s (%#x)\n", i,
          ed->extentLine != NULL ? ed->extentLine : "", diskOpenFlags);
    }
    start += ed->size;
  }
  // Two lines over one file would be two writers of it: each with its own
  // copy of the metadata, the writes of one lost to the other.
  err =
      DescriptorCheckSharedFiles(descFile, ExtentObjListOf(first), !DescriptorIsEmbedded(descFile));
  if (!DiskLib_IsSuccess(err)) {
    (void)LinkExtentListClose(first);
    return err;
  }
  *newExtentObjList = first != NULL ? first->hdr : NULL;
  return Success();
}

Bool DescriptorValueIsSafe(const char *value) {
  return strpbrk(value, "\r\n") == NULL;
}

DiskLibError DescriptorSetParentHint(DescriptorInfo *descFile, const char *hint) {
  if (hint != NULL && !DescriptorValueIsSafe(hint)) {
    Log("DISKLIB-DSCPTR: Refused a parent file name holding a line end.\n");
    return Fail(DISKLIBERR_INVAL);
  }
  free(descFile->parentFileNameHint);
  descFile->parentFileNameHint = Util_SafeStrdup(hint);
  descFile->hasChanged = TRUE;
  return Success();
}

Bool DescriptorDBIdIsSafe(const char *id) {
  // The id stands before the "=" of its line, with blanks cut off, and the
  // reader takes two ids as the create type and the parent's name.
  return id != NULL && *id != '\0' && strpbrk(id, " \t=\"\r\n") == NULL &&
         strcasecmp(id, "createType") != 0 && strcasecmp(id, "parentFileName") != 0;
}

DiskLibError DescriptorDBSet(DescriptorInfo *descFile, const char *id, const char *value) {
  if (!DescriptorDBIdIsSafe(id) || value == NULL || !DescriptorValueIsSafe(value)) {
    Log("DISKLIB-DSCPTR: Refused a disk database entry that the descriptor cannot hold.\n");
    return Fail(DISKLIBERR_INVAL);
  }
  DDBSet(descFile->ddb, id, "%s", value);
  descFile->hasChanged = TRUE;
  return Success();
}
