// Key files: a key's text form in a file of its own.
//
// Invariants of writing a key file:
// 1. An existing key file is never emptied in place: the new text goes to
//    a new file beside it (mode 0600), which is synced and then renamed
//    over it, so an export that fails or is cut short leaves the old key
//    readable (it may be the only way into disks sealed with it).
// 2. Through a symbolic link the link's target is replaced, not the link.
// 3. A path that names no regular file (a new name, a device) is written
//    directly.

#include "cryptoFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto.h"
#include "cryptoRandom.h"
#include "fileIO.h"
#include "log.h"

namespace {

// The largest key text is a 4096-bit RSA private key wrapped under a
// password, under 8 KiB; a file larger than this holds no key text and is
// refused before a byte of it is read.
constexpr int64 kMaxKeyFileSize = (int64)64 * 1024;

// Closes the file; a failure logs and gives FALSE.
bool CloseKeyFile(FileIODescriptor *fd, const char *path) {
  if (FileIO_Close(fd) != 0) {
    Log("%s: close: error\n", path);
    return false;
  }
  return true;
}

// The whole text of the key file `path` into *text (NUL-terminated, its
// size in *size; the caller frees it with Crypto_Free(text, size + 1)).
// CRYPTO_ERROR_IOERROR after a log line, or CRYPTO_ERROR_NOMEM.
CryptoError ReadKeyText(const char *path, char **text, size_t *size) {
  *text = NULL;
  *size = 0;
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  // Without blocking: a FIFO that no one writes must not hold the open.
  FileIOResult res =
      FileIO_Open(&fd, path, FILEIO_ACCESS_READ | FILEIO_ACCESS_NONBLOCK, FILEIO_OPEN);
  if (res != FILEIO_SUCCESS) {
    Log("%s: open: %s.\n", path, FileIO_ErrorEnglish(res));
    return CRYPTO_ERROR_IOERROR;
  }
  CryptoError err = CRYPTO_ERROR_SUCCESS;
  // Judged on the file opened, before anything is read: a device, a FIFO
  // or a directory is no key file, nor is a file too large for a key text.
  struct stat st;
  int64 fileSize = -1;
  if (fstat(fd.posix, &st) != 0) {
    Log("%s: stat: %s.\n", path, strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    Log("%s: stat: not a regular file.\n", path);
  } else if (st.st_size > kMaxKeyFileSize) {
    Log("%s: stat: %lld bytes, more than a key text holds.\n", path, (long long)st.st_size);
  } else {
    fileSize = st.st_size;
  }
  if (fileSize < 0) {
    err = CRYPTO_ERROR_IOERROR;
  }
  char *buf = NULL;
  if (err == CRYPTO_ERROR_SUCCESS) {
    buf = static_cast<char *>(Crypto_Alloc((size_t)fileSize + 1));
    if (buf == NULL) {
      err = CRYPTO_ERROR_NOMEM;
    }
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    res = FileIO_Read(&fd, buf, (size_t)fileSize, NULL);
    if (res != FILEIO_SUCCESS) {
      Log("%s: read: %s.\n", path, FileIO_ErrorEnglish(res));
      err = CRYPTO_ERROR_IOERROR;
    } else {
      buf[fileSize] = '\0';
    }
  }
  (void)CloseKeyFile(&fd, path);
  if (err != CRYPTO_ERROR_SUCCESS) {
    Crypto_Free(buf, buf == NULL ? 0 : (size_t)fileSize + 1);
    return err;
  }
  *text = buf;
  *size = (size_t)fileSize;
  return CRYPTO_ERROR_SUCCESS;
}

}  // namespace

CryptoError CryptoFile_ImportFromFile(const char *path, const char *password, CryptoKey **key) {
  *key = NULL;
  char *text = NULL;
  size_t size = 0;
  CryptoError err = ReadKeyText(path, &text, &size);
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoKey_Import(text, size, password, key);
    Crypto_Free(text, size + 1);
  }
  if (err != CRYPTO_ERROR_SUCCESS) {
    CryptoKey_Free(*key);
    *key = NULL;
  }
  return err;
}

Bool CryptoFile_NeedsPassword(const char *path) {
  char *text = NULL;
  size_t size = 0;
  if (ReadKeyText(path, &text, &size) != CRYPTO_ERROR_SUCCESS) {
    return FALSE;
  }
  Bool needs = CryptoKey_NeedsPassword(text, size);
  Crypto_Free(text, size + 1);
  return needs;
}

namespace {

// Writes the key text and its line break; a failure logs.
bool WriteKeyText(FileIODescriptor *fd, const char *path, const char *text, size_t size) {
  FileIOResult res = FileIO_Write(fd, text, size, NULL);
  if (res == FILEIO_SUCCESS) {
    res = FileIO_Write(fd, "\n", 1, NULL);
  }
  if (res != FILEIO_SUCCESS) {
    Log("%s: write: %s.\n", path, FileIO_ErrorEnglish(res));
    return false;
  }
  return true;
}

// A path that names no regular file: created with mode 0600 or emptied
// (invariant 3).
CryptoError WriteKeyFile(const char *path, const char *text, size_t size) {
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  FileIOResult res = FileIO_Open(&fd, path, FILEIO_ACCESS_WRITE, FILEIO_OPEN_CREATE_EMPTY);
  if (res != FILEIO_SUCCESS) {
    Log("%s: open: %s.\n", path, FileIO_ErrorEnglish(res));
    return CRYPTO_ERROR_IOERROR;
  }
  bool ok = WriteKeyText(&fd, path, text, size);
  return CloseKeyFile(&fd, path) && ok ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_IOERROR;
}

// A new file beside `target` (O_EXCL, mode 0600), its name in *tmpName.
FileIOResult OpenSibling(const std::string &target, FileIODescriptor *fd, std::string *tmpName) {
  FileIOResult res = FILEIO_OPEN_ERROR_EXIST;
  for (int attempt = 0; attempt < 16 && res == FILEIO_OPEN_ERROR_EXIST; attempt++) {
    uint8 r[4] = {0};
    (void)CryptoRandom_GetBytes(r, sizeof r);
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".%02x%02x%02x%02x.tmp", r[0], r[1], r[2], r[3]);
    *tmpName = target + suffix;
    res = FileIO_Open(fd, tmpName->c_str(), FILEIO_ACCESS_WRITE, FILEIO_OPEN_CREATE_SAFE);
  }
  return res;
}

// Replaces the existing regular file `path` (invariants 1 and 2).
CryptoError ReplaceKeyFile(const char *path, const char *text, size_t size) {
  char *resolved = realpath(path, NULL);
  if (resolved == NULL) {
    Log("%s: open: %s.\n", path, strerror(errno));
    return CRYPTO_ERROR_IOERROR;
  }
  std::string target = resolved;
  free(resolved);
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  std::string tmpName;
  FileIOResult res = OpenSibling(target, &fd, &tmpName);
  if (res != FILEIO_SUCCESS) {
    Log("%s: open: %s.\n", path, FileIO_ErrorEnglish(res));
    return CRYPTO_ERROR_IOERROR;
  }
  bool ok = WriteKeyText(&fd, path, text, size);
  if (ok && FileIO_Sync(&fd) != 0) {
    Log("%s: write: %s.\n", path, strerror(errno));
    ok = false;
  }
  ok = CloseKeyFile(&fd, path) && ok;
  if (ok && rename(tmpName.c_str(), target.c_str()) != 0) {
    Log("%s: rename: %s.\n", path, strerror(errno));
    ok = false;
  }
  if (!ok) {
    (void)unlink(tmpName.c_str());
    return CRYPTO_ERROR_IOERROR;
  }
  // The rename itself reaches the disk with the directory.
  std::string dir = target.substr(0, target.rfind('/') + 1);
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dirFd >= 0) {
    (void)fsync(dirFd);
    close(dirFd);
  }
  return CRYPTO_ERROR_SUCCESS;
}

}  // namespace

CryptoError CryptoFile_ExportToFile(const CryptoKey *key, const char *password, const char *path) {
  char *text = NULL;
  size_t size = 0;
  CryptoError err = CryptoKey_Export(key, password, &text, &size);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  err = CryptoFile_WriteSecretText(path, text, size);
  Crypto_Free(text, size);
  return err;
}

CryptoError CryptoFile_WriteSecretText(const char *path, const char *text, size_t size) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) ? ReplaceKeyFile(path, text, size)
                                                     : WriteKeyFile(path, text, size);
}
