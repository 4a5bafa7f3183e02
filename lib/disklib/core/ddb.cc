// The disk database of one link.

#include "ddb.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "str.h"
#include "util.h"

// Keeps text pairs in a singly linked list whose cells own heap copies of both strings. Lookups
// and removals walk from the head to the first exact match, and a set reuses a matching cell, so
// setting never adds a second cell for an id. Strings handed out are fresh copies that outlive
// later changes to the list. Nothing here takes a lock.
DDB *DDBCreate(void) {
  return static_cast<DDB *>(Util_SafeCalloc(1, sizeof(DDB)));
}

void DDBDestroy(DDB *ddb) {
  if (ddb == NULL) {
    return;
  }
  DBCell *cell = ddb->pairList;
  while (cell != NULL) {
    // Read before the cell is freed, since the link lives inside it.
    DBCell *next = cell->next;
    free(cell->id);
    free(cell->value);
    free(cell);
    cell = next;
  }
  free(ddb);
}

static DBCell *DDBFind(const DDB *ddb, const char *id) {
  for (DBCell *cell = ddb->pairList; cell != NULL; cell = cell->next) {
    if (strcmp(cell->id, id) == 0) {
      return cell;
    }
  }
  return NULL;
}

char *DDBGet(const DDB *ddb, const char *id) {
  const DBCell *cell = DDBFind(ddb, id);
  // A cell without a value reads as absent.
  return cell == NULL || cell->value == NULL ? NULL : Util_SafeStrdup(cell->value);
}

Bool DDBParseUint32(const char *text, uint32 *value) {
  const char *p = text;
  while (isspace(static_cast<unsigned char>(*p))) {
    p++;
  }
  // Refuses signs, which strtoull would accept: "-1" would wrap to a huge number.
  if (!isdigit(static_cast<unsigned char>(*p))) {
    return FALSE;
  }
  errno = 0;
  char *end = NULL;
  unsigned long long n = strtoull(p, &end, 10);
  // errno catches numbers beyond 64 bits, the comparison those from 4294967296 up; *value stays
  // untouched on failure.
  if (errno != 0 || n > 0xFFFFFFFFull) {
    return FALSE;
  }
  *value = static_cast<uint32>(n);
  return TRUE;
}

Bool DDBGetUint32(const DDB *ddb, const char *id, uint32 *value) {
  char *text = DDBGet(ddb, id);
  if (text == NULL) {
    return FALSE;
  }
  Bool ok = DDBParseUint32(text, value);
  free(text);
  return ok;
}

void DDBSet(DDB *ddb, const char *id, const char *format, ...) {
  va_list args;
  va_start(args, format);
  // Formatted before the old value is freed, so the arguments may point into it.
  std::string value = Str_FormatV(format, args);
  va_end(args);

  DBCell *cell = DDBFind(ddb, id);
  if (cell != NULL) {
    if (cell->value == NULL || strcmp(cell->value, value.c_str()) != 0) {
      Log("DISKLIB-DDB   : \"%s\" = \"%s\" (was \"%s\")\n", id, value.c_str(),
          cell->value != NULL ? cell->value : "");
    }
    free(cell->value);
    cell->value = Util_SafeStrdup(value.c_str());
    return;
  }
  cell = static_cast<DBCell *>(Util_SafeCalloc(1, sizeof(DBCell)));
  cell->id = Util_SafeStrdup(id);
  cell->value = Util_SafeStrdup(value.c_str());
  cell->next = ddb->pairList;
  ddb->pairList = cell;
}

void DDBUnset(DDB *ddb, const char *id) {
  // Walks the links rather than the cells, so removing the head needs no special case.
  for (DBCell **at = &ddb->pairList; *at != NULL; at = &(*at)->next) {
    DBCell *cell = *at;
    if (strcmp(cell->id, id) == 0) {
      *at = cell->next;
      free(cell->id);
      free(cell->value);
      free(cell);
      return;
    }
  }
}

char **DDBEnumerate(const DDB *ddb) {
  size_t n = 0;
  for (const DBCell *cell = ddb->pairList; cell != NULL; cell = cell->next) {
    n++;
  }
  // The extra zeroed slot is the terminator; an empty database gives an array holding just NULL.
  char **ids = static_cast<char **>(Util_SafeCalloc(n + 1, sizeof(char *)));
  size_t i = 0;
  for (const DBCell *cell = ddb->pairList; cell != NULL; cell = cell->next) {
    ids[i++] = Util_SafeStrdup(cell->id);
  }
  return ids;
}

void DDBDumpToLog(const DDB *ddb) {
  for (const DBCell *cell = ddb->pairList; cell != NULL; cell = cell->next) {
    Log("DISKLIB-DDB   : %20s = '%s'\n", cell->id, cell->value != NULL ? cell->value : "");
  }
}
