// Host set-ups for fault tests.

#include "hostFaults.h"

#include <ftw.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fileIOInt.h"

namespace testSupport {

int RunInChild(const std::function<int()> &body) {
  // Output still buffered here would be copied into the child and written a second time by the
  // child's own flush, so it goes out before the fork.
  fflush(NULL);
  pid_t pid = fork();
  if (pid < 0) {
    return kChildCannotSetUp;
  }
  if (pid == 0) {
    int code = body();
    fflush(NULL);
    // _exit skips the exit handlers and static destructors inherited from the test program; it
    // does not flush stdio either, hence the flush just before.
    _exit(code);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return kChildCannotSetUp;
    }
  }
  // A body returning 3 gives 3, and a child killed by SIGKILL (9) gives 137. Exit statuses keep
  // only 8 bits, so a body's result must stay within 0 to 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int RunAsNobody(const std::function<int()> &body) {
  return RunInChild([&body]() {
    // The groups go first: once the user id is dropped, the process no longer has the privilege to
    // change them. Setting real, effective and saved ids together leaves no way back.
    if (setgroups(0, NULL) != 0 || setresgid(kNobodyId, kNobodyId, kNobodyId) != 0 ||
        setresuid(kNobodyId, kNobodyId, kNobodyId) != 0) {
      return kChildCannotSetUp;
    }
    return body();
  });
}

int RunWithFileSizeLimit(uint64 limit, const std::function<int()> &body) {
  return RunInChild([limit, &body]() {
    struct rlimit rl = {(rlim_t)limit, (rlim_t)limit};
    // With the signal ignored, a write past the limit fails with EFBIG instead of ending the
    // child.
    if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &rl) != 0) {
      return kChildCannotSetUp;
    }
    return body();
  });
}

ReservedRegion::ReservedRegion(size_t size) : size_(size) {
  void *p =
      mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // mmap reports failure as MAP_FAILED, not NULL; the destructor and get() rely on NULL.
  p_ = p == MAP_FAILED ? NULL : static_cast<char *>(p);
}

ReservedRegion::~ReservedRegion() {
  if (p_ != NULL) {
    munmap(p_, size_);
  }
}

TempDir::TempDir() {
  char templ[] = "/tmp/vdisk-test-XXXXXX";
  if (mkdtemp(templ) == NULL) {
    perror("mkdtemp");
    abort();
  }
  path_ = templ;
}

TempDir::~TempDir() {
  // FTW_DEPTH visits a directory after its contents, so remove() finds it empty, and FTW_PHYS
  // keeps the walk from following symbolic links out of the tree. The callback returns 0 even when
  // a removal fails, so the walk goes on.
  nftw(
      path_.c_str(),
      [](const char *p, const struct stat *, int, struct FTW *) { return remove(p), 0; }, 16,
      FTW_DEPTH | FTW_PHYS);
}

FileSystemMount::FileSystemMount(const std::string &source, const char *type,
                                 const std::string &data) {
  if (mount(source.c_str(), dir_.path().c_str(), type, 0, data.empty() ? NULL : data.c_str()) !=
      0) {
    whyNot_ = "mounting " + source + " (" + type + ") was refused: " + strerror(errno);
    return;
  }
  mounted_ = true;
}

FileSystemMount::~FileSystemMount() {
  // Refused (EINVAL) where nothing is mounted any more.
  if (mounted_) {
    // This runs before dir_ is destroyed, so the removal of the directory does not walk into the
    // mounted file system. MNT_DETACH works even while files on it are open.
    umount2(dir_.path().c_str(), MNT_DETACH);
  }
}

namespace {

struct Watch {
  int reserveError = 0;
  uint64 bytesWritten = 0;
  uint32 reservations = 0;
} watch;

ssize_t Counted(ssize_t res) {
  if (res > 0) {
    watch.bytesWritten += (uint64)res;
  }
  return res;
}

ssize_t WatchedWrite(int fd, const void *buf, size_t count) {
  return Counted(kFileIOHostOps.write(fd, buf, count));
}

ssize_t WatchedWritev(int fd, const struct iovec *iov, int iovcnt) {
  return Counted(kFileIOHostOps.writev(fd, iov, iovcnt));
}

ssize_t WatchedPwrite(int fd, const void *buf, size_t count, off_t offset) {
  return Counted(kFileIOHostOps.pwrite(fd, buf, count, offset));
}

ssize_t WatchedPwritev(int fd, const struct iovec *iov, int iovcnt, off_t offset) {
  return Counted(kFileIOHostOps.pwritev(fd, iov, iovcnt, offset));
}

int WatchedFallocate(int fd, int mode, off_t offset, off_t len) {
  watch.reservations++;
  if (watch.reserveError != 0) {
    errno = watch.reserveError;
    return -1;
  }
  return kFileIOHostOps.fallocate(fd, mode, offset, len);
}

}  // namespace

FileIOHostWatch::FileIOHostWatch(int reserveError) {
  watch = Watch{reserveError, 0, 0};
  // The wrappers forward to kFileIOHostOps, not to this table, which would call them again without
  // end.
  fileIOHostOps.write = WatchedWrite;
  fileIOHostOps.writev = WatchedWritev;
  fileIOHostOps.pwrite = WatchedPwrite;
  fileIOHostOps.pwritev = WatchedPwritev;
  fileIOHostOps.fallocate = WatchedFallocate;
}

FileIOHostWatch::~FileIOHostWatch() {
  fileIOHostOps = kFileIOHostOps;
}

uint64 FileIOHostWatch::bytesWritten() const {
  return watch.bytesWritten;
}

uint32 FileIOHostWatch::reservations() const {
  return watch.reservations;
}

}  // namespace testSupport
