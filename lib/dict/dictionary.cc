// The configuration dictionary: entries, lookups and changes.

#include <strings.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dictionaryInt.h"
#include "log.h"
#include "msg.h"
#include "str.h"
#include "util.h"

namespace {

constexpr uint32 kHashBuckets = 512;
// The limit binds the functions that take a printf-style name; Dictionary_Get, Dictionary_Set and
// the others given a finished name accept any length. Two formatted names that agree in their
// first 1023 bytes reach the same entry.
constexpr size_t kNameSize = 1024;

// The name formatted from `fmt` and `args`, cut to 1023 bytes.
std::string FormatName(const char *fmt, va_list args) {
  char name[kNameSize];
  Str_Vsnprintf(name, sizeof name, fmt, args);
  return name;
}

// Strips flag bits such as DICT_DONTENCRYPT, so that the rest can be compared with Entry::type. A
// number outside the known types stops the program here, before a switch without a matching case
// could mishandle it.
DictionaryType BaseType(int type) {
  int base = type & DICT_TYPE_MASK;
  VERIFY(base >= DICT_ANY && base <= DICT_TRISTATE);
  return (DictionaryType)base;
}

// True for the types whose value owns a heap string. Whoever overwrites or drops such a value has
// to free it first.
bool HoldsString(DictionaryType type) {
  return type == DICT_ANY || type == DICT_STRING;
}

// The pointer is cleared after the free, so a second call on the same entry does no harm.
void FreeValue(Entry *entry) {
  if (HoldsString(entry->type)) {
    free(entry->value.stringValue);
    entry->value.stringValue = NULL;
  }
}

// A copy of *value of `type` (strings copied).
Value CopyValue(DictionaryType type, const void *value) {
  Value v;
  // Zeroed first, so that bytes the chosen member does not cover have a fixed content.
  memset(&v, 0, sizeof v);
  switch (type) {
    case DICT_ANY:
    case DICT_STRING:
      // For the string types `value` is the address of a char pointer, not the text itself. The
      // callers therefore pass &defaultValue or &v, and passing the text directly would read its
      // bytes as a pointer.
      v.stringValue = Util_SafeStrdup(*static_cast<char *const *>(value));
      break;
    case DICT_BOOL:
      v.boolValue = *static_cast<const Bool *>(value);
      break;
    case DICT_LONG:
    case DICT_TRISTATE:
      v.longValue = *static_cast<const int32 *>(value);
      break;
    case DICT_DOUBLE:
      v.doubleValue = *static_cast<const double *>(value);
      break;
  }
  return v;
}

bool SameValue(DictionaryType type, const Value &a, const Value &b) {
  switch (type) {
    case DICT_ANY:
    case DICT_STRING:
      // NULL and the empty string count as different values here, so replacing one by the other is
      // a change.
      if (a.stringValue == NULL || b.stringValue == NULL) {
        return a.stringValue == b.stringValue;
      }
      return strcmp(a.stringValue, b.stringValue) == 0;
    case DICT_BOOL:
      return a.boolValue == b.boolValue;
    case DICT_LONG:
    case DICT_TRISTATE:
      return a.longValue == b.longValue;
    case DICT_DOUBLE:
      return a.doubleValue == b.doubleValue;
  }
  return false;
}

const char *const kTrueWords[] = {"true", "t", "yes", "y", "on", "1"};
const char *const kFalseWords[] = {"false", "f", "no", "n", "off", "0"};
const char *const kDefaultWords[] = {"default", "dontcare", "auto"};

// N is deduced from the array, so a word added to a list needs no count changed elsewhere. The
// whole text must match, in either case: "Yes" is a word, "yes " is not.
template <size_t N>
bool IsWord(const char *text, const char *const (&words)[N]) {
  for (const char *word : words) {
    if (strcasecmp(text, word) == 0) {
      return true;
    }
  }
  return false;
}

// Reads `text` as a 32-bit integer the way a host with 32-bit longs does:
// signed first, then unsigned (wrapping into the signed range); a text
// beyond both ranges gives all ones. `end` is left after the digits read.
int32 ParseLong32(const char *text, const char **end, bool *tooBig) {
  *tooBig = false;
  char *stop;
  // strtoll reports overflow through errno alone and does not clear it on success, so a stale
  // ERANGE would send a good number down the unsigned path.
  errno = 0;
  // Base 0 also takes "0x10" as 16 and "010" as 8. Text without digits gives 0 with `stop` at its
  // start, which the caller sees as trailing text; an empty text gives 0 and no complaint.
  long long value = strtoll(text, &stop, 0);
  if (errno != ERANGE && value >= INT32_MIN && value <= INT32_MAX) {
    *end = stop;
    return (int32)value;
  }
  errno = 0;
  const char *p = text;
  // Skips the white space that strtoull would skip, so that the sign can be seen and handled here.
  // Left to strtoull, "-3000000000" would be negated in 64 bits and then look far too large.
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
    p++;
  }
  bool negative = *p == '-';
  unsigned long long magnitude = strtoull(negative || *p == '+' ? p + 1 : p, &stop, 0);
  *end = stop;
  if (errno == ERANGE || magnitude > UINT32_MAX) {
    *tooBig = true;
    return (int32)UINT32_MAX;
  }
  uint32 u = (uint32)magnitude;
  // Wraps modulo 2^32. "3000000000" becomes -1294967296, "4294967295" becomes -1, and
  // "-3000000000" becomes 1294967296. "5000000000" does not get here: it is flagged too big and
  // gives -1.
  return (int32)(negative ? 0u - u : u);
}

// Adds an entry at the end of the list and to the hash table, which must stay in step. The entry
// takes over `value` with its string, while the name is copied. It starts unmodified,
// unencrypted-flag clear and without a file line; callers set those afterwards.
Entry *NewEntry(Dictionary *dict, const char *name, DictionaryType type, Value value,
                int defaultLevel) {
  Entry *entry = static_cast<Entry *>(Util_SafeCalloc(1, sizeof *entry));
  entry->name = Util_SafeStrdup(name);
  entry->type = type;
  entry->value = value;
  entry->defaultLevel = defaultLevel;
  // A failed insert is fatal, so callers must first make sure that the name is absent. A NULL from
  // DictionaryFind is not enough for that when the entry may be hidden; see the second lookup in
  // Dictionary_Get.
  VERIFY(Hash_Insert(dict->hashtable, entry->name, entry));
  if (dict->lastEntry == NULL) {
    dict->firstEntry = entry;
  } else {
    dict->lastEntry->next = entry;
  }
  dict->lastEntry = entry;
  dict->numEntries++;
  return entry;
}

void FreeEntry(Entry *entry) {
  FreeValue(entry);
  free(entry->convBuffer);
  free(entry->name);
  free(entry);
}

// Takes over `text`, which is later released with free. `entry` is NULL for a line that carries no
// setting of its own, and the order of the list is the order of the calls.
WriteLine *AppendLine(Dictionary *dict, char *text, Entry *entry) {
  WriteLine *line = static_cast<WriteLine *>(Util_SafeCalloc(1, sizeof *line));
  line->string = text;
  line->entry = entry;
  if (dict->lastWriteLine == NULL) {
    dict->firstWriteLine = line;
  } else {
    dict->lastWriteLine->next = line;
  }
  dict->lastWriteLine = line;
  return line;
}

// Replaces the value of `entry` with *value of `type` (DICT_ANY: a text to
// narrow to the entry's type). TRUE when the value changed.
bool ReplaceValue(Entry *entry, DictionaryType type, const void *value) {
  // An entry still held as text first takes the caller's type, so that the comparison below is
  // between like values. This can post a message about the old text although that text is about to
  // go.
  if (type != DICT_ANY && entry->type == DICT_ANY) {
    DictionaryNarrow(entry, type);
  }
  Value newValue;
  if (type == DICT_ANY && entry->type != DICT_ANY) {
    // Narrow the text through a scratch entry of the entry's type.
    Entry scratch;
    // The scratch entry borrows the name, for messages only, and owns the copied text.
    // DictionaryNarrow frees that text or moves it into the result, so newValue is all that is
    // left to own.
    memset(&scratch, 0, sizeof scratch);
    scratch.name = entry->name;
    scratch.type = DICT_ANY;
    scratch.value = CopyValue(DICT_ANY, value);
    DictionaryNarrow(&scratch, entry->type);
    newValue = scratch.value;
  } else {
    if (type != entry->type) {
      Warning("type mismatch updating %s -- not changing\n", entry->name);
      return false;
    }
    newValue = CopyValue(type, value);
  }
  // An equal value leaves the entry and its modified mark alone, and the fresh copy is dropped.
  // Without the free its string would leak.
  if (SameValue(entry->type, entry->value, newValue)) {
    if (HoldsString(entry->type)) {
      free(newValue.stringValue);
    }
    return false;
  }
  // The old value is freed only now, after the copy was made, so `value` may point at the entry's
  // own string.
  FreeValue(entry);
  entry->value = newValue;
  entry->modified = TRUE;
  return true;
}

// Takes its arguments in another order than the message prints them: text, name, then the value
// used. The integer and floating-point messages print a number last and so call Msg_Post
// themselves.
void PostBadValue(const char *idFmt, const Entry *entry, const char *text, const char *used) {
  Msg_Post(MSG_ERROR, idFmt, text, entry->name, used);
}

// A copy of the default that lookups answer for an entry they may not see
// or not read as `type`: kept in a slot of this thread until the next such
// call.
Value *TransientDefault(DictionaryType type, const void *defaultValue) {
  static thread_local Value slot;
  static thread_local std::string text;
  // Copied before `text` is overwritten, because the default may itself point into the text an
  // earlier call returned. The heap copy is then swapped for the thread's own string, which
  // callers must not free.
  slot = CopyValue(type, defaultValue);
  if (HoldsString(type) && slot.stringValue != NULL) {
    text = slot.stringValue;
    free(slot.stringValue);
    slot.stringValue = text.data();
  }
  return &slot;
}

// Removes the entry from the list, the file lines and the hash table, then frees it. The entry
// must belong to `dict`, since both searches run until they meet it. `prev` stays NULL when it is
// the first, and the head pointer is then moved instead.
void UnlinkEntry(Dictionary *dict, Entry *entry) {
  Entry *prev = NULL;
  for (Entry *e = dict->firstEntry; e != entry; e = e->next) {
    prev = e;
  }
  (prev == NULL ? dict->firstEntry : prev->next) = entry->next;
  if (dict->lastEntry == entry) {
    dict->lastEntry = prev;
  }
  if (entry->line != NULL) {
    WriteLine *prevLine = NULL;
    for (WriteLine *l = dict->firstWriteLine; l != entry->line; l = l->next) {
      prevLine = l;
    }
    (prevLine == NULL ? dict->firstWriteLine : prevLine->next) = entry->line->next;
    if (dict->lastWriteLine == entry->line) {
      dict->lastWriteLine = prevLine;
    }
    free(entry->line->string);
    free(entry->line);
  }
  dict->numEntries--;
  // Has to come before FreeEntry, which releases the name used as the key here.
  Hash_Delete(dict->hashtable, entry->name);
  FreeEntry(entry);
}

// Splits "name=value" into its two parts.
void SplitAssignment(const char *text, std::string *name, std::string *value) {
  // Splits at the first "=", so "a=b=c" gives the name "a" and the value "b=c". Without "=" the
  // whole text is the name and the value is empty. Blanks are kept on both sides.
  const char *eq = strchr(text, '=');
  if (eq == NULL) {
    name->assign(text);
    value->clear();
  } else {
    name->assign(text, eq - text);
    value->assign(eq + 1);
  }
}

void MarshallEntries(Dictionary *dict, bool modifiedOnly, char **bufOut, size_t *sizeOut) {
  std::string out;
  for (Entry *e = dict->firstEntry; e != NULL; e = e->next) {
    // modifiedOnly leaves out just the entries that a getter made from its default and that
    // nothing has changed since. Entries with another level go out even when unmodified.
    if (modifiedOnly && e->defaultLevel == DICT_LEVEL_GETTER_DEFAULT && !e->modified) {
      continue;
    }
    out.append(e->name);
    out.push_back('\0');
    // After the name and its NUL, one byte tells the kinds apart: 1 for a NULL string with nothing
    // after it, 0 for a text that follows with its own NUL. Name "a" with value "b" takes five
    // bytes, with NULL three.
    bool isNull = false;
    std::string text = DictionaryValueText(e, false, &isNull);
    if (isNull) {
      out.push_back('\1');
    } else {
      out.push_back('\0');
      out.append(text);
      out.push_back('\0');
    }
  }
  *sizeOut = out.size();
  *bufOut = NULL;
  if (!out.empty()) {
    *bufOut = static_cast<char *>(Util_SafeMalloc(out.size()));
    memcpy(*bufOut, out.data(), out.size());
  }
}

}  // namespace

// ---- Internal ----

Entry *DictionaryFind(const Dictionary *dict, const char *name, int typeFlags) {
  void *found = NULL;
  if (!Hash_Lookup(dict->hashtable, name, &found)) {
    return NULL;
  }
  Entry *entry = static_cast<Entry *>(found);
  // Once the dictionary has a key safe, entries marked dontEncrypt are shown only to callers that
  // pass DICT_DONTENCRYPT. The rule works one way: a caller with the flag still finds the
  // encrypted entries. NULL therefore means absent or hidden.
  if (dict->keySafe != NULL && entry->dontEncrypt && (typeFlags & DICT_DONTENCRYPT) == 0) {
    return NULL;
  }
  return entry;
}

// On TRUE the dictionary owns lineText. On FALSE, for a name already present, nothing is stored
// and lineText still belongs to the caller. The value stays DICT_ANY until a typed access narrows
// it.
Bool DictionaryAddLoaded(Dictionary *dict, const char *name, const char *text, int defaultLevel,
                         char *lineText) {
  if (Hash_Lookup(dict->hashtable, name, NULL)) {
    return FALSE;
  }
  Value v;
  v.stringValue = Util_SafeStrdup(text);
  Entry *entry = NewEntry(dict, name, DICT_ANY, v, defaultLevel);
  entry->line = AppendLine(dict, lineText, entry);
  return TRUE;
}

void DictionaryAddLine(Dictionary *dict, char *lineText) {
  AppendLine(dict, lineText, NULL);
}

// Turns an untyped text into a typed value, once and for good; an entry that already has a type is
// left as it is. Bad text never fails the call: a message is posted and the value it names is
// stored.
void DictionaryNarrow(Entry *entry, DictionaryType type) {
  if (entry->type != DICT_ANY || type == DICT_ANY) {
    return;
  }
  char *text = entry->value.stringValue;
  // A NULL text is read as an empty one, which gives TRUE for a boolean, 1 for a tristate and 0
  // for the numbers.
  const char *shown = text == NULL ? "" : text;
  Value v;
  memset(&v, 0, sizeof v);
  switch (type) {
    case DICT_STRING:
      // The string moves over instead of being copied; clearing `text` keeps the free at the end
      // from releasing what the entry now holds.
      v.stringValue = text;
      text = NULL;
      break;
    case DICT_BOOL: {
      Bool valid;
      v.boolValue = Dictionary_StringToBool(shown, &valid);
      if (!valid) {
        PostBadValue(MSG_MAGIC "(msg.dictionary.notBoolean)Value \"%s\" for variable \"%s\" is "
                               "not a valid boolean value. Using value \"%s\".\n",
                     entry, shown, "FALSE");
      }
      break;
    }
    case DICT_LONG: {
      const char *end;
      bool tooBig;
      v.longValue = ParseLong32(shown, &end, &tooBig);
      if (tooBig) {
        Msg_Post(MSG_ERROR,
                 MSG_MAGIC "(msg.dictionary.integerTooBig)Value \"%s\" for variable \"%s\" is too "
                           "large. Using value \"%d\".\n",
                 shown, entry->name, v.longValue);
      } else if (*end != '\0') {
        Msg_Post(MSG_ERROR,
                 MSG_MAGIC "(msg.dictionary.notInteger)Value \"%s\" for variable \"%s\" is not a "
                           "valid integer value. Using value \"%d\".\n",
                 shown, entry->name, v.longValue);
      }
      break;
    }
    case DICT_DOUBLE: {
      char *end;
      v.doubleValue = strtod(shown, &end);
      if (*end != '\0') {
        Msg_Post(MSG_ERROR,
                 MSG_MAGIC "(msg.dictionary.notFloat)Value \"%s\" for variable \"%s\" is not a "
                           "valid floating-point value. Using value \"%f\".\n",
                 shown, entry->name, v.doubleValue);
      }
      break;
    }
    case DICT_TRISTATE:
      // Checked before the boolean words, which do not include these. A tristate is kept as -1 for
      // default, 0 for false and 1 for true.
      if (IsWord(shown, kDefaultWords)) {
        v.longValue = -1;
      } else {
        Bool valid;
        v.longValue = Dictionary_StringToBool(shown, &valid);
        if (!valid) {
          PostBadValue(MSG_MAGIC "(msg.dictionary.notTristate)Value \"%s\" for variable \"%s\" "
                                 "is not a valid tristate value. Using value \"%s\".\n",
                       entry, shown, "FALSE");
        }
      }
      break;
    case DICT_ANY:
      break;
  }
  free(text);
  entry->type = type;
  entry->value = v;
}

// Gives the value as text in one of two spellings: upper-case words for the file, lower-case ones
// for other callers. `isNull` may be NULL; it is set only outside the file form, since a NULL
// string is written to the file as empty.
std::string DictionaryValueText(const Entry *entry, bool forFile, bool *isNull) {
  if (isNull != NULL) {
    *isNull = false;
  }
  switch (entry->type) {
    case DICT_ANY:
    case DICT_STRING:
      if (entry->value.stringValue == NULL) {
        if (isNull != NULL) {
          *isNull = !forFile;
        }
        return "";
      }
      return entry->value.stringValue;
    case DICT_BOOL:
      if (forFile) {
        return entry->value.boolValue ? "TRUE" : "FALSE";
      }
      return entry->value.boolValue ? "true" : "false";
    case DICT_LONG:
      return Str_Format(forFile ? "%i" : "%d", entry->value.longValue);
    case DICT_DOUBLE:
      // %g keeps six significant digits, so 0.1234567 becomes "0.123457" and does not read back
      // exactly.
      return Str_Format("%g", entry->value.doubleValue);
    case DICT_TRISTATE:
      if (entry->value.longValue < 0) {
        return forFile ? "DEFAULT" : "default";
      }
      if (forFile) {
        return entry->value.longValue ? "TRUE" : "FALSE";
      }
      return entry->value.longValue ? "true" : "false";
  }
  Panic("Dictionary internal error - unknown parameter type\n");
}

bool DictionaryIsSecretName(const char *name) {
  size_t len = strlen(name);
  // The length test asks for at least one byte before the suffix: "a.key" is secret, ".key" alone
  // is not.
  return strcasecmp(name, "dataFileKey") == 0 ||
         (len >= 5 && strcasecmp(name + len - 4, ".key") == 0);
}

// ---- Life ----

Dictionary *Dictionary_Create(void) {
  Dictionary *dict = static_cast<Dictionary *>(Util_SafeCalloc(1, sizeof *dict));
  dict->hashtable = Hash_Alloc(kHashBuckets, HASH_ISTRING_KEY, NULL);
  return dict;
}

void Dictionary_Free(Dictionary *dict) {
  if (dict == NULL) {
    return;
  }
  Dictionary_Clear(dict);
  Hash_Free(dict->hashtable);
  free(dict);
}

void Dictionary_ClearPreserveKeys(Dictionary *dict) {
  // Emptied before the entries go, so that the table never refers to freed ones. Each entry and
  // line is freed after its `next` was read.
  Hash_Clear(dict->hashtable);
  for (Entry *e = dict->firstEntry; e != NULL;) {
    Entry *next = e->next;
    FreeEntry(e);
    e = next;
  }
  for (WriteLine *l = dict->firstWriteLine; l != NULL;) {
    WriteLine *next = l->next;
    free(l->string);
    free(l);
    l = next;
  }
  dict->firstEntry = dict->lastEntry = NULL;
  dict->firstWriteLine = dict->lastWriteLine = NULL;
  dict->numEntries = 0;
  dict->needSaveForSure = FALSE;
  dict->oldExecFlags[0] = '\0';
}

void Dictionary_Clear(Dictionary *dict) {
  Dictionary_ClearPreserveKeys(dict);
  DictionaryDropCrypto(dict);
}

Bool Dictionary_NeedSave(const Dictionary *dict) {
  if (dict->needSaveForSure) {
    return TRUE;
  }
  for (const Entry *e = dict->firstEntry; e != NULL; e = e->next) {
    if (e->modified) {
      return TRUE;
    }
  }
  return FALSE;
}

// ---- Reading values ----

Bool Dictionary_StringToBool(const char *text, Bool *valid) {
  *valid = TRUE;
  // An empty text counts as TRUE and as valid. An unknown word gives FALSE with *valid FALSE,
  // which is how callers tell it from a real "no".
  if (text[0] == '\0' || IsWord(text, kTrueWords)) {
    return TRUE;
  }
  if (!IsWord(text, kFalseWords)) {
    *valid = FALSE;
  }
  return FALSE;
}

// Returns the address of a value of the asked type, never NULL. It points into the entry, or into
// this thread's slot for a transient default, so callers copy it before they use the dictionary
// again.
void *Dictionary_Get(Dictionary *dict, const void *defaultValue, int type, const char *name) {
  VERIFY_BUG(0, dict != NULL);
  DictionaryType base = BaseType(type);
  Entry *entry = DictionaryFind(dict, name, type);
  if (entry == NULL) {
    if (Hash_Lookup(dict->hashtable, name, NULL)) {
      return TransientDefault(base, defaultValue);  // hidden by the encryption rule
    }
    // A missing name is stored with its default, so later reads find it and it has a type. Its
    // level marks it as made by a getter, and it stays unmodified, so reading alone does not make
    // the dictionary need saving.
    entry = NewEntry(dict, name, base, CopyValue(base, defaultValue), DICT_LEVEL_GETTER_DEFAULT);
    entry->dontEncrypt = (type & DICT_DONTENCRYPT) != 0;
    return &entry->value;
  }
  DictionaryNarrow(entry, base);
  if (entry->type != base) {
    // Read before with another type: its value cannot be had as this one.
    return TransientDefault(base, defaultValue);
  }
  return &entry->value;
}

// Declares `name` in the enclosing scope and then fills it, so it expands to two statements and
// cannot stand under an if without braces. `fmt` must be the last named parameter, as va_start
// demands.
#define DICT_FORMAT_NAME(name, fmt)  \
  std::string name;                  \
  do {                               \
    va_list args_;                   \
    va_start(args_, fmt);            \
    (name) = FormatName(fmt, args_); \
    va_end(args_);                   \
  } while (0)

Bool Dict_GetBool(Dictionary *dict, Bool defaultValue, const char *nameFormat, ...) {
  DICT_FORMAT_NAME(name, nameFormat);
  return *static_cast<Bool *>(Dictionary_Get(dict, &defaultValue, DICT_BOOL, name.c_str()));
}

Bool Dict_GetBoolPlain(Dictionary *dict, Bool defaultValue, const char *nameFormat, ...) {
  DICT_FORMAT_NAME(name, nameFormat);
  return *static_cast<Bool *>(
      Dictionary_Get(dict, &defaultValue, DICT_BOOL | DICT_DONTENCRYPT, name.c_str()));
}

int32 Dict_GetLong(Dictionary *dict, int32 defaultValue, const char *nameFormat, ...) {
  DICT_FORMAT_NAME(name, nameFormat);
  return *static_cast<int32 *>(Dictionary_Get(dict, &defaultValue, DICT_LONG, name.c_str()));
}

int32 Dict_GetLongPlain(Dictionary *dict, int32 defaultValue, const char *nameFormat, ...) {
  DICT_FORMAT_NAME(name, nameFormat);
  return *static_cast<int32 *>(
      Dictionary_Get(dict, &defaultValue, DICT_LONG | DICT_DONTENCRYPT, name.c_str()));
}

double Dict_GetDouble(Dictionary *dict, double defaultValue, const char *nameFormat, ...) {
  DICT_FORMAT_NAME(name, nameFormat);
  return *static_cast<double *>(Dictionary_Get(dict, &defaultValue, DICT_DOUBLE, name.c_str()));
}

char *Dict_GetAny(Dictionary *dict, const char *defaultValue, const char *nameFormat, ...) {
  DICT_FORMAT_NAME(name, nameFormat);
  // The caller gets its own copy, as with the other string getters, because the stored string may
  // be freed by the next change.
  return Util_SafeStrdup(
      *static_cast<char **>(Dictionary_Get(dict, &defaultValue, DICT_ANY, name.c_str())));
}

char *Dict_GetString(Dictionary *dict, const char *defaultValue, const char *nameFormat, ...) {
  DICT_FORMAT_NAME(name, nameFormat);
  return Util_SafeStrdup(
      *static_cast<char **>(Dictionary_Get(dict, &defaultValue, DICT_STRING, name.c_str())));
}

char *Dict_GetStringPlain(Dictionary *dict, const char *defaultValue, const char *nameFormat, ...) {
  DICT_FORMAT_NAME(name, nameFormat);
  return Util_SafeStrdup(*static_cast<char **>(
      Dictionary_Get(dict, &defaultValue, DICT_STRING | DICT_DONTENCRYPT, name.c_str())));
}

char *Dict_GetStringEnum(Dictionary *dict, const char *defaultValue, const char *const *choices,
                         const char *nameFormat, ...) {
  DICT_FORMAT_NAME(name, nameFormat);
  const char *value =
      *static_cast<char **>(Dictionary_Get(dict, &defaultValue, DICT_STRING, name.c_str()));
  // NULL and empty values are returned without a look at `choices`, a list that must end in NULL.
  if (value == NULL || value[0] == '\0') {
    return Util_SafeStrdup(value);
  }
  for (const char *const *c = choices; *c != NULL; c++) {
    if (strcmp(*c, value) == 0) {
      return Util_SafeStrdup(value);
    }
  }
  if (defaultValue == NULL) {
    Msg_Post(MSG_ERROR,
             MSG_MAGIC "(msg.dictionary.notEnumAndNoDefault)Value \"%s\" for variable \"%s\" is "
                       "not a valid value.\n",
             value, name.c_str());
    return NULL;
  }
  // The stored value is not corrected, so the message comes again at each read. The comparison is
  // case-sensitive, and the default is returned without being checked against the list.
  Msg_Post(MSG_ERROR,
           MSG_MAGIC "(msg.dictionary.notEnum)Value \"%s\" for variable \"%s\" is not a valid "
                     "value. Using value \"%s\".\n",
           value, name.c_str(), defaultValue);
  return Util_SafeStrdup(defaultValue);
}

const char *Dictionary_GetAsString(Dictionary *dict, const char *name) {
  Entry *entry = DictionaryFind(dict, name, 0);
  if (entry == NULL) {
    return NULL;
  }
  if (HoldsString(entry->type)) {
    return entry->value.stringValue;
  }
  // The text of a typed value lives in the entry until the next such call for the same name, which
  // frees it. String values are returned directly and NULL may mean a NULL string as well as no
  // visible entry.
  free(entry->convBuffer);
  entry->convBuffer = Util_SafeStrdup(DictionaryValueText(entry, false).c_str());
  return entry->convBuffer;
}

Bool Dictionary_IsDefined(Dictionary *dict, const char *name) {
  return DictionaryFind(dict, name, 0) != NULL;
}

Bool Dictionary_NotSet(Dictionary *dict, const char *name) {
  Entry *entry = DictionaryFind(dict, name, 0);
  // An entry that only a getter created counts as not set, although Dictionary_IsDefined says TRUE
  // for it.
  return entry == NULL || entry->defaultLevel == DICT_LEVEL_GETTER_DEFAULT;
}

int Dictionary_Iterate(Dictionary *dict, DictionaryIterateCallback callback, void *data,
                       Bool doDefault) {
  int index = 0;
  for (Entry *e = dict->firstEntry; e != NULL; e = e->next) {
    if (!doDefault && e->defaultLevel == DICT_LEVEL_GETTER_DEFAULT) {
      continue;
    }
    bool isNull = false;
    std::string text = DictionaryValueText(e, false, &isNull);
    // The callback must not remove the entry it is given, as its `next` is read afterwards.
    // `index` counts only the entries reported, and the encryption rule is not applied: hidden
    // entries are passed too.
    callback(e->name, isNull ? NULL : text.c_str(), index, data);
    index++;
  }
  return index;
}

int Dictionary_NumberOfEntries(const Dictionary *dict) {
  return dict->numEntries;
}

KeySafe *Dictionary_GetKeySafe(const Dictionary *dict) {
  return dict->keySafe;
}

Bool Dictionary_IsEncrypted(Dictionary *dict) {
  // Without a key safe in memory, the two entries together still show that the dictionary holds
  // encrypted data.
  return dict->keySafe != NULL || (Dictionary_IsDefined(dict, "encryption.data") &&
                                   Dictionary_IsDefined(dict, "encryption.keySafe"));
}

void Dictionary_LogNotDefault(Dictionary *dict) {
  for (Entry *e = dict->firstEntry; e != NULL; e = e->next) {
    if (e->defaultLevel == DICT_LEVEL_GETTER_DEFAULT) {
      continue;
    }
    // Tested before the value is touched, so that key material stays out of the log whatever its
    // type.
    if (DictionaryIsSecretName(e->name)) {
      Log("DICT %25s = <not printed>\n", e->name);
      continue;
    }
    switch (e->type) {
      case DICT_LONG:
      case DICT_TRISTATE:
        Log("DICT %25s = %i\n", e->name, e->value.longValue);
        break;
      case DICT_DOUBLE:
        Log("DICT %25s = %g\n", e->name, e->value.doubleValue);
        break;
      case DICT_BOOL:
        Log("DICT %25s = %s\n", e->name, e->value.boolValue ? "TRUE" : "FALSE");
        break;
      case DICT_ANY:
      case DICT_STRING:
        Log("DICT %25s = %s\n", e->name, e->value.stringValue == NULL ? "" : e->value.stringValue);
        break;
    }
  }
}

// ---- Changing values ----

void Dictionary_Set(Dictionary *dict, const void *value, int type, const char *name) {
  DictionaryType base = BaseType(type);
  Entry *entry = DictionaryFind(dict, name, type);
  if (entry == NULL) {
    if (Hash_Lookup(dict->hashtable, name, NULL)) {
      return;  // hidden by the encryption rule: never replaced from outside it
    }
    entry = NewEntry(dict, name, base, CopyValue(base, value), DICT_LEVEL_SET);
  } else {
    ReplaceValue(entry, base, value);
  }
  entry->defaultLevel = DICT_LEVEL_SET;
  if ((type & DICT_DONTENCRYPT) != 0) {
    entry->dontEncrypt = TRUE;
  }
  if ((type & DICT_VERSIONSPEC) != 0) {
    entry->versionSpec = TRUE;
    entry->modified = FALSE;
  } else {
    // Set even when the new value equals the old one, so any plain Set makes the dictionary need
    // saving. A DICT_VERSIONSPEC value clears the mark instead and does not by itself ask for a
    // save.
    entry->modified = TRUE;
  }
}

// The address of the parameter is passed on, so CType must be the type CopyValue reads for `type`:
// int32 for DICT_LONG, a char pointer for the string types.
#define DICT_SET_FUNCTION(function, CType, type)                              \
  void function(Dictionary *dict, CType value, const char *nameFormat, ...) { \
    DICT_FORMAT_NAME(name, nameFormat);                                       \
    Dictionary_Set(dict, &value, type, name.c_str());                         \
  }

DICT_SET_FUNCTION(Dict_SetBool, Bool, DICT_BOOL)
DICT_SET_FUNCTION(Dict_SetLong, int32, DICT_LONG)
DICT_SET_FUNCTION(Dict_SetDouble, double, DICT_DOUBLE)
DICT_SET_FUNCTION(Dict_SetString, const char *, DICT_STRING)
DICT_SET_FUNCTION(Dict_SetAny, const char *, DICT_ANY)
DICT_SET_FUNCTION(Dict_SetBoolPlain, Bool, DICT_BOOL | DICT_DONTENCRYPT)
DICT_SET_FUNCTION(Dict_SetLongPlain, int32, DICT_LONG | DICT_DONTENCRYPT)
DICT_SET_FUNCTION(Dict_SetStringPlain, const char *, DICT_STRING | DICT_DONTENCRYPT)

void Dictionary_SetFromString(Dictionary *dict, const char *text) {
  std::string name;
  std::string value;
  SplitAssignment(text, &name, &value);
  if (Hash_Lookup(dict->hashtable, name.c_str(), NULL)) {
    Msg_Post(MSG_ERROR,
             MSG_MAGIC "(msg.dictionary.alreadyDefined.string)Variable \"%s\" is already "
                       "defined.\n",
             name.c_str());
    return;
  }
  Value v;
  v.stringValue = Util_SafeStrdup(value.c_str());
  NewEntry(dict, name.c_str(), DICT_ANY, v, DICT_LEVEL_FROM_STRING);
}

void Dictionary_RestoreFromString(Dictionary *dict, const char *text) {
  std::string name;
  std::string value;
  SplitAssignment(text, &name, &value);
  const char *v = value.c_str();
  // The flag lifts the encryption rule, so NULL here does mean that the name is absent and
  // NewEntry cannot meet a duplicate. An existing typed entry gets the text narrowed to its own
  // type.
  Entry *entry = DictionaryFind(dict, name.c_str(), DICT_DONTENCRYPT);
  if (entry == NULL) {
    Value nv;
    nv.stringValue = Util_SafeStrdup(v);
    entry = NewEntry(dict, name.c_str(), DICT_ANY, nv, DICT_LEVEL_SET);
  } else {
    ReplaceValue(entry, DICT_ANY, &v);
  }
  entry->defaultLevel = DICT_LEVEL_SET;
  entry->modified = TRUE;
}

void Dictionary_SetAll(Dictionary *dict, const char *prefix, int type, const void *value) {
  DictionaryType base = BaseType(type);
  size_t prefixLen = strlen(prefix);
  for (Entry *e = dict->firstEntry; e != NULL; e = e->next) {
    if (strncmp(e->name, prefix, prefixLen) != 0) {
      continue;
    }
    DictionaryNarrow(e, base);
    // Entries already read as another type are passed over silently. Each changed entry gets its
    // own copy of the value, since each frees its string by itself.
    if (e->type != base) {
      continue;
    }
    FreeValue(e);
    e->value = CopyValue(base, value);
    e->modified = TRUE;
    e->defaultLevel = DICT_LEVEL_SET;
  }
}

void Dictionary_Unset(Dictionary *dict, const char *name) {
  void *found = NULL;
  if (Hash_Lookup(dict->hashtable, name, &found)) {
    UnlinkEntry(dict, static_cast<Entry *>(found));
  }
}

void Dict_Unset(Dictionary *dict, const char *nameFormat, ...) {
  DICT_FORMAT_NAME(name, nameFormat);
  Dictionary_Unset(dict, name.c_str());
}

void Dictionary_MarkModified(Dictionary *dict, const char *name) {
  void *found = NULL;
  if (Hash_Lookup(dict->hashtable, name, &found)) {
    Entry *entry = static_cast<Entry *>(found);
    entry->modified = TRUE;
    entry->defaultLevel = DICT_LEVEL_SET;
  }
}

void Dictionary_Update(Dictionary *dst, Dictionary *src) {
  for (Entry *s = src->firstEntry; s != NULL; s = s->next) {
    // A value is secret when its dictionary has a key safe and the entry is not marked
    // dontEncrypt. A secret value in `dst` is replaced only by one that is secret in `src`.
    bool srcSecret = src->keySafe != NULL && !s->dontEncrypt;
    void *found = NULL;
    if (Hash_Lookup(dst->hashtable, s->name, &found)) {
      Entry *d = static_cast<Entry *>(found);
      bool dstSecret = dst->keySafe != NULL && !d->dontEncrypt;
      // Whichever side is still text takes the other's type, so `src` may be changed as well. When
      // both are text, DictionaryNarrow does nothing and the texts are compared as they are.
      if (d->type == DICT_ANY) {
        DictionaryNarrow(d, s->type);
      } else if (s->type == DICT_ANY) {
        DictionaryNarrow(s, d->type);
      }
      if (d->type != s->type) {
        Warning("type mismatch updating %s -- not changing\n", s->name);
        continue;
      }
      if (!dstSecret || srcSecret) {
        ReplaceValue(d, s->type, &s->value);
        d->defaultLevel = DICT_LEVEL_SET;
        d->modified = TRUE;
      }
      continue;
    }
    // An encrypted `dst` takes no new name from an unencrypted source value; the entry is skipped
    // without a message.
    if (dst->keySafe != NULL && !srcSecret) {
      continue;
    }
    NewEntry(dst, s->name, s->type, CopyValue(s->type, &s->value), DICT_LEVEL_SET);
  }
}

Bool Dictionary_PatchPathName(Dictionary *, const char *, const char *) {
  return FALSE;
}

char *Dictionary_DeriveFileName(Dictionary *dict, const char *configPath, const char *name,
                                const char *suffix) {
  char *key =
      suffix != NULL ? Str_Asprintf(NULL, "%s.%s", name, suffix) : Str_Asprintf(NULL, "%s", name);
  if (key == NULL) {
    Warning("Dictionary_DeriveFileName couldn't alloc dict name\n");
    return NULL;
  }
  // The key goes through "%s" so that a percent sign in it is not taken as a format. For a missing
  // key this read leaves an entry with a NULL default behind.
  char *value = Dict_GetString(dict, NULL, "%s", key);
  free(key);
  if (value == NULL || value[0] == '\0') {
    free(value);
    return NULL;
  }
  char *path = Util_DeriveFileName(configPath, value, NULL);
  free(value);
  if (path == NULL || path[0] == '\0') {
    Warning("Dictionary_DeriveFileName couldn't get filename\n");
    free(path);
    return NULL;
  }
  return path;
}

void Dictionary_Marshall(Dictionary *dict, char **bufOut, size_t *sizeOut) {
  MarshallEntries(dict, false, bufOut, sizeOut);
}

void Dictionary_MarshallModified(Dictionary *dict, char **bufOut, size_t *sizeOut) {
  MarshallEntries(dict, true, bufOut, sizeOut);
}
