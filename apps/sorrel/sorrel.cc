// sorrel: replays a file of recorded read and write requests against a disk
// and reports how many it ran and the time they took.
//
//   sorrel [options] <replay file> <diskName>
//
// Requests are parsed in batches of up to 1000 and only their execution is
// timed. Writes carry bytes of 0xFF; reads land in a scratch buffer.

#include <strings.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "programHooks.h"
#include "diskLib.h"
#include "panic.h"
#include "preference.h"
#include "replayParse.h"

namespace {

constexpr int kBatchSize = 1000;

DiskOp diskOps[kBatchSize];

void Usage(const char *prog) {
  printf("Usage: %s [options] <replay file> <diskName>\n"
         "   Options:\n"
         "   -o <o1>,<o2>,...  : set miscellanous disklib options:\n"
         "      cache=<N>      : sets max cache size to <N> sectors\n"
         "      ra=<N>         : sets max read ahead size to <N> sectors\n"
         "      gt=<policy>    : sets gt write policy (below):\n"
         "      rgt=<policy>   : sets rgt write policy (below):\n"
         "         noDelay     : update GT (RGT) on every change\n"
         "         delayToGT   : update GT (RGT) on GT change\n"
         "         delayToFlush: update GT (RGT) on Flush\n"
         "   -q                : quiet\n"
         "   -Q                : super quiet\n",
         prog);
  exit(1);
}

// The value of `key` in a "k1=v1,k2=v2" list (keys without regard to case),
// as a new string, or NULL when the key is not there.
char *CheckOneOptionName(const char *list, const char *key) {
  size_t keyLen = strlen(key);
  for (const char *p = list; p != NULL; p = strchr(p, ',')) {
    if (*p == ',') {
      p++;
    }
    if (strncasecmp(p, key, keyLen) == 0 && p[keyLen] == '=') {
      const char *value = p + keyLen + 1;
      const char *end = strchr(value, ',');
      size_t len = end == NULL ? strlen(value) : (size_t)(end - value);
      char *copy = static_cast<char *>(malloc(len + 1));
      VERIFY_MEM_ALLOC(copy);
      memcpy(copy, value, len);
      copy[len] = '\0';
      return copy;
    }
  }
  return NULL;
}

void ParseWritePolicyName(DiskLibMetaDataWritePolicyType *field, const char *name,
                          const char *description) {
  struct {
    const char *name;
    DiskLibMetaDataWritePolicyType policy;
  } const names[] = {
      {"noDelay", DISKLIB_WRITE_METADATA_ON_EVERY_CHANGE},
      {"delayToFlush", DISKLIB_WRITE_METADATA_ON_FLUSH},
      {"delayToGTChange", DISKLIB_WRITE_METADATA_ON_GT_CHANGE},
      {"delayToGT", DISKLIB_WRITE_METADATA_ON_GT_CHANGE},
      {"delayToNChanges", DISKLIB_WRITE_METADATA_ON_N_CHANGES},
      {"periodic", DISKLIB_WRITE_METADATA_PERIODIC},
  };
  for (const auto &n : names) {
    if (strcasecmp(name, n.name) == 0) {
      *field = n.policy;
      return;
    }
  }
  ProgramLog("QMR Config: %s metadata write policy '%s' unknown, assume 'noDelay'\n", description,
             name);
  *field = DISKLIB_WRITE_METADATA_ON_EVERY_CHANGE;
}

long OptionNumber(const char *value) {
  return strtol(value, NULL, 0);
}

void ApplyOptions(const char *list) {
  DiskLibMiscOptions &o = diskLibMiscOptions;
  if (char *v = CheckOneOptionName(list, "cache")) {
    o.dataCacheMaxSize = (SectorType)(int64)OptionNumber(v);
    free(v);
  }
  if (char *v = CheckOneOptionName(list, "ra")) {
    o.dataCacheMaxReadAheadSize = (uint32)OptionNumber(v);
    free(v);
  }
  if (char *v = CheckOneOptionName(list, "cachelogfreq")) {
    o.dataCacheUpdateFrequency = (uint32)OptionNumber(v);
    free(v);
  }
  if (char *v = CheckOneOptionName(list, "rfp")) {
    o.sparseRFPWriteSizeThreshold = (uint32)OptionNumber(v);
    free(v);
  }
  if (char *v = CheckOneOptionName(list, "gt")) {
    ParseWritePolicyName(&o.gtWritePolicy, v, "GT");
    free(v);
  }
  if (char *v = CheckOneOptionName(list, "rgt")) {
    ParseWritePolicyName(&o.rgtWritePolicy, v, "RGT");
    free(v);
  }
}

// Milliseconds of user, kernel and wall-clock time since the old values.
Bool GetElapsedTime(uint32 oldUser, uint32 oldKernel, uint32 oldWall, uint32 *user, uint32 *kernel,
                    uint32 *wall) {
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) != 0) {
    return FALSE;
  }
  struct timeval now;
  gettimeofday(&now, NULL);
  auto ms = [](const struct timeval &tv) {
    return (uint32)(((uint64)tv.tv_sec * 1000000 + (uint64)tv.tv_usec) / 1000);
  };
  *user = ms(ru.ru_utime) - oldUser;
  *kernel = ms(ru.ru_stime) - oldKernel;
  *wall = ms(now) - oldWall;
  return TRUE;
}

struct Totals {
  int reads = 0;
  int writes = 0;
  uint32 user = 0;
  uint32 kernel = 0;
  uint32 wall = 0;
};

// The warning of a failed request: printed whatever the quiet level, since
// it explains the exit status.
void RequestFailed(DiskLibError err) {
  fprintf(stderr, "DiskLib_Rwv failed: %s.\n", DiskLib_Err2String(err));
}

// Runs the replay file against the disk. The result is the error of the
// request that failed and ended the replay, or success.
[[nodiscard]] DiskLibError Replay(FILE *f, DiskHandle handle, Totals *t) {
  for (;;) {
    int count = 0;
    Bool endOfInput = FALSE;
    while (count < kBatchSize) {
      if (!ParseOp(f, &diskOps[count])) {
        endOfInput = TRUE;
        break;
      }
      count++;
    }
    uint32 user = 0, kernel = 0, wall = 0;
    (void)GetElapsedTime(0, 0, 0, &user, &kernel, &wall);
    for (int i = 0; i < count; i++) {
      DiskOp *op = &diskOps[i];
      DiskLibError err = DiskLib_RWv(handle, &op->iov, NULL, NULL);
      if (!DiskLib_IsSuccess(err)) {
        RequestFailed(err);
        return err;
      }
      if (op->iov.read) {
        t->reads++;
      } else {
        t->writes++;
      }
    }
    uint32 du = 0, dk = 0, dw = 0;
    if (GetElapsedTime(user, kernel, wall, &du, &dk, &dw)) {
      t->user += du;
      t->kernel += dk;
      t->wall += dw;
    }
    if (endOfInput) {
      return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  char *options = NULL;
  int c;
  while ((c = getopt(argc, argv, "o:qQ")) != -1) {
    switch (c) {
      case 'o':
        free(options);
        options = strdup(optarg);
        VERIFY_MEM_ALLOC(options);
        break;
      case 'q':
        quietLevel = 1;
        break;
      case 'Q':
        quietLevel = 2;
        break;
      default:
        Usage(argv[0]);
    }
  }
  if (argc - optind != 2) {
    Usage(argv[0]);
  }
  const char *replayName = argv[optind];
  const char *diskName = argv[optind + 1];

  Preference_IDontWantPoll();
  (void)Preference_Init();
  if (!DiskLib_Init()) {
    puts("Failed to initialize the disk library.");
    exit(1);
  }
  diskLibMiscOptions.dataCacheUpdateFrequency = 0;
  if (options != NULL) {
    ApplyOptions(options);
    free(options);
  }
  DiskLib_RegisterBasicFunctions(_Panic, _Log, _Warning);

  DiskHandle handle = NULL;
  DiskLibError openErr =
      DiskLib_Open(diskName, DISKLIB_OPEN_FOLLOW_PARENTS | DISKLIB_OPEN_LOCK, NULL, &handle);
  if (!DiskLib_IsSuccess(openErr)) {
    printf("DiskLib_Open() failed. %s (%d).\n", DiskLib_Err2String(openErr), (int)openErr);
    DiskLib_Exit();
    exit((int)openErr);
  }

  Totals t;
  DiskLibError replayErr = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
  FILE *f = fopen(replayName, "r");
  if (f == NULL) {
    printf("File '%s' not found\n", replayName);
    perror("Unable to open command file");
    replayUnreadable = TRUE;
  } else {
    replayErr = Replay(f, handle, &t);
    fclose(f);
    for (DiskOp &op : diskOps) {
      FreeOp(&op);
    }
  }

  if (quietLevel < 2) {
    printf("Performed %d reads and %d writes\n", t.reads, t.writes);
    printf("Times: kernel %d, user %d, wall %d\n", (int)t.kernel, (int)t.user, (int)t.wall);
  } else {
    printf("%d %d %d\n", (int)t.kernel, (int)t.user, (int)t.wall);
  }
  fflush(stdout);
  // Closed here rather than by DiskLib_Exit, which only logs a failure:
  // what the close writes (tables that the write policy held back, the
  // clean shutdown mark) must not be lost with a status of success.
  DiskLibError closeErr = DiskLib_Close(handle);
  if (!DiskLib_IsSuccess(closeErr)) {
    fprintf(stderr, "DiskLib_Close failed: %s.\n", DiskLib_Err2String(closeErr));
  }
  DiskLib_Exit();
  // A failed request gives its kind, then a failed close its kind, a
  // replay file that could not be read 1; otherwise the open's result
  // (success).
  if (!DiskLib_IsSuccess(replayErr)) {
    exit((int)DISKLIB_ERROR_TYPE(replayErr));
  }
  if (!DiskLib_IsSuccess(closeErr)) {
    exit((int)DISKLIB_ERROR_TYPE(closeErr));
  }
  exit(replayUnreadable ? 1 : (int)openErr);
}
