// Host set-ups for fault tests: child processes with a file size limit or
// without privileges, a small full-able file system, temporary directories.
//
// A child's outcome comes back as its exit status: the body returns a small
// number that the test compares. The child leaves with _exit, so nothing of
// the test program runs twice.
#ifndef HOST_FAULTS_H
#define HOST_FAULTS_H

#include <functional>
#include <string>

#include "basicTypes.h"

namespace testSupport {

// Exit status of a child that could not set itself up; tests skip on it.
constexpr int kChildCannotSetUp = 125;

// The user and group a child drops to.
constexpr unsigned kNobodyId = 65534;

// Runs `body` in a forked child; its exit status, or 128 + the signal that
// ended it.
int RunInChild(const std::function<int()> &body);

// As RunInChild, as user and group kNobodyId (no supplementary groups).
int RunAsNobody(const std::function<int()> &body);

// As RunInChild, with SIGXFSZ ignored and files limited to `limit` bytes.
int RunWithFileSizeLimit(uint64 limit, const std::function<int()> &body);

// A new directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string File(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A tmpfs of `size` (mount's size option, such as "1m") on a new directory,
// unmounted and removed at the end. Mounting needs the super user; when it
// is refused, mounted() is false and whyNot() says why.
class TmpfsMount {
 public:
  explicit TmpfsMount(const char *size);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount &) = delete;
  TmpfsMount &operator=(const TmpfsMount &) = delete;

  bool mounted() const { return mounted_; }
  const std::string &path() const { return dir_.path(); }
  const std::string &whyNot() const { return whyNot_; }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string whyNot_;
};

}  // namespace testSupport

#endif
