// The shared part of the fuzz targets (fuzzSupport.h).

#include "fuzzSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dictionary.h"
#include "diskLibFileOps.h"
#include "diskLibInfo.h"
#include "extentInfo.h"
#include "linkInt.h"
#include "panic.h"

namespace fuzz {

namespace {

std::string workDir;

void Quiet(const char *, va_list) {}

[[noreturn]] void Stop(const char *fmt, va_list args) {
  vfprintf(stderr, fmt, args);
  abort();
}

constexpr SectorType kHead = 64;     // sectors read from the start
constexpr SectorType kSamples = 16;  // further reads spread over the disk
constexpr SectorType kPiece = 8;     // sectors per sampled read or write

SectorType Capacity(DiskHandle h) {
  DiskLibInfo *info = NULL;
  if (!DiskLib_IsSuccess(DiskLib_GetInfo(h, &info))) {
    return 0;
  }
  SectorType capacity = info->capacity;
  DiskLib_FreeInfo(info);
  return capacity;
}

// The sector of sample i of `n` over `capacity` sectors, leaving room for a
// piece.
SectorType SampleAt(SectorType capacity, SectorType i, SectorType n) {
  SectorType room = capacity > kPiece ? capacity - kPiece : 0;
  return n <= 1 ? 0 : room / (n - 1) * i;
}

void Transfer(DiskHandle h, SectorType start, SectorType n, uint8 *buf, bool read) {
  DiskLibError err = read ? DiskLib_Read(h, start, n, buf, NULL, NULL)
                          : DiskLib_Write(h, start, n, buf, NULL, NULL);
  (void)err;
}

struct ExtentCheck {
  const std::string *path;
  bool allSelf = true;
  int count = 0;
};

void CheckExtent(void *state, const char *extentFileName, int, int) {
  auto *c = static_cast<ExtentCheck *>(state);
  c->count++;
  char *full = realpath(extentFileName, NULL);
  if (full == NULL || *c->path != full) {
    c->allSelf = false;
  }
  free(full);
}

// Files a disk may grow to: a header that asks for huge grains makes
// writes fail (EFBIG) instead of filling memory for minutes.
constexpr rlim_t kMaxFileBytes = 64 << 20;

// Removes the working directory and what the targets left in it.
void RemoveWorkDir() {
  DIR *d = opendir(workDir.c_str());
  for (dirent *e; d != NULL && (e = readdir(d)) != NULL;) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      (void)unlink((workDir + "/" + e->d_name).c_str());
    }
  }
  if (d != NULL) {
    closedir(d);
  }
  (void)rmdir(workDir.c_str());
}

// Grains of up to 2 MiB are written: a larger one (the formats allow up
// to 512 MiB) fills and writes its whole grain, correct but too slow for a
// fuzz run.
constexpr uint32 kMaxWrittenGrain = 4096;

// Whether every extent of the disk's top link has grains no larger than
// kMaxWrittenGrain.
bool SmallGrains(DiskHandle h) {
  DiskChainInfo *chain = NULL;
  if (!DiskLib_IsSuccess(DISKLIB_SLOT(ChainInterface, h->hdr, GetInfo)(h->hdr, &chain))) {
    return false;
  }
  const DiskLinkInfo *top = chain->linkInfo[0];
  bool small = true;
  for (int i = 0; i < top->numExtents; i++) {
    small = small && top->extentInfo[i]->grainSize <= kMaxWrittenGrain;
  }
  DISKLIB_TABLE_SLOT(diskLibChain, FreeInfo)(chain);
  return small;
}

}  // namespace

void Setup() {
  if (!workDir.empty()) {
    return;
  }
  const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string templ = std::string(base) + "/vdiskFuzzXXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == NULL || chdir(name.data()) != 0) {
    perror("fuzz working directory");
    abort();
  }
  workDir = name.data();
  atexit(RemoveWorkDir);
  struct rlimit limit = {kMaxFileBytes, kMaxFileBytes};
  if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) {
    perror("file size limit");
    abort();
  }
  if (!DiskLib_Init()) {
    fprintf(stderr, "DiskLib_Init failed\n");
    abort();
  }
  DiskLib_RegisterBasicFunctions(Stop, Quiet, Quiet);
  diskLibMiscOptions.diskLocking = FALSE;
}

std::string WriteInput(const char *name, const uint8 *data, size_t size) {
  std::string path = workDir + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    perror(path.c_str());
    abort();
  }
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) {
      perror(path.c_str());
      abort();
    }
    done += (size_t)n;
  }
  close(fd);
  return path;
}

bool OpenAndRead(const std::string &path) {
  DiskHandle h = NULL;
  if (!DiskLib_IsSuccess(DiskLib_Open(
          path.c_str(), DISKLIB_OPEN_READ_ONLY | DISKLIB_OPEN_FOLLOW_PARENTS, NULL, &h))) {
    return false;
  }
  SectorType capacity = Capacity(h);
  std::vector<uint8> buf(kHead * DISKLIB_SECTOR_SIZE);
  Transfer(h, 0, std::min(capacity, kHead), buf.data(), true);
  for (SectorType i = 0; i < kSamples && capacity >= kPiece; i++) {
    Transfer(h, SampleAt(capacity, i, kSamples), kPiece, buf.data(), true);
  }
  (void)DiskLib_Close(h);
  return true;
}

void WriteWhenSelfContained(const std::string &path) {
  ExtentCheck check;
  check.path = &path;
  if (!DiskLib_IsSuccess(DiskLib_EnumExtents(path.c_str(), NULL, CheckExtent, &check)) ||
      check.count == 0 || !check.allSelf) {
    return;
  }
  DiskHandle h = NULL;
  if (!DiskLib_IsSuccess(DiskLib_Open(path.c_str(), 0, NULL, &h))) {
    return;
  }
  DiskLibInfo *info = NULL;
  bool oneLink = DiskLib_IsSuccess(DiskLib_GetInfo(h, &info)) && info->numLinks == 1;
  DiskLib_FreeInfo(info);
  SectorType capacity = Capacity(h);
  if (oneLink && capacity >= kPiece && SmallGrains(h)) {
    std::vector<uint8> buf(kPiece * DISKLIB_SECTOR_SIZE, 0xA5);
    constexpr SectorType kWrites = 3;
    for (SectorType i = 0; i < kWrites; i++) {
      Transfer(h, SampleAt(capacity, i, kWrites), kPiece, buf.data(), false);
    }
    (void)DiskLib_Wait(h);
    for (SectorType i = 0; i < kWrites; i++) {
      Transfer(h, SampleAt(capacity, i, kWrites), kPiece, buf.data(), true);
    }
  }
  (void)DiskLib_Close(h);
}

std::string DictionaryEntries(Dictionary *dict) {
  char *buf = NULL;
  size_t size = 0;
  Dictionary_Marshall(dict, &buf, &size);
  std::string flat(buf != NULL ? buf : "", size);
  free(buf);
  return flat;
}

}  // namespace fuzz
