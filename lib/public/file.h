// File and path utilities. Paths are host paths with '/' as separator.
// Strings returned are new allocations that the caller frees.
#ifndef FILE_H
#define FILE_H

#include "basicTypes.h"

// The full path of `fileName` (see the file layer's rules), or NULL.
char *File_FullPath(const char *fileName);
// Splits a path into its directory (without the final '/') and base name.
void File_GetPathName(const char *fullPath, char **pathName, char **baseName);
// Number of entries other than "." and ".." (names copied when `ids` is not
// NULL), or -1.
int File_ListDirectory(const char *pathName, char ***ids);
// A writable temporary directory, or NULL.
char *File_GetTmpDir(Bool usePrefs);

#endif
