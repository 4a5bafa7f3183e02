// Fuzz target: a VHD image (the footer at its end, and for a dynamic image
// the footer copy, dynamic header, block table and bitmaps) opened as a
// disk and read.

#include "fuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Setup();
  (void)fuzz::OpenAndRead(fuzz::WriteInput("image.vhd", data, size));
  return 0;
}
