// Test helpers of the generation file tests: the file's fields read from its
// raw bytes by the format's rules, numbers set through the module, and a
// switch that makes writes to an open generation file fail.
#ifndef GEN_FILE_TEST_UTIL_H
#define GEN_FILE_TEST_UTIL_H

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "byteFields.h"
#include "genFile.h"
#include "sparseTestUtil.h"

namespace genFileTest {

// Where the format puts things, computed from its rules here rather than
// taken from the module.
constexpr size_t kDirAt = 20;
constexpr size_t kTablesAt = kDirAt + 1024 * 4;
constexpr size_t kFileSize = kTablesAt + 1024 * 512 * 2;

inline size_t TableAt(uint32 d) {
  return kTablesAt + 1024 * size_t(d);
}

inline size_t NumberAt(uint32 chunk) {
  return TableAt(chunk / 512) + 2 * size_t(chunk % 512);
}

using testSupport::GetLE16;

inline uint32 DirEntry(const std::vector<uint8> &b, uint32 d) {
  return sparseTest::GetLE32(b, kDirAt + 4 * size_t(d));
}

// Stores the numbers through the module, on a file that exists.
inline void SetNumbers(const std::string &path, std::vector<ChunkInfo> numbers) {
  GenFile *gf = NULL;
  ASSERT_EQ(DISKLIB_ERROR_TYPE(GenFileOpen(path.c_str(), &gf)), DISKLIBERR_SUCCESS);
  DiskLibGenChunks chunks{std::move(numbers)};
  EXPECT_EQ(DISKLIB_ERROR_TYPE(GenFileGenerationRW(gf, FALSE, &chunks)), DISKLIBERR_SUCCESS);
  GenFileClose(gf);
}

// The host descriptor this process holds open on `path`, or -1.
inline int HostFdOf(const std::string &path) {
  char want[PATH_MAX];
  if (realpath(path.c_str(), want) == NULL) {
    return -1;
  }
  DIR *dir = opendir("/proc/self/fd");
  if (dir == NULL) {
    return -1;
  }
  int found = -1;
  for (struct dirent *e = readdir(dir); e != NULL && found < 0; e = readdir(dir)) {
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    char target[PATH_MAX];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) {
      target[n] = '\0';
      if (std::string(target) == want) {
        found = atoi(e->d_name);
      }
    }
  }
  closedir(dir);
  return found;
}

// While it lives, the descriptor open on `path` is read-only: writes
// through it fail with EBADF.
class WritesRefused {
 public:
  explicit WritesRefused(const std::string &path) : fd_(HostFdOf(path)) {
    EXPECT_GE(fd_, 0) << path << " is not open";
    if (fd_ >= 0) {
      saved_ = dup(fd_);
      int ro = open(path.c_str(), O_RDONLY);
      EXPECT_GE(dup2(ro, fd_), 0);
      close(ro);
    }
  }
  ~WritesRefused() {
    if (saved_ >= 0) {
      dup2(saved_, fd_);
      close(saved_);
    }
  }
  WritesRefused(const WritesRefused &) = delete;
  WritesRefused &operator=(const WritesRefused &) = delete;

 private:
  int fd_;
  int saved_ = -1;
};

}  // namespace genFileTest

#endif
