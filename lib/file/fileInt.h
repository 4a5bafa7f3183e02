// Helpers shared by the file utilities' sources.
#ifndef FILE_INT_H
#define FILE_INT_H

#include <sys/statvfs.h>

#include <string>

#include "basicTypes.h"

// The file type bits of stat's mode, 0 when stat fails.
int FileGetType(const char *name);
// The clustered file system does not exist on this host: always FALSE.
Bool FileIsZORB(const char *name);
// statvfs of the path's file system; a missing path is asked about its
// nearest existing ancestor.
Bool FileGetStats(const char *name, struct statvfs *stats);

// A printf into a std::string.
// errno's text; errno is left unchanged.
const char *FileErrString(void);

#endif
