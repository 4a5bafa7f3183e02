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

Bool actionPrint = FALSE;
Bool actionWrite = FALSE;
Bool actionUnclean = FALSE;
Bool actionTruncate = FALSE;
Bool targetGD = FALSE;
Bool targetRGD = FALSE;
Bool targetGDE = FALSE;
Bool targetRGDE = FALSE;
Bool targetGTE = FALSE;
Bool targetRGTE = FALSE;
uint32 gdIndex = 0xFFFFFFFF;
uint32 rgdIndex = 0xFFFFFFFF;
uint32 gtIndex = 0xFFFFFFFF;
uint32 rgtIndex = 0xFFFFFFFF;
uint32 writeValue = 0;
int32 truncateValue = 0;
const char *diskFile = NULL;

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

// Parses and validates the command line and sets the globals; returns the
// disk name. Invalid lines end the program with the usage text.
const char *ParseOptions(int argc, char **argv) {
  int c;
  opterr = 0;
  while ((c = getopt(argc, argv, "pr:uw:dDt:T:e:E:")) != -1) {
    switch (c) {
      case 'p':
        actionPrint = TRUE;
        break;
      case 'u':
        actionUnclean = TRUE;
        break;
      case 'r':
        // Bytes to cut off; a negative count lengthens the file.
        actionTruncate = TRUE;
        truncateValue = (int32)OptionNumber(optarg, 'r', INT32_MIN, INT32_MAX, argv[0]);
        break;
      case 'w':
        // An entry's 32 bits, also given as a negative number.
        actionWrite = TRUE;
        writeValue = (uint32)OptionNumber(optarg, 'w', INT32_MIN, UINT32_MAX, argv[0]);
        break;
      case 'd':
        targetGD = TRUE;
        break;
      case 'D':
        targetRGD = TRUE;
        break;
      case 't':
        targetGDE = TRUE;
        gdIndex = IndexOption(optarg, 't', argv[0]);
        break;
      case 'T':
        targetRGDE = TRUE;
        rgdIndex = IndexOption(optarg, 'T', argv[0]);
        break;
      case 'e':
        targetGTE = TRUE;
        ParsePair(optarg, 'e', &gdIndex, &gtIndex, argv[0]);
        break;
      case 'E':
        targetRGTE = TRUE;
        ParsePair(optarg, 'E', &rgdIndex, &rgtIndex, argv[0]);
        break;
      default:
        Usage(argv[0]);
    }
  }
  // A print opens the file read-only: it cannot also write.
  if (actionPrint && actionWrite) {
    Invalid("Invalid request to print and write at once", argv[0]);
  }
  if (!actionUnclean && !actionTruncate) {
    if (!actionPrint && !actionWrite) {
      Invalid("No action specified", argv[0]);
    }
    int groups = (targetGD || targetRGD) + (targetGDE || targetRGDE) + (targetGTE || targetRGTE);
    if (groups == 0) {
      Invalid("No target specified", argv[0]);
    }
    if (actionWrite && (targetGD || targetRGD)) {
      Invalid("Invalid request to write to GD/RGD", argv[0]);
    }
    if (groups > 1) {
      Invalid("Multiple invalid target specified", argv[0]);
    }
    if (((targetGDE || targetGTE) && gdIndex == 0xFFFFFFFF) ||
        ((targetRGDE || targetRGTE) && rgdIndex == 0xFFFFFFFF) ||
        (targetGTE && gtIndex == 0xFFFFFFFF) || (targetRGTE && rgtIndex == 0xFFFFFFFF)) {
      Invalid("Invalid index arguments specified", argv[0]);
    }
  }
  if (argc - optind != 1) {
    Invalid("No disk specified", argv[0]);
  }
  return argv[optind];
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

// Opens the extent file: read-only for a print alone (-u and -r write even
// when -p is given).
[[nodiscard]] DiskLibError OpenExtent(SparseExtent **extent) {
  Bool printOnly = actionPrint && !actionWrite && !actionUnclean && !actionTruncate;
  SparseUtilOpenFailure failure;
  DiskLibError err = SparseUtil_OpenExtentFile(diskFile, !printOnly, extent, &failure);
  if (failure.legacy && (targetRGD || targetRGDE || targetRGTE)) {
    puts("Can't read redundant grain metadata from legacy disk!");
    exit(1);
  }
  if (DiskLib_IsSuccess(err)) {
    return err;
  }
  switch (failure.step) {
    case SPARSEUTIL_OPEN_FILE:
      printf("Failed to open %s, aioErr=%d\n", diskFile, (int)failure.aioErr);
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

[[noreturn]] void Truncate(SparseExtent *e) {
  AIOHandle h = SparseUtil_ExtentFileHandle(e);
  uint64 size = 0;
  AIOMgrError aioErr = AIOMgr_GetSize(h, &size);
  if (AIOMgr_ErrorType(aioErr) != AIOERR_SUCCESS) {
    printf("Failed to get extent file size: %s.\n", AIOMgr_Err2String(aioErr));
    exit(DISKLIBERR_IOMGR);
  }
  if (truncateValue > 0 && (uint64)truncateValue > size) {
    printf("Cannot truncate %d bytes off a file of %llu bytes.\n", (int)truncateValue,
           (unsigned long long)size);
    Finish(e, DISKLIBERR_INVAL);
  }
  aioErr = AIOMgr_Truncate(h, size - (int64)truncateValue);
  if (AIOMgr_ErrorType(aioErr) != AIOERR_SUCCESS) {
    printf("Failed to truncate file: %s.\n", AIOMgr_Err2String(aioErr));
    exit(DISKLIBERR_IOMGR);
  }
  Finish(e, DISKLIBERR_SUCCESS);
}

// Refuses indices outside the extent before anything is read or written.
[[nodiscard]] DiskLibError CheckIndices(SparseExtent *e) {
  uint64 numGDEs = SparseUtil_NumGDEsFromExtent(e);
  uint32 n = SparseUtil_GTEsPerGTFromExtent(e);
  const struct {
    Bool used;
    const char *name;
    uint32 index;
    uint64 limit;
  } checks[] = {
      {(Bool)(targetGDE || targetGTE), "GD", gdIndex, numGDEs},
      {(Bool)(targetRGDE || targetRGTE), "RGD", rgdIndex, numGDEs},
      {targetGTE, "GT", gtIndex, n},
      {targetRGTE, "RGT", rgtIndex, n},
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

[[noreturn]] void GrainMetadataAction(SparseExtent *e) {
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
  err = CheckIndices(e);
  if (!DiskLib_IsSuccess(err)) {
    Finish(e, err);
  }

  std::vector<uint32> gd, rgd;
  if (targetGD || targetGDE || targetGTE) {
    err = ReadGD(e, &gd, FALSE);
    if (!DiskLib_IsSuccess(err)) {
      Finish(e, err);
    }
  }
  if (targetRGD || targetRGDE || targetRGTE) {
    err = ReadGD(e, &rgd, TRUE);
    if (!DiskLib_IsSuccess(err)) {
      Finish(e, err);
    }
  }

  if (actionPrint && (targetGD || targetRGD)) {
    {
      DumpToStdout dump;
      if (targetGD) {
        SparseUtil_DumpGD(gd.data(), (int)gd.size());
      }
      if (targetRGD) {
        SparseUtil_DumpGD(rgd.data(), (int)rgd.size());
      }
    }
    Finish(e, DISKLIBERR_SUCCESS);
  }

  if (actionWrite && (targetGDE || targetRGDE)) {
    DiskLibError result = DISKLIBERR_SUCCESS;
    if (targetGDE) {
      printf("Writing %d to GD[%d] (used to be %d)\n", (int)writeValue, (int)gdIndex,
             (int)gd[gdIndex]);
      gd[gdIndex] = writeValue;
      err = SparseUtil_RWGD(e, TRUE, FALSE, gd.data());
      if (!DiskLib_IsSuccess(err)) {
        printf("Failed to write GD: %s.\n", DiskLib_Err2String(err));
      }
      KeepFirstFailure(&result, err);
    }
    if (targetRGDE) {
      printf("Writing %d to RGD[%d] (used to be %d)\n", (int)writeValue, (int)rgdIndex,
             (int)rgd[rgdIndex]);
      rgd[rgdIndex] = writeValue;
      err = SparseUtil_RWGD(e, TRUE, TRUE, rgd.data());
      if (!DiskLib_IsSuccess(err)) {
        printf("Failed to write RGD: %s.\n", DiskLib_Err2String(err));
      }
      KeepFirstFailure(&result, err);
    }
    Finish(e, result);
  }

  std::vector<uint32> gt, rgt;
  uint32 gtSector = 0;
  uint32 rgtSector = 0;
  if (targetGDE || targetGTE) {
    err = TableSector(gd, gdIndex, "GD", &gtSector);
    if (DiskLib_IsSuccess(err)) {
      err = ReadGT(e, gtSector, &gt, FALSE);
    }
    if (!DiskLib_IsSuccess(err)) {
      Finish(e, err);
    }
  }
  if (targetRGDE || targetRGTE) {
    err = TableSector(rgd, rgdIndex, "RGD", &rgtSector);
    if (DiskLib_IsSuccess(err)) {
      err = ReadGT(e, rgtSector, &rgt, TRUE);
    }
    if (!DiskLib_IsSuccess(err)) {
      Finish(e, err);
    }
  }

  if (actionPrint && (targetGDE || targetRGDE)) {
    {
      DumpToStdout dump;
      if (targetGDE) {
        SparseUtil_DumpGT(gdIndex, gtSector, gt.data(), (int)gt.size());
      }
      if (targetRGDE) {
        SparseUtil_DumpGT(rgdIndex, rgtSector, rgt.data(), (int)rgt.size());
      }
    }
    Finish(e, DISKLIBERR_SUCCESS);
  }

  if (actionWrite && (targetGTE || targetRGTE)) {
    DiskLibError result = DISKLIBERR_SUCCESS;
    if (targetGTE) {
      printf("Writing %d to GT[%d][%d] (used to be %d)\n", (int)writeValue, (int)gdIndex,
             (int)gtIndex, (int)gt[gtIndex]);
      gt[gtIndex] = writeValue;
      KeepFirstFailure(&result, SparseUtil_RWGT(e, TRUE, gtSector, 1, gt.data()));
    }
    if (targetRGTE) {
      printf("Writing %d to RGT[%d][%d] (used to be %d)\n", (int)writeValue, (int)rgdIndex,
             (int)rgtIndex, (int)rgt[rgtIndex]);
      rgt[rgtIndex] = writeValue;
      KeepFirstFailure(&result, SparseUtil_RWGT(e, TRUE, rgtSector, 1, rgt.data()));
    }
    Finish(e, result);
  }

  if (actionPrint && (targetGTE || targetRGTE)) {
    if (targetGTE) {
      printf("GTE[%d][%d]=%d\n", (int)gdIndex, (int)gtIndex, (int)gt[gtIndex]);
    }
    if (targetRGTE) {
      printf("RGTE[%d][%d]=%d\n", (int)rgdIndex, (int)rgtIndex, (int)rgt[rgtIndex]);
    }
    Finish(e, DISKLIBERR_SUCCESS);
  }

  puts("Danger danger! Abort abort!");
  NOT_REACHED();
}

}  // namespace

int main(int argc, char **argv) {
  diskFile = ParseOptions(argc, argv);
  Preference_IDontWantPoll();
  (void)Preference_Init();
  if (!DiskLib_Init()) {
    puts("Failed to initialize the disk library.");
    exit(1);
  }
  DiskLib_RegisterBasicFunctions(_Panic, _Log, _Warning);

  SparseExtent *e = NULL;
  DiskLibError err = OpenExtent(&e);
  if (!DiskLib_IsSuccess(err)) {
    Finish(e, err);
  }
  if (actionUnclean) {
    Finish(e, MarkUnclean(e));
  }
  if (actionTruncate) {
    Truncate(e);
  }
  GrainMetadataAction(e);
}
