// zlibSpeed: the baseline of compressed writes. Compresses every grain of a
// raw file that holds anything but zeros with zlib's compress2 at level 1
// (what a compressed disk stores of such a grain) and prints the wall-clock
// milliseconds of the compression alone.
//
//   zlibSpeed <raw file> <grain bytes>
//
// The file is read into memory before the clock starts.

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include <zlib.h>

int main(int argc, char **argv) {
  long grain = argc == 3 ? atol(argv[2]) : 0;
  if (grain <= 0) {
    fprintf(stderr, "usage: zlibSpeed <raw file> <grain bytes>\n");
    return 1;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    fprintf(stderr, "zlibSpeed: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  std::vector<unsigned char> out(compressBound((uLong)grain));
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  unsigned long long stored = 0;
  for (size_t at = 0; at < data.size(); at += (size_t)grain) {
    size_t n = std::min(data.size() - at, (size_t)grain);
    if (std::all_of(&data[at], &data[at] + n, [](unsigned char b) { return b == 0; })) {
      continue;
    }
    uLongf outLen = (uLongf)out.size();
    if (compress2(out.data(), &outLen, &data[at], (uLong)n, 1) != Z_OK) {
      fprintf(stderr, "zlibSpeed: compress2 failed\n");
      return 1;
    }
    stored += outLen;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  long long ms = (end.tv_sec - start.tv_sec) * 1000LL + (end.tv_nsec - start.tv_nsec) / 1000000;
  printf("%lld %llu\n", ms, stored);
  return 0;
}
