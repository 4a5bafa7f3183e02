// The creation-time form of a descriptor: what a new disk's descriptor
// holds before the creator stores its content ids and create type.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dataKeys.h"
#include "descriptor.h"
#include "createTypes.h"
#include "diskLibResult.h"
#include "extentLineName.h"
#include "file.h"
#include "keySafe.h"
#include "linkInt.h"
#include "log.h"
#include "str.h"

namespace {

// Where the text goes.
struct Target {
  std::string fileName;
  Bool ownFile = FALSE;  // a descriptor file of its own, created here
  uint64 offset = 0;     // bytes
  uint64 length = 0;     // bytes the text may take (embedded area)
};

Bool CarriesNoText(const DiskLibCreateParam *p) {
  const DiskLibExtentCreateParam *first = &p->u.custom.extent[0];
  if (first->type == TYPE_LEGACYZORB || first->type == TYPE_LEGACYZORB_SPARSE ||
      first->type == TYPE_LEGACYZORB_RDM) {
    return TRUE;
  }
  return p->u.custom.descriptorFile == NULL && first->type == TYPE_SPARSE &&
         first->u.sparse.embeddedDescSize == 0;
}

std::string DirectoryOf(const std::string &fileName) {
  char *dir = NULL;
  File_GetPathName(fileName.c_str(), &dir, NULL);
  std::string result = dir != NULL ? dir : "";
  free(dir);
  return result;
}

// The data key lines: the new key added to the creation's keys, all of
// them sealed for its user ring. The text holds the sealed keys; the
// caller wipes it.
DiskLibError KeyLines(const DiskLibCreateParam *p, CryptoSectorCipherCtx *cipherCtx,
                      std::string *lines) {
  DiskLibCryptoCreateParam *crypto = p->cryptoType;
  if (crypto == NULL || crypto->dataKeys == NULL) {
    return Fail(DISKLIBERR_INVAL);
  }
  DiskKeyID keyID = DiskLibNewContentID();
  DiskLibDataKeysAdd(crypto->dataKeys, keyID, cipherCtx);
  KeySafe *keySafe = NULL;
  DiskLibError err = DiskLibExportEncryptionKeys(crypto->userRing, crypto->dataKeys, &keySafe);
  if (!DiskLib_IsSuccess(err)) {
    return err;
  }
  char *text = NULL;
  size_t size = 0;
  KeySafeError kse = KeySafe_Export(keySafe, &text, &size);
  KeySafe_Destroy(keySafe);
  if (kse != KEYSAFE_ERROR_SUCCESS) {
    return DiskLib_MakeError(DISKLIBERR_KEYSAFE, kse);
  }
  *lines = Str_Format("keyID=%08x\nencryptionKeys=\"%s\"\n", keyID, text);
  memset(text, 0, size);
  free(text);
  return Success();
}

DiskLibError ComposeText(const DiskLibCreateParam *p, CryptoSectorCipherCtx *cipherCtx,
                         const char *genFile, const std::string &directory, std::string *text) {
  std::string keys;
  if (cipherCtx != NULL) {
    DiskLibError err = KeyLines(p, cipherCtx, &keys);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
  }
  *text = Str_Format("# Disk Descriptor file\nversion=%d\n%s# Extent description\n",
                     cipherCtx != NULL ? 2 : 1, keys.c_str());
  memset(keys.data(), 0, keys.size());
  for (int i = 0; i < p->u.custom.numExtents; i++) {
    const DiskLibExtentCreateParam *e = &p->u.custom.extent[i];
    const ExtentInterface *iface = DiskLinkExtentInterface(e->type);
    if (iface == NULL) {
      return Fail(DISKLIBERR_NOTSUPPORTED);
    }
    char *line = NULL;
    DiskLibError err = DISKLIB_TABLE_SLOT(iface, WriteDescriptorLine)(e, directory.c_str(), &line);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
    unsigned perm = (unsigned)e->perm < 5 ? (unsigned)e->perm : 0;
    *text += Str_Format("%s %lld ", permNames[perm], (long long)e->length) + line;
    free(line);
  }
  if (genFile != NULL) {
    // Named as extents are: beside the descriptor, by its name alone.
    *text += Str_Format("\n#Generation File\ngenFilePath=\"%s\"\n",
                        DiskLibExtentNameInDescriptor(genFile, directory.c_str()).c_str());
  }
  *text += descriptorDDBTrailer;
  return Success();
}

// *created tells whether a descriptor file of its own was made.
DiskLibError WriteText(const Target &t, const std::string &text, Bool *created) {
  if (!t.ownFile && text.size() > t.length) {
    Log("DISKLIB-DSCPTR: Descriptor of %zu bytes does not fit its area of %llu bytes.\n",
        text.size(), (unsigned long long)t.length);
    return Fail(DISKLIBERR_INVAL);
  }
  int access = FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE;
  if (diskLibMiscOptions.diskLocking) {
    access |= FILEIO_ACCESS_LOCKED | FILEIO_ACCESS_CLUSTER_MULTIWRITER;
  }
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  FileIOResult res = FileIO_Open(&fd, t.fileName.c_str(), access,
                                 t.ownFile ? FILEIO_OPEN_CREATE_SAFE : FILEIO_OPEN);
  if (res != FILEIO_SUCCESS) {
    Log("DISKLIB-DSCPTR: Couldn't open descriptor file for writing.\n");
    return DiskLib_MakeErrorFromFileIO(res);
  }
  *created = t.ownFile;
  // One write: the text is whole or the creation fails.
  res = FileIO_Pwrite(&fd, text.data(), text.size(), t.offset);
  DiskLibError err = Success();
  if (res != FILEIO_SUCCESS) {
    Log("DISKLIB-DSCPTR: Couldn't write descriptor file: %d\n", res);
    err = DiskLib_MakeErrorFromFileIO(res);
  } else if (FileIO_Sync(&fd) != 0) {
    err = DiskLib_MakeErrorFromSystem(errno);
  }
  FileIO_Close(&fd);
  return err;
}

}  // namespace

DiskLibError DiskLinkWriteDescriptor(const DiskLibCreateParam *createParam,
                                     CryptoSectorCipherCtx *cipherCtx, const char *genFile) {
  const DiskLibExtentCreateParam *first = &createParam->u.custom.extent[0];
  if (CarriesNoText(createParam)) {
    Log("DISKLIB-LINK  : \"%s\" : creation successful.\n", first->backingFile);
    return Success();
  }
  Target t;
  if (createParam->u.custom.descriptorFile != NULL) {
    t.fileName = createParam->u.custom.descriptorFile;
    t.ownFile = TRUE;
  } else {
    const ExtentInterface *iface = DiskLinkExtentInterface(first->type);
    if (iface == NULL) {
      return Fail(DISKLIBERR_NOTSUPPORTED);
    }
    t.fileName = first->backingFile;
    t.offset = DISKLIB_TABLE_SLOT(iface, EmbeddedDescriptorOffset)(first) * DISKLIB_SECTOR_SIZE;
    t.length = first->u.sparse.embeddedDescSize * DISKLIB_SECTOR_SIZE;
  }

  std::string text;
  Bool created = FALSE;
  DiskLibError err = ComposeText(createParam, cipherCtx, genFile, DirectoryOf(t.fileName), &text);
  if (DiskLib_IsSuccess(err)) {
    err = WriteText(t, text, &created);
  }
  // The text may hold the sealed data keys.
  memset(text.data(), 0, text.size());
  if (!DiskLib_IsSuccess(err)) {
    // A descriptor file that existed before is not ours to delete; the
    // extent file of an embedded descriptor is new.
    if (!t.ownFile || created) {
      File_Unlink(t.fileName.c_str());
    }
    return err;
  }
  Log("DISKLIB-LINK  : \"%s\" : creation successful.\n",
      createParam->u.custom.descriptorFile != NULL ? createParam->u.custom.descriptorFile
                                                   : first->backingFile);
  return Success();
}
