// Descriptors of remote disks (names that are "http://" URLs): read as
// streams through the "Http" I/O manager, which only programs that link the
// remote transport register. Remote descriptors are never written or
// locked.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "aioMgr.h"
#include "descriptor.h"

namespace {

constexpr char kRemotePrefix[] = "http://";

struct RemoteFile {
  AIOHandle h;
  uint64 size;
  uint64 pos;
};

ssize_t RemoteRead(void *cookie, char *buf, size_t size) {
  auto *f = static_cast<RemoteFile *>(cookie);
  uint64 n = f->pos >= f->size ? 0 : std::min<uint64>(size, f->size - f->pos);
  if (n == 0) {
    return 0;
  }
  struct iovec v = {buf, (size_t)n};
  AIOMgrError err = AIOMgr_Queue(f->h, &v, 1, OP_READ, f->pos, n, 0, NULL, NULL);
  if (err != AIOERR_SUCCESS) {
    errno = EIO;
    return -1;
  }
  f->pos += n;
  return (ssize_t)n;
}

int RemoteSeek(void *cookie, off64_t *offset, int whence) {
  auto *f = static_cast<RemoteFile *>(cookie);
  int64 base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? (int64)f->pos : (int64)f->size;
  if (*offset < -base) {
    errno = EINVAL;
    return -1;
  }
  f->pos = (uint64)(base + *offset);
  *offset = (off64_t)f->pos;
  return 0;
}

int RemoteClose(void *cookie) {
  auto *f = static_cast<RemoteFile *>(cookie);
  AIOMgr_Close(f->h);
  delete f;
  return 0;
}

}  // namespace

Bool DescriptorIsRemote(const char *fileName) {
  return strncmp(fileName, kRemotePrefix, sizeof kRemotePrefix - 1) == 0;
}

FILE *DescriptorOpenRemote(const char *fileName, const char *mode) {
  if (strcmp(mode, "r") != 0) {
    errno = EROFS;
    return NULL;
  }
  AIOHandle h = NULL;
  AIOMgrError err = AIOMgr_Open(&h, fileName, FILEIO_ACCESS_READ, AIO_OPEN, "Http");
  uint64 size = 0;
  if (err == AIOERR_SUCCESS) {
    err = AIOMgr_GetSize(h, &size);
    if (err != AIOERR_SUCCESS) {
      AIOMgr_Close(h);
    }
  }
  if (err != AIOERR_SUCCESS) {
    // Without the remote transport there is no "Http" manager.
    errno = AIOMgr_ErrorType(err) == AIOERR_SYSTEM           ? (int)(err >> 8)
            : AIOMgr_ErrorType(err) == AIOERR_INVALIDMGRTYPE ? EPROTONOSUPPORT
                                                             : EIO;
    return NULL;
  }
  cookie_io_functions_t io = {RemoteRead, NULL, RemoteSeek, RemoteClose};
  FILE *file = fopencookie(new RemoteFile{h, size, 0}, "r", io);
  if (file == NULL) {
    AIOMgr_Close(h);
  }
  return file;
}
