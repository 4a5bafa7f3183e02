// Test helpers of the sparse extent tests: whole-file bytes, damage, and a
// python3 runner for checks against the reference zlib.
#ifndef SPARSE_TEST_UTIL_H
#define SPARSE_TEST_UTIL_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "basicTypes.h"
#include "byteFields.h"

namespace sparseTest {

inline std::vector<uint8> ReadFileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFileBytes(const std::string &path, const std::vector<uint8> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
}

// Rewrites the whole file to change one byte. An offset at or past the end, which includes a
// missing file (read as empty), records a fatal failure and leaves the file untouched, but returns
// only from this helper, so the calling test runs on.
inline void SetByte(const std::string &path, uint64 offset, uint8 value) {
  std::vector<uint8> bytes = ReadFileBytes(path);
  ASSERT_LT(offset, bytes.size());
  bytes[offset] = value;
  WriteFileBytes(path, bytes);
}

inline void TruncateTo(const std::string &path, uint64 size) {
  ASSERT_EQ(truncate(path.c_str(), (off_t)size), 0);
}

using testSupport::GetLE32;
using testSupport::GetLE64;

inline bool HavePython() {
  return system("python3 -c 'import zlib' >/dev/null 2>&1") == 0;
}

// Runs a python3 script with arguments; its exit status.
inline int RunPython(const std::string &script, const std::vector<std::string> &args) {
  // The "-" makes python3 take the script from standard input, so the arguments start at
  // sys.argv[1].
  std::string cmd = "python3 - ";
  for (const std::string &a : args) {
    cmd += "'" + a + "' ";
  }
  FILE *p = popen(cmd.c_str(), "w");
  if (p == NULL) {
    return -1;
  }
  fwrite(script.data(), 1, script.size(), p);
  // Closing the pipe gives python3 the end of its script, then waits for it to finish.
  int status = pclose(p);
  // A script ended by a signal has no exit status and gives -1, as a failed popen does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace sparseTest

#endif
