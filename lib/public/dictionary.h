// The configuration dictionary: named settings read from and written to a
// line-oriented text file of name = "value" lines.
//
// A dictionary keeps every line of its file (comments, blank lines, lines it
// does not understand) so that a rewrite changes only what was changed.
// Values are typed on first typed access. Names are unique without regard to
// ASCII letter case. Strings returned are new allocations that the caller
// frees unless said otherwise.
//
// The file format, one line per setting (a "\r" before "\n" is dropped):
//   blank         space or tab
//   name          one or more bytes other than NUL, blank, "#" and "="
//   setting line  blanks, name, blanks, "=", blanks, a value, blanks, then the
//                 end of the line or "#" and a comment
//   value         a double quote, bytes other than NUL and double quote, a
//                 double quote; or bare: bytes other than NUL, blank and "#"
//   other lines   empty, blank or starting with "#" after blanks: comments;
//                 anything else is a syntax error
// Inside a value "|" and two hexadecimal digits stand for that byte. Written
// lines are: name, " = ", a double quote, the value with 0x00-0x08,
// 0x0A-0x1F, the double quote, "#", "|" and 0x7F escaped as "|" and two
// uppercase digits, a double quote and "\n".
//
// An encrypted file keeps part of its content sealed under a key safe in the
// two settings "encryption.keySafe" and "encryption.data".
#ifndef DICTIONARY_H
#define DICTIONARY_H

#include <cstdio>

#include "basicTypes.h"
#include "dynbuf.h"
#include "stdioLine.h"

enum DictionaryType {
  DICT_ANY = 0,  // untyped: the text as read
  DICT_STRING = 1,
  DICT_BOOL = 2,
  DICT_LONG = 3,  // 32-bit signed
  DICT_DOUBLE = 4,
  DICT_TRISTATE = 5,  // 1 TRUE, 0 FALSE, -1 default
};

// Flags added to a type in calls.
#define DICT_VERSIONSPEC 0x1000  // a version entry, written at the top
#define DICT_DONTENCRYPT 0x2000  // stays plain in an encrypted file
#define DICT_TYPE_MASK 0x0FFF

union Value {
  char *stringValue;
  Bool boolValue;
  int32 longValue;  // DICT_LONG and DICT_TRISTATE
  double doubleValue;
};

struct Dictionary;
struct KeySafe;
struct KeySafeUserRing;
struct KeyLocator;
struct KeyLocatorState;
struct CryptoKey;

// ---- Line layer ----

// Parses the first line of `buf` (up to "\n" or `size` bytes). `line`
// receives a copy of the line (without its line end); `name` and `value`
// new strings (the value unescaped) for a setting line, else NULL. Returns
// the start of the next line, or NULL when `size` is 0 (all three outputs
// NULL then). A line holding a NUL byte defines nothing and is no comment.
const char *DictLL_UnmarshalLine(const char *buf, size_t size, char **line, char **name,
                                 char **value);
// Reads one line of any length from `stream` and parses it as above.
[[nodiscard]] StdIO_Status DictLL_ReadLine(FILE *stream, char **line, char **name, char **value);
// Appends one line to `output`: with a name the setting form; without, the
// value as a raw line (nothing for an empty value) and "\n". FALSE when an
// append fails.
[[nodiscard]] Bool DictLL_MarshalLine(DynBuf *output, const char *name, const char *value);
// Marshals one line and writes it with one fwrite: FALSE (errno ENOMEM) when
// marshalling fails, FALSE when the write fails.
[[nodiscard]] Bool DictLL_WriteLine(FILE *stream, const char *name, const char *value);

// ---- Life ----

Dictionary *Dictionary_Create(void);
void Dictionary_Free(Dictionary *dict);  // NULL is ignored
// Frees every entry and line and forgets the key safe and data key.
void Dictionary_Clear(Dictionary *dict);
// As Dictionary_Clear, but the key safe and data key stay.
void Dictionary_ClearPreserveKeys(Dictionary *dict);

// Read a file into the dictionary: Load clears it first, Append adds to it.
// The path "-" reads standard input; NULL loads nothing (TRUE). Entries get
// `defaultLevel` & 15. FALSE when the file cannot be read, at the first
// syntax error (the load stops) or when a name is defined twice (the load
// goes on, the first value stays); the reasons are appended as messages.
[[nodiscard]] Bool Dictionary_Load(Dictionary *dict, const char *pathName, int defaultLevel);
[[nodiscard]] Bool Dictionary_Append(Dictionary *dict, const char *pathName, int defaultLevel);
// The same from a NUL-terminated text; without `append` the dictionary is
// cleared first.
[[nodiscard]] Bool Dictionary_LoadFromBuffer(Dictionary *dict, const char *text, int defaultLevel,
                                             Bool append);

// Write the dictionary to `pathName`, replacing the file in one step: the
// text goes to a new file in the same directory, which is synced and renamed
// over the old name, and the directory is synced. The file keeps the
// permission bits of the file it replaces; through a symbolic link the
// link's target is replaced. FALSE after appending a message on failure (the
// old file is then unchanged). Dictionary_WriteSync goes through the file
// layer and also warns with the file layer's text.
[[nodiscard]] Bool Dictionary_Write(Dictionary *dict, const char *pathName);
[[nodiscard]] Bool Dictionary_WriteSync(Dictionary *dict, const char *pathName);
// The file text as a new NUL-terminated allocation; *sizeOut counts the NUL.
// With `encrypt` and a key safe the secret part is sealed.
[[nodiscard]] Bool Dictionary_WriteToBuffer(Dictionary *dict, Bool encrypt, char **bufOut,
                                            size_t *sizeOut);
Bool Dictionary_NeedSave(const Dictionary *dict);
// Puts "#!" `path` before the first line unless it starts with "#!"; TRUE
// when added.
Bool Dictionary_SetExecPath(Dictionary *dict, const char *path);
// Adds an execute bit wherever the file has a read bit.
Bool Dictionary_MakeExecutable(const char *pathName);
// `header` is a NULL-terminated list of comment lines; unless the first lines
// already equal it, the whole list goes before the first line.
void Dictionary_SetFileHeader(const char *const *header, Dictionary *dict);

// ---- Reading values ----

// The address of the value of `name` (owned by the dictionary). A missing
// entry is created as a getter default (never written to a file) holding a
// copy of *defaultValue; an untyped entry is typed now, posting an error
// and using a fallback when its text does not fit the type. `type` may
// carry DICT_DONTENCRYPT.
void *Dictionary_Get(Dictionary *dict, const void *defaultValue, int type, const char *name);
// Dictionary_Get with the name formatted from `nameFormat` (at most 1023
// bytes).
Bool Dict_GetBool(Dictionary *dict, Bool defaultValue, const char *nameFormat, ...)
    PRINTF_DECL(3, 4);
int32 Dict_GetLong(Dictionary *dict, int32 defaultValue, const char *nameFormat, ...)
    PRINTF_DECL(3, 4);
double Dict_GetDouble(Dictionary *dict, double defaultValue, const char *nameFormat, ...)
    PRINTF_DECL(3, 4);
// The text as read (untyped); a new copy or NULL.
char *Dict_GetAny(Dictionary *dict, const char *defaultValue, const char *nameFormat, ...)
    PRINTF_DECL(3, 4);
// A new copy of the string value, or NULL.
char *Dict_GetString(Dictionary *dict, const char *defaultValue, const char *nameFormat, ...)
    PRINTF_DECL(3, 4);
Bool Dict_GetBoolPlain(Dictionary *dict, Bool defaultValue, const char *nameFormat, ...)
    PRINTF_DECL(3, 4);
int32 Dict_GetLongPlain(Dictionary *dict, int32 defaultValue, const char *nameFormat, ...)
    PRINTF_DECL(3, 4);
char *Dict_GetStringPlain(Dictionary *dict, const char *defaultValue, const char *nameFormat, ...)
    PRINTF_DECL(3, 4);
// The string value when it is NULL, empty or one of the NULL-terminated
// `choices`; otherwise posts an error and returns a copy of the default (or
// NULL without one).
char *Dict_GetStringEnum(Dictionary *dict, const char *defaultValue, const char *const *choices,
                         const char *nameFormat, ...) PRINTF_DECL(4, 5);
// The value as text (stored in the entry until the next call); NULL when
// absent.
const char *Dictionary_GetAsString(Dictionary *dict, const char *name);
Bool Dictionary_IsDefined(Dictionary *dict, const char *name);
// TRUE when absent or only a getter's default.
Bool Dictionary_NotSet(Dictionary *dict, const char *name);
// Called with each entry's name and value text in creation order.
typedef void (*DictionaryIterateCallback)(const char *name, const char *value, int index,
                                          void *data);
// Calls `callback` for each entry, getter defaults only with `doDefault`;
// returns the number of calls.
int Dictionary_Iterate(Dictionary *dict, DictionaryIterateCallback callback, void *data,
                       Bool doDefault);
int Dictionary_NumberOfEntries(const Dictionary *dict);
KeySafe *Dictionary_GetKeySafe(const Dictionary *dict);
// A key safe is present, or both envelope settings are defined.
Bool Dictionary_IsEncrypted(Dictionary *dict);
// Logs every entry except getter defaults as "DICT <name> = <value>"; the
// values of secret names ("dataFileKey", names ending in ".key") are never
// printed.
void Dictionary_LogNotDefault(Dictionary *dict);
// TRUE for the empty text, "true", "t", "yes", "y", "on", "1"; FALSE for
// "false", "f", "no", "n", "off", "0" (letters in any case). *valid is FALSE
// for any other text (which gives FALSE).
Bool Dictionary_StringToBool(const char *text, Bool *valid);

// ---- Changing values ----

// Replaces the value or creates the entry; it becomes a real setting
// (level 0) marked modified, or with DICT_VERSIONSPEC a version entry.
void Dictionary_Set(Dictionary *dict, const void *value, int type, const char *name);
void Dict_SetBool(Dictionary *dict, Bool value, const char *nameFormat, ...) PRINTF_DECL(3, 4);
void Dict_SetLong(Dictionary *dict, int32 value, const char *nameFormat, ...) PRINTF_DECL(3, 4);
void Dict_SetDouble(Dictionary *dict, double value, const char *nameFormat, ...) PRINTF_DECL(3, 4);
void Dict_SetString(Dictionary *dict, const char *value, const char *nameFormat, ...)
    PRINTF_DECL(3, 4);
void Dict_SetAny(Dictionary *dict, const char *value, const char *nameFormat, ...)
    PRINTF_DECL(3, 4);
void Dict_SetBoolPlain(Dictionary *dict, Bool value, const char *nameFormat, ...) PRINTF_DECL(3, 4);
void Dict_SetLongPlain(Dictionary *dict, int32 value, const char *nameFormat, ...)
    PRINTF_DECL(3, 4);
void Dict_SetStringPlain(Dictionary *dict, const char *value, const char *nameFormat, ...)
    PRINTF_DECL(3, 4);
// `text` is name=value. SetFromString adds an untyped entry of level 2 (a
// name already defined posts an error and changes nothing); Restore
// replaces or creates a modified entry of level 0.
void Dictionary_SetFromString(Dictionary *dict, const char *text);
void Dictionary_RestoreFromString(Dictionary *dict, const char *text);
// Every entry whose name starts with `prefix` and whose type is `type`
// (untyped entries are typed first) gets `value`.
void Dictionary_SetAll(Dictionary *dict, const char *prefix, int type, const void *value);
// Removes the entry and its line.
void Dictionary_Unset(Dictionary *dict, const char *name);
void Dict_Unset(Dictionary *dict, const char *nameFormat, ...) PRINTF_DECL(2, 3);
void Dictionary_MarkModified(Dictionary *dict, const char *name);
// Merges every entry of `src` into `dst`; a plain entry never replaces a
// secret one of an encrypted dictionary.
void Dictionary_Update(Dictionary *dst, Dictionary *src);
// FALSE; nothing changes.
Bool Dictionary_PatchPathName(Dictionary *dict, const char *oldPath, const char *newPath);
// The path named by the setting "<name>.<suffix>" (or "<name>" without a
// suffix), next to `configPath`; NULL when the setting is empty or absent.
char *Dictionary_DeriveFileName(Dictionary *dict, const char *configPath, const char *name,
                                const char *suffix);
// A flat form of the entries: per entry the name and a NUL, then 0, the
// value text and a NUL, or 1 for no value text. MarshallModified skips
// getter defaults that are not modified. Size 0 gives no buffer.
void Dictionary_Marshall(Dictionary *dict, char **bufOut, size_t *sizeOut);
void Dictionary_MarshallModified(Dictionary *dict, char **bufOut, size_t *sizeOut);

// ---- Encryption ----

// Opens the sealed part with a key locator state (keyLocator.h: it follows
// the safe's lockers through its callback) or a user ring; TRUE at once when
// there is nothing to open. FALSE when neither is given or the safe or data
// do not open.
[[nodiscard]] Bool Dictionary_Unlock(Dictionary *dict, KeyLocatorState *keyLocator,
                                     KeySafeUserRing *userRing, int defaultLevel);
// Dictionary_Load, then Dictionary_Unlock.
[[nodiscard]] Bool Dictionary_LoadAndUnlock(Dictionary *dict, const char *pathName,
                                            KeyLocatorState *keyLocator, KeySafeUserRing *userRing,
                                            int defaultLevel);
// Seals the dictionary for new key locators; NULL makes it unencrypted.
// `keyLocators` is a KEY locator or a LIST of them: a new data key is
// sealed for each of their keys (FALSE when there is none).
[[nodiscard]] Bool Dictionary_Rekey(Dictionary *dict, KeyLocator *keyLocators);
[[nodiscard]] Bool Dictionary_CopyCryptoState(Dictionary *dst, const Dictionary *src);
// The file loads and is encrypted.
Bool Dictionary_VerifyExistsAndIsEnc(const char *pathName);

#endif
