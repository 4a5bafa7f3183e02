// The dictionary's records, shared by the files of the module.
#ifndef DICTIONARY_INT_H
#define DICTIONARY_INT_H

#include <string>

#include "dictionary.h"
#include "hashTable.h"

struct WriteLine;

// Levels of an entry: 0 a real setting, 1 a getter's default, 2 set from a
// name=value string; file loads pass their own level.
enum {
  DICT_LEVEL_SET = 0,
  DICT_LEVEL_GETTER_DEFAULT = 1,
  DICT_LEVEL_FROM_STRING = 2,
};

struct Entry {
  char *name;  // owned; the hash table's key
  DictionaryType type;
  Value value;  // owns stringValue for DICT_ANY and DICT_STRING
  Bool modified;
  int defaultLevel;
  Bool versionSpec;
  Bool dontEncrypt;
  char *convBuffer;  // owned text of Dictionary_GetAsString
  WriteLine *line;   // the line holding this entry, or NULL
  Entry *next;       // creation order
};

// The three results of parsing one line.
struct ReadLine {
  char *name;
  char *value;
  char *string;
};

struct WriteLine {
  char *string;  // the line as read, without its line end
  Entry *entry;  // the entry it defines, or NULL
  WriteLine *next;
};

struct Dictionary {
  Entry *firstEntry;
  Entry *lastEntry;
  WriteLine *firstWriteLine;
  WriteLine *lastWriteLine;
  const char *currentFile;  // name used in load messages
  int currentLine;
  Bool needSaveForSure;
  char oldExecFlags[100];
  HashTable *hashtable;  // 512 buckets, case-insensitive names
  KeySafe *keySafe;
  CryptoKey *key;
  int numEntries;
};

// The entry of `name` that a lookup with `typeFlags` may see: while a key
// safe is present, entries marked dontEncrypt are seen only with
// DICT_DONTENCRYPT. NULL when absent or hidden.
Entry *DictionaryFind(const Dictionary *dict, const char *name, int typeFlags);
// Appends a new untyped entry of `defaultLevel` holding `text` and its line
// `lineText`. FALSE (nothing added) when the name exists.
Bool DictionaryAddLoaded(Dictionary *dict, const char *name, const char *text, int defaultLevel,
                         char *lineText);
// Appends a line that defines nothing; takes `lineText`.
void DictionaryAddLine(Dictionary *dict, char *lineText);
// Types an untyped entry (posting and using the fallback for a bad text).
void DictionaryNarrow(Entry *entry, DictionaryType type);
// The value as text for file lines (`forFile`) or for iteration; NULL for a
// NULL string in the iteration form.
std::string DictionaryValueText(const Entry *entry, bool forFile, bool *isNull = NULL);
// Whether `name` marks a secret: "dataFileKey", or a name of five bytes or
// more ending in ".key" (either in any letter case).
bool DictionaryIsSecretName(const char *name);

// The encrypted form. Key safes, data keys and encrypt-with-MAC live in the
// crypto library, which sits above this one: it installs these operations
// (DictionarySetCryptoOps) whenever it makes a key locator state, a key
// locator or a user ring, which is before any dictionary can be given a key
// safe. Until then a dictionary never holds one: an encrypted file keeps its
// envelope settings as plain entries and cannot be opened or sealed.
struct DictionaryCryptoOps {
  // Dictionary_Unlock's steps 2 to 5 (the envelope present, a state or ring
  // given).
  Bool (*Unlock)(Dictionary *dict, KeyLocatorState *klState, KeySafeUserRing *userRing,
                 int defaultLevel);
  // Seals `body` into the two envelope lines appended to `out`. FALSE
  // after a warning.
  Bool (*SealBody)(Dictionary *dict, const std::string &body, std::string *out);
  // Destroys the key safe and the data key.
  void (*DropCrypto)(Dictionary *dict);
  // A new key safe and data key for the key locators.
  Bool (*Seal)(Dictionary *dict, KeyLocator *keyLocators);
  // dst's key safe and key become clones of src's.
  Bool (*CopyCryptoState)(Dictionary *dst, const Dictionary *src);
};
void DictionarySetCryptoOps(const DictionaryCryptoOps *ops);

// Forgets the key safe and the data key.
void DictionaryDropCrypto(Dictionary *dict);
// Seals `body` into the envelope (see DictionaryCryptoOps).
Bool DictionarySealBody(Dictionary *dict, const std::string &body, std::string *out);

#endif
