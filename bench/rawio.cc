// rawio: the benchmark's baseline. Runs the requests of a replay file (the
// form sorrel reads) as plain pwrite/pread calls on one raw file, and prints
// the kernel, user and wall-clock milliseconds of the run on one line, as
// `sorrel -Q` does.
//
//   rawio [-c BYTES] <replay file> <file>
//
// -c creates the file anew with BYTES bytes (a hole) before the run. The
// whole replay file is parsed before the clock starts. The buffers are laid
// out as sorrel lays them out, so that the two differ only in the path a
// request takes: request i uses slot i mod 1000, and each slot has its own
// write buffer (filled with 0xFF) and read buffer (zeroed), both touched
// before the clock starts.

#include <fcntl.h>
#include <strings.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "basicTypes.h"
#include "replayLine.h"

namespace {

constexpr size_t kSlots = 1000;

struct Request {
  bool read;
  uint64_t offset;
  uint64_t numBytes;
};

[[noreturn]] void Usage(const char *prog) {
  fprintf(stderr, "Usage: %s [-c BYTES] <replay file> <file>\n", prog);
  exit(1);
}

[[noreturn]] void Fail(const char *what, const std::string &name) {
  fprintf(stderr, "rawio: %s %s: %s\n", what, name.c_str(), strerror(errno));
  exit(2);
}

// Reads every request of the replay file: '#' lines before a request are
// skipped, and the first line that does not parse ends the input.
std::vector<Request> ReadReplay(const char *name) {
  FILE *f = fopen(name, "r");
  if (f == nullptr) {
    Fail("cannot open", name);
  }
  std::vector<Request> requests;
  char *line = nullptr;
  size_t cap = 0;
  auto next = [&]() { return getline(&line, &cap, f) >= 0; };
  for (;;) {
    bool more;
    while ((more = next()) && line[0] == '#') {
    }
    if (!more) {
      break;
    }
    ReplayRequestLine r = {};
    if (!ReplayScanRequestLine(line, &r) || r.start < 0 || r.numSectors < 0 || r.numVectors < 0) {
      break;
    }
    bool read = strcasecmp(r.dir, "read") == 0;
    if (!read && strcasecmp(r.dir, "write") != 0) {
      break;
    }
    bool vectorsOk = true;
    for (int i = 0; i < r.numVectors && vectorsOk; i++) {
      size_t vlen = 0;
      vectorsOk = next() && ReplayScanVectorLine(line, &vlen);
    }
    if (!vectorsOk) {
      break;
    }
    requests.push_back({read, (uint64_t)r.start * DISKLIB_SECTOR_SIZE,
                        (uint64_t)r.numSectors * DISKLIB_SECTOR_SIZE});
  }
  free(line);
  fclose(f);
  return requests;
}

uint64_t Ms(const struct timeval &tv) {
  return ((uint64_t)tv.tv_sec * 1000000 + (uint64_t)tv.tv_usec) / 1000;
}

uint64_t WallMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

// Moves the whole request, resuming after short transfers.
bool Transfer(int fd, const Request &r, uint8_t *buf) {
  uint64_t done = 0;
  while (done < r.numBytes) {
    ssize_t n = r.read ? pread(fd, buf + done, r.numBytes - done, (off_t)(r.offset + done))
                       : pwrite(fd, buf + done, r.numBytes - done, (off_t)(r.offset + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += (uint64_t)n;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  long long createBytes = -1;
  int c;
  while ((c = getopt(argc, argv, "c:")) != -1) {
    if (c != 'c') {
      Usage(argv[0]);
    }
    char *end = nullptr;
    createBytes = strtoll(optarg, &end, 0);
    if (*end != '\0' || createBytes < 0) {
      Usage(argv[0]);
    }
  }
  if (argc - optind != 2) {
    Usage(argv[0]);
  }
  std::string fileName = argv[optind + 1];
  std::vector<Request> requests = ReadReplay(argv[optind]);

  int flags = O_RDWR | O_CLOEXEC | (createBytes >= 0 ? O_CREAT | O_TRUNC : 0);
  int fd = open(fileName.c_str(), flags, 0644);
  if (fd < 0) {
    Fail("cannot open", fileName);
  }
  if (createBytes >= 0 && ftruncate(fd, (off_t)createBytes) != 0) {
    Fail("cannot size", fileName);
  }
  // The same hint the disk library gives for its disk files.
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_NOREUSE);

  struct Slot {
    uint64_t size = 0;
    std::unique_ptr<uint8_t[]> readBuf;
    std::unique_ptr<uint8_t[]> writeBuf;
  };
  std::vector<Slot> slots(std::min(requests.size(), kSlots));
  for (size_t i = 0; i < requests.size(); i++) {
    slots[i % kSlots].size = std::max(slots[i % kSlots].size, requests[i].numBytes);
  }
  for (Slot &slot : slots) {
    slot.readBuf.reset(new uint8_t[slot.size]);
    slot.writeBuf.reset(new uint8_t[slot.size]);
    memset(slot.writeBuf.get(), 0xFF, slot.size);
    memset(slot.readBuf.get(), 0, slot.size);
  }

  struct rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  uint64_t wallStart = WallMs();
  for (size_t i = 0; i < requests.size(); i++) {
    const Request &r = requests[i];
    Slot &slot = slots[i % kSlots];
    if (!Transfer(fd, r, r.read ? slot.readBuf.get() : slot.writeBuf.get())) {
      fprintf(stderr, "rawio: %s of %" PRIu64 " bytes at %" PRIu64 " failed: %s\n",
              r.read ? "read" : "write", r.numBytes, r.offset,
              errno != 0 ? strerror(errno) : "end of file");
      return 2;
    }
  }
  uint64_t wall = WallMs() - wallStart;
  getrusage(RUSAGE_SELF, &after);
  if (close(fd) != 0) {
    Fail("cannot close", fileName);
  }
  printf("%" PRIu64 " %" PRIu64 " %" PRIu64 "\n", Ms(after.ru_stime) - Ms(before.ru_stime),
         Ms(after.ru_utime) - Ms(before.ru_utime), wall);
  return 0;
}
