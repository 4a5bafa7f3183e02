// Maintenance state of the library: the last file that could not be opened.

#include <cstring>

#include "diskLibInt.h"

char diskLibLastBrokenFile[1024];

void DiskLibSetLastBrokenFile(const char *fileName) {
  size_t n = strnlen(fileName, sizeof diskLibLastBrokenFile - 1);
  memcpy(diskLibLastBrokenFile, fileName, n);
  diskLibLastBrokenFile[n] = '\0';
}
