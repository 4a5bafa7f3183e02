// Reading the normal text form of a descriptor.

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cryptoSector.h"
#include "dataKeys.h"
#include "descriptor.h"
#include "diskLibResult.h"
#include "file.h"
#include "keySafe.h"
#include "log.h"
#include "str.h"
#include "strutil.h"
#include "util.h"

namespace {

// Keeps the error of a read of the file that just failed.
void NoteReadError(FileGetLineData *d) {
  if (ferror(d->file) && d->readError == 0) {
    d->readError = errno != 0 ? errno : EIO;
  }
}

// A new copy of [begin, end) as a line, or StdIO_Error (E2BIG) when it is
// longer than a stored descriptor's line can be.
StdIO_Status TakeLine(const char *begin, const char *end, char **line) {
  if ((size_t)(end - begin) > kDescriptorMaxLineLength) {
    errno = E2BIG;
    return StdIO_Error;
  }
  *line = static_cast<char *>(Util_SafeMalloc(end - begin + 1));
  memcpy(*line, begin, end - begin);
  (*line)[end - begin] = '\0';
  return StdIO_Success;
}

}  // namespace

StdIO_Status FileGetLine(void *data, char **line) {
  auto *d = static_cast<FileGetLineData *>(data);
  *line = NULL;
  size_t length = 0;
  // The reader stops a line only somewhat past its limit: the bound the
  // writer keeps is checked exactly here.
  StdIO_Status status = StdIO_ReadNextLine(d->file, line, d->maxLineLength, &length);
  if (status == StdIO_Error) {
    NoteReadError(d);
  }
  if (status == StdIO_Success && length > d->maxLineLength) {
    free(*line);
    *line = NULL;
    errno = E2BIG;
    return StdIO_Error;
  }
  return status;
}

StdIO_Status AreaGetLine(void *data, char **line) {
  auto *d = static_cast<AreaGetLineData *>(data);
  *line = NULL;
  if (d->start >= d->textEnd) {
    return StdIO_EOF;
  }
  const char *lf = static_cast<const char *>(memchr(d->start, '\n', d->textEnd - d->start));
  if (lf == NULL && d->textEnd == d->areaEnd) {
    // No zero byte ends this line inside the area: it runs past it.
    d->start = d->textEnd;
    return StdIO_EOF;
  }
  const char *end = lf != NULL ? lf : d->textEnd;
  const char *next = lf != NULL ? lf + 1 : d->textEnd;
  if (end > d->start && end[-1] == '\r' && lf != NULL) {
    end--;
  }
  StdIO_Status status = TakeLine(d->start, end, line);
  d->start = next;
  return status;
}

StdIO_Status BufferGetLine(void *data, char **line) {
  auto *d = static_cast<BufferGetLineData *>(data);
  *line = NULL;
  if (d->start >= d->end) {
    return StdIO_EOF;
  }
  const char *p = d->start;
  while (p < d->end && *p != '\r' && *p != '\n') {
    p++;
  }
  if (p < d->end) {
    p++;  // the terminator stays in the line
  }
  *line = static_cast<char *>(Util_SafeMalloc(p - d->start + 1));
  memcpy(*line, d->start, p - d->start);
  (*line)[p - d->start] = '\0';
  d->start = p;
  return StdIO_Success;
}

namespace {

Bool IsDelim(char c) {
  return c == ' ' || c == '\t';
}

Bool IsWordEnd(char c) {
  return c == '\0' || IsDelim(c) || c == '\r' || c == '\n';
}

const char *SkipDelims(const char *p) {
  while (IsDelim(*p)) {
    p++;
  }
  return p;
}

const char *WordEnd(const char *p) {
  while (!IsWordEnd(*p)) {
    p++;
  }
  return p;
}

// Trailing blanks, tabs and line ends go.
std::string TrimEnd(const char *begin, const char *end) {
  while (end > begin && (IsDelim(end[-1]) || end[-1] == '\r' || end[-1] == '\n')) {
    end--;
  }
  return std::string(begin, end);
}

Bool IsBlankLine(const char *line) {
  return line[strspn(line, " \t\r\n")] == '\0';
}

struct KindWord {
  const char *word;
  DiskLibExtentType type;
};

// The kinds a descriptor line may name. Kinds that only synthesised
// descriptors hold are never written as text, so never read either.
const KindWord kKindWords[] = {
    {"FLAT", TYPE_FLAT},
    {"SPARSE", TYPE_SPARSE},
    {"ZERO", TYPE_ZERO},
    {"ZORB", TYPE_ZORB},
    {"ZORBSPARSE", TYPE_ZORBSPARSE},
    {"ZORBRDM", TYPE_ZORB_RDM},
    {"ZORBRAW", TYPE_ZORB_RAW},
    {"ZORBFLATDELTA", TYPE_ZORB_FLATDELTA},
    {"LEGACYZORBSPARSE", TYPE_LEGACYZORB_SPARSE},
    {"LEGACYZORBRDM", TYPE_LEGACYZORB_RDM},
    {"LEGACYZORB", TYPE_LEGACYZORB},
    {"V2I", TYPE_THIRDPARTY},
    {"SPF", TYPE_THIRDPARTY},
};

struct PermWord {
  const char *word;
  DiskLibPermission perm;
};

const PermWord kPermWords[] = {
    {"RDONLY", PERM_RDONLY},
    {"RW", PERM_RW},
    {"NOACCESS", PERM_NOACCESS},
};

// The entry of `table` whose word is `word` in any letter case, or NULL.
template <typename Entry, size_t N>
const Entry *FindWord(const Entry (&table)[N], const std::string &word) {
  for (const Entry &e : table) {
    if (strcasecmp(e.word, word.c_str()) == 0) {
      return &e;
    }
  }
  return NULL;
}

// Reads "<access> <size> <kind>[ <rest>]". FALSE, with nothing allocated,
// when the line is not of that shape.
Bool ParseExtentLine(const char *line, ExtentDescriptor *out) {
  const char *word = SkipDelims(line);
  const char *p = WordEnd(word);
  if (*p == '\0') {
    return FALSE;
  }
  const PermWord *perm = FindWord(kPermWords, std::string(word, p));
  if (perm == NULL) {
    return FALSE;
  }

  word = SkipDelims(p);
  p = WordEnd(word);
  // A size that is not wholly a number ("2A48"), negative or out of range
  // is no extent size.
  int64 size;
  if (!StrUtil_DecimalToInt64(&size, std::string(word, p).c_str()) || size < 0) {
    return FALSE;
  }

  word = SkipDelims(p);
  p = WordEnd(word);
  const KindWord *kind = FindWord(kKindWords, std::string(word, p));
  if (kind == NULL) {
    return FALSE;
  }

  out->type = kind->type;
  out->perm = perm->perm;
  out->size = (SectorType)size;
  out->extentLine = NULL;
  if (*p != '\0' && *p != '\r' && *p != '\n') {
    const char *rest = SkipDelims(p);
    out->extentLine = Util_SafeStrdup(std::string(rest, strcspn(rest, "\r\n")).c_str());
  }
  return TRUE;
}

struct ParseState {
  DescriptorInfo *desc;
  KeySafeUserRing *userRing;
  Bool seenCID = FALSE;
  Bool seenParentCID = FALSE;
  Bool seenKeyID = FALSE;
  const char *reason = NULL;
};

DiskLibError ParseFailure(ParseState *s, DiskLibErrorType type, const char *reason) {
  s->reason = reason;
  return DiskLib_MakeError(type, 0);
}

DiskLibError Invalid(ParseState *s, const char *reason) {
  return ParseFailure(s, DISKLIBERR_INVALIDDISK, reason);
}

void AppendExtent(DescriptorInfo *desc, const ExtentDescriptor &ed) {
  desc->extentDescriptor = static_cast<ExtentDescriptor *>(
      Util_SafeRealloc(desc->extentDescriptor, (desc->numExtents + 1) * sizeof ed));
  desc->extentDescriptor[desc->numExtents++] = ed;
}

// A third-party image line carries the passphrase of the caller's ring in
// memory, after a LF; it is never written back.
void AddThirdPartyPassphrase(ParseState *s, ExtentDescriptor *ed) {
  if (s->userRing == NULL || ed->extentLine == NULL) {
    return;
  }
  char *passphrase = NULL;
  if (KeySafeUserRing_GetOnePassphrase(s->userRing, &passphrase) != KEYSAFE_ERROR_SUCCESS ||
      passphrase == NULL) {
    return;
  }
  if (*passphrase != '\0') {
    std::string line = Str_Format("%s\n%s", ed->extentLine, passphrase);
    free(ed->extentLine);
    ed->extentLine = Util_SafeStrdup(line.c_str());
    memset(line.data(), 0, line.size());
  }
  memset(passphrase, 0, strlen(passphrase));
  free(passphrase);
}

DiskLibError SetCreateType(ParseState *s, const std::string &value) {
  if (s->desc->createType != CREATETYPE_FIRST) {
    return Invalid(s, "Multiple create types specified.");
  }
  DiskLibCreateType type = DiskLibStr2CreateType(value.c_str());
  if (type == CREATETYPE_LAST) {
    return Invalid(s, "Unknown create type.");
  }
  s->desc->createType = type;
  return Success();
}

DiskLibError SetParentHint(ParseState *s, const std::string &value) {
  if (s->desc->parentFileNameHint != NULL) {
    return Invalid(s, "Multiple parents specified.");
  }
  if (!DescriptorValueIsSafe(value.c_str())) {
    return Invalid(s, "Wrong line format.");
  }
  s->desc->parentFileNameHint = Util_SafeStrdup(value.c_str());
  return Success();
}

// A content or key id: up to 8 hexadecimal digits and nothing else.
DiskLibError ParseHex(ParseState *s, const std::string &value, Bool *seen, uint32 *out,
                      const char *multiple, const char *invalid) {
  if (*seen) {
    return Invalid(s, multiple);
  }
  uint32 v = 0;
  if (!StrUtil_HexToUint32(&v, value.c_str())) {
    return Invalid(s, invalid);
  }
  *seen = TRUE;
  *out = v;
  return Success();
}

// A key id that does not start as a number (a hexadecimal digit, perhaps
// after a sign) counts as none (0); one that starts as a number but is not
// wholly one is malformed.
DiskLibError ParseKeyID(ParseState *s, const std::string &value) {
  const char *p = SkipDelims(value.c_str());
  if (*p == '+' || *p == '-') {
    p++;
  }
  if (!isxdigit(static_cast<unsigned char>(*p))) {
    if (s->seenKeyID) {
      return Invalid(s, "Multiple key IDs specified.");
    }
    s->seenKeyID = TRUE;
    s->desc->keyID = 0;
    return Success();
  }
  return ParseHex(s, value, &s->seenKeyID, &s->desc->keyID, "Multiple key IDs specified.",
                  "Key ID invalid.");
}

DiskLibError ParseDDBLine(ParseState *s, const std::string &id, const std::string &value) {
  DescriptorInfo *desc = s->desc;
  // Older texts kept the create type and the parent among the database
  // lines; they move to the header at the next write.
  if (strcasecmp(id.c_str(), "createType") == 0) {
    desc->hasChanged = TRUE;
    return SetCreateType(s, value);
  }
  if (strcasecmp(id.c_str(), "parentFileName") == 0) {
    desc->hasChanged = TRUE;
    return SetParentHint(s, value);
  }
  if (!DescriptorValueIsSafe(value.c_str())) {
    return Invalid(s, "Wrong line format.");
  }
  DDBSet(desc->ddb, id.c_str(), "%s", value.c_str());
  return Success();
}

DiskLibError ParseKeyLine(ParseState *s, const char *line) {
  DescriptorInfo *desc = s->desc;
  const char *eq = strchr(line, '=');
  if (eq == NULL) {
    return Invalid(s, "Wrong line format.");
  }
  std::string key = TrimEnd(SkipDelims(line), eq);
  const char *v = SkipDelims(eq + 1);
  const char *valueEnd = v + strlen(v);
  if (*v == '"' || *v == '\'') {
    const char *close = strrchr(v + 1, *v);
    if (close == NULL) {
      return Invalid(s, "Wrong line format.");
    }
    v++;
    valueEnd = close;
  }
  std::string value = TrimEnd(v, valueEnd);
  const char *k = key.c_str();

  if (strcasecmp(k, "version") == 0) {
    if (desc->version != 0) {
      return Invalid(s, "Multiple descriptor versions specified.");
    }
    int64 version;
    if (!StrUtil_DecimalToInt64(&version, value.c_str()) || version < INT_MIN) {
      return Invalid(s, "Invalid version string.");
    }
    if (version >= 3) {
      return ParseFailure(s, DISKLIBERR_UNSUPPORTEDDISKVERSION, "Descriptor version too new.");
    }
    desc->version = (int)version;
  } else if (strcasecmp(k, "CID") == 0) {
    return ParseHex(s, value, &s->seenCID, &desc->CID, "Multiple CIDs specified.", "CID invalid");
  } else if (strcasecmp(k, "parentCID") == 0) {
    return ParseHex(s, value, &s->seenParentCID, &desc->parentCID, "Multiple parentCIDs specified.",
                    "parent CID invalid");
  } else if (strcasecmp(k, "createType") == 0) {
    return SetCreateType(s, value);
  } else if (strcasecmp(k, "parentFileNameHint") == 0) {
    return SetParentHint(s, value);
  } else if (strcasecmp(k, "keyID") == 0) {
    return ParseKeyID(s, value);
  } else if (strcasecmp(k, "encryptionKeys") == 0) {
    if (desc->dataKeySafe != NULL) {
      return Invalid(s, "Multiple encryption keys specified.");
    }
    KeySafeError kse = KeySafe_Import(value.c_str(), value.size(), &desc->dataKeySafe);
    if (kse != KEYSAFE_ERROR_SUCCESS) {
      desc->dataKeySafe = NULL;
      s->reason = "Error parsing encryption keys.";
      return DiskLib_MakeError(DISKLIBERR_KEYSAFE, kse);
    }
  } else if (strcasecmp(k, "genFilePath") == 0) {
    free(desc->genFilePath);
    desc->genFilePath = Util_SafeStrdup(value.c_str());
  } else if (strcasecmp(k, "UUID") == 0) {
    if (desc->uuid[0] != '\0') {
      return Invalid(s, "Multiple UUIDs specified.");
    }
    if (value.size() < 16) {
      return Invalid(s, "The specified UUID is too short.");
    }
    if (value.size() >= DESCRIPTOR_UUID_SIZE) {
      return Invalid(s, "The specified UUID is too long.");
    }
    Str_Strcpy(desc->uuid, value.c_str(), sizeof desc->uuid);
  } else if (strncasecmp(k, "ddb.", 4) == 0) {
    return ParseDDBLine(s, key.substr(4), value);
  } else {
    Log("DISKLIB-DSCPTR: Unrecognized ddb entry. ID='%s' Val='%s'\n", k, value.c_str());
  }
  return Success();
}

DiskLibError ParseLine(ParseState *s, const char *line) {
  if (line[0] == '#' || IsBlankLine(line)) {
    return Success();
  }
  ExtentDescriptor ed;
  if (ParseExtentLine(line, &ed)) {
    if (ed.type == TYPE_THIRDPARTY) {
      AddThirdPartyPassphrase(s, &ed);
    }
    AppendExtent(s->desc, ed);
    return Success();
  }
  return ParseKeyLine(s, line);
}

// What follows the last line: defaults, the monolithic extent's own name,
// and the data key of the link.
DiskLibError FinishParse(ParseState *s, uint32 diskOpenFlags, DiskLibDataKeys *dataKeys,
                         CryptoSectorCipherCtx **cipherCtx) {
  DescriptorInfo *desc = s->desc;
  if (desc->numExtents == 0) {
    return Invalid(s, "Descriptor file contains no extents.");
  }
  if (desc->createType == CREATETYPE_FIRST) {
    desc->createType =
        DescriptorIsEmbedded(desc) ? CREATETYPE_MONOLITHICSPARSE : CREATETYPE_2GBMAXEXTENTSPARSE;
    desc->hasChanged = TRUE;
  }
  if (desc->createType == CREATETYPE_MONOLITHICSPARSE) {
    // A monolithic sparse disk is always its own extent file.
    char *base = NULL;
    File_GetPathName(desc->fileName, NULL, &base);
    free(desc->extentDescriptor[0].extentLine);
    desc->extentDescriptor[0].extentLine = Util_SafeStrdup(Str_Format("\"%s\"", base).c_str());
    free(base);
  }

  if (desc->dataKeySafe == NULL) {
    return Success();
  }
  if (s->userRing != NULL) {
    KeySafeError kse = KeySafe_Unlock(NULL, desc->dataKeySafe, s->userRing);
    if (kse == KEYSAFE_ERROR_SUCCESS) {
      const uint8 *data = NULL;
      size_t size = 0;
      if (dataKeys == NULL || KeySafe_GetData(desc->dataKeySafe, &data, &size) != 0 ||
          DiskLibDataKeysImport(dataKeys, data, size) == 0) {
        Log("DISKLIB-DSCPTR:no keys successfully imported\n");
      }
      KeySafe_Lock(desc->dataKeySafe);
    } else if (kse != KEYSAFE_ERROR_NEED_KEY) {
      s->reason = " Failed to interpret encryption keys.";
      return DiskLib_MakeError(DISKLIBERR_KEYSAFE, kse);
    }
  }
  if (dataKeys != NULL) {
    *cipherCtx = DiskLibDataKeysGetCipherCtx(dataKeys, desc->keyID);
  }
  if (*cipherCtx == NULL && !(diskOpenFlags & DISKLIB_OPEN_NO_IO)) {
    return ParseFailure(s, DISKLIBERR_NEEDKEY, " Encryption key not available.");
  }
  return Success();
}

}  // namespace

DiskLibError DescriptorOpenGetLine(GetLineFunction getLineFunction, void *getLineData,
                                   DescriptorInfo *descFile, uint32 diskOpenFlags,
                                   KeySafeUserRing *userRing, DiskLibDataKeys *dataKeys,
                                   DiskLibObject **newExtentObjList,
                                   CryptoSectorCipherCtx **cipherCtx) {
  ParseState s;
  s.desc = descFile;
  s.userRing = userRing;
  DiskLibError err = Success();

  for (;;) {
    char *line = NULL;
    StdIO_Status status = getLineFunction(getLineData, &line);
    if (status == StdIO_EOF) {
      break;
    }
    if (status == StdIO_Error) {
      // Ending the text here would make the next write drop every line
      // after this one.
      err = Invalid(&s, "Descriptor line too long or unreadable.");
      break;
    }
    err = ParseLine(&s, line);
    free(line);
    if (!DiskLib_IsSuccess(err)) {
      break;
    }
  }
  if (DiskLib_IsSuccess(err)) {
    err = FinishParse(&s, diskOpenFlags, dataKeys, cipherCtx);
  }
  if (!DiskLib_IsSuccess(err)) {
    Log("DISKLIB-DSCPTR: Failed to parse %sdescriptor file in normal mode: %s\n",
        DescriptorIsEmbedded(descFile) && descFile->length != 0 ? "embedded " : "",
        s.reason != NULL ? s.reason : "Possible invalid line in descriptor");
    CryptoSector_CipherCtxRelease(*cipherCtx);
    *cipherCtx = NULL;
    return err;
  }

  err = DescriptorOpenExtents(descFile, diskOpenFlags, *cipherCtx, newExtentObjList);
  if (!DiskLib_IsSuccess(err)) {
    CryptoSector_CipherCtxRelease(*cipherCtx);
    *cipherCtx = NULL;
  }
  return err;
}
