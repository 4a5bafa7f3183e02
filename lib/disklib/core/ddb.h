// The disk database of one link: text pairs kept in its descriptor, newest
// first. Ids are compared exactly, with regard to case.
#ifndef DISKLIB_DDB_H
#define DISKLIB_DDB_H

#include "basicTypes.h"

struct DBCell {
  char *id;     // owned
  char *value;  // owned
  DBCell *next;
};

struct DDB {
  DBCell *pairList;  // newest first
};

// A new empty database (allocation failure panics).
[[nodiscard]] DDB *DDBCreate(void);
// Frees every cell and the database; NULL does nothing.
void DDBDestroy(DDB *ddb);
// A new copy of the value of `id`, or NULL when absent.
[[nodiscard]] char *DDBGet(const DDB *ddb, const char *id);
// The value of `id` read as an unsigned 32-bit decimal number; FALSE when
// absent or not starting with a number.
[[nodiscard]] Bool DDBGetUint32(const DDB *ddb, const char *id, uint32 *value);
// Sets `id` to the printf-formatted value: an existing cell's value is
// replaced in place (a change is logged), else a new cell goes to the head.
void DDBSet(DDB *ddb, const char *id, const char *format, ...) PRINTF_DECL(3, 4);
// Removes the cell of `id`, if there is one.
void DDBUnset(DDB *ddb, const char *id);
// A NULL-terminated array of new copies of the ids, newest first; the caller
// frees each and the array.
[[nodiscard]] char **DDBEnumerate(const DDB *ddb);
// Logs every pair.
void DDBDumpToLog(const DDB *ddb);

// Parses an unsigned 32-bit decimal number at the start of `text` (leading
// blanks allowed, text after the digits ignored). FALSE without a digit or
// when the number does not fit.
[[nodiscard]] Bool DDBParseUint32(const char *text, uint32 *value);

#endif
