// corvane: creates one virtual disk through the disk library: a new disk of
// a chosen create type, a clone of an existing disk, or a child link on top
// of an existing disk. It can also list the partitions of a host device.
// Option parsing and output only; the disk logic is the library's.

#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "programHooks.h"
#include "corvaneKeys.h"
#include "diskGeometry.h"
#include "diskLibInfo.h"
#include "diskLibOps.h"
#include "http.h"
#include "logLevel.h"
#include "panic.h"
#include "poll.h"
#include "preference.h"

namespace {

const int kDefaultGrainSize = 128;

enum EncryptWhat {
  ENCRYPT_DATA = 0,
  ENCRYPT_DESCRIPTOR = 1,
};

// The options and the state of one run. Finish releases what is set up.
struct Corvane {
  const char *programName = "corvane";
  const char *fileName = NULL;
  SectorType diskSize = 1008;
  const char *diskType = "monoSparse";
  DiskAdapterType adapterType = ADAPTER_IDE;
  Bool cleanUpWhenDone = FALSE;
  SectorType grainSize = kDefaultGrainSize;
  const char *parentFileName = NULL;
  SectorType extentSize = 0;
  const char *srcFileName = NULL;
  DiskHandle srcDisk = NULL;
  const char *deviceName = NULL;
  Bool partitionPrint = FALSE;
  KeySafeUserRing *oldUserRing = NULL;
  KeySafeUserRing *newUserRing = NULL;
  EncryptWhat encryptWhat = ENCRYPT_DATA;
  Bool keyOptionGiven = FALSE;  // -K given
  DiskLibCompressAlgorithm compressAlgorithm = DISKLIB_COMP_NONE;
  const char *allocStr = "onDemandAlloc";
  DiskLibAllocateType allocType = DISKLIB_ALLOC_ON_DEMAND;
  Bool alloc = FALSE;
  const char *otherOption = NULL;
  int verboseLevel = 0;
  Bool genLink = FALSE;
  DiskLibCryptoCreateParam *cryptoParam = NULL;
  Bool libraryStarted = FALSE;
  // The capacity of the disk made: -s, or a clone's (its source's).
  SectorType newDiskSize = 0;
};

Corvane g;

// Releases the source disk, the crypto parameter, the rings, the library
// and the poll implementation, then exits with `status`.
[[noreturn]] void Finish(int status) {
  if (g.srcDisk != NULL) {
    (void)DiskLib_Close(g.srcDisk);
    g.srcDisk = NULL;
  }
  DiskLibCryptoCreateParam_Destroy(g.cryptoParam);
  KeySafeUserRing_Destroy(g.oldUserRing);
  KeySafeUserRing_Destroy(g.newUserRing);
  if (g.libraryStarted) {
    DiskLib_Exit();
  }
  Poll_Exit();
  exit(status);
}

// With a failure, prints `format` with the error's text and number and ends
// the run with status 1.
void ExitOnError(DiskLibError err, const char *format) {
  if (!DiskLib_IsSuccess(err)) {
    printf(format, DiskLib_Err2String(err), (int)err);
    Finish(1);
  }
}

[[noreturn]] void Usage(void) {
  printf("%s disk creation tool.\n"
         "Usage: %s OPTIONS diskName\n"
         " Options:\n"
         "   -a <string>     : adapter type (ide, buslogic or lsilogic) [ide]\n"
         "   -A <str or id>  : disk allocation type (mono or 2 GB plain disk only)\n"
         "   -c              : clean up newly created files\n"
         "   -C <fileName>   : clone from disk\n"
         "   -d <number>     : modifies diskLibMiscOptions.twoGBSparseExtentSize\n"
         "   -D <device>     : device (for fullDevice disks)\n"
         "   -E data         : encrypt data (default) (also use -K at least once)\n"
         "   -E descriptor   : encrypt descriptor (insecure -- do not use)\n"
         "   -E compress:<alg> : create compressed (default algorithm: 'deflate')\n"
         "   -f <fileName>   : create child link from this disk\n"
         "   -g <number>     : grain size in sectors [%d]\n"
         "   -h              : this message\n"
         "   -K pw           : use password read from console as key\n"
         "   -K pub:<file>   : use public key from file as key\n"
         "   -K test         : use the test passphrase (setting " CORVANE_TEST_PW_SETTING
         "; for tests only)\n"
         "   -M <cipher>     : cipher to use for encryption\n"
         "   -p              : print partition info and exit\n"
         "   -q              : quiet\n"
         "   -Q              : super quiet\n"
         "   -o (genlink)    : other create options\n"
         "   -s <number>     : size in sectors (or Kb, Mb, Gb or Tb) [1008 sectors]\n"
         "   -t <str or id>  : disk type or id [monoSparse, 0]\n"
         "   -v level        : verbosity level\n"
         " Allocation types:\n"
         "  0 zeroPreAlloc   : zeroed pre allocated disk\n"
         "  1 onDemandAlloc  : allocate on demand\n"
         "  2 zorbNonzeroPreAlloc: pre allocated disk not zeroed (zorb only)\n"
         "  3 zorbScrubPreAlloc  : pre allocated disk, zeroed at first write (zorb only)\n"
         " Disk types:\n"
         "  0 monoSparse     : single sparse file with embedded descriptor file\n"
         "  1 twoGBSparse    : descriptor file with 1 or more <= 2 GB sparse extent files\n"
         "  2 monoFlat       : descriptor file and single flat file\n"
         "  3 twoGBFlat      : descriptor file with 1 or more <= 2 GB flat extent files\n"
         "  4 legacySparse   : NYX3.x, VYR2.x disk\n"
         "  5 dynamicAllocGT : NYX3.x, VYR2.x disk, but don't preallocate grain tables\n"
         "  6 fullDevice     : device backed disks\n"
         "  7 partitionedDevice: device backed disks using partitions\n"
         "  8 zorb           : zorb file.  only available on kyo\n"
         "  9 zorbsparse     : sparse zorb file.  only available on kyo\n"
         "  10 zorbrdm       : a zorb raw disk map (aka symlink).  only available on kyo\n"
         "  11 zorbrdmpassthru: a zorb raw disk map (aka symlink) in passthrough mode.  "
         "only available on kyo\n"
         "  12 zorbraw       : an kyo raw disk. only available on kyo\n"
         "  13 zorbflatdelta : an kyo flat delta disk. only available on kyo\n",
         "Tarnex", g.programName, kDefaultGrainSize);
  Finish(1);
}

// Whether a progress line is open (printed without its line end).
Bool progressLineOpen = FALSE;

// The progress of every create, clone and child creation; `progressData`
// names the operation. Prints only when the whole percentage changes.
Bool Progress(void *progressData, SectorType pos, SectorType max) {
  static int lastPercent = -1;
  int percent = max == 0 ? 100 : (int)(pos * 100 / max);
  if (percent != lastPercent) {
    printf("\r  %s: %d%% done.", static_cast<const char *>(progressData), percent);
    fflush(stdout);
    progressLineOpen = TRUE;
  }
  lastPercent = percent;
  return TRUE;
}

// Ends an open progress line once the work is done, so that what follows
// starts on its own line.
void EndProgress(void) {
  if (progressLineOpen) {
    putchar('\n');
    progressLineOpen = FALSE;
  }
}

void *ProgressData(const char *operation) {
  return const_cast<char *>(operation);
}

// A size: decimal digits in sectors, optionally followed by exactly one of
// the suffixes Kb, Mb, Gb or Tb (any case). FALSE for any other text and
// for a size too big for a sector count.
[[nodiscard]] Bool GetDiskSize(const char *text, SectorType *sectors) {
  const struct {
    const char *name;
    int shift;
  } kSuffixes[] = {{"Tb", 31}, {"Gb", 21}, {"Mb", 11}, {"Kb", 1}};
  const unsigned long long kMax = LLONG_MAX;
  unsigned long long value = 0;
  const char *p = text;
  for (; *p >= '0' && *p <= '9'; p++) {
    unsigned digit = (unsigned)(*p - '0');
    if (value > (kMax - digit) / 10) {
      return FALSE;
    }
    value = value * 10 + digit;
  }
  if (p == text) {
    return FALSE;
  }
  int shift = 0;
  if (*p != '\0') {
    shift = -1;
    for (const auto &s : kSuffixes) {
      if (strcasecmp(p, s.name) == 0) {
        shift = s.shift;
      }
    }
    if (shift < 0) {
      return FALSE;
    }
  }
  if (value > (kMax >> shift)) {
    return FALSE;
  }
  *sectors = (SectorType)(value << shift);
  return TRUE;
}

// `text` names the word (any case) or the number.
[[nodiscard]] Bool Is(const char *text, const char *word, const char *number) {
  return strcasecmp(text, word) == 0 || strcmp(text, number) == 0;
}

void SetAdapter(const char *arg) {
  if (strcasecmp(arg, "ide") == 0) {
    g.adapterType = ADAPTER_IDE;
  } else if (strcasecmp(arg, "buslogic") == 0) {
    g.adapterType = ADAPTER_BUSLOGIC;
  } else if (strcasecmp(arg, "lsilogic") == 0) {
    g.adapterType = ADAPTER_LSILOGIC;
  } else {
    printf("Invalid adapter type: '%s'\n", arg);
    Usage();
  }
}

void SetEncryptFlag(const char *arg) {
  const char kCompress[] = "compress";
  const size_t kCompressLen = sizeof kCompress - 1;
  if (strcmp(arg, "data") == 0) {
    g.encryptWhat = ENCRYPT_DATA;
  } else if (strcmp(arg, "descriptor") == 0) {
    g.encryptWhat = ENCRYPT_DESCRIPTOR;
  } else if (strncasecmp(arg, kCompress, kCompressLen) == 0) {
    const char *alg = arg + kCompressLen;
    if (*alg == '\0' || strcmp(alg, ":deflate") == 0) {
      g.compressAlgorithm = DISKLIB_COMP_DEFLATE;
    } else if (strcmp(alg, ":none") == 0) {
      g.compressAlgorithm = DISKLIB_COMP_NONE;
    } else {
      Usage();
    }
  } else {
    printf("Invalid -E flag '%s'\n", arg);
    Usage();
  }
}

void SetSize(const char *arg, SectorType *size) {
  if (!GetDiskSize(arg, size)) {
    puts("Invalid size.");
    Usage();
  }
}

void ParseOptions(int argc, char **argv) {
  int c;
  opterr = 0;
  while ((c = getopt(argc, argv, "a:A:cC:d:D:E:f:g:hK:o:pqQs:t:v:")) != -1) {
    switch (c) {
      case 'a':
        SetAdapter(optarg);
        break;
      case 'A':
        g.allocStr = optarg;
        break;
      case 'c':
        g.cleanUpWhenDone = TRUE;
        break;
      case 'C':
        g.srcFileName = optarg;
        break;
      case 'd':
        SetSize(optarg, &g.extentSize);
        break;
      case 'D':
        g.deviceName = optarg;
        break;
      case 'E':
        SetEncryptFlag(optarg);
        break;
      case 'f':
        g.parentFileName = optarg;
        break;
      case 'g':
        g.grainSize = (SectorType)(int64)atoi(optarg);
        break;
      case 'K':
        g.keyOptionGiven = TRUE;
        switch (KeyOption(optarg, g.oldUserRing, g.newUserRing)) {
          case KEY_OPTION_DONE:
            break;
          case KEY_OPTION_USAGE:
            Usage();
          case KEY_OPTION_NO_PASSWORD:
            puts("No password or key file was given for the new disk; nothing is created.");
            Finish(1);
        }
        break;
      case 'o':
        g.otherOption = optarg;
        break;
      case 'p':
        g.partitionPrint = TRUE;
        break;
      case 'q':
        quietLevel = 1;
        break;
      case 'Q':
        quietLevel = 2;
        break;
      case 's':
        SetSize(optarg, &g.diskSize);
        break;
      case 't':
        g.diskType = optarg;
        break;
      case 'v':
        if (sscanf(optarg, "%d", &g.verboseLevel) != 1) {
          g.verboseLevel = 0;
        }
        break;
      default:
        Usage();
    }
  }
  if (g.diskSize == 0) {
    puts("Invalid size.");
    Usage();
  }
  if (argc - optind != 1) {
    Usage();
  }
  g.fileName = argv[optind];
}

[[noreturn]] void PrintPartitions(void) {
  DiskLibPartitionList *list = NULL;
  DiskLibError err = DiskLib_GetPartitionListFromDevice(g.deviceName, &list);
  if (DiskLib_IsSuccess(err)) {
    puts("Nr      Start       Size Sytem                   ");
    puts("-- ---------- ---------- ------------------------");
    for (int i = 0; i < list->numPartitions; i++) {
      const DiskLibPartition &p = list->partition[i];
      // Unsigned: sectors from 2^31 on are not shown negative.
      printf("%2d %10llu %10llu %s\n", i, (unsigned long long)p.start, (unsigned long long)p.size,
             p.type);
    }
    DiskLib_FreePartitionList(list);
  } else {
    printf("DiskLib_GetPartitionListFromDevice() failed. %s (%d).\n", DiskLib_Err2String(err),
           (int)err);
  }
  Finish(1);
}

void SetAllocation(void) {
  const char *a = g.allocStr;
  if (Is(a, "zeroPreAlloc", "0")) {
    g.allocType = DISKLIB_ALLOC_ZERO_PREALLOC;
    g.alloc = TRUE;
  } else if (Is(a, "onDemandAlloc", "1")) {
    g.allocType = DISKLIB_ALLOC_ON_DEMAND;
    g.alloc = FALSE;
  } else if (Is(a, "zorbNonzeroPreAlloc", "2") || Is(a, "zorbScrubPreAlloc", "3")) {
    printf("Allocate type '%s' valid only on ZORB.\n", a);
    Usage();
  } else {
    printf("Invalid Allocate type '%s'.\n", a);
    Usage();
  }
}

// The parameter of a child of type -t (its name, grain, compression and
// keys); FALSE for a type that a child cannot be.
[[nodiscard]] Bool ChildParam(DiskLibCreateParam *param) {
  memset(param, 0, sizeof *param);
  param->cryptoType = g.cryptoParam;
  param->genLink = g.genLink;
  const char *t = g.diskType;
  if (Is(t, "monoSparse", "0")) {
    param->type = CREATETYPE_MONOLITHICSPARSE;
    param->u.monoSparse.fileName = g.fileName;
    param->u.monoSparse.grainSize = g.grainSize;
    param->u.monoSparse.compressAlgorithm = g.compressAlgorithm;
  } else if (Is(t, "twoGbSparse", "1")) {
    param->type = CREATETYPE_2GBMAXEXTENTSPARSE;
    param->u.twoGBSparse.descriptorFile = g.fileName;
    param->u.twoGBSparse.grainSize = g.grainSize;
    param->u.twoGBSparse.compressAlgorithm = g.compressAlgorithm;
  } else if (Is(t, "legacySparse", "4") || Is(t, "dynamicAllocGT", "5")) {
    param->type = CREATETYPE_LEGACYSPARSE;
    param->u.legacySparse.fileName = g.fileName;
    param->u.legacySparse.dynamicAllocGT = Is(t, "dynamicAllocGT", "5");
  } else if (Is(t, "zorbsparse", "9") || Is(t, "zorb", "8")) {
    param->type = CREATETYPE_ZORBSPARSE;
    param->u.zorb.descriptorFile = g.fileName;
  } else if (Is(t, "zorbflatdelta", "13")) {
    param->type = CREATETYPE_ZORB_FLATDELTA;
    param->u.zorb.descriptorFile = g.fileName;
  } else {
    return FALSE;
  }
  return TRUE;
}

// How far one attempt of the child flow came.
enum ChildStep {
  CHILD_OPENING,   // the parent did not open
  CHILD_TYPE,      // -t names no child type
  CHILD_CREATING,  // the library's answer to the creation
};

// The child flow (-f): a child link of the parent disk.
void CreateChild(void) {
  // Locked (shared), so that a parent another process writes is refused:
  // a child made of a moving parent would not notice the later changes.
  uint32 flags = DISKLIB_OPEN_NO_IO | DISKLIB_OPEN_READ_ONLY | DISKLIB_OPEN_LOCK;
  // An encrypted child carries the data keys of every encrypted disk
  // beneath it, so that it opens with its own keys alone: the parent's own
  // parents are opened too, and a key that their open did not find is
  // asked for as the parent's (the library answers that it needs one).
  if (g.cryptoParam != NULL) {
    flags |= DISKLIB_OPEN_FOLLOW_PARENTS;
  }
  ChildStep step = CHILD_OPENING;
  DiskLibError err = WithKeysAsked(g.parentFileName, g.oldUserRing, [&](KeySafeUserRing *ring) {
    step = CHILD_OPENING;
    DiskHandle parent = NULL;
    DiskLibError e = DiskLib_Open(g.parentFileName, flags, ring, &parent);
    if (!DiskLib_IsSuccess(e)) {
      return e;
    }
    DiskLibCreateParam param;
    if (!ChildParam(&param)) {
      step = CHILD_TYPE;
      (void)DiskLib_Close(parent);
      return e;
    }
    step = CHILD_CREATING;
    // Child creation reports no progress: it writes only metadata.
    e = DiskLib_CreateChild(parent, &param);
    (void)DiskLib_Close(parent);
    return e;
  });
  // The library refuses a parent whose chain of parents loops (one of them
  // names a disk above it, or the child to be made, as its parent): its
  // open, when the parents are opened too, or the creation.
  if (DISKLIB_ERROR_TYPE(err) == DISKLIBERR_TOOMANYREDO) {
    printf("%s: its chain of parents loops; nothing is created.\n", g.parentFileName);
  }
  if (step == CHILD_OPENING) {
    printf("%s: DiskLib_Open failed to open parent disk: %s.\n", g.parentFileName,
           DiskLib_Err2String(err));
    Finish(1);
  }
  if (step == CHILD_TYPE) {
    printf("A child disk cannot be of type '%s'.\n", g.diskType);
    Finish(1);
  }
  // A plain child of an encrypted disk would keep what is written on top
  // of it in the clear; the library refuses it before creating anything.
  if (DISKLIB_ERROR_TYPE(err) == DISKLIBERR_NOKEYOVERRIDE) {
    printf("%s is encrypted: a child of it must be encrypted too (give -K); nothing is "
           "created.\n",
           g.parentFileName);
    Finish(1);
  }
  ExitOnError(err, "Failed to create child disk: %s (%d).\n");
}

// The partition list of -D for the device-backed kinds; exits on failure.
DiskLibPartitionList *DevicePartitions(void) {
  DiskLibPartitionList *list = NULL;
  ExitOnError(DiskLib_GetPartitionListFromDevice(g.deviceName, &list),
              "DiskLib_GetPartitionListFromDevice() failed: %s (%d).\n");
  return list;
}

// What -t fills into the new disk's parameter beyond its type, name and
// capacity (which the library's create type table places), after the
// line that says what is made. The device kinds return their partition
// list (freed after the creation).
using FillParam = DiskLibPartitionList *(*)(DiskLibCreateParam *param);

// The line of the kinds that show the name, the capacity and one more
// number (`format` takes them in this order).
template <typename Number>
void PrintSizeLine(const char *format, Number value) {
  printf(format, g.fileName, (long long)g.newDiskSize, value);
}

DiskLibPartitionList *FillMonoFlat(DiskLibCreateParam *param) {
  PrintSizeLine("Creating MonoFlat %s size=%lld alloc=%d\n", (int)g.allocType);
  param->u.monoFlat.allocType = g.allocType;
  return NULL;
}

// The sparse kinds: grain size and compression.
DiskLibPartitionList *FillGrains(const char *format, SectorType *grainSize,
                                 DiskLibCompressAlgorithm *compressAlgorithm) {
  PrintSizeLine(format, (long long)g.grainSize);
  *grainSize = g.grainSize;
  *compressAlgorithm = g.compressAlgorithm;
  return NULL;
}

DiskLibPartitionList *FillMonoSparse(DiskLibCreateParam *param) {
  return FillGrains("Creating MonoSparse %s size=%lld grainSize=%lld\n",
                    &param->u.monoSparse.grainSize, &param->u.monoSparse.compressAlgorithm);
}

DiskLibPartitionList *FillTwoGBSparse(DiskLibCreateParam *param) {
  return FillGrains("Creating TwoGBSparse %s size=%lld grain=%lld\n",
                    &param->u.twoGBSparse.grainSize, &param->u.twoGBSparse.compressAlgorithm);
}

DiskLibPartitionList *FillLegacySparse(DiskLibCreateParam *param, Bool dynamicAllocGT) {
  // The disk takes whole cylinders: a clone those that hold its source, a
  // new disk those that fit in -s (the creation rounds down so; where it
  // cannot, it fails and the line keeps -s).
  Bool holds = TRUE;
  if (g.srcDisk != NULL) {
    holds = DiskLibLegacyCloneHolds(g.srcDisk, &g.newDiskSize);
  } else {
    uint32 rounded = 0;
    DiskGeometry geo;
    if (Geometry_LegacyCapacity2CapCHS(g.adapterType, g.diskSize, &rounded, &geo) && rounded != 0) {
      g.newDiskSize = rounded;
    }
  }
  printf("Creating LegacySparse %s size=%lld\n", g.fileName, (long long)g.newDiskSize);
  if (!holds) {
    printf("A legacy sparse disk with the adapter of %s cannot hold its capacity.\n",
           g.srcFileName);
    Finish(1);
  }
  param->u.legacySparse.dynamicAllocGT = dynamicAllocGT;
  return NULL;
}

DiskLibPartitionList *FillTwoGBFlat(DiskLibCreateParam *param) {
  PrintSizeLine("Creating TwoGBFlat %s size=%lld alloc=%d\n", (int)g.alloc);
  param->u.twoGBFlat.allocate = g.alloc;
  return NULL;
}

// The device kinds: the line (`format` takes the name and the device), then
// the device's partition list.
DiskLibPartitionList *DeviceLineAndPartitions(const char *format) {
  printf(format, g.fileName, g.deviceName == NULL ? "" : g.deviceName);
  return DevicePartitions();
}

DiskLibPartitionList *FillFullDevice(DiskLibCreateParam *param) {
  DiskLibPartitionList *partitions = DeviceLineAndPartitions("Creating FullDevice %s device=%s\n");
  param->u.fullDevice.deviceName = g.deviceName;
  return partitions;
}

DiskLibPartitionList *FillPartitionedDevice(DiskLibCreateParam *param) {
  DiskLibPartitionList *partitions =
      DeviceLineAndPartitions("Creating PartitionedDevice %s device=%s\n");
  for (int i = 0; i < partitions->numPartitions; i++) {
    partitions->partition[i].accessible = TRUE;
  }
  param->u.partitionedDevice.partitionList = partitions;
  return partitions;
}

// The clustered kinds: no encryption, no -A, IDE becomes BusLogic.
DiskLibPartitionList *FillZorb(DiskLibCreateParam *param) {
  printf("Creating Zorb disk %s(%s) size=%lld\n", g.fileName,
         g.deviceName == NULL ? "" : g.deviceName, (long long)g.newDiskSize);
  param->cryptoType = NULL;
  if (param->adapterType == ADAPTER_IDE) {
    param->adapterType = ADAPTER_BUSLOGIC;
  }
  param->u.zorb.devicePath = g.deviceName;
  param->u.zorb.scrubbedPreallocated = g.srcDisk == NULL;
  return NULL;
}

// The words of -t (in any case) and their numbers, searched in this order.
struct DiskTypeOption {
  const char *word;
  const char *number;
  DiskLibCreateType type;
  FillParam fill;
  const char *cloneFailText;  // the message of a failed -C
};

constexpr const char *kCloneFailed = "DiskLib_Clone() failed :%s (%d).\n";

const DiskTypeOption kDiskTypes[] = {
    {"monoFlat", "2", CREATETYPE_MONOLITHICFLAT, FillMonoFlat,
     "DiskLib_Clone() failed : %s (%d).\n"},
    {"monoSparse", "0", CREATETYPE_MONOLITHICSPARSE, FillMonoSparse, kCloneFailed},
    {"legacySparse", "4", CREATETYPE_LEGACYSPARSE,
     [](DiskLibCreateParam *param) { return FillLegacySparse(param, FALSE); }, kCloneFailed},
    {"dynamicAllocGT", "5", CREATETYPE_LEGACYSPARSE,
     [](DiskLibCreateParam *param) { return FillLegacySparse(param, TRUE); }, kCloneFailed},
    {"twoGBSparse", "1", CREATETYPE_2GBMAXEXTENTSPARSE, FillTwoGBSparse, kCloneFailed},
    {"twoGBFlat", "3", CREATETYPE_2GBMAXEXTENTFLAT, FillTwoGBFlat, kCloneFailed},
    {"fullDevice", "6", CREATETYPE_FULLDEVICE, FillFullDevice, kCloneFailed},
    {"partitionedDevice", "7", CREATETYPE_PARTITIONEDDEVICE, FillPartitionedDevice,
     "DiskLib_Clone() failed: %s (%d).\n"},
    {"zorb", "8", CREATETYPE_ZORB, FillZorb, kCloneFailed},
    {"zorbsparse", "9", CREATETYPE_ZORB, FillZorb, kCloneFailed},
    {"zorbrdm", "10", CREATETYPE_RDM, FillZorb, kCloneFailed},
    {"zorbrdmpassthru", "11", CREATETYPE_RDMPASSTHROUGH, FillZorb, kCloneFailed},
    {"zorbraw", "12", CREATETYPE_ZORB_RAW, FillZorb, kCloneFailed},
    {"zorbflatdelta", "13", CREATETYPE_ZORB_FLATDELTA, FillZorb, kCloneFailed},
};

// The create or clone flow. Fills the parameter for -t, then creates or,
// with -C, clones.
void CreateOrClone(void) {
  const DiskTypeOption *option = NULL;
  for (const DiskTypeOption &o : kDiskTypes) {
    if (Is(g.diskType, o.word, o.number)) {
      option = &o;
      break;
    }
  }
  if (option == NULL) {
    printf("Invalid disk type '%s'.\n", g.diskType);
    Usage();
  }
  g.newDiskSize = g.diskSize;
  if (g.srcDisk != NULL) {
    DiskLibInfo *info = NULL;
    if (DiskLib_IsSuccess(DiskLib_GetInfoNoPartitionList(g.srcDisk, &info))) {
      g.newDiskSize = info->capacity;
    }
    DiskLib_FreeInfo(info);
  }
  DiskLibCreateParam param;
  memset(&param, 0, sizeof param);
  param.adapterType = g.adapterType;
  param.cryptoType = g.cryptoParam;
  param.genLink = g.genLink;
  param.type = option->type;
  const DiskLibCreateTypeProperties *properties = DiskLib_CreateTypeProperties(option->type);
  *properties->paramName(&param) = g.fileName;
  if (properties->paramCapacity != NULL) {
    *properties->paramCapacity(&param) = g.diskSize;
  }
  DiskLibPartitionList *partitions = option->fill(&param);
  const char *cloneFailText = option->cloneFailText;

  DiskLibError err;
  if (g.srcDisk != NULL) {
    err = DiskLib_Clone(g.srcDisk, &param, Progress, ProgressData("Clone"));
  } else {
    err = DiskLib_Create(&param, Progress, ProgressData("Create"));
  }
  EndProgress();
  DiskLib_FreePartitionList(partitions);
  ExitOnError(err, g.srcDisk != NULL ? cloneFailText : "Failed to create disk: %s (%d).\n");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 0 && argv[0] != NULL) {
    g.programName = argv[0];
  }
  Preference_IDontWantPoll();
  (void)Preference_Init();
  Poll_InitDefault();
  if (KeySafeUserRing_Create(&g.oldUserRing) != KEYSAFE_ERROR_SUCCESS ||
      KeySafeUserRing_Create(&g.newUserRing) != KEYSAFE_ERROR_SUCCESS) {
    Panic("out of memory");
  }
  ParseOptions(argc, argv);
  // "-E data" only says what the keys of -K encrypt: without -K the disk is
  // made unencrypted. But when -K was given and no key reached the new
  // disk's ring (a password that could not be read, a word that names no
  // key), or an encrypted descriptor was asked for without a key, the disk
  // is not made unencrypted in its place.
  if ((g.keyOptionGiven || g.encryptWhat == ENCRYPT_DESCRIPTOR) &&
      KeySafeUserRing_IsEmpty(g.newUserRing)) {
    puts("No key was given to encrypt the new disk; nothing is created.");
    Finish(1);
  }
  // A child's descriptor is not encrypted after its creation: it would be
  // made in the clear with its keys unused.
  if (g.parentFileName != NULL && g.encryptWhat == ENCRYPT_DESCRIPTOR) {
    puts("The descriptor of a child disk cannot be encrypted; nothing is created.");
    Finish(1);
  }

  if (!DiskLib_Init()) {
    puts("Failed to initialize the disk library.");
    Finish(1);
  }
  g.libraryStarted = TRUE;
  // Disks named by "http://" URLs are read remotely.
  (void)AIOMgr_AddMgr(&gHttpAIOMgr);
  LogLevel_UserExtensionCreate();
  (void)LogLevel_Set("user", "disklib", g.verboseLevel);
  DiskLib_RegisterBasicFunctions(_Panic, _Log, _Warning);

  if (!KeySafeUserRing_IsEmpty(g.newUserRing) && g.encryptWhat == ENCRYPT_DATA) {
    g.cryptoParam = DiskLibCryptoCreateParam_Create(TRUE);
    if (g.cryptoParam == NULL) {
      puts("The default cipher is not available.");
      Finish(1);
    }
    DiskLibCryptoCreateParam_SetUserRing(g.cryptoParam, g.newUserRing);
  }
  if (g.partitionPrint) {
    PrintPartitions();
  }
  if (g.srcFileName != NULL) {
    // Locked (shared, so clones of one idle disk may run at once): a source
    // that another process writes is refused rather than copied moving.
    ExitOnError(OpenDisk(g.srcFileName,
                         DISKLIB_OPEN_FOLLOW_PARENTS | DISKLIB_OPEN_READ_ONLY | DISKLIB_OPEN_LOCK,
                         g.oldUserRing, &g.srcDisk),
                "DiskLib_Open() failed. %s (%d).\n");
  }
  if (g.extentSize != 0) {
    printf("Using %lld sectors big extents.\n", (long long)g.extentSize);
    diskLibMiscOptions.twoGBSparseExtentSize = g.extentSize;
  }
  SetAllocation();
  g.genLink = g.otherOption != NULL && strcasecmp(g.otherOption, "genLink") == 0;

  if (g.parentFileName != NULL) {
    CreateChild();
  } else {
    CreateOrClone();
    if (!KeySafeUserRing_IsEmpty(g.newUserRing) && g.encryptWhat == ENCRYPT_DESCRIPTOR &&
        !EncryptDescriptor(g.fileName, g.newUserRing)) {
      // The disk was asked for with its descriptor encrypted: it is not
      // left behind with a plain one.
      (void)DiskLib_Unlink(g.fileName, g.newUserRing);
      Finish(1);
    }
  }
  if (g.srcDisk != NULL) {
    DiskLibError err = DiskLib_Close(g.srcDisk);
    g.srcDisk = NULL;
    ExitOnError(err, "DiskLib_Close() failed. %s (%d).\n");
  }
  if (g.cleanUpWhenDone) {
    puts("Cleaning newly created files.");
    ExitOnError(DiskLib_Unlink(g.fileName, g.newUserRing), "DiskLib_Unlink() failed. %s (%d).\n");
  }
  Finish(0);
}
