// The disk database of one link: a list of text pairs kept in the link's
// descriptor, newest first.
#ifndef DISKLIB_DDB_H
#define DISKLIB_DDB_H

#include "basicTypes.h"

struct DBCell {
  char *id;     // owned
  char *value;  // owned
  DBCell *next;
};

struct DDB {
  DBCell *pairList;
};

// A new empty database.
[[nodiscard]] DDB *DDBCreate(void);
// Frees every cell and the database; NULL is ignored.
void DDBDestroy(DDB *ddb);
// A new copy of the value stored under `id` (compared exactly), or NULL.
[[nodiscard]] char *DDBGet(DDB *ddb, const char *id);
// Stores the formatted value under `id`: replaces the value of an existing
// cell, or pushes a new cell at the head.
void DDBSet(DDB *ddb, const char *id, const char *format, ...) PRINTF_DECL(3, 4);
// A NULL-terminated array of new copies of every id, newest first.
[[nodiscard]] char **DDBEnumerate(DDB *ddb);

#endif
