// File system kinds, recognised from the type number that statfs(2) reports.
// Other parts of the file layer test a file system by its kind name ("msdos",
// "nfs", "smbfs", ...); this table is the one place that gives those names.
#ifndef FILE_SYSTEM_TYPE_H
#define FILE_SYSTEM_TYPE_H

#include "basicTypes.h"

// The kind name of statfs type `fType`, or NULL for a kind not in the table.
const char *FileFsTypeName(uint64 fType);
// TRUE when files of that kind are served by another host.
Bool FileFsTypeIsRemote(uint64 fType);

#endif
