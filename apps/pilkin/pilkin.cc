// pilkin: prints or overwrites single grain directory and grain table
// entries of one sparse extent file, marks it as not cleanly shut down, or
// cuts bytes off its end. It works below the disk library's open path,
// through the sparse metadata utilities' open of one extent file: no
// descriptor, no lock, no check.

#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "programHooks.h"
#include "aioMgr.h"
#include "diskLib.h"
#include "log.h"
#include "panic.h"
#include "preference.h"
#include "sparseUtilFile.h"

namespace {

// What the command line asks for: the actions, the targets with their
// indices (0xFFFFFFFF: not given) and the extent file.
struct Options {
  Bool actionPrint = FALSE;     // -p
  Bool actionWrite = FALSE;     // -w
  Bool actionUnclean = FALSE;   // -u
  Bool actionTruncate = FALSE;  // -r
  Bool targetGD = FALSE;        // -d
  Bool targetRGD = FALSE;       // -D
  Bool targetGDE = FALSE;       // -t
  Bool targetRGDE = FALSE;      // -T
  Bool targetGTE = FALSE;       // -e
  Bool targetRGTE = FALSE;      // -E
  uint32 gdIndex = 0xFFFFFFFF;
  uint32 rgdIndex = 0xFFFFFFFF;
  uint32 gtIndex = 0xFFFFFFFF;
  uint32 rgtIndex = 0xFFFFFFFF;
  uint32 writeValue = 0;
  int32 truncateValue = 0;
  const char *diskFile = NULL;
};

[[noreturn]] void Usage(const char *programName) {
  printf("%s pilkin.\n"
         "Usage: %s <action> <target, [rTarget]> <disk>\n"
         " Actions:\n"
         "    -p                          - Print\n"
         "    -u                          - Mark disk as shutdown uncleanly\n"
         "    -r <value>                  - Truncate extent by <value> bytes\n"
         "    -w <value>                  - Write (only valid for GDE/GTE)\n"
         " Targets:\n"
         "    -d                          - Specify GD\n"
         "    -D                          - Specify RGD\n"
         "    -t <gdIndex>                - Specify GT/GDE by gdIndex\n"
         "    -T <gdIndex>                - Specify RGT/RGDE by gdIndex\n"
         "    -e <gdIndex,gtIndex>        - Specify a GTE by gdIndex,gtIndex\n"
         "    -E <gdIndex,gtIndex>        - Specify a RGTE by gdIndex,gtIndex\n",
         "Tarnex", programName);
  exit(1);
}

[[noreturn]] void Invalid(const char *message, const char *programName) {
  puts(message);
  Usage(programName);
}

// A decimal number from `min` to `max`: an optional '-', then digits, and
// nothing else.
[[nodiscard]] Bool ParseNumber(const char *text, long long min, long long max, long long *value) {
  const char *p = text;
  Bool negative = *p == '-';
  if (negative) {
    p++;
  }
  if (*p == '\0') {
    return FALSE;
  }
  unsigned long long magnitude = 0;
  for (; *p != '\0'; p++) {
    if (*p < '0' || *p > '9' || magnitude > (1ull << 40)) {
      return FALSE;
    }
    magnitude = magnitude * 10 + (unsigned)(*p - '0');
  }
  long long v = negative ? -(long long)magnitude : (long long)magnitude;
  if (v < min || v > max) {
    return FALSE;
  }
  *value = v;
  return TRUE;
}

[[noreturn]] void InvalidValue(const char *arg, char option, const char *programName) {
  printf("Invalid value '%s' for -%c\n", arg, option);
  Usage(programName);
}

// The value of option `option`, a number from `min` to `max`; anything else
// ends the program with the usage text.
long long OptionNumber(const char *arg, char option, long long min, long long max,
                       const char *programName) {
  long long value = 0;
  if (!ParseNumber(arg, min, max, &value)) {
    InvalidValue(arg, option, programName);
  }
  return value;
}

// An index: a number from 0 on.
uint32 IndexOption(const char *arg, char option, const char *programName) {
  return (uint32)OptionNumber(arg, option, 0, INT32_MAX, programName);
}

// "a" or "a,b": two indices, or only the first (the second then stays
// unset).
void ParsePair(const char *arg, char option, uint32 *first, uint32 *second,
               const char *programName) {
  std::string text(arg);
  size_t comma = text.find(',');
  long long a = 0;
  long long b = 0;
  if (!ParseNumber(text.substr(0, comma).c_str(), 0, INT32_MAX, &a) ||
      (comma != std::string::npos &&
       !ParseNumber(text.substr(comma + 1).c_str(), 0, INT32_MAX, &b))) {
    InvalidValue(arg, option, programName);
  }
  *first = (uint32)a;
  if (comma != std::string::npos) {
    *second = (uint32)b;
  }
}

// Parses and validates the command line. Invalid lines end the program
// with the usage text.
Options ParseOptions(int argc, char **argv) {
  Options o;
  int c;
  opterr = 0;
  while ((c = getopt(argc, argv, "pr:uw:dDt:T:e:E:")) != -1) {
    switch (c) {
      case 'p':
        o.actionPrint = TRUE;
        break;
      case 'u':
        o.actionUnclean = TRUE;
        break;
      case 'r':
        // Bytes to cut off; a negative count lengthens the file.
        o.actionTruncate = TRUE;
        o.truncateValue = (int32)OptionNumber(optarg, 'r', INT32_MIN, INT32_MAX, argv[0]);
        break;
      case 'w':
        // An entry's 32 bits, also given as a negative number.
        o.actionWrite = TRUE;
        o.writeValue = (uint32)OptionNumber(optarg, 'w', INT32_MIN, UINT32_MAX, argv[0]);
        break;
      case 'd':
        o.targetGD = TRUE;
        break;
      case 'D':
        o.targetRGD = TRUE;
        break;
      case 't':
        o.targetGDE = TRUE;
        o.gdIndex = IndexOption(optarg, 't', argv[0]);
        break;
      case 'T':
        o.targetRGDE = TRUE;
        o.rgdIndex = IndexOption(optarg, 'T', argv[0]);
        break;
      case 'e':
        o.targetGTE = TRUE;
        ParsePair(optarg, 'e', &o.gdIndex, &o.gtIndex, argv[0]);
        break;
      case 'E':
        o.targetRGTE = TRUE;
        ParsePair(optarg, 'E', &o.rgdIndex, &o.rgtIndex, argv[0]);
        break;
      default:
        Usage(argv[0]);
    }
  }
  // A print opens the file read-only: it cannot also write.
  if (o.actionPrint && o.actionWrite) {
    Invalid("Invalid request to print and write at once", argv[0]);
  }
  if (!o.actionUnclean && !o.actionTruncate) {
    if (!o.actionPrint && !o.actionWrite) {
      Invalid("No action specified", argv[0]);
    }
    int groups =
        (o.targetGD || o.targetRGD) + (o.targetGDE || o.targetRGDE) + (o.targetGTE || o.targetRGTE);
    if (groups == 0) {
      Invalid("No target specified", argv[0]);
    }
    if (o.actionWrite && (o.targetGD || o.targetRGD)) {
      Invalid("Invalid request to write to GD/RGD", argv[0]);
    }
    if (groups > 1) {
      Invalid("Multiple invalid target specified", argv[0]);
    }
    if (((o.targetGDE || o.targetGTE) && o.gdIndex == 0xFFFFFFFF) ||
        ((o.targetRGDE || o.targetRGTE) && o.rgdIndex == 0xFFFFFFFF) ||
        (o.targetGTE && o.gtIndex == 0xFFFFFFFF) || (o.targetRGTE && o.rgtIndex == 0xFFFFFFFF)) {
      Invalid("Invalid index arguments specified", argv[0]);
    }
  }
  if (argc - optind != 1) {
    Invalid("No disk specified", argv[0]);
  }
  o.diskFile = argv[optind];
  return o;
}

// Log does not consult the disk library's hooks and this program opens no
// log, so the dumps, which go through Log, are routed to the log hook (that
// is, standard output) while one of them runs; other Log lines stay silent.
class DumpToStdout {
 public:
  DumpToStdout() { Log_RegisterBasicFunctions(_Log, _Warning); }
  ~DumpToStdout() { Log_RegisterBasicFunctions(NULL, NULL); }
  DumpToStdout(const DumpToStdout &) = delete;
  DumpToStdout &operator=(const DumpToStdout &) = delete;
};

// Builds the extent record by hand from the file's header (no descriptor,
// lock or check): opens the file read-only for a print alone (-u and -r
// write even when -p is given) and reports a failure with its step.
[[nodiscard]] DiskLibError MakeFakeExtent(const Options &o, SparseExtent **extent) {
  Bool printOnly = o.actionPrint && !o.actionWrite && !o.actionUnclean && !o.actionTruncate;
  SparseUtilOpenFailure failure;
  DiskLibError err = SparseUtil_OpenExtentFile(o.diskFile, !printOnly, extent, &failure);
  if (failure.legacy && (o.targetRGD || o.targetRGDE || o.targetRGTE)) {
    puts("Can't read redundant grain metadata from legacy disk!");
    exit(1);
  }
  if (DiskLib_IsSuccess(err)) {
    return err;
  }
  switch (failure.step) {
    case SPARSEUTIL_OPEN_FILE:
      printf("Failed to open %s, aioErr=%d\n", o.diskFile, (int)failure.aioErr);
      break;
    case SPARSEUTIL_OPEN_READ_MAGIC:
      printf("Failed to read magic number: %s.\n", DiskLib_Err2String(err));
      break;
    case SPARSEUTIL_OPEN_READ_HEADER:
      printf("Failed to read %s header: %s.\n", failure.legacy ? "legacy" : "sparse",
             DiskLib_Err2String(err));
      break;
    case SPARSEUTIL_OPEN_UNKNOWN_MAGIC:
      printf("Invalid magic # 0x%x\n", failure.magic);
      break;
  }
  return err;
}

[[nodiscard]] DiskLibError ReadGD(SparseExtent *e, std::vector<uint32> *gd, Bool redundant) {
  gd->assign(SparseUtil_NumGDEsFromExtent(e), 0);
  DiskLibError err = SparseUtil_RWGD(e, FALSE, redundant, gd->data());
  if (!DiskLib_IsSuccess(err)) {
    printf("Failed to read %s: %s.\n", redundant ? "RGD" : "GD", DiskLib_Err2String(err));
  }
  return err;
}

[[nodiscard]] DiskLibError ReadGT(SparseExtent *e, uint32 sector, std::vector<uint32> *gt,
                                  Bool redundant) {
  gt->assign(SparseUtil_GTEsPerGTFromExtent(e), 0);
  DiskLibError err = SparseUtil_RWGT(e, FALSE, sector, 1, gt->data());
  if (!DiskLib_IsSuccess(err)) {
    printf("Failed to read %s: %s.\n", redundant ? "RGT" : "GT", DiskLib_Err2String(err));
  }
  return err;
}

[[noreturn]] void Finish(SparseExtent *e, DiskLibError err) {
  SparseUtil_CloseExtentFile(e);
  DiskLib_Exit();
  exit((int)(err & 0xFF));
}

// Keeps the first failure of a series of steps.
void KeepFirstFailure(DiskLibError *result, DiskLibError err) {
  if (DiskLib_IsSuccess(*result)) {
    *result = err;
  }
}

DiskLibError MarkUnclean(SparseExtent *e) {
  // A legacy header records the end of file; keep it true.
  uint64 size = 0;
  if (SparseUtil_IsLegacyExtent(e)) {
    AIOMgrError aioErr = AIOMgr_GetSize(SparseUtil_ExtentFileHandle(e), &size);
    if (AIOMgr_ErrorType(aioErr) != AIOERR_SUCCESS) {
      printf("Failed to get extent file size: %s.\n", AIOMgr_Err2String(aioErr));
      return DISKLIBERR_IOMGR;
    }
  }
  DiskLibError err = SparseUtil_MarkUnclean(e, size);
  if (!DiskLib_IsSuccess(err)) {
    printf("Failed to write header: %s.\n", DiskLib_Err2String(err));
  }
  return err;
}

[[noreturn]] void Truncate(const Options &o, SparseExtent *e) {
  AIOHandle h = SparseUtil_ExtentFileHandle(e);
  uint64 size = 0;
  AIOMgrError aioErr = AIOMgr_GetSize(h, &size);
  if (AIOMgr_ErrorType(aioErr) != AIOERR_SUCCESS) {
    printf("Failed to get extent file size: %s.\n", AIOMgr_Err2String(aioErr));
    exit(DISKLIBERR_IOMGR);
  }
  if (o.truncateValue > 0 && (uint64)o.truncateValue > size) {
    printf("Cannot truncate %d bytes off a file of %llu bytes.\n", (int)o.truncateValue,
           (unsigned long long)size);
    Finish(e, DISKLIBERR_INVAL);
  }
  aioErr = AIOMgr_Truncate(h, size - (int64)o.truncateValue);
  if (AIOMgr_ErrorType(aioErr) != AIOERR_SUCCESS) {
    printf("Failed to truncate file: %s.\n", AIOMgr_Err2String(aioErr));
    exit(DISKLIBERR_IOMGR);
  }
  Finish(e, DISKLIBERR_SUCCESS);
}

// Refuses indices outside the extent before anything is read or written.
[[nodiscard]] DiskLibError CheckIndices(const Options &o, SparseExtent *e) {
  uint64 numGDEs = SparseUtil_NumGDEsFromExtent(e);
  uint32 n = SparseUtil_GTEsPerGTFromExtent(e);
  const struct {
    Bool used;
    const char *name;
    uint32 index;
    uint64 limit;
  } checks[] = {
      {(Bool)(o.targetGDE || o.targetGTE), "GD", o.gdIndex, numGDEs},
      {(Bool)(o.targetRGDE || o.targetRGTE), "RGD", o.rgdIndex, numGDEs},
      {o.targetGTE, "GT", o.gtIndex, n},
      {o.targetRGTE, "RGT", o.rgtIndex, n},
  };
  for (const auto &c : checks) {
    if (c.used && c.index >= c.limit) {
      printf("Index %u is outside the %s (%llu entries).\n", c.index, c.name,
             (unsigned long long)c.limit);
      return DISKLIBERR_INVAL;
    }
  }
  return DISKLIBERR_SUCCESS;
}

// The sector of a table, refusing a directory entry of 0 (no table).
[[nodiscard]] DiskLibError TableSector(const std::vector<uint32> &gd, uint32 index,
                                       const char *dirName, uint32 *sector) {
  *sector = gd[index];
  if (*sector == 0) {
    printf("%s[%u] is 0: there is no grain table.\n", dirName, index);
    return DISKLIBERR_INVAL;
  }
  return DISKLIBERR_SUCCESS;
}

// The grain metadata that the target needs, read in the order the
// actions use it: the directories first, the tables on demand.
struct Metadata {
  std::vector<uint32> gd, rgd, gt, rgt;
  uint32 gtSector = 0;
  uint32 rgtSector = 0;
};

// Reads the tables of the directory entries the target names; a failure
// ends the program.
void ReadTables(const Options &o, SparseExtent *e, Metadata *m) {
  DiskLibError err = DISKLIBERR_SUCCESS;
  if (o.targetGDE || o.targetGTE) {
    err = TableSector(m->gd, o.gdIndex, "GD", &m->gtSector);
    if (DiskLib_IsSuccess(err)) {
      err = ReadGT(e, m->gtSector, &m->gt, FALSE);
    }
    if (!DiskLib_IsSuccess(err)) {
      Finish(e, err);
    }
  }
  if (o.targetRGDE || o.targetRGTE) {
    err = TableSector(m->rgd, o.rgdIndex, "RGD", &m->rgtSector);
    if (DiskLib_IsSuccess(err)) {
      err = ReadGT(e, m->rgtSector, &m->rgt, TRUE);
    }
    if (!DiskLib_IsSuccess(err)) {
      Finish(e, err);
    }
  }
}

DiskLibError PrintDirectories(const Options &o, SparseExtent *, Metadata *m) {
  DumpToStdout dump;
  if (o.targetGD) {
    SparseUtil_DumpGD(m->gd.data(), (int)m->gd.size());
  }
  if (o.targetRGD) {
    SparseUtil_DumpGD(m->rgd.data(), (int)m->rgd.size());
  }
  return DISKLIBERR_SUCCESS;
}

DiskLibError WriteDirectoryEntries(const Options &o, SparseExtent *e, Metadata *m) {
  DiskLibError result = DISKLIBERR_SUCCESS;
  if (o.targetGDE) {
    printf("Writing %d to GD[%d] (used to be %d)\n", (int)o.writeValue, (int)o.gdIndex,
           (int)m->gd[o.gdIndex]);
    m->gd[o.gdIndex] = o.writeValue;
    DiskLibError err = SparseUtil_RWGD(e, TRUE, FALSE, m->gd.data());
    if (!DiskLib_IsSuccess(err)) {
      printf("Failed to write GD: %s.\n", DiskLib_Err2String(err));
    }
    KeepFirstFailure(&result, err);
  }
  if (o.targetRGDE) {
    printf("Writing %d to RGD[%d] (used to be %d)\n", (int)o.writeValue, (int)o.rgdIndex,
           (int)m->rgd[o.rgdIndex]);
    m->rgd[o.rgdIndex] = o.writeValue;
    DiskLibError err = SparseUtil_RWGD(e, TRUE, TRUE, m->rgd.data());
    if (!DiskLib_IsSuccess(err)) {
      printf("Failed to write RGD: %s.\n", DiskLib_Err2String(err));
    }
    KeepFirstFailure(&result, err);
  }
  return result;
}

DiskLibError PrintTables(const Options &o, SparseExtent *e, Metadata *m) {
  ReadTables(o, e, m);
  DumpToStdout dump;
  if (o.targetGDE) {
    SparseUtil_DumpGT(o.gdIndex, m->gtSector, m->gt.data(), (int)m->gt.size());
  }
  if (o.targetRGDE) {
    SparseUtil_DumpGT(o.rgdIndex, m->rgtSector, m->rgt.data(), (int)m->rgt.size());
  }
  return DISKLIBERR_SUCCESS;
}

DiskLibError WriteTableEntries(const Options &o, SparseExtent *e, Metadata *m) {
  ReadTables(o, e, m);
  DiskLibError result = DISKLIBERR_SUCCESS;
  if (o.targetGTE) {
    printf("Writing %d to GT[%d][%d] (used to be %d)\n", (int)o.writeValue, (int)o.gdIndex,
           (int)o.gtIndex, (int)m->gt[o.gtIndex]);
    m->gt[o.gtIndex] = o.writeValue;
    KeepFirstFailure(&result, SparseUtil_RWGT(e, TRUE, m->gtSector, 1, m->gt.data()));
  }
  if (o.targetRGTE) {
    printf("Writing %d to RGT[%d][%d] (used to be %d)\n", (int)o.writeValue, (int)o.rgdIndex,
           (int)o.rgtIndex, (int)m->rgt[o.rgtIndex]);
    m->rgt[o.rgtIndex] = o.writeValue;
    KeepFirstFailure(&result, SparseUtil_RWGT(e, TRUE, m->rgtSector, 1, m->rgt.data()));
  }
  return result;
}

DiskLibError PrintTableEntries(const Options &o, SparseExtent *e, Metadata *m) {
  ReadTables(o, e, m);
  if (o.targetGTE) {
    printf("GTE[%d][%d]=%d\n", (int)o.gdIndex, (int)o.gtIndex, (int)m->gt[o.gtIndex]);
  }
  if (o.targetRGTE) {
    printf("RGTE[%d][%d]=%d\n", (int)o.rgdIndex, (int)o.rgtIndex, (int)m->rgt[o.rgtIndex]);
  }
  return DISKLIBERR_SUCCESS;
}

// The target groups of the command line (one per line, checked by
// ParseOptions) and the two actions on them.
enum class Target { kDirectory, kDirectoryEntry, kTableEntry };
enum class Action { kPrint, kWrite };

// What each (target, action) does. Writing a whole directory is refused
// by ParseOptions.
const struct {
  Target target;
  Action action;
  DiskLibError (*run)(const Options &o, SparseExtent *e, Metadata *m);
} kActions[] = {
    {Target::kDirectory, Action::kPrint, PrintDirectories},
    {Target::kDirectoryEntry, Action::kWrite, WriteDirectoryEntries},
    {Target::kDirectoryEntry, Action::kPrint, PrintTables},
    {Target::kTableEntry, Action::kWrite, WriteTableEntries},
    {Target::kTableEntry, Action::kPrint, PrintTableEntries},
};

Target TargetOf(const Options &o) {
  if (o.targetGD || o.targetRGD) {
    return Target::kDirectory;
  }
  return o.targetGDE || o.targetRGDE ? Target::kDirectoryEntry : Target::kTableEntry;
}

// Checks the header and the indices against the file, reads the
// directories the target needs and runs the (target, action).
[[noreturn]] void GrainMetadataAction(const Options &o, SparseExtent *e) {
  uint64 fileSize = 0;
  AIOMgrError aioErr = AIOMgr_GetSize(SparseUtil_ExtentFileHandle(e), &fileSize);
  if (AIOMgr_ErrorType(aioErr) != AIOERR_SUCCESS) {
    printf("Failed to get extent file size: %s.\n", AIOMgr_Err2String(aioErr));
    Finish(e, DISKLIBERR_IOMGR);
  }
  DiskLibError err = SparseUtil_CheckMetadataFitsFile(e, fileSize);
  if (!DiskLib_IsSuccess(err)) {
    printf("The header's grain metadata does not fit the file: %s.\n", DiskLib_Err2String(err));
    Finish(e, err);
  }
  err = CheckIndices(o, e);
  if (!DiskLib_IsSuccess(err)) {
    Finish(e, err);
  }

  Metadata m;
  if (o.targetGD || o.targetGDE || o.targetGTE) {
    err = ReadGD(e, &m.gd, FALSE);
    if (!DiskLib_IsSuccess(err)) {
      Finish(e, err);
    }
  }
  if (o.targetRGD || o.targetRGDE || o.targetRGTE) {
    err = ReadGD(e, &m.rgd, TRUE);
    if (!DiskLib_IsSuccess(err)) {
      Finish(e, err);
    }
  }

  Target target = TargetOf(o);
  Action action = o.actionPrint ? Action::kPrint : Action::kWrite;
  for (const auto &a : kActions) {
    if (a.target == target && a.action == action) {
      Finish(e, a.run(o, e, &m));
    }
  }
  puts("Danger danger! Abort abort!");
  NOT_REACHED();
}

}  // namespace

int main(int argc, char **argv) {
  const Options o = ParseOptions(argc, argv);
  Preference_IDontWantPoll();
  (void)Preference_Init();
  if (!DiskLib_Init()) {
    puts("Failed to initialize the disk library.");
    exit(1);
  }
  DiskLib_RegisterBasicFunctions(_Panic, _Log, _Warning);

  SparseExtent *e = NULL;
  DiskLibError err = MakeFakeExtent(o, &e);
  if (!DiskLib_IsSuccess(err)) {
    Finish(e, err);
  }
  if (o.actionUnclean) {
    Finish(e, MarkUnclean(e));
  }
  if (o.actionTruncate) {
    Truncate(o, e);
  }
  GrainMetadataAction(o, e);
}
