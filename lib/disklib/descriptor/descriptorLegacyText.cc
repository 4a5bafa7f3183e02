// Legacy text descriptors: a plain disk lists its files, a raw-device disk
// lists sector ranges of one host device. Both are read into flat extents;
// a rewrite changes only the two version lines and keeps every other line
// where it stood.

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "descriptor.h"
#include "extentFile.h"
#include "diskLibDevice.h"
#include "diskLibInfo.h"
#include "diskLibResult.h"
#include "log.h"
#include "str.h"
#include "strutil.h"
#include "util.h"

namespace {

constexpr size_t kMaxLegacyExtents = 10000;  // files of a plain disk
constexpr size_t kMaxDeviceName = 64;
constexpr size_t kMaxLegacyPath = 1024;

Bool IsDelim(char c) {
  return c == ' ' || c == '\t';
}

const char *SkipDelims(const char *p) {
  while (IsDelim(*p)) {
    p++;
  }
  return p;
}

const char *SkipWord(const char *p) {
  while (*p != '\0' && !IsDelim(*p)) {
    p++;
  }
  return p;
}

Bool IsVersionLine(const char *line) {
  int value;
  return sscanf(line, "#vm|VERSION %d", &value) == 1 ||
         sscanf(line, "#vm|TOOLSVERSION %d", &value) == 1;
}

struct LegacyExtent {
  DiskLibPermission perm;
  SectorType size;
  std::string line;
};

// What the reading of one legacy text has gathered so far. The extents
// go into the record once the text is read.
struct LegacyState {
  DescriptorInfo *desc;
  Bool plain;
  std::vector<LegacyExtent> extents;
  SectorType next = 0;  // the disk's next sector
  SectorType capacity = 0;
  std::string device;  // empty until the "DEVICE" line
  Bool driveTypeSeen = FALSE;
  const char *reason = NULL;
  DiskLibError err = Success();
};

Bool Failed(LegacyState *s, const char *reason, DiskLibError err = Fail(DISKLIBERR_INVALIDDISK)) {
  s->reason = reason;
  s->err = err;
  return FALSE;
}

// The access word of a legacy extent line.
Bool LegacyPerm(const char *word, Bool plain, DiskLibPermission *perm) {
  if (strcasecmp(word, "RDONLY") == 0) {
    *perm = PERM_RDONLY;
  } else if (strcasecmp(word, "ACCESS") == 0) {
    *perm = PERM_RW;
  } else if (!plain && strncasecmp(word, "NO_ACCESS", 9) == 0) {
    *perm = PERM_NOACCESS;
  } else {
    return FALSE;
  }
  return TRUE;
}

void AppendRange(LegacyState *s, DiskLibPermission perm, SectorType size, SectorType deviceSector) {
  s->extents.push_back(
      {perm, size,
       Str_Format("\"%s\" %llu ", s->device.c_str(), (unsigned long long)deviceSector)});
  s->next += size;
}

Bool ExtentLine(LegacyState *s, const char *line) {
  if (s->plain && s->extents.size() >= kMaxLegacyExtents) {
    return Failed(s, "Too many extents.");
  }
  if (!s->plain && s->device.empty()) {
    return Failed(s, "Device not found.");
  }
  char *permWord = NULL;
  char *fileName = NULL;
  int64 first = 0;
  int64 second = 0;
  if (!DescriptorParseLineLegacy(line, s->plain, &permWord, s->plain ? &fileName : NULL, &first,
                                 &second)) {
    return Failed(s, "Wrong format in descriptor line.");
  }
  std::string name = fileName != NULL ? fileName : "";
  free(fileName);
  DiskLibPermission perm;
  Bool known = LegacyPerm(permWord, s->plain, &perm);
  free(permWord);
  if (!known) {
    return Failed(s, "Unknown permStr.");
  }
  if (first < 0 || second < 0) {
    return Failed(s, "Bad format in descriptor line.");
  }
  if (s->plain) {
    if (second == 0 || (SectorType)first != s->next) {
      return Failed(s, "Bad format in descriptor line.");
    }
    s->extents.push_back({perm, (SectorType)second, Str_Format("\"%s\" 0 ", name.c_str())});
    s->next += (SectorType)second;
    return TRUE;
  }
  if ((SectorType)first < s->next) {
    return Failed(s, "Bad offset in descriptor line.");
  }
  if (second < first) {
    return Failed(s, "Bad format in descriptor line.");
  }
  if ((SectorType)first > s->next) {
    AppendRange(s, PERM_NOACCESS, (SectorType)first - s->next, s->next);
  }
  AppendRange(s, perm, (SectorType)(second - first) + 1, (SectorType)first);
  return TRUE;
}

Bool DeviceLine(LegacyState *s, const char *name) {
  if (strlen(name) > kMaxDeviceName) {
    return Failed(s, "Extent name too long.");
  }
  // A device is always local: what a server sends never names one.
  if (DiskLibIsRemoteName(s->desc->fileName)) {
    return Failed(s, "A remote descriptor names a local device.",
                  Fail(DISKLIBERR_FILENOPERMISSION));
  }
  DiskGeometry phys, bios;
  Bool isIde = FALSE;
  DiskLibError err = DeviceCreateHost_GetDeviceFacts(name, &s->capacity, &phys, &bios, &isIde);
  if (!DiskLib_IsSuccess(err)) {
    return Failed(s, "Couldn't get Device Facts", err);
  }
  s->device = name;
  DDB *ddb = s->desc->ddb;
  DDBSet(ddb, "geometry.cylinders", "%u", phys.cylinders);
  DDBSet(ddb, "geometry.heads", "%u", phys.heads);
  DDBSet(ddb, "geometry.sectors", "%u", phys.sectors);
  DDBSet(ddb, "geometry.biosCylinders", "%u", bios.cylinders);
  DDBSet(ddb, "geometry.biosHeads", "%u", bios.heads);
  DDBSet(ddb, "geometry.biosSectors", "%u", bios.sectors);
  DDBSet(ddb, "adapterType", "%s", isIde ? "ide" : "buslogic");
  return TRUE;
}

// Whether `line` is the form "<keyword> <number>": the keyword, then a
// number as "%d" reads it. The number must be the whole rest of the line:
// else *whole is FALSE (and *value unset).
Bool NumberLine(const char *line, const char *keyword, int *value, Bool *whole) {
  size_t length = strlen(keyword);
  if (strncmp(line, keyword, length) != 0) {
    return FALSE;
  }
  const char *p = line + length;
  while (isspace((unsigned char)*p)) {
    p++;
  }
  if (*p == '+' || *p == '-') {
    p++;
  }
  if (!isdigit((unsigned char)*p)) {
    return FALSE;  // no number: another form, or a comment
  }
  int64 v;
  *whole = StrUtil_DecimalToInt64(&v, line + length) && v >= INT_MIN && v <= INT_MAX;
  if (*whole) {
    *value = (int)v;
  }
  return TRUE;
}

struct NumberForm {
  const char *keyword;
  Bool plainOnly;
  const char *id;  // the disk database entry it sets, or NULL
};

// The number lines, in the order they are tried; comments follow them.
const NumberForm kNumberForms[] = {
    {"#vm|VERSION", FALSE, "virtualHWVersion"},
    {"#vm|TOOLSVERSION", FALSE, "toolsVersion"},
    {"#vm|CAPACITY", TRUE, NULL},
    {"CAPACITY", TRUE, NULL},
};
const NumberForm kGeometryForms[] = {
    {"CYLINDERS", TRUE, "geometry.cylinders"},
    {"HEADS", TRUE, "geometry.heads"},
    {"SECTORS", TRUE, "geometry.sectors"},
};

// Whether `line` is one of `forms`; then *ok tells whether it was taken.
template <size_t N>
Bool NumberFormLine(LegacyState *s, const char *line, const NumberForm (&forms)[N], Bool *ok) {
  for (const NumberForm &f : forms) {
    int value = 0;
    Bool whole = FALSE;
    if ((f.plainOnly && !s->plain) || !NumberLine(line, f.keyword, &value, &whole)) {
      continue;
    }
    if (!whole) {
      *ok = Failed(s, "Bad number in descriptor line.");
    } else if (f.id == NULL && value == 0) {
      *ok = Failed(s, "Capacity of 0 sectors.");
    } else {
      if (f.id != NULL) {
        DDBSet(s->desc->ddb, f.id, "%d", value);
      }
      *ok = TRUE;
    }
    return TRUE;
  }
  return FALSE;
}

// One line, tried against the forms in their order.
Bool LegacyLine(LegacyState *s, const char *line) {
  char word[257];
  Bool ok = TRUE;
  if (NumberFormLine(s, line, kNumberForms, &ok) || line[0] == '\0' || line[0] == '#') {
    return ok;  // a version or capacity line, or a comment
  }
  if (!s->plain && sscanf(line, "DEVICE %256s", word) == 1) {
    return DeviceLine(s, word);
  }
  if (NumberFormLine(s, line, kGeometryForms, &ok)) {
    return ok;
  }
  if (s->plain && sscanf(line, "DRIVETYPE %16s", word) == 1) {
    DDBSet(s->desc->ddb, "adapterType", "%s", strcasecmp(word, "scsi") == 0 ? "buslogic" : "ide");
    s->driveTypeSeen = TRUE;
    return TRUE;
  }
  return ExtentLine(s, line);
}

Bool FinishLegacy(LegacyState *s) {
  if (!s->plain && !s->device.empty() && s->next < s->capacity) {
    AppendRange(s, PERM_NOACCESS, s->capacity - s->next, s->next);
  }
  if (s->plain && !s->driveTypeSeen) {
    return Failed(s, "No driveType.");
  }
  if (s->extents.empty()) {
    return Failed(s, "No extent.");
  }
  DescriptorInfo *d = s->desc;
  d->extentDescriptor = static_cast<ExtentDescriptor *>(Util_SafeRealloc(
      d->extentDescriptor, (d->numExtents + s->extents.size()) * sizeof(ExtentDescriptor)));
  for (const LegacyExtent &e : s->extents) {
    d->extentDescriptor[d->numExtents++] = {TYPE_FLAT, e.perm, e.size,
                                            Util_SafeStrdup(e.line.c_str())};
  }
  s->desc->createType = s->plain ? CREATETYPE_LEGACYPLAIN : CREATETYPE_LEGACYSAFERAW;
  s->desc->CID = 0;
  s->desc->parentCID = DISKLIB_NO_PARENT_CID;
  return TRUE;
}

// Reads the legacy text of `descFile` line by line into `eachLine`, which
// returns FALSE to stop early; *plain tells the form before the first
// line. A file that cannot be read, that no longer has a legacy form (it
// changed since its kind was found) or that holds a line too long to read
// fails, with *reason.
DiskLibError ReadLegacyLines(DescriptorInfo *descFile, Bool *plain, const char **reason,
                             const std::function<Bool(const char *)> &eachLine) {
  FILE *file = DescriptorOpenWithRetry(descFile->fileName, "r");
  if (file == NULL) {
    *reason = "Couldn't open file";
    return DiskLib_MakeErrorFromSystem(errno);
  }
  DiskLibError err = Success();
  if (!DescriptorIsLegacy(file, plain)) {
    *reason = "Not a legacy descriptor any more.";
    err = Fail(DISKLIBERR_INVALIDDISK);
  } else if (fseek(file, 0, SEEK_SET) != 0) {
    *reason = "Couldn't seek";
    err = DiskLib_MakeErrorFromSystem(errno);
  }
  FileGetLineData data = {file, descFile, 0, kLegacyMaxLineLength};
  while (DiskLib_IsSuccess(err)) {
    char *line = NULL;
    StdIO_Status status = FileGetLine(&data, &line);
    if (status == StdIO_EOF) {
      break;
    }
    if (status == StdIO_Error) {
      // Going on after it would lose every line that follows.
      *reason = "Line too long or unreadable.";
      err = data.readError != 0 ? DiskLib_MakeErrorFromSystem(data.readError)
                                : Fail(DISKLIBERR_INVALIDDISK);
      break;
    }
    Bool goOn = eachLine(line);
    free(line);
    if (!goOn) {
      break;
    }
  }
  fclose(file);
  return err;
}

}  // namespace

Bool DescriptorParseLineLegacy(const char *line, Bool diskIsPlain, char **outPerm,
                               char **outFileStr, int64 *outFirst, int64 *outSecond) {
  *outPerm = NULL;
  if (outFileStr != NULL) {
    *outFileStr = NULL;
  }
  const char *reason = NULL;
  std::string perm, name;
  const char *p = SkipDelims(line);
  const char *end = SkipWord(p);
  perm.assign(p, end);
  p = end;
  if (*p == '\0') {
    reason = "Perm Line Error";
  } else if (diskIsPlain && outFileStr != NULL) {
    p = SkipDelims(p);
    if (*p == '"') {
      end = strchr(p + 1, '"');
      p++;
      end = end != NULL ? end : p + strlen(p);
      name.assign(p, end);
      p = *end == '"' ? end + 1 : end;
    } else {
      end = SkipWord(p);
      name.assign(p, end);
      p = end;
    }
    if (*p == '\0') {
      reason = "FileName error";
    } else if (name.size() > kMaxLegacyPath) {
      reason = "MaxPath error";
    }
  }
  // Exactly two numbers, each wholly a number: "100 2A48" or "0x10 5" are
  // no sector numbers.
  int64 first = 0, second = 0;
  if (reason == NULL) {
    p = SkipDelims(p);
    end = SkipWord(p);
    std::string firstText(p, end);
    if (!StrUtil_DecimalToInt64(&first, firstText.c_str()) ||
        !StrUtil_DecimalToInt64(&second, end)) {
      reason = "FirstSecond error";
    }
  }
  if (reason != NULL) {
    Log("DISKLIB-DSCPTR: Failed to parse descriptor line in legacy %s:%s\n", line, reason);
    return FALSE;
  }
  *outPerm = Util_SafeStrdup(perm.c_str());
  if (outFileStr != NULL && diskIsPlain) {
    *outFileStr = Util_SafeStrdup(name.c_str());
  }
  *outFirst = first;
  *outSecond = second;
  return TRUE;
}

DiskLibError DescriptorOpenLegacy(DescriptorInfo *descFile, uint32 diskOpenFlags,
                                  DiskLibObject **newExtentObjList) {
  LegacyState s;
  s.desc = descFile;
  Bool ok = TRUE;
  DiskLibError err = ReadLegacyLines(descFile, &s.plain, &s.reason,
                                     [&](const char *line) { return ok = LegacyLine(&s, line); });
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-DSCPTR: Failed to parse in legacy mode : %s\n", s.reason);
    return err;
  }
  if (ok) {
    ok = FinishLegacy(&s);
  }
  if (!ok) {
    Log("DISKLIB-DSCPTR: Failed to parse in legacy mode : %s\n", s.reason);
    return s.err;
  }
  return DescriptorOpenExtents(descFile, diskOpenFlags, NULL, newExtentObjList);
}

DiskLibError DescriptorWriteLegacy(DescriptorInfo *descFile) {
  Bool plain;
  const char *reason = NULL;
  std::string text;
  DiskLibError err = ReadLegacyLines(descFile, &plain, &reason, [&](const char *line) {
    if (!IsVersionLine(line)) {
      text += line;
      text += '\n';
    }
    return TRUE;
  });
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-DSCPTR: \"%s\" not rewritten: %s\n", descFile->fileName, reason);
    return err;
  }
  char *version = DDBGet(descFile->ddb, "virtualHWVersion");
  if (version != NULL) {
    text += Str_Format("#vm|VERSION %s\n", version);
    free(version);
  }
  char *tools = DDBGet(descFile->ddb, "toolsVersion");
  if (tools != NULL) {
    text += Str_Format("#vm|TOOLSVERSION %s\n", tools);
    free(tools);
  }
  // A file of its own is replaced atomically, as the normal text is.
  return DescriptorWriteFromBuffer(descFile->fileName, 0, 0, text.data(), text.size());
}
