// Key files: a key's text form in a file of its own.

#include "cryptoFile.h"

#include <sys/stat.h>

#include <cstring>

#include "crypto.h"
#include "fileIO.h"
#include "log.h"

namespace {

// Files from 4 GiB up are no key files.
constexpr int64 kMaxKeyFileSize = (int64)1 << 32;

// Closes the file; a failure logs and gives FALSE.
bool CloseKeyFile(FileIODescriptor *fd, const char *path) {
  if (FileIO_Close(fd) != 0) {
    Log("%s: close: error\n", path);
    return false;
  }
  return true;
}

// A key file written over an existing one keeps no permissions beyond its
// owner's. Only regular files are changed (a path may name a device).
void RestrictToOwner(const FileIODescriptor *fd) {
  struct stat st;
  if (fstat(fd->posix, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    (void)fchmod(fd->posix, st.st_mode & 0700);
  }
}

}  // namespace

CryptoError CryptoFile_ImportFromFile(const char *path, const char *password, CryptoKey **key) {
  *key = NULL;
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  FileIOResult res = FileIO_Open(&fd, path, FILEIO_ACCESS_READ, FILEIO_OPEN);
  if (res != FILEIO_SUCCESS) {
    Log("%s: open: %s.\n", path, FileIO_ErrorEnglish(res));
    return CRYPTO_ERROR_IOERROR;
  }
  CryptoError err = CRYPTO_ERROR_SUCCESS;
  int64 size = FileIO_GetSize(&fd);
  if (size < 0 || size >= kMaxKeyFileSize) {
    Log("%s: stat: %s.\n", path, FileIO_ErrorEnglish(FILEIO_SUCCESS));
    err = CRYPTO_ERROR_IOERROR;
  }
  char *text = NULL;
  if (err == CRYPTO_ERROR_SUCCESS) {
    text = static_cast<char *>(Crypto_Alloc((size_t)size + 1));
    if (text == NULL) {
      err = CRYPTO_ERROR_NOMEM;
    }
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    res = FileIO_Read(&fd, text, (size_t)size, NULL);
    if (res != FILEIO_SUCCESS) {
      Log("%s: read: %s.\n", path, FileIO_ErrorEnglish(res));
      err = CRYPTO_ERROR_IOERROR;
    } else {
      text[size] = '\0';
      err = CryptoKey_Import(text, (size_t)size, password, key);
    }
  }
  (void)CloseKeyFile(&fd, path);
  Crypto_Free(text, text == NULL ? 0 : (size_t)size + 1);
  if (err != CRYPTO_ERROR_SUCCESS) {
    CryptoKey_Free(*key);
    *key = NULL;
  }
  return err;
}

CryptoError CryptoFile_ExportToFile(const CryptoKey *key, const char *password, const char *path) {
  char *text = NULL;
  size_t size = 0;
  CryptoError err = CryptoKey_Export(key, password, &text, &size);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  FileIOResult res = FileIO_Open(&fd, path, FILEIO_ACCESS_WRITE, FILEIO_OPEN_CREATE_EMPTY);
  if (res != FILEIO_SUCCESS) {
    Log("%s: open: %s.\n", path, FileIO_ErrorEnglish(res));
    Crypto_Free(text, size);
    return CRYPTO_ERROR_IOERROR;
  }
  RestrictToOwner(&fd);
  res = FileIO_Write(&fd, text, size, NULL);
  if (res == FILEIO_SUCCESS) {
    res = FileIO_Write(&fd, "\n", 1, NULL);
  }
  if (res != FILEIO_SUCCESS) {
    Log("%s: write: %s.\n", path, FileIO_ErrorEnglish(res));
    err = CRYPTO_ERROR_IOERROR;
  }
  if (!CloseKeyFile(&fd, path) && err == CRYPTO_ERROR_SUCCESS) {
    err = CRYPTO_ERROR_IOERROR;
  }
  Crypto_Free(text, size);
  return err;
}
