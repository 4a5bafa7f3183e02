/*
 * Keeps text pairs in a singly linked list that owns its strings. Setting an id searches the list
 * first, so an id occurs once and an update keeps its place. Lookups and enumeration hand out
 * copies, which stay valid after later changes and which the caller must free.
 */
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "ddb.h"
#include "log.h"
#include "str.h"
#include "util.h"

DDB *DDBCreate(void) {
  return static_cast<DDB *>(Util_SafeCalloc(1, sizeof(DDB)));
}

void DDBDestroy(DDB *ddb) {
  if (ddb == NULL) {
    return;
  }
  while (DBCell *cell = ddb->pairList) {
    ddb->pairList = cell->next;
    free(cell->id);
    free(cell->value);
    free(cell);
  }
  free(ddb);
}

char *DDBGet(DDB *ddb, const char *id) {
  for (DBCell *cell = ddb->pairList; cell != NULL; cell = cell->next) {
    if (strcmp(cell->id, id) == 0) {
      return Util_SafeStrdup(cell->value);
    }
  }
  return NULL;
}

void DDBSet(DDB *ddb, const char *id, const char *format, ...) {
  va_list args;
  va_start(args, format);
  // Formatted before any cell changes, so an argument may point at the very value being replaced.
  std::string value = Str_FormatV(format, args);
  va_end(args);
  for (DBCell *cell = ddb->pairList; cell != NULL; cell = cell->next) {
    if (strcmp(cell->id, id) == 0) {
      free(cell->value);
      cell->value = Util_SafeStrdup(value.c_str());
      return;
    }
  }
  DBCell *cell = static_cast<DBCell *>(Util_SafeCalloc(1, sizeof(DBCell)));
  cell->id = Util_SafeStrdup(id);
  cell->value = Util_SafeStrdup(value.c_str());
  cell->next = ddb->pairList;
  ddb->pairList = cell;
}

char **DDBEnumerate(DDB *ddb) {
  size_t n = 0;
  for (DBCell *cell = ddb->pairList; cell != NULL; cell = cell->next) {
    n++;
  }
  // The extra zeroed slot is the terminator; an empty database yields an array holding just NULL.
  char **ids = static_cast<char **>(Util_SafeCalloc(n + 1, sizeof(char *)));
  n = 0;
  for (DBCell *cell = ddb->pairList; cell != NULL; cell = cell->next) {
    ids[n++] = Util_SafeStrdup(cell->id);
  }
  return ids;
}
