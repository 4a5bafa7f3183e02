// killShim: a library preloaded (LD_PRELOAD) into a program under test that
// watches the transfers to one file. It can log them and stop the program
// with SIGKILL just before its Nth write to that file, after letting the
// first bytes of that write through (a write torn by the crash). It can
// count the syncs of those files and the renames, links and deletions of
// their names as well, and stop the program before the Nth of them all.
//
// Environment:
//   KILLSHIM_FILE  the watched file; or
//   KILLSHIM_DIR   a directory whose files are all watched (an operation
//                  that writes a copy, a temporary file or a new disk), and
//                  the directory itself (its syncs)
//   KILLSHIM_LOG   a file that receives one line per transfer: "R <offset>
//                  <bytes>" or "W <offset> <bytes>"; and, of the events
//                  counted, "S 0 0" for a sync, "N 0 0" for a rename, "L 0
//                  0" for a link, "U 0 0" for a deletion
//   KILLSHIM_EVENTS what KILLSHIM_AT counts: a list of "write", "sync",
//                  "rename", "link" and "unlink" (by default "write")
//   KILLSHIM_AT    the event (counting from 1) before which the program dies
//   KILLSHIM_TEAR  bytes of that event, a write, that still reach the file
//   KILLSHIM_ERRNO when set, that event fails with this errno instead of
//                  killing the program (nothing of it reaches the file)
//
// Built without sanitizers: it only forwards to the C library.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char watched[PATH_MAX];
bool watchDir = false;  // `watched` is a directory whose files are watched
bool active = false;
int logFd = -1;
long killAt = 0;
long tearBytes = 0;
int failErrno = 0;
long numEvents = 0;

// The kinds of event KILLSHIM_AT counts.
enum Event { kWrite = 1, kSync = 2, kRename = 4, kLink = 8, kUnlink = 16 };
int countedEvents = kWrite;

int ParseEvents(const char *list) {
  static const struct {
    const char *name;
    Event event;
  } kNames[] = {{"write", kWrite},
                {"sync", kSync},
                {"rename", kRename},
                {"link", kLink},
                {"unlink", kUnlink}};
  int events = 0;
  for (const auto &n : kNames) {
    if (strstr(list, n.name) != NULL) {
      events |= n.event;
    }
  }
  return events;
}

__attribute__((constructor)) void Init() {
  const char *file = getenv("KILLSHIM_FILE");
  const char *dir = getenv("KILLSHIM_DIR");
  watchDir = file == NULL && dir != NULL;
  if (watchDir ? realpath(dir, watched) == NULL : file == NULL || realpath(file, watched) == NULL) {
    return;
  }
  active = true;
  const char *log = getenv("KILLSHIM_LOG");
  if (log != NULL) {
    logFd = (int)syscall(SYS_open, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  const char *at = getenv("KILLSHIM_AT");
  killAt = at != NULL ? atol(at) : 0;
  const char *tear = getenv("KILLSHIM_TEAR");
  tearBytes = tear != NULL ? atol(tear) : 0;
  const char *fail = getenv("KILLSHIM_ERRNO");
  failErrno = fail != NULL ? atoi(fail) : 0;
  const char *events = getenv("KILLSHIM_EVENTS");
  if (events != NULL) {
    countedEvents = ParseEvents(events);
  }
}

// Whether `path` (the real path of a file or directory) is watched: the
// file, or a file directly inside the directory (not one in a lock
// directory), or with `self` the directory itself.
bool WatchedPath(const char *path, bool self) {
  if (!watchDir) {
    return strcmp(path, watched) == 0;
  }
  size_t length = strlen(watched);
  if (self && strcmp(path, watched) == 0) {
    return true;
  }
  return strncmp(path, watched, length) == 0 && path[length] == '/' &&
         strchr(path + length + 1, '/') == NULL;
}

// Whether the name `name` (which need not exist) lies where it is watched.
bool WatchedName(const char *name) {
  if (!active || name == NULL) {
    return false;
  }
  const char *slash = strrchr(name, '/');
  char dir[PATH_MAX];
  if (slash == NULL) {
    snprintf(dir, sizeof dir, ".");
  } else if (slash == name) {
    snprintf(dir, sizeof dir, "/");
  } else {
    snprintf(dir, sizeof dir, "%.*s", (int)(slash - name), name);
  }
  char real[PATH_MAX];
  if (realpath(dir, real) == NULL) {
    return false;
  }
  char path[PATH_MAX * 2];
  snprintf(path, sizeof path, "%s/%s", strcmp(real, "/") == 0 ? "" : real,
           slash == NULL ? name : slash + 1);
  return WatchedPath(path, false);
}

// Whether the open file `fd` is watched; with `self` the watched directory
// itself counts.
bool Watched(int fd, bool self = false) {
  if (!active) {
    return false;
  }
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) {
    return false;
  }
  path[n] = '\0';
  return WatchedPath(path, self);
}

void Note(char op, long long offset, size_t bytes) {
  if (logFd < 0) {
    return;
  }
  char line[96];
  int n = snprintf(line, sizeof line, "%c %lld %zu\n", op, offset, bytes);
  (void)syscall(SYS_write, logFd, line, (size_t)n);
}

// Before a write of `bytes` at `offset`: when it is the chosen one, dies
// after `tear` of its bytes went through `partial`, or with KILLSHIM_ERRNO
// gives true (errno set): the write is to fail.
template <typename Partial>
bool BeforeWrite(int fd, long long offset, size_t bytes, Partial partial) {
  if (!Watched(fd)) {
    return false;
  }
  Note('W', offset, bytes);
  if ((countedEvents & kWrite) && ++numEvents == killAt) {
    if (failErrno != 0) {
      errno = failErrno;
      return true;
    }
    if (tearBytes > 0) {
      partial((size_t)tearBytes < bytes ? (size_t)tearBytes : bytes);
    }
    kill(getpid(), SIGKILL);
  }
  return false;
}

// Before a watched event of another kind than a write: true (errno set)
// when it is to fail.
bool BeforeEvent(Event event, char op) {
  if (!(countedEvents & event)) {
    return false;
  }
  Note(op, 0, 0);
  if (++numEvents == killAt) {
    if (failErrno != 0) {
      errno = failErrno;
      return true;
    }
    kill(getpid(), SIGKILL);
  }
  return false;
}

size_t Total(const struct iovec *iov, int n) {
  size_t sum = 0;
  for (int i = 0; i < n; i++) {
    sum += iov[i].iov_len;
  }
  return sum;
}

long long Position(int fd) {
  return (long long)lseek(fd, 0, SEEK_CUR);
}

template <typename Fn>
Fn Next(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t pwrite(int fd, const void *buf, size_t n, off_t off) {
  static auto real = Next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
  if (BeforeWrite(fd, off, n, [&](size_t k) { (void)real(fd, buf, k, off); })) {
    return -1;
  }
  return real(fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off_t off) {
  return pwrite(fd, buf, n, off);
}

ssize_t pwritev(int fd, const struct iovec *iov, int cnt, off_t off) {
  static auto real = Next<ssize_t (*)(int, const struct iovec *, int, off_t)>("pwritev");
  if (BeforeWrite(fd, off, Total(iov, cnt), [&](size_t k) {
        (void)pwrite(fd, iov[0].iov_base, k < iov[0].iov_len ? k : iov[0].iov_len, off);
      })) {
    return -1;
  }
  return real(fd, iov, cnt, off);
}

ssize_t pwritev64(int fd, const struct iovec *iov, int cnt, off_t off) {
  return pwritev(fd, iov, cnt, off);
}

ssize_t write(int fd, const void *buf, size_t n) {
  static auto real = Next<ssize_t (*)(int, const void *, size_t)>("write");
  if (Watched(fd) && BeforeWrite(fd, Position(fd), n, [&](size_t k) { (void)real(fd, buf, k); })) {
    return -1;
  }
  return real(fd, buf, n);
}

ssize_t writev(int fd, const struct iovec *iov, int cnt) {
  static auto real = Next<ssize_t (*)(int, const struct iovec *, int)>("writev");
  if (Watched(fd) && BeforeWrite(fd, Position(fd), Total(iov, cnt), [&](size_t k) {
        (void)write(fd, iov[0].iov_base, k < iov[0].iov_len ? k : iov[0].iov_len);
      })) {
    return -1;
  }
  return real(fd, iov, cnt);
}

ssize_t pread(int fd, void *buf, size_t n, off_t off) {
  static auto real = Next<ssize_t (*)(int, void *, size_t, off_t)>("pread");
  if (Watched(fd)) {
    Note('R', off, n);
  }
  return real(fd, buf, n, off);
}

ssize_t pread64(int fd, void *buf, size_t n, off_t off) {
  return pread(fd, buf, n, off);
}

ssize_t preadv(int fd, const struct iovec *iov, int cnt, off_t off) {
  static auto real = Next<ssize_t (*)(int, const struct iovec *, int, off_t)>("preadv");
  if (Watched(fd)) {
    Note('R', off, Total(iov, cnt));
  }
  return real(fd, iov, cnt, off);
}

ssize_t readv(int fd, const struct iovec *iov, int cnt) {
  static auto real = Next<ssize_t (*)(int, const struct iovec *, int)>("readv");
  if (Watched(fd)) {
    Note('R', Position(fd), Total(iov, cnt));
  }
  return real(fd, iov, cnt);
}

int fsync(int fd) {
  static auto real = Next<int (*)(int)>("fsync");
  if (Watched(fd, true) && BeforeEvent(kSync, 'S')) {
    return -1;
  }
  return real(fd);
}

int fdatasync(int fd) {
  static auto real = Next<int (*)(int)>("fdatasync");
  if (Watched(fd, true) && BeforeEvent(kSync, 'S')) {
    return -1;
  }
  return real(fd);
}

int rename(const char *from, const char *to) {
  static auto real = Next<int (*)(const char *, const char *)>("rename");
  if ((WatchedName(from) || WatchedName(to)) && BeforeEvent(kRename, 'N')) {
    return -1;
  }
  return real(from, to);
}

int link(const char *from, const char *to) {
  static auto real = Next<int (*)(const char *, const char *)>("link");
  if ((WatchedName(from) || WatchedName(to)) && BeforeEvent(kLink, 'L')) {
    return -1;
  }
  return real(from, to);
}

int unlink(const char *name) {
  static auto real = Next<int (*)(const char *)>("unlink");
  if (WatchedName(name) && BeforeEvent(kUnlink, 'U')) {
    return -1;
  }
  return real(name);
}

}  // extern "C"
