// Helpers of tests in several modules: byte patterns, shell commands with
// their output and exit status (and whether the openssl command line tool
// is there), and the bytes the process holds from malloc.
#ifndef TEST_TOOLS_H
#define TEST_TOOLS_H

#include <malloc.h>
#include <sys/wait.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "basicTypes.h"

#if defined(__SANITIZE_ADDRESS__)
#define TEST_TOOLS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_TOOLS_ASAN 1
#endif
#endif

#ifdef TEST_TOOLS_ASAN
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace testSupport {

// Bytes allocated with malloc and not yet freed, by the whole process: a
// test of a free function checks that a large block went back.
inline size_t AllocatedBytes() {
#ifdef TEST_TOOLS_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// `size` bytes of a fixed pseudo-random pattern of `seed`.
inline std::vector<uint8> Pattern(size_t size, uint32 seed) {
  std::mt19937 gen(seed);
  std::vector<uint8> b(size);
  for (uint8 &x : b) {
    x = (uint8)gen();
  }
  return b;
}

// What a shell command printed on standard output, and its exit status.
struct CommandResult {
  std::string out;
  int status;
};

inline CommandResult RunCommand(const std::string &command) {
  CommandResult r{"", -1};
  FILE *p = popen(command.c_str(), "r");
  if (p == NULL) {
    return r;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    r.out.append(buf, n);
  }
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// TRUE when the openssl command line tool can be run.
inline bool HaveOpensslTool() {
  return RunCommand("openssl version >/dev/null 2>&1").status == 0;
}

}  // namespace testSupport

#endif
