// Descriptors of remote disks (names that are "http://" URLs): read as
// streams through the "Http" I/O manager, which only programs that link the
// remote transport register. Remote descriptors are never written or
// locked, and the names they hold (extents, parents) resolve against their
// URL only: what the server sends never names a local file.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "aioMgr.h"
#include "descriptor.h"
#include "extentFile.h"
#include "diskLibResult.h"
#include "file.h"
#include "log.h"

namespace {

constexpr char kRemotePrefix[] = "http://";

struct RemoteFile {
  AIOHandle h;
  uint64 size;
  uint64 pos;
  int error;  // of the first read that failed: later reads fail with it at once
};

// The errno of a failed request of the "Http" manager (EIO when it names
// none); without the remote transport there is no "Http" manager.
int ErrnoOf(AIOMgrError err) {
  if (AIOMgr_ErrorType(err) == AIOERR_SYSTEM && (err >> 8) != 0) {
    return (int)(err >> 8);
  }
  return AIOMgr_ErrorType(err) == AIOERR_INVALIDMGRTYPE ? EPROTONOSUPPORT : EIO;
}

ssize_t RemoteRead(void *cookie, char *buf, size_t size) {
  auto *f = static_cast<RemoteFile *>(cookie);
  if (f->error != 0) {
    errno = f->error;
    return -1;
  }
  uint64 n = f->pos >= f->size ? 0 : std::min<uint64>(size, f->size - f->pos);
  if (n == 0) {
    return 0;
  }
  struct iovec v = {buf, (size_t)n};
  AIOMgrError err = AIOMgr_Queue(f->h, &v, 1, OP_READ, f->pos, n, 0, NULL, NULL);
  if (err != AIOERR_SUCCESS) {
    f->error = ErrnoOf(err);
    errno = f->error;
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

Bool DescriptorRemoteResolve(const char *descName, const std::string &name, std::string *full) {
  std::string resolved;
  if (DiskLibIsRemoteName(name.c_str())) {
    resolved = name;
  } else if (!File_IsFullPath(name.c_str())) {
    char *dir = NULL;
    File_GetPathName(descName, &dir, NULL);
    // The directory must name a server: "http://" and a host at least.
    if (dir != NULL && DiskLibIsRemoteName(dir) && strlen(dir) > sizeof kRemotePrefix - 1) {
      resolved = std::string(dir) + "/" + name;
    }
    free(dir);
  }
  // A full local path, or a URL without a directory to join to, would reach
  // the local file system or another server.
  if (resolved.empty()) {
    return FALSE;
  }
  *full = resolved;
  return TRUE;
}

DiskLibError DescriptorCheckRemoteExtent(const char *descName, int index, const char *line) {
  if (line == NULL) {
    return Success();
  }
  // The kinds take their file's name from the first double quote to the
  // next one, or to the last one: both readings must stay on the server.
  const char *open = strchr(line, '"');
  if (open == NULL) {
    return Success();
  }
  const char *next = strchr(open + 1, '"');
  const char *last = strrchr(line, '"');
  for (const char *close : {next, last}) {
    std::string full;
    if (close != NULL && close != open &&
        !DescriptorRemoteResolve(descName, std::string(open + 1, close), &full)) {
      Log("DISKLIB-DSCPTR: \"%s\": extent %d of a remote descriptor names a local file: %s\n",
          descName, index, line);
      return Fail(DISKLIBERR_FILENOPERMISSION);
    }
  }
  return Success();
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
    errno = ErrnoOf(err);
    return NULL;
  }
  cookie_io_functions_t io = {RemoteRead, NULL, RemoteSeek, RemoteClose};
  auto *remote = new RemoteFile{h, size, 0, 0};
  FILE *file = fopencookie(remote, "r", io);
  if (file == NULL) {
    AIOMgr_Close(h);
    delete remote;
  }
  return file;
}
