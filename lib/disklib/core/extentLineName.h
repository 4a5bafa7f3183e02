// How extent lines name their files.
#ifndef DISKLIB_EXTENT_LINE_NAME_H
#define DISKLIB_EXTENT_LINE_NAME_H

#include <string>

// The name an extent line shows for `backingFile`: its base name when it
// lies in `directory` (the descriptor's directory; empty, NULL and "."
// all mean the current one), else the path as it is.
std::string DiskLibExtentNameInDescriptor(const char *backingFile, const char *directory);

#endif
