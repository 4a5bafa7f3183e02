// Fuzz target: sorrel's replay file, parsed into request slots as sorrel
// parses a batch. Inputs that announce a request above 16 MiB are skipped:
// their buffers would be real memory of that size, and their allocation
// failure is tested with sorrel.

#include <cstdio>
#include <string>

#include "fuzzSupport.h"
#include "programHooks.h"
#include "replayLine.h"
#include "replayParse.h"

namespace {

constexpr long long kMaxSectors = 16 * 1024 * 1024 / 512;
constexpr int kSlots = 8;

bool HasHugeRequest(const std::string &text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    ReplayRequestLine r = {};
    if (ReplayScanRequestLine(line.c_str(), &r) && (r.numSectors > kMaxSectors)) {
      return true;
    }
    pos = end == std::string::npos ? text.size() : end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Setup();
  quietLevel = 2;
  std::string text(reinterpret_cast<const char *>(data), size);
  if (HasHugeRequest(text)) {
    return 0;
  }
  FILE *f = fmemopen(text.data(), text.size(), "r");
  if (f == NULL) {
    return 0;
  }
  static DiskOp ops[kSlots];
  for (int round = 0; round < 4; round++) {
    int i = 0;
    while (i < kSlots && ParseOp(f, &ops[i])) {
      i++;
    }
    if (i < kSlots) {
      break;
    }
  }
  fclose(f);
  for (DiskOp &op : ops) {
    FreeOp(&op);
  }
  return 0;
}
