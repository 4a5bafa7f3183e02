// Writing the normal text form of a descriptor, to a file of its own or
// into the embedded area of a sparse extent.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "descriptor.h"
#include "diskLibResult.h"
#include "file.h"
#include "keySafe.h"
#include "log.h"
#include "str.h"
#include "util.h"

namespace {

// Running out of memory ends in a panic, so the composer has no error path for a half-built text.
void Append(DynBuf *out, const std::string &text) {
  if (!DynBuf_Append(out, text.data(), text.size())) {
    PANIC_MEM_FAILURE();
  }
}

void ZeroAndFree(char *text, size_t size) {
  if (text != NULL) {
    memset(text, 0, size);
    free(text);
  }
}

// Every value goes between quotes on one line; one holding a line end
// would add lines of its own to the text.
Bool RecordIsWritable(const DescriptorInfo *d) {
  // Extent lines are not checked here because the composer cuts each at its first LF. The uuid is
  // tested without a NULL check, unlike the two optional pointers, and database ids are tested as
  // well as values.
  if (!DescriptorValueIsSafe(d->uuid) ||
      (d->parentFileNameHint != NULL && !DescriptorValueIsSafe(d->parentFileNameHint)) ||
      (d->genFilePath != NULL && !DescriptorValueIsSafe(d->genFilePath))) {
    return FALSE;
  }
  for (DBCell *cell = d->ddb->pairList; cell != NULL; cell = cell->next) {
    if (!DescriptorValueIsSafe(cell->id) || !DescriptorValueIsSafe(cell->value)) {
      return FALSE;
    }
  }
  return TRUE;
}

}  // namespace

// Makes a rename in the directory durable. Returns 0 or an errno value, taken before close, which
// could overwrite errno.
int DescriptorSyncDirectory(const char *dir) {
  int fd = open(dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    return errno;
  }
  int error = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return error;
}

const char descriptorDDBTrailer[30] = "\n# The Disk Data Base \n#DDB\n\n";
static_assert(sizeof descriptorDDBTrailer - 1 == 29);

// Appends the text to output: header, extent lines, optional generation file, trailer, database
// entries. The checks and the key export come before the first Append, so a failure leaves output
// as it was. The caller keeps ownership of both arguments.
DiskLibError ComposeNormalDescFile(const DescriptorInfo *descFile, DynBuf *output) {
  const DescriptorInfo *d = descFile;
  if (!RecordIsWritable(d)) {
    Log("DISKLIB-DSCPTR: \"%s\": a value holds a line end; descriptor not written.\n", d->fileName);
    return Fail(DISKLIBERR_INVAL);
  }
  char *typeName = DiskLibCreateType2Str(d->createType);
  if (typeName == NULL) {
    Log("DISKLIB-DSCPTR: \"%s\": create type %d has no name; descriptor not written.\n",
        d->fileName, d->createType);
    return Fail(DISKLIBERR_INVAL);
  }

  char *keys = NULL;
  size_t keysSize = 0;
  if (d->dataKeySafe != NULL) {
    KeySafeError kse = KeySafe_Export(d->dataKeySafe, &keys, &keysSize);
    if (kse != KEYSAFE_ERROR_SUCCESS) {
      free(typeName);
      return DiskLib_MakeError(DISKLIBERR_KEYSAFE, kse);
    }
  }

  // A missing UUID, key ID or key text leaves no line at all, but a missing parent hint leaves an
  // empty one. CIDs are padded to eight hex digits: 0xabcd becomes 0000abcd.
  std::string uuid = d->uuid[0] != '\0' ? Str_Format("UUID=\"%s\"\n", d->uuid) : "";
  std::string keyID = d->keyID != 0 ? Str_Format("keyID=%08x\n", d->keyID) : "";
  std::string encryptionKeys = keys != NULL ? Str_Format("encryptionKeys=\"%s\"\n", keys) : "";
  std::string hint = d->parentFileNameHint != NULL
                         ? Str_Format("parentFileNameHint=\"%s\"\n", d->parentFileNameHint)
                         : "\n";
  std::string header =
      Str_Format("# Disk DescriptorFile\nversion=%d\nCID=%08x\nparentCID=%08x\ncreateType=\"%s\"\n"
                 "%s%s%s%s# Extent description\n",
                 d->version, d->CID, d->parentCID, typeName, uuid.c_str(), keyID.c_str(),
                 encryptionKeys.c_str(), hint.c_str());
  Append(output, header);
  memset(header.data(), 0, header.size());
  memset(encryptionKeys.data(), 0, encryptionKeys.size());
  ZeroAndFree(keys, keysSize);
  free(typeName);

  for (int i = 0; i < d->numExtents; i++) {
    const ExtentDescriptor *ed = &d->extentDescriptor[i];
    // A third-party line may carry a passphrase after a LF, in memory only.
    std::string rest =
        ed->extentLine != NULL ? std::string(ed->extentLine, strcspn(ed->extentLine, "\n")) : "";
    // Keeps the index inside the name tables. The cast turns a negative value into a large one, so
    // -1 also fails the test and falls back: to entry 0 for permissions, entry 15 for types.
    unsigned perm = (unsigned)ed->perm < 5 ? (unsigned)ed->perm : 0;
    unsigned type = (unsigned)ed->type < 16 ? (unsigned)ed->type : 15;
    // A flat extent of 8 sectors with the rest "data.vd" 0 becomes: RW 8 FLAT "data.vd" 0.
    Append(output, Str_Format("%s %llu %s %s\n", permNames[perm], (unsigned long long)ed->size,
                              typeNames[type], rest.c_str()));
  }
  if (d->genFilePath != NULL) {
    Append(output, Str_Format("\n# Generation File\ngenFilePath=\"%s\"\n", d->genFilePath));
  }
  Append(output, descriptorDDBTrailer);

  // The array ends with a NULL pointer, and both it and its strings are freed here. Each id is
  // freed last in its round, since the lookup and the output line still need it.
  char **ids = DDBEnumerate(d->ddb);
  for (char **id = ids; *id != NULL; id++) {
    char *value = DDBGet(d->ddb, *id);
    // An id without a value is written with empty quotes, so it still has its line.
    Append(output, Str_Format("ddb.%s = \"%s\"\n", *id, value != NULL ? value : ""));
    free(value);
    free(*id);
  }
  free(ids);
  return Success();
}

namespace {

// Replaces the file in one step: the new text goes to a temporary file in
// the same directory, which is synced and renamed over the old name. A
// crash leaves the old text or the new one, never a part.
DiskLibError WriteOwnFile(const char *fileName, const char *writeBuf, size_t writeSize) {
  // A descriptor reached through a symbolic link is replaced where it lies.
  char *real = realpath(fileName, NULL);
  std::string target = real != NULL ? real : fileName;
  free(real);
  char *dir = NULL;
  char *base = NULL;
  File_GetPathName(target.c_str(), &dir, &base);
  // For disk.vd there is no directory part, so "." is used and the temporary base name is
  // .disk.vd.tmp. The directory must be the target's own, as rename does not work across file
  // systems.
  std::string directory = dir != NULL && *dir != '\0' ? dir : (target[0] == '/' ? "/" : ".");
  std::string tmpBase = Str_Format(".%s.tmp", base != NULL ? base : "descriptor");
  free(dir);
  free(base);

  char *tmpName = NULL;
  int posix = File_MakeTempEx(directory.c_str(), tmpBase.c_str(), &tmpName);
  if (posix < 0) {
    // Saved first, because logging may change errno.
    int error = errno;
    Log("DISKLIB-DSCPTR: Couldn't open descriptor file for writing.\n");
    return DiskLib_MakeErrorFromSystem(error);
  }
  struct stat st;
  // An existing file's permission bits carry over to its replacement. If there is none, the
  // temporary file's mode stays.
  if (stat(target.c_str(), &st) == 0) {
    (void)fchmod(posix, st.st_mode & 07777);
  }
  FileIODescriptor fd = FileIO_CreateFDPosix(posix, O_RDWR);
  DiskLibError err = Success();
  FileIOResult res = FileIO_Write(&fd, writeBuf, writeSize, NULL);
  if (res != FILEIO_SUCCESS) {
    Log("DISKLIB-DSCPTR: Couldn't write descriptor file: %d\n", res);
    err = DiskLib_MakeErrorFromFileIO(res);
  } else if (FileIO_Sync(&fd) != 0) {
    int error = errno;
    Log("DISKLIB-DSCPTR: Couldn't write descriptor file: %d\n", FILEIO_ERROR);
    err = DiskLib_MakeErrorFromSystem(error);
  }
  // Closes on every path, but an earlier write or sync error is kept in preference to one from
  // closing.
  if (FileIO_Close(&fd) != 0 && DiskLib_IsSuccess(err)) {
    err = DiskLib_MakeErrorFromSystem(errno);
  }
  // Reached with success only after write, sync and close have all worked. Renaming before the
  // sync could leave the name on a file whose data never got to disk.
  if (DiskLib_IsSuccess(err) && rename(tmpName, target.c_str()) != 0) {
    int error = errno;
    Log("DISKLIB-DSCPTR: Couldn't replace descriptor file %s: %d\n", target.c_str(), error);
    err = DiskLib_MakeErrorFromSystem(error);
  }
  if (!DiskLib_IsSuccess(err)) {
    (void)unlink(tmpName);
  } else {
    // The rename itself is durable only once the directory is synced. If this fails, an error is
    // returned although the new text is already in place under the name.
    int error = DescriptorSyncDirectory(directory.c_str());
    if (error != 0) {
      Log("DISKLIB-DSCPTR: Couldn't sync the directory of %s: %d\n", target.c_str(), error);
      err = DiskLib_MakeErrorFromSystem(error);
    }
  }
  free(tmpName);
  return err;
}

}  // namespace

DiskLibError DescriptorWriteFromBuffer(const char *fileName, uint64 offset, uint64 length,
                                       const char *writeBuf, size_t writeSize) {
  // Offset 0 means that the descriptor has a file of its own, which is replaced whole, and length
  // is then not used. Other offsets write into the area of that length inside a sparse extent.
  if (offset != 0) {
    return DescriptorWriteEmbeddedArea(fileName, offset, length, writeBuf, writeSize);
  }
  return WriteOwnFile(fileName, writeBuf, writeSize);
}

// Checks every line before anything is written, so a refused text leaves the stored one as it was.
// The text is bounded by size and needs no closing NUL.
DiskLibError DescriptorWriteText(const char *fileName, uint64 offset, uint64 length,
                                 const char *text, size_t size) {
  // The readers read lines up to the bound whole: a longer one would make
  // the text unreadable once stored.
  for (const char *p = text, *end = text + size; p < end;) {
    const char *lf = static_cast<const char *>(memchr(p, '\n', end - p));
    const char *lineEnd = lf != NULL ? lf : end;
    // A CR before the line end is not counted: "abc" with CR LF has length 3. The test lineEnd > p
    // keeps an empty line from looking at the byte before it.
    size_t lineLength = lineEnd - p - (lineEnd > p && lineEnd[-1] == '\r' ? 1 : 0);
    if (lineLength > kDescriptorMaxLineLength) {
      Log("DISKLIB-DSCPTR: \"%s\": a descriptor line of %zu bytes is longer than %zu; "
          "descriptor not written.\n",
          fileName, lineLength, kDescriptorMaxLineLength);
      return Fail(DISKLIBERR_INVAL);
    }
    p = lineEnd + 1;
  }
  return DescriptorWriteFromBuffer(fileName, offset, length, text, size);
}
