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

namespace testSupport {

int RunInChild(const std::function<int()> &body) {
  fflush(NULL);
  pid_t pid = fork();
  if (pid < 0) {
    return kChildCannotSetUp;
  }
  if (pid == 0) {
    int code = body();
    fflush(NULL);
    _exit(code);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return kChildCannotSetUp;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int RunAsNobody(const std::function<int()> &body) {
  return RunInChild([&body]() {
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
    if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &rl) != 0) {
      return kChildCannotSetUp;
    }
    return body();
  });
}

ReservedRegion::ReservedRegion(size_t size) : size_(size) {
  void *p =
      mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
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
    umount2(dir_.path().c_str(), MNT_DETACH);
  }
}

}  // namespace testSupport
