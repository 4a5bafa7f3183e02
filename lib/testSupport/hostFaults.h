// Host set-ups for fault tests: child processes with a file size limit or
// without privileges, mounted file systems (a small full-able tmpfs),
// temporary directories.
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

// `size` bytes of address space that read as zeros and cost no memory
// until written: transfers of gigabytes to and from the host without
// gigabytes of memory. get() is NULL when the space cannot be had.
class ReservedRegion {
 public:
  explicit ReservedRegion(size_t size);
  ~ReservedRegion();
  ReservedRegion(const ReservedRegion &) = delete;
  ReservedRegion &operator=(const ReservedRegion &) = delete;

  char *get() const { return p_; }

 private:
  char *p_;
  size_t size_;
};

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

// A file system mounted (mount's source, type and data) on a new
// directory for the lifetime of the object, and detached at the end unless
// something unmounted it before. Mounting needs the super user; when it is
// refused, mounted() is false and whyNot() says why.
class FileSystemMount {
 public:
  FileSystemMount(const std::string &source, const char *type, const std::string &data = "");
  ~FileSystemMount();
  FileSystemMount(const FileSystemMount &) = delete;
  FileSystemMount &operator=(const FileSystemMount &) = delete;

  bool mounted() const { return mounted_; }
  const std::string &path() const { return dir_.path(); }
  const std::string &whyNot() const { return whyNot_; }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string whyNot_;
};

// A tmpfs of `size` (mount's size option, such as "1m").
class TmpfsMount : public FileSystemMount {
 public:
  explicit TmpfsMount(const char *size)
      : FileSystemMount("tmpfs", "tmpfs", std::string("size=") + size) {}
};

// While it lives, the file layer's reservations of space fail with
// `reserveError` (0: they reach the host, as a file system that cannot
// reserve answers EOPNOTSUPP), and the bytes of its writes and the
// reservations it asked the host for are counted. One at a time.
class FileIOHostWatch {
 public:
  explicit FileIOHostWatch(int reserveError = 0);
  ~FileIOHostWatch();
  FileIOHostWatch(const FileIOHostWatch &) = delete;
  FileIOHostWatch &operator=(const FileIOHostWatch &) = delete;

  uint64 bytesWritten() const;
  uint32 reservations() const;  // calls that reached the host or failed here
};

}  // namespace testSupport

#endif
