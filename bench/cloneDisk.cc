// cloneDisk: the benchmark's clones with a chosen data cache size. Clones a
// disk into a new monolithic flat disk (allocated on demand), a monolithic
// sparse disk or a compressed one, as `corvane -t monoFlat -C`, `corvane -t
// monoSparse -C` and `corvane -E compress -t monoSparse -C` do, with the
// library option dataCacheMaxSize set first, so that bench/run.sh can time
// each clone with the data cache and without it (corvane has no option for
// it).
//
//   cloneDisk <cache sectors> flat|sparse|compressed <source disk> <new disk>
//
// Exits with 0 after a successful clone, 1 otherwise.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diskLib.h"
#include "diskLibOps.h"
#include "panic.h"
#include "preference.h"
#include "programHooks.h"

// corvane's default grain (64 KiB).
constexpr SectorType kGrainSectors = 128;

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s <cache sectors> flat|sparse|compressed <source disk> <new disk>\n",
            argv[0]);
    return 1;
  }
  const char *kind = argv[2];
  if (strcmp(kind, "flat") != 0 && strcmp(kind, "sparse") != 0 && strcmp(kind, "compressed") != 0) {
    fprintf(stderr, "%s: bad clone kind '%s'\n", argv[0], kind);
    return 1;
  }
  char *end = NULL;
  unsigned long long cache = strtoull(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0') {
    fprintf(stderr, "%s: bad cache size '%s'\n", argv[0], argv[1]);
    return 1;
  }
  Preference_IDontWantPoll();
  (void)Preference_Init();
  if (!DiskLib_Init()) {
    fprintf(stderr, "%s: the disk library did not start\n", argv[0]);
    return 1;
  }
  DiskLib_RegisterBasicFunctions(_Panic, _Log, _Warning);
  diskLibMiscOptions.dataCacheMaxSize = cache;

  DiskHandle src = NULL;
  DiskLibError err = DiskLib_Open(
      argv[3], DISKLIB_OPEN_FOLLOW_PARENTS | DISKLIB_OPEN_READ_ONLY | DISKLIB_OPEN_LOCK, NULL,
      &src);
  if (DiskLib_IsSuccess(err)) {
    DiskLibCreateParam param;
    memset(&param, 0, sizeof param);
    param.adapterType = ADAPTER_IDE;
    if (strcmp(kind, "flat") == 0) {
      param.type = CREATETYPE_MONOLITHICFLAT;
      param.u.monoFlat.descriptorFile = argv[4];
      param.u.monoFlat.allocType = DISKLIB_ALLOC_ON_DEMAND;
    } else {
      param.type = CREATETYPE_MONOLITHICSPARSE;
      param.u.monoSparse.fileName = argv[4];
      param.u.monoSparse.grainSize = kGrainSectors;
      param.u.monoSparse.compressAlgorithm =
          strcmp(kind, "compressed") == 0 ? DISKLIB_COMP_DEFLATE : DISKLIB_COMP_NONE;
    }
    err = DiskLib_Clone(src, &param, NULL, NULL);
    DiskLibError closeErr = DiskLib_Close(src);
    if (DiskLib_IsSuccess(err)) {
      err = closeErr;
    }
  }
  if (!DiskLib_IsSuccess(err)) {
    fprintf(stderr, "%s: %s\n", argv[0], DiskLib_Err2String(err));
  }
  DiskLib_Exit();
  return DiskLib_IsSuccess(err) ? 0 : 1;
}
