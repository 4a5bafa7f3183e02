// How extent lines name their files.

#include "extentLineName.h"

#include <cstdlib>
#include <cstring>

#include "file.h"

std::string DiskLibExtentNameInDescriptor(const char *backingFile, const char *directory) {
  char *dir = NULL;
  char *base = NULL;
  File_GetPathName(backingFile, &dir, &base);
  auto isCurrent = [](const char *d) { return d == NULL || d[0] == '\0' || strcmp(d, ".") == 0; };
  // Directories are compared as text, so "./d" and "d" count as different and the path is kept
  // whole. For "a.vd", a directory of NULL, "" or "." gives "a.vd".
  bool same = (dir != NULL && directory != NULL && strcmp(dir, directory) == 0) ||
              (isCurrent(dir) && isCurrent(directory));
  std::string result = same && base != NULL ? base : backingFile;
  free(dir);
  free(base);
  return result;
}
