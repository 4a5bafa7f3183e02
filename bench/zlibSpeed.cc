// zlibSpeed: the baseline of compressed writes. Compresses every grain of a
// raw file that holds anything but zeros with zlib's compress2 at level 1
// (what a compressed disk stores of such a grain) and prints the wall-clock
// milliseconds of the compression alone.
//
//   zlibSpeed <raw file> <grain bytes>
//
// The file is read a grain at a time; only the zero test and the
// compression of each grain are timed, so files larger than memory work.

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <zlib.h>

int main(int argc, char **argv) {
  long grain = argc == 3 ? atol(argv[2]) : 0;
  if (grain <= 0) {
    fprintf(stderr, "usage: zlibSpeed <raw file> <grain bytes>\n");
    return 1;
  }
  // compress2 sets up its state for every call: keep those pages in the
  // heap, as in a program that has run a while, instead of giving them
  // back to the system and faulting them in again for every grain.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  FILE *in = fopen(argv[1], "rb");
  if (in == NULL) {
    fprintf(stderr, "zlibSpeed: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<unsigned char> data((size_t)grain);
  std::vector<unsigned char> out(compressBound((uLong)grain));
  long long ns = 0;
  unsigned long long stored = 0;
  size_t n;
  while ((n = fread(data.data(), 1, data.size(), in)) > 0) {
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    if (!std::all_of(data.begin(), data.begin() + (long)n,
                     [](unsigned char b) { return b == 0; })) {
      uLongf outLen = (uLongf)out.size();
      if (compress2(out.data(), &outLen, data.data(), (uLong)n, 1) != Z_OK) {
        fprintf(stderr, "zlibSpeed: compress2 failed\n");
        fclose(in);
        return 1;
      }
      stored += outLen;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    ns += (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
  }
  bool failed = ferror(in) != 0;
  fclose(in);
  if (failed) {
    fprintf(stderr, "zlibSpeed: cannot read %s\n", argv[1]);
    return 1;
  }
  long long ms = ns / 1000000;
  printf("%lld %llu\n", ms, stored);
  return 0;
}
