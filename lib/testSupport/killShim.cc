// killShim: a library preloaded (LD_PRELOAD) into a program under test that
// watches the transfers to one file. It can log them and stop the program
// with SIGKILL just before its Nth write to that file, after letting the
// first bytes of that write through (a write torn by the crash).
//
// Environment:
//   KILLSHIM_FILE  the watched file; or
//   KILLSHIM_DIR   a directory whose files are all watched (an operation
//                  that writes a copy, a temporary file or a new disk)
//   KILLSHIM_LOG   a file that receives one line per transfer: "R <offset>
//                  <bytes>" or "W <offset> <bytes>"
//   KILLSHIM_AT    the write (counting from 1) before which the program dies
//   KILLSHIM_TEAR  bytes of that write that still reach the file
//   KILLSHIM_ERRNO when set, that write fails with this errno instead of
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
long numWrites = 0;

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
}

bool Watched(int fd) {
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
  if (!watchDir) {
    return strcmp(path, watched) == 0;
  }
  // A file directly inside the directory (not one in a lock directory).
  size_t length = strlen(watched);
  return strncmp(path, watched, length) == 0 && path[length] == '/' &&
         strchr(path + length + 1, '/') == NULL;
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
  if (++numWrites == killAt) {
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

}  // extern "C"
