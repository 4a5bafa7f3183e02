// Fuzz target: a sparse extent file (current or legacy format, plain or
// compressed, with its embedded or legacy descriptor, directories and
// tables) opened as a disk, read, and, when it names no other file,
// written.

#include "fuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Setup();
  std::string path = fuzz::WriteInput("disk.vd", data, size);
  if (fuzz::OpenAndRead(path)) {
    fuzz::WriteWhenSelfContained(path);
  }
  return 0;
}
