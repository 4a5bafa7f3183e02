// The dictionary's file: loading, the text of a rewrite and writing it.
//
// A rewrite never leaves a half-written file behind, by these rules:
//  1. The new text goes to a new file in the directory of the file it
//     replaces, so that the rename below stays within one file system.
//  2. That file is synced before the rename: after a crash the name holds
//     either the old text or the whole new one.
//  3. The rename replaces the old name in one step, and the directory is
//     synced after it so that the new name survives a crash.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "dictionaryInt.h"
#include "file.h"
#include "fileIO.h"
#include "log.h"
#include "msg.h"
#include "str.h"
#include "util.h"

namespace {

constexpr const char *kStdinPath = "-";
constexpr const char *kStdinName = "<stdin>";

struct FileCloser {
  void operator()(FILE *f) const { fclose(f); }
};

// Adds one parsed line; FALSE for a syntax error (the line is freed) or a
// name already defined (the line is kept without an entry).
enum class LineResult { kAdded, kDuplicate, kSyntaxError };

LineResult AddParsedLine(Dictionary *dict, char *line, char *name, char *value, int level) {
  LineResult result = LineResult::kAdded;
  if (name == NULL) {
    const char *p = line;
    while (*p == ' ' || *p == '\t') {
      p++;
    }
    if (*p == '\0' || *p == '#') {
      DictionaryAddLine(dict, line);
    } else {
      free(line);
      result = LineResult::kSyntaxError;
    }
  } else if (!DictionaryAddLoaded(dict, name, value, level, line)) {
    Msg_Append(MSG_MAGIC "(msg.dictionary.alreadyDefined)File \"%s\" line %d: Variable \"%s\" "
                         "is already defined.\n",
               dict->currentFile, dict->currentLine, name);
    DictionaryAddLine(dict, line);
    result = LineResult::kDuplicate;
  }
  free(name);
  free(value);
  return result;
}

void SyntaxError(const Dictionary *dict) {
  Msg_Append(MSG_MAGIC "(msg.dictionary.read.syntaxError)File \"%s\" line %d: Syntax error.\n",
             dict->currentFile, dict->currentLine);
}

// Adds the lines that `next` yields until it answers StdIO_EOF, with
// entries of `defaultLevel`; `fileName` names the source in messages. FALSE
// at a read or syntax error (which end the lines) or a duplicate name.
template <typename Next>
Bool AddLines(Dictionary *dict, const char *fileName, int defaultLevel, Next next) {
  dict->currentFile = fileName;
  dict->currentLine = 0;
  Bool ok = TRUE;
  for (;;) {
    char *line;
    char *name;
    char *value;
    StdIO_Status status = next(&line, &name, &value);
    if (status == StdIO_EOF) {
      break;
    }
    dict->currentLine++;
    if (status == StdIO_Error) {
      Msg_Append(MSG_MAGIC "(msg.dictionary.read.readError)File \"%s\" line %d: %s.\n",
                 dict->currentFile, dict->currentLine, strerror(errno));
      ok = FALSE;
      break;
    }
    LineResult result = AddParsedLine(dict, line, name, value, defaultLevel & 15);
    if (result == LineResult::kSyntaxError) {
      SyntaxError(dict);
      ok = FALSE;
      break;
    }
    if (result == LineResult::kDuplicate) {
      ok = FALSE;
    }
  }
  dict->currentFile = NULL;
  dict->currentLine = 0;
  return ok;
}

Bool LoadFile(Dictionary *dict, const char *pathName, int defaultLevel, bool clear) {
  if (pathName == NULL) {
    return TRUE;
  }
  bool isStdin = strcmp(pathName, kStdinPath) == 0;
  std::unique_ptr<FILE, FileCloser> owned;
  FILE *stream = stdin;
  if (!isStdin) {
    struct stat st;
    if (stat(pathName, &st) != 0) {
      Msg_Append(MSG_MAGIC "(msg.dictionary.load.statFailed)Unable to get information about "
                           "file \"%s\": %s.\n",
                 pathName, strerror(errno));
      return FALSE;
    }
    if (S_ISDIR(st.st_mode)) {
      Msg_Append(MSG_MAGIC "(msg.dictionary.load.isDirectory)\"%s\" is a directory.\n", pathName);
      return FALSE;
    }
    owned.reset(fopen(pathName, "r"));
    if (owned == NULL) {
      Msg_Append(MSG_MAGIC "(msg.dictionary.load.openFailed)Cannot open file \"%s\": %s.\n",
                 pathName, strerror(errno));
      return FALSE;
    }
    stream = owned.get();
  }
  if (clear) {
    Dictionary_Clear(dict);
  }
  return AddLines(dict, isStdin ? kStdinName : pathName, defaultLevel,
                  [stream](char **line, char **name, char **value) {
                    return DictLL_ReadLine(stream, line, name, value);
                  });
}

void AppendText(std::string *out, const char *text) {
  out->append(text);
  out->push_back('\n');
}

void AppendSetting(std::string *out, const Entry *entry) {
  DynBuf buf;
  DynBuf_Init(&buf);
  std::string value = DictionaryValueText(entry, true);
  VERIFY_MEM_ALLOC(DictLL_MarshalLine(&buf, entry->name, value.c_str()) ? &buf : NULL);
  out->append(static_cast<char *>(DynBuf_Get(&buf)), DynBuf_GetSize(&buf));
  DynBuf_Destroy(&buf);
}

// The file text of the dictionary (see DictionaryWriteToBuffer's steps).
bool BuildText(Dictionary *dict, bool encrypt, std::string *out) {
  bool encrypting = encrypt && dict->keySafe != NULL;
  std::string head;
  std::set<const Entry *> emitted;

  // 1. Leading comment lines as they are.
  WriteLine *line = dict->firstWriteLine;
  for (; line != NULL && line->entry == NULL && line->string[0] == '#'; line = line->next) {
    AppendText(&head, line->string);
  }
  // 2. Version entries at the top, unless a plain file keeps them in their
  // own lines.
  bool hasOtherLines = line != NULL;
  for (Entry *e = dict->firstEntry; e != NULL; e = e->next) {
    if (e->versionSpec && !(hasOtherLines && !encrypting && e->line != NULL)) {
      AppendSetting(&head, e);
      emitted.insert(e);
    }
  }
  // 3. Plain entries of an encrypted file stay in the head.
  if (encrypting) {
    for (Entry *e = dict->firstEntry; e != NULL; e = e->next) {
      if (e->dontEncrypt && emitted.count(e) == 0) {
        AppendSetting(&head, e);
        emitted.insert(e);
      }
    }
  }
  std::string body;
  // 4. The remaining lines in file order.
  const WriteLine *lastWalked = NULL;
  for (; line != NULL; line = line->next) {
    lastWalked = line;
    const Entry *e = line->entry;
    if (e != NULL && emitted.count(e) != 0) {
      continue;
    }
    if (e != NULL && e->modified && e->defaultLevel == DICT_LEVEL_SET) {
      AppendSetting(&body, e);
    } else {
      AppendText(&body, line->string);
    }
  }
  // 5. New settings that have no line yet.
  bool first = true;
  for (Entry *e = dict->firstEntry; e != NULL; e = e->next) {
    if (e->defaultLevel != DICT_LEVEL_SET || e->line != NULL || e->versionSpec ||
        emitted.count(e) != 0) {
      continue;
    }
    if (first && lastWalked != NULL && lastWalked->string[0] != '\0') {
      body.push_back('\n');
    }
    first = false;
    AppendSetting(&body, e);
  }
  if (!encrypting) {
    // 6. A file is never empty.
    *out = head + body;
    if (out->empty()) {
      out->push_back('\n');
    }
    return true;
  }
  if (body.empty()) {
    body.push_back('\n');
  }
  // 7. The body sealed into its envelope.
  std::string envelope;
  bool sealed = DictionarySealBody(dict, body, &envelope);
  std::fill(body.begin(), body.end(), '\0');
  if (!sealed) {
    return false;
  }
  *out = head + envelope;
  return true;
}

// Where a rewrite of `pathName` lands: the target of a symbolic link, else
// the path itself.
std::string WriteTarget(const char *pathName) {
  struct stat st;
  if (lstat(pathName, &st) == 0 && S_ISLNK(st.st_mode)) {
    char *resolved = realpath(pathName, NULL);
    if (resolved != NULL) {
      std::string target = resolved;
      free(resolved);
      return target;
    }
  }
  return pathName;
}

std::string BaseNameOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirectoryOf(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Permission bits of the file being replaced, or those a new file gets.
mode_t TargetMode(const std::string &target) {
  struct stat st;
  if (stat(target.c_str(), &st) == 0) {
    return st.st_mode & 07777;
  }
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

void SyncDirectory(const std::string &dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// How the text reaches the new file: through stdio, or through the file
// layer with synchronous writes.
enum class Writer { kStdio, kFileIO };

// Writes `text` to a new file beside `target` (invariants 1 and 2) and
// returns its name; "" after appending a message.
std::string WriteTempFile(const std::string &target, const std::string &text, Writer writer,
                          const char *pathName) {
  std::string temp = DirectoryOf(target) + "/." + BaseNameOf(target) + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    Msg_Append(MSG_MAGIC "(msg.dictionary.open)Cannot open configuration file \"%s\": %s.\n",
               pathName, strerror(errno));
    return "";
  }
  fchmod(fd, TargetMode(target));
  int error = 0;
  bool wrote;
  if (writer == Writer::kStdio) {
    FILE *f = fdopen(fd, "w");
    if (f == NULL) {
      error = errno;
      close(fd);
      wrote = false;
    } else {
      wrote = fwrite(text.data(), 1, text.size(), f) == text.size() && fflush(f) == 0;
      if (!wrote) {
        error = errno;
      }
      if (wrote && fsync(fileno(f)) != 0) {
        error = errno;
        Msg_Append(MSG_MAGIC "(msg.dictionary.close)Error closing configuration file \"%s\": "
                             "%s.\n",
                   pathName, strerror(error));
        fclose(f);
        unlink(temp.c_str());
        return "";
      }
      if (fclose(f) != 0 && wrote) {
        error = errno;
        Msg_Append(MSG_MAGIC "(msg.dictionary.close)Error closing configuration file \"%s\": "
                             "%s.\n",
                   pathName, strerror(error));
        unlink(temp.c_str());
        return "";
      }
    }
  } else {
    close(fd);
    FileIODescriptor file;
    FileIO_Invalidate(&file);
    FileIOResult result = FileIO_Open(&file, temp.c_str(), FILEIO_ACCESS_WRITE | FILEIO_ACCESS_SYNC,
                                      FILEIO_OPEN_CREATE_EMPTY);
    if (result == FILEIO_SUCCESS) {
      result = FileIO_Write(&file, text.data(), text.size(), NULL);
      error = errno;
      if (result == FILEIO_SUCCESS && FileIO_Sync(&file) != 0) {
        result = FILEIO_ERROR;
        error = errno;
      }
      if (FileIO_Close(&file) != 0 && result == FILEIO_SUCCESS) {
        result = FILEIO_ERROR;
        error = errno;
      }
    } else {
      error = errno;
    }
    wrote = result == FILEIO_SUCCESS;
    if (!wrote) {
      Warning("File I/O error: %s\n", FileIO_ErrorEnglish(result));
    }
  }
  if (!wrote) {
    Msg_Append(MSG_MAGIC "(msg.dictionary.write)Error writing to configuration file \"%s\": "
                         "%s.\n",
               pathName, strerror(error));
    unlink(temp.c_str());
    return "";
  }
  return temp;
}

Bool WriteFile(Dictionary *dict, const char *pathName, Writer writer) {
  std::string text;
  if (!BuildText(dict, true, &text)) {
    Msg_Append(MSG_MAGIC "(msg.dictionary.export)Error exporting dictionary to buffer.\n");
    return FALSE;
  }
  std::string target = WriteTarget(pathName);
  std::string temp = WriteTempFile(target, text, writer, pathName);
  if (temp.empty()) {
    return FALSE;
  }
  // Invariant 3: one rename, then the directory.
  if (rename(temp.c_str(), target.c_str()) != 0) {
    int error = errno;
    unlink(temp.c_str());
    Msg_Append(MSG_MAGIC "(msg.dictionary.close)Error closing configuration file \"%s\": %s.\n",
               pathName, strerror(error));
    return FALSE;
  }
  SyncDirectory(DirectoryOf(target));
  return TRUE;
}

}  // namespace

Bool Dictionary_Load(Dictionary *dict, const char *pathName, int defaultLevel) {
  return LoadFile(dict, pathName, defaultLevel, true);
}

Bool Dictionary_Append(Dictionary *dict, const char *pathName, int defaultLevel) {
  return LoadFile(dict, pathName, defaultLevel, false);
}

Bool Dictionary_LoadFromBuffer(Dictionary *dict, const char *text, int defaultLevel, Bool append) {
  if (!append) {
    Dictionary_Clear(dict);
  }
  size_t left = strlen(text);
  const char *p = text;
  return AddLines(dict, "<buffer>", defaultLevel, [&](char **line, char **name, char **value) {
    if (left == 0) {
      return StdIO_EOF;
    }
    const char *next = DictLL_UnmarshalLine(p, left, line, name, value);
    left -= next - p;
    p = next;
    return StdIO_Success;
  });
}

Bool Dictionary_WriteToBuffer(Dictionary *dict, Bool encrypt, char **bufOut, size_t *sizeOut) {
  std::string text;
  if (!BuildText(dict, encrypt, &text)) {
    Msg_Append(MSG_MAGIC "(msg.dictionary.export)Error exporting dictionary to buffer.\n");
    return FALSE;
  }
  *bufOut = static_cast<char *>(Util_SafeMalloc(text.size() + 1));
  memcpy(*bufOut, text.c_str(), text.size() + 1);
  if (sizeOut != NULL) {
    *sizeOut = text.size() + 1;
  }
  return TRUE;
}

Bool Dictionary_Write(Dictionary *dict, const char *pathName) {
  return WriteFile(dict, pathName, Writer::kStdio);
}

Bool Dictionary_WriteSync(Dictionary *dict, const char *pathName) {
  return WriteFile(dict, pathName, Writer::kFileIO);
}

Bool Dictionary_SetExecPath(Dictionary *dict, const char *path) {
  WriteLine *first = dict->firstWriteLine;
  if (first != NULL && strncmp(first->string, "#!", 2) == 0) {
    return FALSE;
  }
  WriteLine *line = static_cast<WriteLine *>(Util_SafeCalloc(1, sizeof *line));
  line->string = Str_Asprintf(NULL, "#!%s%s", path, dict->oldExecFlags);
  VERIFY_MEM_ALLOC(line->string);
  line->next = first;
  dict->firstWriteLine = line;
  if (dict->lastWriteLine == NULL) {
    dict->lastWriteLine = line;
  }
  return TRUE;
}

Bool Dictionary_MakeExecutable(const char *pathName) {
  struct stat st;
  if (stat(pathName, &st) != 0) {
    Log("Cannot stat configuration file %s: %s\n", pathName, strerror(errno));
    return FALSE;
  }
  mode_t mode = st.st_mode & 07777;
  if (chmod(pathName, mode | ((mode >> 2) & 0111)) != 0) {
    Log("Cannot change mode of file %s: %s\n", pathName, strerror(errno));
    return FALSE;
  }
  return TRUE;
}

void Dictionary_SetFileHeader(const char *const *header, Dictionary *dict) {
  VERIFY_BUG(0, dict != NULL);
  const WriteLine *line = dict->firstWriteLine;
  size_t n = 0;
  bool same = true;
  for (; header[n] != NULL; n++) {
    if (same && (line == NULL || strcmp(line->string, header[n]) != 0)) {
      same = false;
    }
    if (line != NULL) {
      line = line->next;
    }
  }
  if (same) {
    return;
  }
  WriteLine *rest = dict->firstWriteLine;
  WriteLine **tail = &dict->firstWriteLine;
  WriteLine *last = NULL;
  for (size_t i = 0; i < n; i++) {
    WriteLine *l = static_cast<WriteLine *>(Util_SafeCalloc(1, sizeof *l));
    l->string = Util_SafeStrdup(header[i]);
    *tail = l;
    tail = &l->next;
    last = l;
  }
  *tail = rest;
  if (dict->lastWriteLine == NULL) {
    dict->lastWriteLine = last;
  }
}
